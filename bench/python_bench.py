"""Times the poly1305 package from Python; prints medians and their ratios.

    PYTHONPATH=build/release/python python3 bench/python_bench.py             # beside `cryptography`
    PYTHONPATH=build/release/python python3 bench/python_bench.py --threads 12
    PYTHONPATH=build/release/python python3 bench/python_bench.py --cutoff
    PYTHONPATH=build/release/python python3 bench/python_bench.py --scaling 12
    PYTHONPATH=build/release/python python3 bench/python_bench.py --fork
    PYTHONPATH=build/release/python python3 bench/python_bench.py --baseline DIR [--threads | --fork]

The first times poly1305.tag beside the `cryptography` package's Poly1305
(when it is installed) at 64 B, 1, 4, 16 and 64 KiB and 1 MiB, then Poly1305.update
of 64 B on an open object. --threads N gives the
throughput of 1 thread and of N threads, each with objects of its own tagging
1 MiB messages. --cutoff times updates that keep the interpreter lock against
updates that let it go, alone and with 12 threads, at the lengths around
poly1305.RELEASE_FROM. --scaling N compares, side by side in one run, how
poly1305.tag of 1 MiB and hashlib.sha256 of a length that takes about as long
per call scale from 1 thread to N threads (and, beside them, updates alone on
open objects): the median factor of several repetitions, its spread, and the
ratio of the factors. --fork times os.fork() while another thread keeps
updating a shared object in 64 MiB pieces, and counts the updates that thread
finished meanwhile. --baseline DIR loads another copy of the package (DIR
holds its poly1305/ directory, an older version's Python files beside the same
library files, say) as `baseline` and times it in the same run, interleaved
with the package under test: beside cryptography, and in --threads and --fork.

Not part of the test run: machines are noisy, so compare ratios from one run.
"""
import argparse
import ctypes
import hashlib
import os
import statistics
import sys
import threading
import time
import timeit

import poly1305

BASELINE = None  # --baseline: another copy of the package, timed beside this one


def load_baseline(directory):
    """The package in directory/poly1305, imported under the name baseline."""
    import importlib.util
    here = os.path.join(directory, "poly1305")
    found = importlib.util.spec_from_file_location("baseline", os.path.join(here, "__init__.py"),
                                                   submodule_search_locations=[here])
    module = importlib.util.module_from_spec(found)
    sys.modules["baseline"] = module
    found.loader.exec_module(module)
    return module

try:
    from cryptography.hazmat.primitives.poly1305 import Poly1305 as CryptographyPoly1305
except ImportError:
    CryptographyPoly1305 = None

SIZES = [("64 B", 64), ("1 KiB", 1024), ("4 KiB", 4096), ("16 KiB", 16384), ("64 KiB", 65536), ("1 MiB", 1 << 20)]
ROUNDS = 15            # medians over this many timings of each
TARGET_SECONDS = 0.02  # each timing runs the call this long, roughly


def per_call(function, data, key):
    number = max(1, int(TARGET_SECONDS / max(timeit.timeit(lambda: function(key, data), number=1), 1e-7)))
    times = timeit.repeat(lambda: function(key, data), number=number, repeat=ROUNDS)
    return statistics.median(t / number for t in times)


def against_cryptography():
    key = os.urandom(32)
    peers = [("poly1305.tag", poly1305.tag)]
    if BASELINE is not None:
        peers.append(("baseline.tag", BASELINE.tag))
    if CryptographyPoly1305 is not None:
        peers.append(("cryptography", CryptographyPoly1305.generate_tag))
    else:
        print("cryptography is not installed: timing poly1305.tag alone", file=sys.stderr)
    header = f"{'size':>6}" + "".join(f"{name:>16}" for name, _ in peers)
    if CryptographyPoly1305 is not None:
        header += "".join(f"{name.split('.')[0] + '/crypto':>16}{'spread':>12}" for name, _ in peers[:-1])
    if BASELINE is not None:
        header += f"{'new/baseline':>16}{'spread':>12}"
    print(header + "   (median time per call; ratio = time / cryptography's in the same round, its spread)")
    for label, size in SIZES:
        data = os.urandom(size)
        if CryptographyPoly1305 is not None:
            assert poly1305.tag(key, data) == CryptographyPoly1305.generate_tag(key, data)
        # Interleaved rounds, so that a slow moment of the machine hits all.
        times = [[] for _ in peers]
        for _ in range(5):
            for i, (_, function) in enumerate(peers):
                times[i].append(per_call(function, data, key))
        line = f"{label:>6}" + "".join(f"{statistics.median(t) * 1e6:13.3f} us" for t in times)
        print(line + ratio_columns(times))
    updates_of_64_bytes(peers)


