#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (corpus/ beside this script).

Input layout, as poly1305_fuzzer.cpp reads it: 32 key bytes (r, then s), a
control byte (bits 0-3: how many piece sizes follow; bit 4: digest after every
piece), the piece sizes, then the message.

Seeds:
  rfc8439-*  the RFC 8439 vectors of tests/fixtures, whole and in pieces.
  ones-*    all-ones keys and blocks: every limb and every partial product at
            its maximum, so every carry of the multiplication is taken.
  sum-*     two blocks whose second addition makes h + m land on p - 1, p,
            p + 1, p + 4 or p + 5 exactly, for several r; with r = 2 and 3
            the product then lands on 2p and 3p.
  final-*   one block (two for p) after which the value that reaches the final reduction
            is p - 1, p, p + 1, 2^130 - 1, 2^130, 2^130 + 5 or 2^130 + 2^100
            (h[4] = 4, the most the multiplication leaves there).
No value of 2p or more reaches the final reduction, nor the input of the
multiplication: the multiplication leaves h below 5 * 2^128, and adding a
block below 2^129 stays below 7 * 2^128 < 2p. The script checks every edge
with a model of the library's limb arithmetic before writing it.

Run it again after changing the layout: python3 make_corpus.py
"""
import pathlib

P = 2**130 - 5
M32 = 2**32 - 1
HERE = pathlib.Path(__file__).resolve().parent
FIXTURE = HERE.parent / "fixtures" / "rfc8439-poly1305.tsv"


def limbs(x, n=5):
    return [(x >> (32 * i)) & M32 for i in range(n)]


def value(v):
    return sum(x << (32 * i) for i, x in enumerate(v))


def clamp(r):
    return r & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF


def multiply(h, r):
    """The library's multiplication on limbs: h below 2^131, r clamped."""
    h0, h1, h2, h3, h4 = limbs(h)
    r0, r1, r2, r3 = limbs(r, 4)
    f0, f1, f2, f3 = [(x >> 2) * 5 for x in (r0, r1, r2, r3)]
    x0 = h0 * r0 + h1 * f3 + h2 * f2 + h3 * f1 + h4 * f0
    x1 = h0 * r1 + h1 * r0 + h2 * f3 + h3 * f2 + h4 * f1
    x2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * f3 + h4 * f2
    x3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * f3
    x4 = h4 * (r0 & 3) + (x3 >> 32)
    x0 += (x4 >> 2) * 5
    t = x0
    out = [t & M32]
    t = x1 + (t >> 32)
    out.append(t & M32)
    t = x2 + (t >> 32)
    out.append(t & M32)
    t = (t >> 32) + (x3 & M32)
    out.append(t & M32)
    out.append((t >> 32) + (x4 & 3))
    assert out[4] < 8
    result = value(out)
    assert result % P == (h * r) % P
    return result


def block_value(data):
    return int.from_bytes(data, "little") + (1 << (8 * len(data)))


def as_block(m):
    """The message bytes that load as m: a full block for 2^128 <= m < 2^129,
    a partial one when m's top byte is a lone 0x01 below that; else None."""
    if 2**128 <= m < 2**129:
        return (m - 2**128).to_bytes(16, "little")
    for n in range(16):
        if 2 ** (8 * n) <= m < 2 ** (8 * n + 1) and m >> (8 * n) == 1:
            return (m - 2 ** (8 * n)).to_bytes(n, "little")
    return None


def accumulate(r, msg):
    """h as the library holds it when the final reduction starts."""
    h = 0
    for at in range(0, len(msg), 16):
        h = multiply(h + block_value(msg[at:at + 16]), r)
    return h


def seed(key, msg, sizes=(), between=False):
    assert len(key) == 32 and len(sizes) < 16
    control = len(sizes) | (0x10 if between else 0)
    return key + bytes([control]) + bytes(sizes) + msg


def key_for(r, s=0x0F0E0D0C0B0A09080706050403020100):
    assert clamp(r) == r
    return r.to_bytes(16, "little") + s.to_bytes(16, "little")


def rfc_seeds():
    for line in FIXTURE.read_text().splitlines():
        if not line or line.startswith("#") or line.startswith("name\t"):
            continue
        name, key, msg, _tag = line.split("\t")[:4]
        key, msg = bytes.fromhex(key), bytes.fromhex(msg)
        yield name, seed(key, msg)
        yield f"{name}-pieces", seed(key, msg, (1, 15, 16, 17, 0, 3), between=True)


def ones_seeds():
    key = b"\xff" * 32
    for n in (16, 17, 64, 255):
        yield f"ones-{n}", seed(key, b"\xff" * n)
    yield "ones-pieces", seed(key, b"\xff" * 200, (7, 16, 33), between=True)
    yield "ones-r-zero-blocks", seed(key, bytes(64))
    yield "ones-blocks-small-r", seed(key_for(1, 2**128 - 1), b"\xff" * 96)


def sum_seeds():
    """h + m = target at the second block, for a few r."""
    targets = {"p-1": P - 1, "p": P, "p+1": P + 1, "p+4": P + 4, "p+5": P + 5}
    for r in (1, 2, 3, 5, 0x0FFFFFFF, clamp(2**128 - 1)):
        for name, target in targets.items():
            # A first block that leaves h within one block of the target.
            # (Small r needs an all-ones first block; r = 1 cannot reach 2^130.)
            for i in range(1000):
                x = 2**128 - 1 - i * 0x9E3779B97F4A7C15F39CC0605CEDC835
                first = (x % 2**128).to_bytes(16, "little")
                second = as_block(target - multiply(block_value(first), r))
                if second is not None and len(second) == 16:
                    break
            else:
                continue
            msg = first + second
            h = 0
            for at in range(0, len(msg), 16):
                before = h + block_value(msg[at:at + 16])
                h = multiply(before, r)
            assert before == target
            yield f"sum-{name}-r{r:x}", seed(key_for(r), msg)


def final_seeds():
    """One block after which the final reduction starts from target."""
    targets = {
        "p-1": P - 1, "p": P, "p+1": P + 1, "2^130-1": 2**130 - 1,
        "2^130": 2**130, "2^130+5": 2**130 + 5, "2^130+2^100": 2**130 + 2**100,
    }
    for name, target in targets.items():
        found = None
        for r0 in range(1, 512):
            for j in range(0, 4 * r0):
                total = target + j * P
                if total % r0:
                    continue
                msg = as_block(total // r0)
                if msg is not None and accumulate(r0, msg) == target:
                    found = (r0, msg)
                    break
            if found:
                break
        if found is None and target < 2**130:
            # Multiples of p need two blocks: one block m gives m * r, which
            # p divides only for m = 0. With r = 1 nothing folds below 2^130.
            msg = bytes([0xff] * 16) + as_block(target - block_value(b"\xff" * 16))
            found = (1, msg)
        assert found and accumulate(*found) == target, f"no message reaches {name}"
        r0, msg = found
        yield f"final-{name}", seed(key_for(r0), msg)
        yield f"final-{name}-s-ones", seed(key_for(r0, 2**128 - 1), msg)


def main():
    out = HERE / "corpus"
    out.mkdir(exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    count = 0
    for generate in (rfc_seeds, ones_seeds, sum_seeds, final_seeds):
        for name, data in generate():
            (out / name).write_bytes(data)
            count += 1
    print(f"wrote {count} seeds to {out}")


if __name__ == "__main__":
    main()
