"""Threads sharing one Poly1305 object, and threads with objects of their own.

The shared object gets only zero bytes, from every thread at once, in pieces of
many lengths: whatever order the lock lets the calls through in, the message is
then that many zero bytes, so the right tag is known. Calls that overlapped
inside the library would lose or repeat bytes and blocks.
"""
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import unittest
import warnings
from unittest import mock

from support import SAMPLE_KEY, exit_code, poly1305, random_bytes, run_python

BIG = bytes(4 << 20)      # each big update keeps the library busy for a few milliseconds
BIG_UPDATES = 4
SMALL_THREADS = 3         # each feeds pieces of 1 to 33 zero bytes until the big updates are done
MIN_SMALL_UPDATES = 2000
OWN_THREADS = 2


def hammer(mac):
    """Updates mac from several threads at once; returns the number of bytes given."""
    done = threading.Event()
    given = []
    errors = []

    def big():
        for _ in range(BIG_UPDATES):
            mac.update(BIG)
        given.append(BIG_UPDATES * len(BIG))
        done.set()

    def small(seed):
        rng = random.Random(seed)
        total = count = 0
        while count < MIN_SMALL_UPDATES or not done.is_set():
            n = rng.randrange(1, 34)
            mac.update(memoryview(bytearray(n)) if count % 2 else bytes(n))
            total += n
            count += 1
            if count % 97 == 0:
                mac.digest()  # reads the context between updates
        given.append(total)

    def own(seed):
        # An object of its own, with a message of its own, at the same time.
        rng = random.Random(seed)
        key = random_bytes(rng, 32)
        pieces = [random_bytes(rng, rng.randrange(0, 5000)) for _ in range(300)]
        with poly1305.Poly1305(key) as own_mac:
            for piece in pieces:
                own_mac.update(piece)
            if own_mac.digest() != poly1305.tag(key, b"".join(pieces)):
                errors.append(f"thread {seed}: wrong tag on its own object")

    threads = [threading.Thread(target=big)]
    threads += [threading.Thread(target=small, args=(i,)) for i in range(SMALL_THREADS)]
    threads += [threading.Thread(target=own, args=(100 + i,)) for i in range(OWN_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return sum(given)


class SharedObject(unittest.TestCase):
    def test_many_threads_on_one_object_give_the_tag_of_all_their_bytes(self):
        with poly1305.Poly1305(SAMPLE_KEY) as mac:
            length = hammer(mac)
            self.assertEqual(mac.digest(), poly1305.tag(SAMPLE_KEY, bytes(length)))

    def test_without_the_lock_two_updates_reach_the_library_at_once(self):
        # Shows what the lock is for. The library's update is replaced by one
        # that counts the calls inside it; the first call stays there until a
        # second one joins it, or until the second thread waits for the
        # object's lock. With a lock that lets every thread in, the two are
        # inside at once, on one context; with the object's own, never.
        for name, lock_for in (("no lock", lambda waiter: NoLock()), ("the object's lock", WatchedLock)):
            with self.subTest(name), poly1305.Poly1305(SAMPLE_KEY) as mac:
                state = {"inside": 0, "most": 0, "calls": 0}
                guard, first_inside = threading.Lock(), threading.Event()

                def library_update(*args):
                    with guard:
                        state["inside"] += 1
                        state["most"] = max(state["most"], state["inside"])
                        state["calls"] += 1
                        first = state["calls"] == 1
                    if first:
                        first_inside.set()
                        deadline = time.monotonic() + 60
                        while state["calls"] < 2 and not getattr(mac._lock, "waiting", False):
                            self.assertLess(time.monotonic(), deadline, "the second update neither came in nor waited")
                            time.sleep(0.001)
                    with guard:
                        state["inside"] -= 1
                    return 0

                second = threading.Thread(target=lambda: first_inside.wait() and mac.update(bytes(64)))
                second.start()
                mac._lock = lock_for(second.ident)
                with mock.patch.object(poly1305, "_update", library_update), \
                        mock.patch.object(poly1305, "_update_released", library_update):
                    mac.update(bytes(64))
                    second.join()
                self.assertEqual((state["calls"], state["most"]), (2, 2 if name == "no lock" else 1))

    def test_close_while_other_threads_update(self):
        # Each update either happens before the close or raises; none touches
        # a released context.
        for round_ in range(20):
            mac = poly1305.Poly1305(SAMPLE_KEY)
            started = threading.Barrier(5)
            outcomes = []

            def update():
                started.wait()
                try:
                    for _ in range(200):
                        mac.update(bytes(4096))
                    outcomes.append("finished")
                except ValueError as e:
                    outcomes.append(str(e))

            threads = [threading.Thread(target=update) for _ in range(4)]
            for t in threads:
                t.start()
            started.wait()
            mac.close()
            for t in threads:
                t.join()
            with self.subTest(round=round_):
                self.assertEqual(len(outcomes), 4)
                self.assertLessEqual(set(outcomes), {"finished", "this Poly1305 object is closed"})


class Fork(unittest.TestCase):
    @unittest.skipUnless(hasattr(os, "fork"), "os.fork is not available here")
    def test_a_child_forked_during_calls_on_an_object_can_use_it(self):
        # Another thread is inside calls on the objects when the process
        # forks: a long update on one object, a stream of short ones (which
        # keep the interpreter lock) on another. The child must be able to
        # use both, get the tags of what was given before the fork, and end.
        cases = [("long updates", 1 << 22), ("short updates", 64)]
        for why, size in cases:
            with self.subTest(why):
                mac = poly1305.Poly1305(SAMPLE_KEY)
                given = [0]
                running = threading.Event()
                stop = threading.Event()

                def feed():
                    while not stop.is_set():
                        mac.update(bytes(size))
                        given[0] += size
                        running.set()

                feeder = threading.Thread(target=feed)
                feeder.start()
                running.wait()
                pid = os.fork()
                if pid == 0:  # the child: one thread, the objects as they were at the fork
                    status = 3
                    try:
                        # The feeder may have been between an update and its count.
                        right = mac.digest() in (poly1305.tag(SAMPLE_KEY, bytes(given[0])),
                                                 poly1305.tag(SAMPLE_KEY, bytes(given[0] + size)))
                        mac.update(b"more")
                        with poly1305.Poly1305(SAMPLE_KEY) as other:
                            other.update(b"x")
                        mac.close()
                        status = 0 if right else 4
                    finally:
                        os._exit(status)
                stop.set()
                feeder.join()
                mac.close()
                for _ in range(1200):  # 60 s, as long as a child process is given elsewhere here
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        break
                    time.sleep(0.05)
                else:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    self.fail("the child hung: an object's lock was still held in it")
                self.assertEqual(exit_code(status), 0, "3: the child failed, 4: a wrong tag")

    @unittest.skipUnless(hasattr(os, "fork") and hasattr(signal, "raise_signal"), "os.fork or raise_signal is missing")
    def test_a_fork_from_a_signal_handler_during_updates(self):
        # A signal handler runs between bytecodes, so possibly while update
        # holds the object's lock, in the very thread that then forks: the
        # fork must not wait for that lock. Every update here raises the
        # signal as it reaches the library, with the lock held (raise_signal
        # runs the handler before it returns). Run apart, so that a hang is a
        # failure here rather than a stuck test run.
        script = textwrap.dedent("""
            import os, signal
            import poly1305
            mac = poly1305.Poly1305(bytes(range(32)))
            forks = []
            def fork_now(signum, frame):
                pid = os.fork()
                if pid == 0:
                    os._exit(0 if len(mac.digest()) == 16 else 4)
                forks.append(pid)
            signal.signal(signal.SIGALRM, fork_now)
            library_update = poly1305._update
            def update_in_a_signal(*args):
                signal.raise_signal(signal.SIGALRM)
                return library_update(*args)
            poly1305._update = update_in_a_signal
            for _ in range(50):
                mac.update(bytes(2000))
            print(sum(os.waitpid(pid, 0)[1] != 0 for pid in forks), len(forks))
        """)
        try:
            run = run_python(["-c", script], timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("a fork from a signal handler hung on the object's lock")
        failed, forks = map(int, run.stdout.split())
        self.assertGreater(forks, 0)
        self.assertEqual((run.returncode, failed), (0, 0))


class NoLock:
    """A lock that lets every thread in."""
    def acquire(self, *args):
        return True

    def release(self):
        pass

    def __enter__(self):
        pass

    def __exit__(self, *exc_info):
        pass


# What the tests' own fork hook does (None: nothing). It is registered after
# the package's, so it runs before the package's before-fork hook.
fork_hook = [None]
if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=lambda: fork_hook[0] and fork_hook[0]())


class WatchedLock:
    """An object's lock (the one its updates that let the interpreter lock
    go hold) that notes while a given thread waits for it."""
    def __init__(self, waiter):
        self.lock = threading.RLock()
        self.waiter = waiter
        self.waiting = False

    def acquire(self, *args):
        if threading.get_ident() != self.waiter:
            return self.lock.acquire(*args)
        self.waiting = True
        try:
            return self.lock.acquire(*args)
        finally:
            self.waiting = False

    def release(self):
        self.lock.release()

    def _is_owned(self):
        return self.lock._is_owned()

    def __enter__(self):
        self.acquire()

    def __exit__(self, *exc_info):
        self.release()


# The head of the scripts below: an object whose lock for the updates that
# let the interpreter lock go is a Gate, a lock that places each thread. The
# main thread forks.
GATED = textwrap.dedent("""
    import os, signal, sys, threading, warnings
    import poly1305
    warnings.simplefilter("ignore", DeprecationWarning)  # 3.12: a fork with threads running
    key = bytes(range(32))
    LONG = bytes(poly1305.RELEASE_FROM)

    class Gate:
        def __init__(self, updating, forking):
            self.lock = threading.RLock()
            self.updating, self.forking = updating, forking  # called before the thread takes the lock
        def acquire(self, *args):
            if threading.current_thread() is not threading.main_thread():
                self.updating()
            return self.lock.acquire(*args)
        def release(self):
            self.lock.release()
        def _is_owned(self):
            return self.lock._is_owned()
        def __enter__(self):
            if threading.current_thread() is threading.main_thread():
                self.forking()
                self.lock.acquire()
                self.held()
            else:
                self.acquire()
        def held(self):
            pass
        def __exit__(self, *exc_info):
            self.lock.release()
""")


@unittest.skipUnless(hasattr(os, "fork") and hasattr(signal, "raise_signal"), "os.fork or signal.raise_signal is missing")
class SignalsWhileAForkWaits(unittest.TestCase):
    def test_a_signal_handlers_call_while_the_fork_holds_the_objects_lock(self):
        # Another thread is in a long update on the object, past the test
        # for a pending fork, about to take the lock the fork waits on; the
        # fork takes it first, and a signal handler runs then and updates
        # the object, whose own lock the other thread holds. Neither may wait
        # for the other. Run apart, so that a hang is a failure here rather
        # than a stuck test run.
        script = GATED + textwrap.dedent("""
            at_the_lock, fork_holds = threading.Event(), threading.Event()
            def updating():
                at_the_lock.set()
                fork_holds.wait()
            def held():
                fork_holds.set()
                signal.raise_signal(signal.SIGUSR1)  # the handler runs now, with the lock held
            mac = poly1305.Poly1305(key)
            mac._releasing = Gate(updating, lambda: None)
            mac._releasing.held = held
            signal.signal(signal.SIGUSR1, lambda signum, frame: mac.update(b"from the handler"))
            updater = threading.Thread(target=mac.update, args=(LONG,))
            updater.start()
            at_the_lock.wait()
            want = poly1305.tag(key, LONG + b"from the handler")
            pid = os.fork()
            if pid == 0:
                os._exit(0 if mac.digest() == want else 4)
            updater.join()
            print(os.waitpid(pid, 0)[1], mac.digest() == want)
        """)
        try:
            run = run_python(["-c", script], timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the fork and the update each waited for the other")
        self.assertEqual((run.returncode, run.stdout.split(), run.stderr), (0, [b"0", b"True"], b""))

    def test_a_signal_handlers_exception_while_the_fork_waits(self):
        # A signal comes to the forking thread as it begins to wait for a
        # long update in another thread: the fork must go on waiting, so
        # that the child gets the object between two updates. A Ctrl-C of
        # the default handler comes out of os.fork() in the parent, after
        # the fork; any other exception is printed as ignored, as the
        # interpreter prints one from a fork hook, and a handler of SIGINT of
        # the program's own runs once.
        cases = [
            # (why, delivered in the parent, what stderr shows)
            ("Ctrl-C", True, ""),
            ("a SIGINT handler of its own", False, "KeyboardInterrupt: raised by a handler"),
            ("another signal's handler", False, "ValueError: raised by a handler"),
        ]
        script = GATED + textwrap.dedent("""
            why = sys.argv[1]
            calls = []
            def handler(signum, frame):
                calls.append(signum)
                raise (ValueError if signum == signal.SIGUSR1 else KeyboardInterrupt)("raised by a handler")
            signum = signal.SIGUSR1 if why == "another signal's handler" else signal.SIGINT
            if why != "Ctrl-C":
                signal.signal(signum, handler)
            in_update, finish = threading.Event(), threading.Event()
            in_progress = [False]
            real_released = poly1305._update_released
            def held_long_update(handle, data, size):
                in_progress[0] = True
                in_update.set()
                finish.wait()
                status = real_released(handle, data, size)
                in_progress[0] = False
                return status
            poly1305._update_released = held_long_update
            waits = []
            def forking():  # the update goes on once the fork waits a second time
                waits.append(None)
                if len(waits) == 1:
                    signal.raise_signal(signum)
                finish.set()
            mac = poly1305.Poly1305(key)
            mac._releasing = Gate(lambda: None, forking)
            updater = threading.Thread(target=mac.update, args=(LONG,))
            updater.start()
            in_update.wait()
            delivered = False
            try:
                pid = os.fork()
                if pid == 0:
                    os._exit(3 if in_progress[0] else 0 if mac.digest() == poly1305.tag(key, LONG) else 4)
            except KeyboardInterrupt:
                delivered = True
            finish.set()
            updater.join()
            status = os.wait()[1]
            print(os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1, delivered, len(calls))
        """)
        for why, delivered, shown in cases:
            with self.subTest(why):
                try:
                    run = run_python(["-c", script, why], timeout=60, text=True)
                except subprocess.TimeoutExpired:
                    self.fail("the fork hung")
                # Child exit 3: it got the object while the update was in progress.
                self.assertEqual((run.returncode, run.stdout.split()),
                                 (0, ["0", str(delivered), "0" if why == "Ctrl-C" else "1"]), run.stderr)
                self.assertEqual("Exception ignored" in run.stderr, bool(shown), run.stderr)
                self.assertIn(shown, run.stderr)


class ForkWaitsForOneCall(unittest.TestCase):
    # Threads that update their objects without a pause, long updates that
    # let the interpreter lock go, and a fork meanwhile: the fork must wait
    # for the update in progress on each object, not for the threads to
    # stop. Locks are not fair: a thread that lets an object's lock go and
    # asks again at once gets it back before the forking thread wakes,
    # update after update. Counted, not timed: the updates that let the
    # interpreter lock go and begin on an object while the forking thread
    # waits for it, at most the one in progress when the fork began.
    PIECE = bytes(64 << 20)  # one update keeps the library busy for several milliseconds
    UPDATES = 12             # per thread
    CASES = [
        # (why, objects, threads per object)
        ("one object, one thread", 1, 1),
        ("two objects, one thread each", 2, 1),
        ("one object, three threads", 1, 3),
    ]

    @unittest.skipUnless(hasattr(os, "register_at_fork"), "os.fork is not available here")
    def test_a_fork_waits_for_one_call_per_object(self):
        for why, objects, threads_per_object in self.CASES:
            with self.subTest(why):
                self.assertEqual(self.calls_begun_while_the_fork_waits(objects, threads_per_object), [0] * objects)

    def test_while_a_fork_is_pending_updates_keep_the_interpreter_lock(self):
        # So that none can be under way when the child is made, and nothing
        # waits for the fork: a long update on an object goes through the
        # binding that keeps the lock; one of tag()'s own contexts, which a
        # child never uses, still lets it go.
        cases = [
            # (why, a fork pending, the update, the binding it must use)
            ("an object, no fork", False, lambda data: poly1305.Poly1305(SAMPLE_KEY).update(data), "_update_released"),
            ("an object, a fork pending", True, lambda data: poly1305.Poly1305(SAMPLE_KEY).update(data), "_update"),
            ("tag(), a fork pending", True, lambda data: poly1305.tag(SAMPLE_KEY, data), "_update_released"),
        ]
        for why, pending, update, want in cases:
            for kind in (bytes, bytearray, memoryview):
                with self.subTest(why, kind=kind.__name__):
                    calls = []
                    with mock.patch.object(poly1305, "_forks_pending", [None] if pending else []), \
                         mock.patch.object(poly1305, "_update", lambda *a: calls.append("_update") or 0), \
                         mock.patch.object(poly1305, "_update_released",
                                           lambda *a: calls.append("_update_released") or 0):
                        update(kind(bytes(poly1305.RELEASE_FROM)))
                    self.assertEqual(calls, [want])

    @unittest.skipUnless(hasattr(os, "fork"), "os.fork is not available here")
    def test_a_call_on_another_object_from_inside_a_call_during_a_pending_fork(self):
        # A signal handler that runs while its thread is inside a call on
        # one object (as the patched update below does) and calls another,
        # while a fork waits for a long update in a third thread: every call
        # must end, and the fork too. Run apart, so that a hang is a failure
        # here rather than a stuck test run.
        script = textwrap.dedent("""
            import os, sys, threading, time, warnings
            import poly1305
            warnings.simplefilter("ignore", DeprecationWarning)  # 3.12: a fork with threads running
            key = bytes(range(32))
            inside, other, busy = (poly1305.Poly1305(key) for _ in range(3))
            in_long_update, finish = threading.Event(), threading.Event()
            real_update, real_released = poly1305._update, poly1305._update_released
            def held_long_update(handle, data, size):
                if handle.value == busy._handle.value:
                    in_long_update.set()
                    finish.wait()
                return real_released(handle, data, size)
            poly1305._update_released = held_long_update
            def fork():
                pid = os.fork()
                if pid == 0:
                    os._exit(0)
                os.waitpid(pid, 0)
            def update_then_call_another(handle, data, size):
                if handle.value == inside._handle.value:
                    # Inside a call on one object, as a signal handler would be.
                    other.update(b"short")
                    other.update(bytes(poly1305.RELEASE_FROM))
                    other.digest()
                    finish.set()
                return real_update(handle, data, size)
            poly1305._update = update_then_call_another
            updater = threading.Thread(target=busy.update, args=(bytes(poly1305.RELEASE_FROM),))
            updater.start()
            in_long_update.wait()
            forker = threading.Thread(target=fork)
            forker.start()
            while not poly1305._forks_pending:  # the fork waits for the long update
                time.sleep(0.001)
            inside.update(b"x")
            forker.join()
            updater.join()
            print("ended")
        """)
        try:
            run = run_python(["-c", script], timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("a call from inside a call on another object, during a pending fork, hung")
        self.assertEqual((run.returncode, run.stdout.strip(), run.stderr), (0, b"ended", b""))

    def calls_begun_while_the_fork_waits(self, objects, threads_per_object):
        """For each object: the library calls that began on it while the
        forking thread waited for its lock, beyond the one in progress."""
        macs = [poly1305.Poly1305(SAMPLE_KEY) for _ in range(objects)]
        locks = [WatchedLock(threading.get_ident()) for _ in macs]
        for mac, lock in zip(macs, locks):
            mac._releasing = lock
        index = {mac._handle.value: i for i, mac in enumerate(macs)}
        begun = [0] * objects
        first_call = [threading.Event() for _ in macs]
        fork_begun = threading.Event()
        real_update = poly1305._update_released

        def watched_update(handle, data, length):
            i = index[handle.value]
            if locks[i].waiting:
                begun[i] += 1
            if not first_call[i].is_set():
                # The first call on each object lasts until the fork begins,
                # so that the fork finds every object busy.
                first_call[i].set()
                fork_begun.wait()
            return real_update(handle, data, length)

        def feed(mac):
            for _ in range(self.UPDATES):
                mac.update(self.PIECE)

        feeders = [threading.Thread(target=feed, args=(mac,)) for mac in macs for _ in range(threads_per_object)]
        with mock.patch.object(poly1305, "_update_released", watched_update):
            for t in feeders:
                t.start()
            for event in first_call:
                event.wait()
            fork_hook[0] = fork_begun.set
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)  # 3.12: a fork with threads running
                    pid = os.fork()
                if pid == 0:
                    os._exit(0)
            finally:
                fork_hook[0] = None
                fork_begun.set()
            os.waitpid(pid, 0)
            for t in feeders:
                t.join()
        for mac in macs:
            mac.close()
        # The call in progress when the forking thread began to wait may
        # have entered the library just after: at most one per object.
        return [max(0, n - 1) for n in begun]


if __name__ == "__main__":
    unittest.main()
