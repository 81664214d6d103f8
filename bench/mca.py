#!/usr/bin/env python3
"""Cycles per 16-byte block of each aarch64 row's bulk loop, simulated by
llvm-mca 19 on Neoverse N1, V1 and V2, beside OpenSSL 3.0's arm64 loops
measured earlier with the same tool, and each row's cost per call outside
the loop (from which its minimum length follows).

A benchmark, not a test: there is no ARM machine here, and the models are
optimistic (no cache misses, perfect branch prediction), so compare figures
within the tool only (bench/README.md has them and says how to install
llvm-mca 19).

The rows come from the build's table (poly1305_rows.h, written from
src/rows.cmake): every row the build has is simulated, none is named here.
For each row the script disassembles absorb_blocks_<name> from the core's
objects and finds its loops by their backward branches. A loop that advances
a load's base register by whole blocks absorbs message blocks; the one that
absorbs the most blocks per pass is the bulk loop, simulated for many passes
(cycles per pass / blocks per pass). The instructions before it, from the
function's entry, and those after it, to its return, are each
simulated once: the set-up and the finish. A row with a faster loop than the
one-block row but a dearer call beats it from the length printed at the end.

usage: bench/mca.py [--compiler gcc|clang] [--build DIR] [--no-build]
                    [--iterations N] [--show] [--counts]
  --compiler  the cross compiler of the build it makes (default gcc: the
              aarch64 preset's, in build/aarch64; clang: clang++
              --target=aarch64-linux-gnu, in build/aarch64-clang)
  --build     an aarch64 build directory to take instead (configured by
              any means; its core is brought up to date unless --no-build)
  --show      print each bulk loop as simulated
  --counts    count the carry-related instructions in each bulk loop
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODELS = ["neoverse-n1", "neoverse-v1", "neoverse-v2"]
SHORT = {"neoverse-n1": "N1", "neoverse-v1": "V1", "neoverse-v2": "V2"}

# OpenSSL 3.0's arm64 bulk loops, scalar and NEON, cycles per 16-byte block
# on N1, V1 and V2, as measured earlier with llvm-mca 19: the figures the
# aarch64 rows are held against.
OPENSSL = [("OpenSSL 3.0, scalar", [37.0, 15.0, 14.5]),
           ("OpenSSL 3.0, NEON", [15.3, 8.8, 7.3])]

# Passes of the bulk loop simulated: enough that the first pass's start-up
# weighs nothing (cycles per pass change by under 0.05 beyond a few hundred).
DEFAULT_ITERATIONS = 1000

# Instructions counted by --counts: those that make or consume carries.
COUNTED = ["adds", "adcs", "adc", "cmp", "cmn", "ccmp", "cset", "csel", "cinc"]

CLANG_TOOLCHAIN = """# Written by bench/mca.py: the cross toolchain of the aarch64 preset with
# clang++ --target=aarch64-linux-gnu as its compiler.
set(POLY1305_CROSS_PROCESSOR aarch64)
include({root}/cmake/toolchains/linux-gnu-cross.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
"""


def fail(message):
    sys.exit("mca.py: " + message)


def llvm_tool(name):
    """llvm-mca or llvm-objdump of LLVM 19 (older llvm-mca has no real
    Neoverse models): $LLVM_MCA / $LLVM_OBJDUMP, <name>-19, or Debian's
    /usr/lib/llvm-19/bin."""
    env = os.environ.get(name.upper().replace("-", "_"))
    for candidate in [env, name + "-19", "/usr/lib/llvm-19/bin/" + name]:
        if candidate and shutil.which(candidate):
            version = subprocess.run([candidate, "--version"], capture_output=True, text=True).stdout
            if re.search(r"LLVM version 19\.", version):
                return candidate, re.search(r"LLVM version (\S+)", version).group(1)
    fail("no %s of LLVM 19 found (apt-get install llvm-19; or set %s)" % (name, name.upper().replace("-", "_")))


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        fail("%s failed:\n%s%s" % (" ".join(command), result.stdout, result.stderr))
    return result.stdout


def prepare_build(args):
    """The build directory, configured, with its core's objects up to date."""
    build = args.build
    if build is None:
        build = os.path.join(ROOT, "build", "aarch64" if args.compiler == "gcc" else "aarch64-clang")
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            if args.compiler == "gcc":
                run(["cmake", "--preset", "aarch64"], cwd=ROOT)
            else:
                os.makedirs(build, exist_ok=True)
                toolchain = os.path.join(build, "clang-aarch64.cmake")
                with open(toolchain, "w") as f:
                    f.write(CLANG_TOOLCHAIN.format(root=ROOT))
                run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DCMAKE_TOOLCHAIN_FILE=" + toolchain])
    if not args.no_build:
        run(["cmake", "--build", build, "--target", "poly1305_core", "-j4"])
    return build


def compiler_of(build):
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    processor = re.search(r"^CMAKE_SYSTEM_PROCESSOR:\w+=(.*)$", cache, re.M)
    for dirpath, _, files in os.walk(os.path.join(build, "CMakeFiles")):
        if "CMakeCXXCompiler.cmake" in files:
            text = open(os.path.join(dirpath, "CMakeCXXCompiler.cmake")).read()
            ident = re.search(r'set\(CMAKE_CXX_COMPILER_ID "(\w+)"\)', text).group(1)
            version = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "([\d.]+)"\)', text).group(1)
            target = re.search(r'set\(CMAKE_CXX_COMPILER_ARCHITECTURE_ID "(\w*)"\)', text)
            return "%s %s" % (ident, version), (target.group(1) if target else "")
    return "unknown compiler", ""