def updates_of_64_bytes(peers):
    """Poly1305.update of 64 B on an open object, timed as the tags above."""
    objects = []
    for name, _ in peers:
        package = {"poly1305.tag": poly1305, "baseline.tag": BASELINE}.get(name)
        mac = package.Poly1305(os.urandom(32)) if package else CryptographyPoly1305(os.urandom(32))
        objects.append(lambda key, data, update=mac.update: update(data))
    data, times = os.urandom(64), [[] for _ in objects]
    for _ in range(5):
        for i, function in enumerate(objects):
            times[i].append(per_call(function, data, None))
    line = f"{'update':>6}" + "".join(f"{statistics.median(t) * 1e6:13.3f} us" for t in times)
    print(line + ratio_columns(times) + "   (Poly1305.update of 64 B on an open object)")


def ratio_columns(times):
    """Each peer's time over cryptography's, round by round, then (with a
    baseline) poly1305's over the baseline's: medians and spreads."""
    pairs = [(t, times[-1]) for t in times[:-1]] if CryptographyPoly1305 is not None else []
    pairs += [(times[0], times[1])] if BASELINE is not None else []
    columns = ""
    for new, old in pairs:
        ratios = [a / b for a, b in zip(new, old)]
        columns += f"{statistics.median(ratios):16.3f}{f'{min(ratios):.3f}-{max(ratios):.3f}':>12}"
    return columns


def throughput(threads, function, size, seconds=0.5, rounds=5, per_thread=None):
    """Median bytes per second of `threads` threads, each calling
    function(key, message) on a key and message of its own, over `rounds` runs.
    per_thread(key), when given, makes each thread's own function of the
    message instead (an object of its own, say)."""
    results = []
    for _ in range(rounds):
        start = threading.Barrier(threads + 1)
        stop = threading.Event()
        counts = [0] * threads

        def work(i):
            key, data = os.urandom(32), os.urandom(size)
            call = per_thread(key) if per_thread is not None else (lambda data: function(key, data))
            start.wait()
            n = 0
            while not stop.is_set():
                call(data)
                n += 1
            counts[i] = n

        workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        start.wait()
        began = time.perf_counter()
        time.sleep(seconds)
        stop.set()
        for w in workers:
            w.join()
        elapsed = time.perf_counter() - began
        results.append(sum(counts) * size / elapsed)
    return statistics.median(results)


def threads_mode(counts, rounds=5):
    """poly1305.tag's 1 MiB throughput with 1 and more threads; with a
    baseline, both in turn in every round, and the ratio of their medians."""
    size = 1 << 20
    peers = [("poly1305", poly1305.tag)] + ([("baseline", BASELINE.tag)] if BASELINE is not None else [])
    print(f"tag of 1 MiB messages, each thread with its own keys; medians of {rounds} rounds of 0.5 s, "
          f"peers interleaved in each; spread = lowest-highest")
    print(f"{'threads':>8}" + "".join(f"{name + ' GB/s':>16}{'spread':>12}" for name, _ in peers)
          + (f"{'new/baseline':>14}" if BASELINE is not None else ""))
    for n in [1] + list(counts):
        results = {name: [] for name, _ in peers}
        for _ in range(rounds):
            for name, function in peers:
                results[name].append(throughput(n, function, size, rounds=1) / 1e9)
        line = f"{n:>8}" + "".join(f"{statistics.median(r):16.2f}{spread(r):>12}" for r in results.values())
        if BASELINE is not None:
            line += f"{statistics.median(results['poly1305']) / statistics.median(results['baseline']):14.2f}"
        print(line)


def tag_with(update):
    """poly1305.tag's four calls, with the update through `update`."""
    init, digest, destroy = poly1305._init, poly1305._digest, poly1305._destroy
    half, size, handle_type = poly1305._HALF, ctypes.c_size_t, poly1305._Handle

    def tag(key, data):
        handle = handle_type()
        init(poly1305._byref(handle), key, half, key[16:], half)
        update(handle, data, size(len(data)))
        out = poly1305._TagBuffer()
        digest(handle, out, poly1305._TAG_LENGTH)
        destroy(handle)
        return out.raw
    return tag


