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


def wait_for_child(test, pid):
    """The child's exit code; a child still running after 60 s (as long as
    a child process is given elsewhere here) is killed and fails the test."""
    for _ in range(1200):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return exit_code(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    test.fail("the child hung")


@unittest.skipUnless(hasattr(os, "fork"), "os.fork is not available here")
class Fork(unittest.TestCase):
    def test_an_object_another_thread_is_using_is_closed_in_the_child(self):
        # Another thread is inside a call on `busy` when the process forks
        # (the library's function, replaced, waits until the fork is done);
        # `idle` is not in use. In the child, busy says why it is closed and
        # close() does nothing; idle and new objects work. In the parent
        # both go on.
        message = b"before the fork"
        cases = [("a long update", "_update_released", bytes(poly1305.RELEASE_FROM)),
                 ("a short update", "_update", bytes(64)),
                 ("a bytearray update", "_update", bytearray(64))]
        for why, function, data in cases:
            with self.subTest(why):
                busy, idle = poly1305.Poly1305(SAMPLE_KEY), poly1305.Poly1305(SAMPLE_KEY)
                idle.update(message)
                inside, forked = threading.Event(), threading.Event()
                real = getattr(poly1305, function)

                def held(handle, pointer, size):
                    if handle.value == busy._handle.value:
                        inside.set()
                        forked.wait()
                    return real(handle, pointer, size)

                with mock.patch.object(poly1305, function, held):
                    updater = threading.Thread(target=busy.update, args=(data,))
                    updater.start()
                    inside.wait()
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", DeprecationWarning)  # 3.12: a fork with threads running
                        pid = os.fork()
                    if pid == 0:
                        status = 3
                        try:
                            status = 4
                            try:
                                busy.digest()
                            except ValueError as e:
                                if "forked" in str(e) and repr(busy).endswith("closed>"):
                                    status = 0
                            busy.close()
                            for call in (lambda: busy.update(b"x"), lambda: busy.verify(bytes(16))):
                                try:
                                    call()
                                    status = 5
                                except ValueError as e:
                                    status = status if "forked" in str(e) else 6
                            if idle.digest() != poly1305.tag(SAMPLE_KEY, message):
                                status = 7
                            with poly1305.Poly1305(SAMPLE_KEY) as new:
                                new.update(message)
                                status = status if new.digest() == idle.digest() else 8
                        finally:
                            os._exit(status)
                    forked.set()
                    updater.join()
                self.assertEqual(wait_for_child(self, pid), 0,
                                 "3: the child failed, 4: no ValueError naming the fork, 5: a call went on, "
                                 "6: another error, 7, 8: a wrong tag")
                self.assertEqual(busy.digest(), poly1305.tag(SAMPLE_KEY, bytes(data)))
                busy.close()
                idle.close()

    @unittest.skipUnless(hasattr(signal, "raise_signal"), "signal.raise_signal is missing")
    def test_a_fork_from_a_signal_handler_during_updates(self):
        # A signal handler runs between bytecodes, so possibly while update
        # holds the object's lock, in the very thread that then forks: the
        # fork must not wait for that lock, and the child may use the
        # object (its own thread's update goes on there). Every update here
        # raises the signal as it reaches the library, with the lock held
        # (raise_signal runs the handler before it returns). Run apart, so
        # that a hang is a failure here rather than a stuck test run.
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

    def test_a_ctrl_c_at_any_point_of_a_call_leaves_no_lock_held_for_a_fork(self):
        # A KeyboardInterrupt (what a Ctrl-C's handler raises), raised by a
        # trace function (sys.monitoring from 3.12) at each point of the package's code in turn where
        # the interpreter runs a pending signal's handler (as a function
        # begins and as each call returns), during a long update on an
        # object and during tag(); after each, a fork from another thread,
        # whose child must find the object usable (no lock left held) and end. Run apart, under a time limit, so
        # that a hang is a failure here rather than a stuck test run.
        script = textwrap.dedent("""
            import dis, os, sys, threading, types, warnings
            import poly1305
            warnings.simplefilter("ignore", DeprecationWarning)  # 3.12: a fork with threads running
            key, long = bytes(range(32)), bytes(poly1305.RELEASE_FROM)
            mac = poly1305.Poly1305(key)
            codes = [f.__code__ for space in (vars(poly1305), vars(poly1305.Poly1305)) for f in space.values()
                     if isinstance(f, types.FunctionType)]
            point = [0, 0]  # the point to interrupt at, the points passed
            previous = {}  # code: the name of the instruction it ran last
            def instruction(code, offset):
                # Where the interpreter runs a pending signal's handler: as
                # a function begins, and as a call returns.
                before, previous[code] = previous.get(code), dis.opname[code.co_code[offset]]
                if before is None or before.startswith("CALL"):
                    point[1] += 1
                    if point[1] == point[0]:
                        raise KeyboardInterrupt
            if hasattr(sys, "monitoring"):  # 3.12 and later (a trace function's opcode events fail on 3.12.1)
                events = sys.monitoring.events
                sys.monitoring.use_tool_id(0, "test")
                sys.monitoring.register_callback(0, events.PY_START, lambda code, offset: previous.pop(code, None))
                sys.monitoring.register_callback(0, events.INSTRUCTION, instruction)
                def interrupt_at(n):
                    point[:] = [n, 0]
                    for code in codes:
                        sys.monitoring.set_local_events(0, code, events.INSTRUCTION | events.PY_START)
                def stop():
                    for code in codes:
                        sys.monitoring.set_local_events(0, code, 0)
            else:
                def local(frame, event, arg):
                    if event == "opcode":
                        instruction(frame.f_code, frame.f_lasti)
                    return local
                def tracer(frame, event, arg):
                    if frame.f_code not in codes:
                        return None
                    previous.pop(frame.f_code, None)
                    frame.f_trace_opcodes = True
                    return local
                def interrupt_at(n):
                    point[:] = [n, 0]
                    sys.settrace(tracer)
                def stop():
                    sys.settrace(None)
            def fork():
                pid = os.fork()
                if pid == 0:
                    try:
                        mac.update(b"in the child")  # the interrupted update may or may not have been absorbed
                        os._exit(0 if len(mac.digest()) == 16 else 4)
                    except BaseException:
                        os._exit(5)
                children.append(os.waitpid(pid, 0)[1])
            children, interrupted = [], {"update": 0, "tag": 0}
            for what in ("update", "tag"):
                for n in range(1, 10000):
                    interrupt_at(n)
                    try:
                        if what == "update":
                            mac.update(long)
                        else:
                            poly1305.tag(key, long)
                    except KeyboardInterrupt:
                        interrupted[what] += 1
                    else:
                        break
                    finally:
                        stop()
                    forker = threading.Thread(target=fork)
                    forker.start()
                    forker.join()
                    mac.update(b"after")  # the parent's object goes on too
            print(interrupted["update"], interrupted["tag"], len(children), sum(s != 0 for s in children))
        """)
        try:
            run = run_python(["-c", script], timeout=60, text=True)
        except subprocess.TimeoutExpired:
            self.fail("a fork after a Ctrl-C inside a call hung")
        self.assertEqual(run.returncode, 0, run.stderr)
        updates, tags, forks, failed = map(int, run.stdout.split())
        self.assertGreater(min(updates, tags), 3, "the trace function interrupted too few points")
        self.assertEqual((forks, failed), (updates + tags, 0))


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


class WatchedLock:
    """An object's lock that notes while a given thread waits for it."""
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

    def __enter__(self):
        self.acquire()

    def __exit__(self, *exc_info):
        self.release()


if __name__ == "__main__":
    unittest.main()
