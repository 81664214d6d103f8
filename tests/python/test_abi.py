"""The built library as its host sees it: loaded through ctypes, called by name."""
import ctypes
import os
import random
import unittest

# A path (the package reads POLY1305_LIBRARY, the name of a build).
LIB = ctypes.CDLL(os.environ["POLY1305_TEST_LIBRARY_FILE"])
VECTORS = os.environ["POLY1305_VECTORS"]

size_t, void_p, u8_p = ctypes.c_size_t, ctypes.c_void_p, ctypes.c_char_p
LIB.poly1305_init.argtypes = [ctypes.POINTER(void_p), u8_p, size_t, u8_p, size_t]
LIB.poly1305_update.argtypes = [void_p, u8_p, size_t]
LIB.poly1305_digest.argtypes = [void_p, ctypes.c_void_p, size_t]
LIB.poly1305_destroy.argtypes = [void_p]
for f in (LIB.poly1305_init, LIB.poly1305_update, LIB.poly1305_digest, LIB.poly1305_destroy):
    f.restype = ctypes.c_int32
LIB.PyInit__poly1305.argtypes = []
LIB.PyInit__poly1305.restype = ctypes.c_void_p

P = (1 << 130) - 5


def reference_tag(key: bytes, msg: bytes) -> bytes:
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    acc = 0
    for i in range(0, len(msg), 16):
        block = msg[i:i + 16]
        acc = (acc + int.from_bytes(block + b"\x01", "little")) * r % P
    return ((acc + s) % (1 << 128)).to_bytes(16, "little")


def tag(key: bytes, *pieces: bytes) -> bytes:
    ctx = void_p()
    assert LIB.poly1305_init(ctypes.byref(ctx), key[:16], 16, key[16:], 16) == 0
    for piece in pieces:
        assert LIB.poly1305_update(ctx, piece, len(piece)) == 0
    out = ctypes.create_string_buffer(16)
    assert LIB.poly1305_digest(ctx, out, 16) == 0
    assert LIB.poly1305_destroy(ctx) == 0
    return out.raw


def read_vectors():
    with open(VECTORS) as f:
        for line in f:
            if line.startswith(("#", "name\t")) or not line.strip():
                continue
            name, key, msg, want = line.rstrip("\n").split("\t")
            yield name, bytes.fromhex(key), bytes.fromhex(msg), bytes.fromhex(want)


class Tags(unittest.TestCase):
    def test_rfc8439_vectors(self):
        vectors = list(read_vectors())
        self.assertGreaterEqual(len(vectors), 12)
        for name, key, msg, want in vectors:
            with self.subTest(name):
                self.assertEqual(tag(key, msg), want)
                self.assertEqual(reference_tag(key, msg), want)

    def test_random_messages_match_big_integer_reference(self):
        rng = random.Random(8439)
        for length in list(range(0, 70)) + [255, 256, 257, 4096, 65537]:
            key, msg = rng.getrandbits(256).to_bytes(32, "little"), bytes(rng.getrandbits(8) for _ in range(length))
            cut = rng.randrange(length + 1)
            with self.subTest(length=length, cut=cut):
                self.assertEqual(tag(key, msg[:cut], msg[cut:]), reference_tag(key, msg))


class Statuses(unittest.TestCase):
    KEY = bytes(range(32))

    def test_init(self):
        null = None
        cases = [
            # (why, r, r_len, s, s_len, status)
            ("s null before bad length", self.KEY, 7, null, 16, 1),
            ("r null", null, 16, self.KEY, 16, 1),
            ("s half 32", self.KEY, 16, self.KEY, 32, 6),
            ("both halves 32", self.KEY, 32, self.KEY, 32, 6),
            ("r half 15", self.KEY, 15, self.KEY, 16, 6),
            ("length past 2^32", self.KEY, 16 + (1 << 32), self.KEY, 16, 6),
        ]
        for why, r, r_len, s, s_len, status in cases:
            with self.subTest(why):
                ctx = void_p(0x5A5A)
                self.assertEqual(LIB.poly1305_init(ctypes.byref(ctx), r, r_len, s, s_len), status)
                self.assertEqual(ctx.value, 0x5A5A, "handle written on a refused init")
        self.assertEqual(LIB.poly1305_init(None, self.KEY, 16, self.KEY, 16), 1)

    def test_update_digest_destroy(self):
        ctx = void_p()
        self.assertEqual(LIB.poly1305_init(ctypes.byref(ctx), self.KEY, 16, self.KEY[16:], 16), 0)
        self.assertEqual(LIB.poly1305_update(ctx, None, 0), 1)
        self.assertEqual(LIB.poly1305_update(None, b"x", 1), 1)
        self.assertEqual(LIB.poly1305_update(ctx, b"", 0), 0)
        for length, status in [(15, 9), (17, 9), (32, 9), (16, 0)]:
            with self.subTest(tag_len=length):
                buf = ctypes.create_string_buffer(b"\xee" * 40, 40)
                self.assertEqual(LIB.poly1305_digest(ctx, buf, length), status)
                written = 16 if status == 0 else 0
                self.assertEqual(buf.raw[written:], b"\xee" * (40 - written))
                if status == 0:
                    self.assertEqual(buf.raw[:16], self.KEY[16:])  # empty message: the tag is s
        self.assertEqual(LIB.poly1305_digest(None, ctypes.create_string_buffer(16), 15), 1)
        self.assertEqual(LIB.poly1305_digest(ctx, None, 16), 1)
        self.assertEqual(LIB.poly1305_destroy(None), 1)
        self.assertEqual(LIB.poly1305_destroy(ctx), 0)

    def test_module_entry_point_returns_null(self):
        self.assertIsNone(LIB.PyInit__poly1305())
        self.assertIsNone(LIB.PyInit__poly1305())


if __name__ == "__main__":
    unittest.main()