def built_rows(build):
    """(name, needs, min_bytes, stride) of each row this build has, in table
    order, from the table CMake wrote for the core."""
    header = os.path.join(build, "src", "poly1305_core-rows", "poly1305_rows.h")
    if not os.path.exists(header):
        fail("%s has no table of rows (not a configured build?)" % build)
    rows = []
    for m in re.finditer(r'\{"([^"]+)", (true|false), \w+, (\w+), (\d+), (\d+)\}', open(header).read()):
        if m.group(2) == "true":
            rows.append((m.group(1), m.group(3), int(m.group(4)), int(m.group(5))))
    return rows


def functions(objdump, build):
    """Every function of the core's objects: mangled name -> [(address, text)]."""
    objects = os.path.join(build, "src", "CMakeFiles", "poly1305_core.dir")
    found = {}
    for name in sorted(os.listdir(objects)):
        if not name.endswith(".o"):
            continue
        current = None
        for line in run([objdump, "-d", "--no-show-raw-insn", os.path.join(objects, name)]).splitlines():
            head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
            if head:
                current = found.setdefault(head.group(1), [])
                continue
            insn = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
            if insn and current is not None:
                text = insn.group(2).split("//")[0].strip()
                if text:
                    current.append((int(insn.group(1), 16), text))
    return found


BRANCH = re.compile(r"^(b|b\.\w+|cbn?z|tbn?z)\s+(?:.*,\s*)?(?:0x)?([0-9a-f]+)\s+<")


def branch_target(text):
    m = BRANCH.match(text)
    return int(m.group(2), 16) if m else None


def immediate(text):
    return int(text.lstrip("#"), 0)


def blocks_per_pass(body):
    """Whole blocks the loop moves its message pointer by per pass: the
    largest advance of a register that is a load's base (post- or pre-indexed
    loads, or add xN, xN, #imm), in 16-byte blocks; 0 if none."""
    advance, bases = {}, set()
    for _, text in body:
        mnemonic = text.split()[0]
        if mnemonic.startswith("ld"):
            base = re.search(r"\[(x\d+|sp)", text)
            if base:
                bases.add(base.group(1))
            post = re.search(r"\[(x\d+)\],\s*#(-?(?:0x)?[0-9a-f]+)$", text)
            pre = re.search(r"\[(x\d+),\s*#(-?(?:0x)?[0-9a-f]+)\]!$", text)
            for m in (post, pre):
                if m:
                    advance[m.group(1)] = advance.get(m.group(1), 0) + immediate(m.group(2))
        add = re.match(r"^add\s+(x\d+),\s*(x\d+),\s*#((?:0x)?[0-9a-f]+)$", text)
        if add and add.group(1) == add.group(2):
            advance[add.group(1)] = advance.get(add.group(1), 0) + immediate(add.group(3))
    best = max([a for r, a in advance.items() if r in bases and a > 0 and a % 16 == 0], default=0)
    return best // 16


def assembly(body, label=".Lpass"):
    """The instructions as llvm-mca reads them: branch targets as a label."""
    lines = [label + ":"]
    for _, text in body:
        if branch_target(text) is not None:
            text = re.sub(r"(?:0x)?[0-9a-f]+\s+<[^>]*>$", label, text)
        elif text.split()[0] == "bl":
            text = "bl " + label
        else:
            text = re.sub(r"\s+<[^>]*>$", "", text)  # adrp's symbol
        lines.append("\t" + text)
    return "\n".join(lines) + "\n"


def simulate(mca, model, asm, iterations):
    out = subprocess.run([mca, "-mtriple=aarch64-linux-gnu", "-mcpu=" + model, "-iterations=%d" % iterations],
                         input=asm, capture_output=True, text=True)
    if out.returncode != 0:
        fail("llvm-mca failed on:\n%s%s" % (asm, out.stderr))
    return int(re.search(r"Total Cycles:\s+(\d+)", out.stdout).group(1))