def cutoff_mode(threads=12):
    held, released = tag_with(poly1305._update), tag_with(poly1305._update_released)
    key = os.urandom(32)
    print(f"Whole tags by length: interpreter lock kept during the update, or let go (median time per call; "
          f"throughput of {threads} threads, own objects)")
    print(f"{'length':>8}{'kept':>12}{'let go':>12}{'ratio':>8}{'kept GB/s':>12}{'let go GB/s':>13}{'ratio':>8}")
    for size in (4096, 16384, 65536, 131072, 262144, 1 << 20):
        data = os.urandom(size)
        a, b = per_call(held, data, key), per_call(released, data, key)
        ta = throughput(threads, held, size, seconds=0.3, rounds=3)
        tb = throughput(threads, released, size, seconds=0.3, rounds=3)
        print(f"{size:>8}{a * 1e6:9.2f} us{b * 1e6:9.2f} us{b / a:8.2f}{ta / 1e9:12.2f}{tb / 1e9:13.2f}{tb / ta:8.2f}")


def update_on_own_object(key):
    """A thread's own open object: each call is one update, nothing else."""
    return poly1305.Poly1305(key).update


def sha256_digest(key, data):
    return hashlib.sha256(data).digest()


def four_calls_alone(key):
    """The four library calls of a tag and nothing else, on arguments made
    once: the least that any caller of the library through ctypes holds the
    interpreter lock for."""
    init, update, digest, destroy = poly1305._init, poly1305._update_released, poly1305._digest, poly1305._destroy
    half, size, tag_size = poly1305._HALF, ctypes.c_size_t(1 << 20), poly1305._TAG_LENGTH
    handle, s, out = poly1305._Handle(), key[16:], poly1305._TagBuffer()
    handle_ref, out_ref = ctypes.byref(handle), ctypes.byref(out)

    def tag(data):
        init(handle_ref, key, half, s, half)
        update(handle, data, size)
        digest(handle, out_ref, tag_size)
        destroy(handle)
        return out.raw
    return tag


def sha256_and_three_calls(key):
    """hashlib.sha256, then three short library calls that keep the
    interpreter lock, as tag's init, digest and destroy do."""
    handle = poly1305._Handle()
    poly1305._init(ctypes.byref(handle), key, poly1305._HALF, key[16:], poly1305._HALF)
    update, empty, zero = poly1305._update, b"", ctypes.c_size_t(0)

    def digest(data):
        out = hashlib.sha256(data).digest()
        update(handle, empty, zero)
        update(handle, empty, zero)
        update(handle, empty, zero)
        return out
    return digest


def spread(values):
    return f"{min(values):.2f}-{max(values):.2f}"


def scaling_mode(threads, repetitions=7, seconds=0.3):
    """1 and `threads` threads, tag against hashlib.sha256 of about the same
    time per call, interleaved in every repetition so that a busy moment of
    the machine hits every peer alike. Beside them: updates alone on open
    objects, tag's four library calls alone, and hashlib.sha256 followed by
    three short calls that keep the interpreter lock."""
    size = 1 << 20
    key, data = os.urandom(32), os.urandom(size)
    t_tag = per_call(poly1305.tag, data, key)
    probe = 256 * 1024
    t_sha = per_call(sha256_digest, os.urandom(probe), key)
    sha_size = max(4096, round(probe * t_tag / t_sha / 4096) * 4096)
    peers = [("poly1305.tag", poly1305.tag, size, None),
             ("hashlib.sha256", sha256_digest, sha_size, None),
             ("update, own object", None, size, update_on_own_object),
             ("four calls alone", None, size, four_calls_alone),
             ("sha256 + 3 calls", None, sha_size, sha256_and_three_calls)]
    print(f"{os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f} at the start "
          f"(the machine is shared: other builds run beside this)")
    print(f"one call: poly1305.tag of {size >> 10} KiB {t_tag * 1e6:.0f} us; hashlib.sha256 of {sha_size >> 10} KiB "
          f"{per_call(sha256_digest, os.urandom(sha_size), key) * 1e6:.0f} us")
    factors = {name: [] for name, *_ in peers}
    singles = {name: [] for name, *_ in peers}
    manys = {name: [] for name, *_ in peers}
    for _ in range(repetitions):
        for name, function, length, per_thread in peers:
            one = throughput(1, function, length, seconds, 1, per_thread)
            many = throughput(threads, function, length, seconds, 1, per_thread)
            singles[name].append(one)
            manys[name].append(many)
            factors[name].append(many / one)
    print(f"{repetitions} repetitions of {seconds} s per peer and thread count; medians, spread = lowest-highest; "
          f"vs sha256 = factor / hashlib.sha256's factor in the same repetition")
    print(f"{'':>20}{'1 thread GB/s':>15}{f'{threads} threads GB/s':>18}{'factor':>9}{'spread':>13}"
          f"{'vs sha256':>11}{'spread':>13}")
    for name, *_ in peers:
        ratios = [a / b for a, b in zip(factors[name], factors["hashlib.sha256"])]
        print(f"{name:>20}{statistics.median(singles[name]) / 1e9:15.2f}{statistics.median(manys[name]) / 1e9:18.2f}"
              f"{statistics.median(factors[name]):9.2f}{spread(factors[name]):>13}"
              f"{statistics.median(ratios):11.2f}{spread(ratios):>13}")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


