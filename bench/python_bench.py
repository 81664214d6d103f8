"""Times poly1305.tag beside the `cryptography` package's Poly1305, when it is
installed, in one run; prints medians and their ratios.

    PYTHONPATH=build/release/python python3 bench/python_bench.py

Not part of the test run: machines are noisy, so compare ratios from one run.
"""
import os
import statistics
import sys
import timeit

import poly1305

try:
    from cryptography.hazmat.primitives.poly1305 import Poly1305 as CryptographyPoly1305
except ImportError:
    CryptographyPoly1305 = None

SIZES = [("64 B", 64), ("1 KiB", 1024), ("1 MiB", 1 << 20)]
ROUNDS = 15           # medians over this many timings of each
TARGET_SECONDS = 0.02  # each timing runs the call this long, roughly


def per_call(function, data, key):
    number = max(1, int(TARGET_SECONDS / max(timeit.timeit(lambda: function(key, data), number=1), 1e-7)))
    times = timeit.repeat(lambda: function(key, data), number=number, repeat=ROUNDS)
    return statistics.median(t / number for t in times)


def main():
    key = os.urandom(32)
    peers = [("poly1305.tag", poly1305.tag)]
    if CryptographyPoly1305 is not None:
        peers.append(("cryptography", CryptographyPoly1305.generate_tag))
    else:
        print("cryptography is not installed: timing poly1305.tag alone", file=sys.stderr)
    header = f"{'size':>6}" + "".join(f"{name:>16}" for name, _ in peers)
    if len(peers) == 2:
        header += f"{'ratio':>10}"
    print(header + "   (median time per call; ratio = poly1305.tag / cryptography)")
    for label, size in SIZES:
        data = os.urandom(size)
        if CryptographyPoly1305 is not None:
            assert poly1305.tag(key, data) == CryptographyPoly1305.generate_tag(key, data)
        medians = [per_call(function, data, key) for _, function in peers]
        line = f"{label:>6}" + "".join(f"{m * 1e6:13.2f} us" for m in medians)
        if len(medians) == 2:
            line += f"{medians[0] / medians[1]:10.2f}"
        print(line)


if __name__ == "__main__":
    main()
