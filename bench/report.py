"""Prints the benchmark's medians as a Markdown table with the ratios of the
library's time to each peer's (below 1: the library is faster).
usage: report.py results.json"""
import json
import sys

LIBS = [("lib", "library"), ("lib_novector", "library, vector paths compiled out"),
        ("lib_baseline", "baseline (POLY1305_BENCH_BASELINE)")]
PEERS = [("openssl", "OpenSSL"), ("sodium", "libsodium"), ("sodium_oneshot", "libsodium one-shot")]


def main(path):
    with open(path) as f:
        data = json.load(f)
    tsc_ghz = float(data["context"]["tsc_ghz"])
    median = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            median[b["run_name"]] = b["real_time"] * scale
    cases, libs = [], list(LIBS)
    for name in median:
        kind, size, impl = name.split("/")
        if (kind, size) not in cases:
            cases.append((kind, size))
        # lib_<row>: a row of the table of paths, forced (fastest first, as run).
        if impl.startswith("lib_") and impl not in [l for l, _ in libs]:
            libs.append((impl, impl[4:] + " path"))
    libs = [(impl, title) for impl, title in libs if any(n.endswith("/" + impl) for n in median)]
    order = ["stream", "life", "pieces7", "pieces4096", "digest"]
    cases.sort(key=lambda c: (order.index(c[0]), int(c[1])))
    titles = {"stream": "one context, {} B updates", "life": "whole life, {} B",
              "pieces7": "whole life, {} B in 7-byte pieces", "pieces4096": "whole life, {} B in 4 KiB pieces",
              "digest": "digest alone ({} B pending)"}
    head = ["case"] + [t for _, t in libs] + [t for _, t in PEERS]
    head += ["library / " + t for _, t in PEERS] + ["library / compiled out"]
    print("TSC %.3f GHz; medians of 9 runs in ns, with bytes per second and TSC cycles per byte\n" % tsc_ghz)
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for kind, size in cases:
        def cell(impl):
            t = median.get("%s/%s/%s" % (kind, size, impl))
            if t is None:
                return ""
            if kind == "stream":
                return "%.0f (%.2f GB/s, %.2f c/B)" % (t, int(size) / t, t * tsc_ghz / int(size))
            if kind != "digest" and int(size) >= 1024:
                return "%.0f (%.2f GB/s)" % (t, int(size) / t)
            return "%.0f" % t
        def ratio(lib, peer):
            a, b = median.get("%s/%s/%s" % (kind, size, lib)), median.get("%s/%s/%s" % (kind, size, peer))
            return "%.2f" % (a / b) if a and b else ""
        row = [titles[kind].format(size)] + [cell(i) for i, _ in libs] + [cell(p) for p, _ in PEERS]
        row += [ratio("lib", p) for p, _ in PEERS] + [ratio("lib", "lib_novector")]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main(sys.argv[1])