def forks_while_updating(package, data, forks):
    """The times of `forks` calls of os.fork() while another thread keeps
    updating a shared object of package with data, and the updates that
    thread finished during each; the time of one update."""
    mac = package.Poly1305(os.urandom(32))
    one = per_call(lambda key, d: mac.update(d), data, None)
    finished = [0]
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            mac.update(data)
            finished[0] += 1

    feeder = threading.Thread(target=feed)
    feeder.start()
    durations, meanwhile = [], []
    for _ in range(forks):
        time.sleep(2.5 * one)  # the feeder somewhere inside an update
        before = finished[0]
        began = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        durations.append(time.perf_counter() - began)
        meanwhile.append(finished[0] - before)
        os.waitpid(pid, 0)
    stop.set()
    feeder.join()
    mac.close()
    return durations, meanwhile, one


def fork_mode(piece=64 << 20, forks=9, rounds=5):
    """How long os.fork() takes while a thread keeps updating a shared
    object, against the time of one update; the child leaves at once. With a
    baseline, the two packages take turns, round after round."""
    data = bytes(piece)
    peers = [("poly1305", poly1305)] + ([("baseline", BASELINE)] if BASELINE is not None else [])
    results = {name: ([], [], []) for name, _ in peers}
    for _ in range(rounds):
        for name, package in peers:
            durations, meanwhile, one = forks_while_updating(package, data, forks)
            results[name][0].extend(durations)
            results[name][1].extend(meanwhile)
            results[name][2].append(one)
    print(f"{rounds} rounds of {forks} forks each while another thread updates the same object in {piece >> 20} MiB "
          f"pieces without a pause; medians, spread = lowest-highest")
    for name, (durations, meanwhile, ones) in results.items():
        print(f"{name:>10}: one update {statistics.median(ones) * 1e3:.1f} ms; fork time "
              f"{statistics.median(durations) * 1e3:.2f} ms ({min(durations) * 1e3:.2f}-{max(durations) * 1e3:.2f}); "
              f"updates finished meanwhile {statistics.median(meanwhile)} ({min(meanwhile)}-{max(meanwhile)})")
    if BASELINE is not None:
        print(f"fork time, poly1305 / baseline: "
              f"{statistics.median(results['poly1305'][0]) / statistics.median(results['baseline'][0]):.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, nargs="*", metavar="N",
                        help="thread counts for the 1 MiB throughput (none given: 2 4 8 12 14)")
    parser.add_argument("--cutoff", action="store_true", help="kept against released interpreter lock")
    parser.add_argument("--scaling", type=int, nargs="?", const=12, metavar="N",
                        help="tag against hashlib.sha256, 1 and N threads (default 12), side by side")
    parser.add_argument("--repetitions", type=int, default=7, help="repetitions of --scaling (default 7)")
    parser.add_argument("--fork", action="store_true", help="os.fork() while a thread updates a shared object")
    parser.add_argument("--baseline", metavar="DIR", help="another copy of the package (DIR/poly1305), timed beside")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of --threads and --fork (default 5)")
    args = parser.parse_args()
    global BASELINE
    if args.baseline:
        BASELINE = load_baseline(args.baseline)
    if args.fork:
        fork_mode(rounds=args.rounds)
    elif args.scaling is not None:
        scaling_mode(args.scaling, args.repetitions)
    elif args.cutoff:
        cutoff_mode()
    elif args.threads is not None:
        threads_mode(args.threads or [2, 4, 8, 12, 14], args.rounds)
    else:
        against_cryptography()


if __name__ == "__main__":
    main()