def analyse(name, code):
    """(loops, bulk): loops as (start, end, blocks) for each loop that absorbs
    blocks, in address order; bulk the one absorbing most per pass."""
    loops = []
    for i, (address, text) in enumerate(code):
        target = branch_target(text)
        if target is not None and target <= address:
            start = next(j for j, (a, _) in enumerate(code) if a >= target)
            blocks = blocks_per_pass(code[start:i + 1])
            if blocks > 0:
                loops.append((start, i + 1, blocks))
    if not loops:
        fail("absorb_blocks_%s has no loop whose loads move by whole blocks" % name)
    bulk = max(loops, key=lambda l: (l[2], l[0]))
    return loops, bulk


def fmt(x):
    return "%.1f" % x


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--compiler", choices=["gcc", "clang"], default="gcc")
    parser.add_argument("--build")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--iterations", type=int, default=DEFAULT_ITERATIONS)
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--counts", action="store_true")
    args = parser.parse_args()

    mca, mca_version = llvm_tool("llvm-mca")
    objdump, _ = llvm_tool("llvm-objdump")
    build = prepare_build(args)
    compiler, _ = compiler_of(build)
    rows = built_rows(build)
    code_of = functions(objdump, build)

    results = []  # (name, stride, blocks, per block [3], set-up [3], finish [3])
    for name, needs, min_bytes, stride in rows:
        entry = "absorb_blocks_" + re.sub(r"\W", "_", name)
        symbol = [s for s in code_of if re.search(r"\d+%sE" % re.escape(entry), s)]
        if len(symbol) != 1:
            fail("no single function %s in %s" % (entry, build))
        code = code_of[symbol[0]]
        loops, (start, end, blocks) = analyse(name, code)
        ret = next((j for j in range(end, len(code)) if code[j][1].split()[0] == "ret"), len(code) - 1)
        body, before, after = code[start:end], code[:start], code[end:ret + 1]
        if any(t.split()[0] == "bl" for _, t in before + body + after):
            print("note: %s calls out; the callee's cycles are not counted" % entry)
        for part, what in ((before, "set-up"), (after, "finish")):
            if any(branch_target(t) is not None and branch_target(t) <= a for a, t in part):
                print("note: the %s of %s holds a loop, simulated once through" % (what, entry))
        per_block = [simulate(mca, m, assembly(body), args.iterations) / args.iterations / blocks for m in MODELS]
        set_up = [simulate(mca, m, assembly(before), 1) if before else 0 for m in MODELS]
        finish = [simulate(mca, m, assembly(after), 1) if after else 0 for m in MODELS]
        results.append((name, stride, blocks, per_block, set_up, finish, body, len(loops)))

    print("llvm-mca %s, %s for aarch64 (%s): cycles per 16-byte block in each row's bulk loop\n"
          % (mca_version, compiler, os.path.relpath(build, ROOT) if build.startswith(ROOT + os.sep) else build))
    head = ["row", "blocks a pass"] + [SHORT[m] for m in MODELS] + \
           ["set-up " + SHORT[m] for m in MODELS] + ["finish " + SHORT[m] for m in MODELS]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, stride, blocks, per_block, set_up, finish, _, _ in results:
        print("| `%s` | %d | %s | %s | %s |" % (name, blocks, " | ".join(map(fmt, per_block)),
                                              " | ".join(map(str, set_up)), " | ".join(map(str, finish))))
    for title, figures in OPENSSL:
        print("| %s | | %s | | | | | | |" % (title, " | ".join(map(fmt, figures))))
    print("\nset-up: cycles from entry to the bulk loop, finish: from the loop to the return, each run once.")

    # The one-block row every processor runs (paths.h's scalar_row): the
    # rows after it in the table pay from where their dearer call is repaid.
    scalar = None
    for i, (name, needs, _, stride) in enumerate(rows):
        if needs == "0" and stride == 1:
            scalar = i
    if scalar is not None:
        base = results[scalar]
        for i, (name, stride, _, per_block, set_up, finish, _, _) in enumerate(results):
            if i <= scalar:
                continue
            lengths = []
            for k in range(len(MODELS)):
                saved = base[3][k] - per_block[k]
                extra = set_up[k] + finish[k] - base[4][k] - base[5][k]
                if saved < 0.05:  # below the figures' precision
                    lengths.append("never")
                    continue
                blocks = max(1, -(-max(extra, 0) // saved))
                blocks = -(-int(blocks) // stride) * stride
                lengths.append("%d B" % (16 * blocks))
            print("`%s` beats `%s` from: %s" % (name, base[0], ", ".join(
                "%s %s" % (SHORT[m], l) for m, l in zip(MODELS, lengths))))

    for name, _, blocks, _, _, _, body, count in results:
        if args.counts:
            mnemonics = [t.split()[0] for _, t in body]
            counted = ", ".join("%s %d" % (c, mnemonics.count(c)) for c in COUNTED if c in mnemonics)
            print("`%s` bulk loop: %d instructions (%s)%s" % (
                name, len(body), counted, "" if count == 1 else "; %d loops absorb blocks" % count))
        if args.show:
            print("\n`%s`, %d blocks a pass:\n%s" % (name, blocks, assembly(body)))


if __name__ == "__main__":
    main()
