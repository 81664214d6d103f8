"""The poly1305 package as its users call it: tags, streaming, buffers, keys, errors, lifetime."""
import array
import copy
import ctypes
import gc
import mmap
import os
import pickle
import pydoc
import random
import re
import tempfile
import unittest
from unittest import mock

from support import SAMPLE_KEY, SAMPLE_MESSAGE, SAMPLE_TAG, SOURCE_DIR, poly1305, read_vectors

VECTORS = list(read_vectors())
MESSAGE = bytes(range(7, 7 + 96))  # six blocks, a multiple of 4 and of 8 bytes
WANT = poly1305.tag(SAMPLE_KEY, MESSAGE)


def address_of_bytes(b):
    return ctypes.cast(b, ctypes.c_void_p).value


def address_via_interpreter(buffer):
    """The address of any buffer, as the interpreter's buffer interface gives it."""
    view = poly1305._PyBuffer()
    poly1305._get_buffer(buffer, view, 0)
    try:
        return view.buf
    finally:
        poly1305._release_buffer(view)


def buffer_cases(content):
    """(name, object holding content, address of its first byte) for every kind
    of bytes-like object; the address says where the library must read from.
    Also the mappings to close afterwards."""
    b = bytes(content)
    outer = bytes(b"..." + content + b"...")
    ba = bytearray(content)
    ba_outer = bytearray(b"..." + content + b"...")
    arr_b = array.array("B", content)
    arr_i = array.array("I")
    arr_i.frombytes(content)
    c_chars = (ctypes.c_char * len(content)).from_buffer_copy(content)
    c_words = (ctypes.c_uint32 * (len(content) // 4)).from_buffer_copy(content)
    cases = [
        ("bytes", b, address_of_bytes(b)),
        ("bytearray", ba, address_via_interpreter(ba)),
        ("memoryview of bytes", memoryview(b), address_of_bytes(b)),
        ("memoryview slice of bytes", memoryview(outer)[3:-3], address_of_bytes(outer) + 3),
        ("memoryview of bytearray", memoryview(ba), address_via_interpreter(ba)),
        ("memoryview slice of bytearray", memoryview(ba_outer)[3:-3], address_via_interpreter(ba_outer) + 3),
        ("memoryview cast to uint64", memoryview(ba).cast("Q"), address_via_interpreter(ba)),
        ("array of unsigned char", arr_b, address_via_interpreter(arr_b)),
        ("array of unsigned int", arr_i, address_via_interpreter(arr_i)),
        ("ctypes char array", c_chars, ctypes.addressof(c_chars)),
        ("ctypes uint32 array", c_words, ctypes.addressof(c_words)),
    ]
    mappings = []
    if content:  # no 2-D shape with a zero in it, and no mapping of an empty file
        anon = mmap.mmap(-1, len(content))
        anon.write(content)
        with tempfile.TemporaryFile() as f:
            f.write(content)
            f.flush()
            read_only = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        cases += [("memoryview cast to 2-D", memoryview(ba).cast("B", [len(content) // 8, 8]),
                   address_via_interpreter(ba)),
                  ("writable mmap", anon, address_via_interpreter(anon)),
                  ("read-only mmap", read_only, address_via_interpreter(read_only))]
        mappings = [anon, read_only]
    return cases, mappings


class Tags(unittest.TestCase):
    def test_rfc8439_vectors_one_shot(self):
        self.assertGreaterEqual(len(VECTORS), 12)
        for name, key, message, want in VECTORS:
            with self.subTest(name):
                self.assertEqual(poly1305.tag(key, message), want)
                poly1305.verify(key, message, want)

    def test_rfc8439_vectors_streamed_at_every_split(self):
        # Two pieces cut at every point, then the whole message byte by byte,
        # then in 17-byte pieces (straddling every block edge).
        for name, key, message, want in VECTORS:
            splits = [[message[:cut], message[cut:]] for cut in range(len(message) + 1)]
            splits.append([message[i:i + 1] for i in range(len(message))])
            splits.append([message[i:i + 17] for i in range(0, len(message), 17)])
            for pieces in splits:
                with self.subTest(name, pieces=[len(p) for p in pieces]):
                    with poly1305.Poly1305(key) as mac:
                        for piece in pieces:
                            mac.update(piece)
                        self.assertEqual(mac.digest(), want)

    def test_digest_repeats_and_updates_go_on(self):
        with poly1305.Poly1305(SAMPLE_KEY) as mac:
            self.assertEqual(mac.digest(), SAMPLE_KEY[16:])  # nothing given: the tag is s
            mac.update(SAMPLE_MESSAGE[:20])
            self.assertEqual(mac.digest(), poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE[:20]))
            self.assertEqual(mac.digest(), poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE[:20]))
            mac.update(SAMPLE_MESSAGE[20:])
            self.assertEqual(mac.digest(), SAMPLE_TAG)
            self.assertEqual(mac.hexdigest(), SAMPLE_TAG.hex())
            mac.verify(SAMPLE_TAG)


class Buffers(unittest.TestCase):
    def test_every_bytes_like_type_is_read_in_place(self):
        # The library must see the caller's own memory, not a copy: the pointer
        # it is given is compared with the object's address.
        for content, want in [(MESSAGE, WANT), (b"", SAMPLE_KEY[16:])]:
            cases, mappings = buffer_cases(content)
            for name, data, address in cases:
                with self.subTest(name, length=len(content)):
                    seen = []

                    def spy(handle, pointer, length, real=poly1305._update):
                        seen.append((ctypes.cast(pointer, ctypes.c_void_p).value, length.value))
                        return real(handle, pointer, length)

                    with mock.patch.object(poly1305, "_update", spy):
                        self.assertEqual(poly1305.tag(SAMPLE_KEY, data), want)
                        with poly1305.Poly1305(SAMPLE_KEY) as mac:
                            mac.update(data)
                            self.assertEqual(mac.digest(), want)
                    # An empty buffer other than bytes needs no call at all.
                    calls = 2 if content or type(data) is bytes else 0
                    self.assertEqual(seen, [(address, len(content))] * calls)
            del cases, data
            for mapping in mappings:
                mapping.close()

    def test_a_bytearray_cannot_be_resized_while_the_library_reads_it(self):
        data = bytearray(MESSAGE)
        attempts = []

        def resize_during_call(handle, pointer, length, real=poly1305._update):
            try:
                data.extend(b"x" * 4096)  # would move the memory being read
            except BufferError as e:
                attempts.append(str(e))
            return real(handle, pointer, length)

        with mock.patch.object(poly1305, "_update", resize_during_call):
            self.assertEqual(poly1305.tag(SAMPLE_KEY, data), WANT)
        self.assertEqual(len(attempts), 1, "the buffer was not held during the call")
        data.extend(b"x")  # released afterwards

    def test_rejected_data(self):
        released = memoryview(MESSAGE)
        released.release()
        cases = [
            # (why, data, exception, text in the message)
            ("str", "text", TypeError, "data must be a bytes-like object, not 'str'"),
            ("int (not a length)", 64, TypeError, "not 'int'"),
            ("None", None, TypeError, "not 'NoneType'"),
            ("list of ints", list(MESSAGE), TypeError, "not 'list'"),
            ("strided memoryview", memoryview(MESSAGE)[::2], BufferError, "C-contiguous"),
            ("reversed memoryview", memoryview(bytearray(MESSAGE))[::-1], BufferError, "C-contiguous"),
            ("released memoryview", released, ValueError, "released"),
        ]
        for why, data, exception, text in cases:
            with self.subTest(why):
                with self.assertRaisesRegex(exception, text):
                    poly1305.tag(SAMPLE_KEY, data)
                with poly1305.Poly1305(SAMPLE_KEY) as mac:
                    mac.update(SAMPLE_MESSAGE[:10])
                    with self.assertRaisesRegex(exception, text):
                        mac.update(data)
                    mac.update(SAMPLE_MESSAGE[10:])  # a refused update changed nothing
                    self.assertEqual(mac.digest(), SAMPLE_TAG)


class Keys(unittest.TestCase):
    def test_any_bytes_like_key(self):
        for name, key in [("bytes", SAMPLE_KEY), ("bytearray", bytearray(SAMPLE_KEY)),
                          ("memoryview slice", memoryview(b"xx" + SAMPLE_KEY)[2:]),
                          ("array", array.array("B", SAMPLE_KEY)),
                          ("ctypes array", (ctypes.c_ubyte * 32).from_buffer_copy(SAMPLE_KEY))]:
            with self.subTest(name):
                self.assertEqual(poly1305.tag(key, SAMPLE_MESSAGE), SAMPLE_TAG)
                with poly1305.Poly1305(key) as mac:
                    mac.update(SAMPLE_MESSAGE)
                    self.assertEqual(mac.digest(), SAMPLE_TAG)

    def test_a_writable_key_is_read_in_place(self):
        # The caller's buffer stays the only copy of the key, one it can wipe.
        for name, key in [("bytearray", bytearray(SAMPLE_KEY)),
                          ("ctypes array", (ctypes.c_ubyte * 32).from_buffer_copy(SAMPLE_KEY))]:
            with self.subTest(name):
                seen = []

                def spy(out, r, r_len, s, s_len, real=poly1305._init):
                    seen.append((r.value, r_len.value, s.value, s_len.value))
                    return real(out, r, r_len, s, s_len)

                address = address_via_interpreter(key)
                with mock.patch.object(poly1305, "_init", spy):
                    self.assertEqual(poly1305.tag(key, SAMPLE_MESSAGE), SAMPLE_TAG)
                    poly1305.Poly1305(key).close()
                self.assertEqual(seen, [(address, 16, address + 16, 16)] * 2)

    def test_rejected_keys(self):
        cases = [
            # (why, key, exception, message)
            ("empty", b"", ValueError, "key must be 32 bytes long, not 0"),
            ("one half", SAMPLE_KEY[:16], ValueError, "key must be 32 bytes long, not 16"),
            ("31 bytes", SAMPLE_KEY[:31], ValueError, "key must be 32 bytes long, not 31"),
            ("33 bytes", SAMPLE_KEY + b"\0", ValueError, "key must be 32 bytes long, not 33"),
            ("hex text as bytes", SAMPLE_KEY.hex().encode(), ValueError, "key must be 32 bytes long, not 64"),
            ("33-byte bytearray", bytearray(33), ValueError, "key must be 32 bytes long, not 33"),
            ("4 x uint32 array", array.array("I", [1, 2, 3, 4]), ValueError, "key must be 32 bytes long, not 16"),
            ("str of 32 characters", "k" * 32, TypeError, "key must be a bytes-like object, not 'str'"),
            ("int 32 (bytes(32) would be a zero key)", 32, TypeError, "key must be a bytes-like object, not 'int'"),
            ("None", None, TypeError, "key must be a bytes-like object, not 'NoneType'"),
            ("strided view", memoryview(SAMPLE_KEY * 2)[::2], BufferError,
             "key must be a C-contiguous buffer; copy it with bytes() first"),
        ]
        makers = [("Poly1305", poly1305.Poly1305), ("tag", lambda k: poly1305.tag(k, b"m")),
                  ("verify", lambda k: poly1305.verify(k, b"m", bytes(16)))]
        for why, key, exception, message in cases:
            for maker_name, make in makers:
                with self.subTest(why, via=maker_name):
                    with self.assertRaises(exception) as raised:
                        make(key)
                    self.assertEqual(str(raised.exception), message)


class Verify(unittest.TestCase):
    def test_accepts_the_tag_as_any_bytes_like_object(self):
        for name, tag in [("bytes", SAMPLE_TAG), ("bytearray", bytearray(SAMPLE_TAG)),
                          ("memoryview", memoryview(SAMPLE_TAG))]:
            with self.subTest(name):
                poly1305.verify(SAMPLE_KEY, SAMPLE_MESSAGE, tag)
                with poly1305.Poly1305(SAMPLE_KEY) as mac:
                    mac.update(SAMPLE_MESSAGE)
                    mac.verify(tag)

    def test_rejects_every_one_bit_change_and_wrong_lengths(self):
        wrong = [(f"bit {bit} flipped", bytes(b ^ (1 << bit % 8) if i == bit // 8 else b
                                              for i, b in enumerate(SAMPLE_TAG)))
                 for bit in range(8 * len(SAMPLE_TAG))]
        wrong += [("empty", b""), ("15 bytes", SAMPLE_TAG[:15]), ("17 bytes", SAMPLE_TAG + b"\0"),
                  ("tag of another message", poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE + b"."))]
        with poly1305.Poly1305(SAMPLE_KEY) as mac:
            mac.update(SAMPLE_MESSAGE)
            for why, tag in wrong:
                with self.subTest(why):
                    with self.assertRaisesRegex(poly1305.InvalidTag, "does not match"):
                        poly1305.verify(SAMPLE_KEY, SAMPLE_MESSAGE, tag)
                    with self.assertRaisesRegex(poly1305.InvalidTag, "does not match"):
                        mac.verify(tag)
            mac.verify(SAMPLE_TAG)  # and nothing was disturbed

    def test_a_tag_that_is_not_bytes_like_is_named(self):
        for why, tag in [("a hex string", SAMPLE_TAG.hex()), ("None", None), ("an int", 16)]:
            with self.subTest(why):
                with self.assertRaises(TypeError) as raised:
                    poly1305.verify(SAMPLE_KEY, SAMPLE_MESSAGE, tag)
                self.assertEqual(str(raised.exception), f"tag must be a bytes-like object, not {type(tag).__name__!r}")
                with poly1305.Poly1305(SAMPLE_KEY) as mac, self.assertRaises(TypeError) as raised:
                    mac.verify(tag)
                self.assertEqual(str(raised.exception), f"tag must be a bytes-like object, not {type(tag).__name__!r}")


class CryptographyNames(unittest.TestCase):
    """Code written for the cryptography package's Poly1305, with its import
    changed: the same calls, the same results, InvalidTag for its
    InvalidSignature and ValueError for its AlreadyFinalized."""

    def test_the_class_methods_and_finalize_give_the_vectors(self):
        for name, key, message, want in VECTORS:
            with self.subTest(name):
                self.assertEqual(poly1305.Poly1305.generate_tag(key, message), want)
                poly1305.Poly1305.verify_tag(key, message, want)
                mac = poly1305.Poly1305(key)
                mac.update(message)
                self.assertEqual(mac.finalize(), want)
                mac = poly1305.Poly1305(key)
                mac.update(message)
                mac.verify(want)

    def test_mismatches_and_calls_after_finalize(self):
        wrong = poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE + b".")
        with self.assertRaisesRegex(poly1305.InvalidTag, "does not match"):
            poly1305.Poly1305.verify_tag(SAMPLE_KEY, SAMPLE_MESSAGE, wrong)
        mac = poly1305.Poly1305(SAMPLE_KEY)
        mac.update(SAMPLE_MESSAGE)
        with self.assertRaisesRegex(poly1305.InvalidTag, "does not match"):
            mac.verify(wrong)
        self.assertEqual(mac.finalize(), SAMPLE_TAG)
        for name, call in [("update", lambda: mac.update(b"x")), ("finalize", mac.finalize),
                           ("verify", lambda: mac.verify(SAMPLE_TAG))]:
            with self.subTest(name), self.assertRaisesRegex(ValueError, "finalized"):
                call()

    def test_repr_says_whether_the_object_is_closed(self):
        mac = poly1305.Poly1305(SAMPLE_KEY)
        self.assertEqual(repr(mac), "<poly1305.Poly1305 object, open>")
        mac.close()
        self.assertEqual(repr(mac), "<poly1305.Poly1305 object, closed>")


def enter_with_block(mac):
    with mac:
        raise AssertionError("the with block was entered")


class Lifetime(unittest.TestCase):
    # Every use of a closed object, whatever its argument: the closed object
    # is named before the argument is looked at.
    OPERATIONS = [
        ("update", lambda mac: mac.update(b"more")),
        ("update with a bytearray", lambda mac: mac.update(bytearray(b"more"))),
        ("update with a memoryview", lambda mac: mac.update(memoryview(b"more"))),
        ("update with a long message", lambda mac: mac.update(bytes(poly1305.RELEASE_FROM))),
        ("update with nothing", lambda mac: mac.update(b"")),
        ("update with a str", lambda mac: mac.update("x")),
        ("update with an int", lambda mac: mac.update(3)),
        ("update with None", lambda mac: mac.update(None)),
        ("update with a strided view", lambda mac: mac.update(memoryview(b"abcd")[::2])),
        ("digest", lambda mac: mac.digest()),
        ("hexdigest", lambda mac: mac.hexdigest()),
        ("verify", lambda mac: mac.verify(SAMPLE_TAG)),
        ("verify a wrong tag", lambda mac: mac.verify(bytes(16))),
        ("verify a str", lambda mac: mac.verify(SAMPLE_TAG.hex())),
        ("finalize", lambda mac: mac.finalize()),
        ("with block", enter_with_block),
    ]
    CLOSERS = [
        ("close()", lambda mac: mac.close()),
        ("finalize()", lambda mac: mac.finalize()),
        ("finalize() then close()", lambda mac: (mac.finalize(), mac.close())),
        ("close() twice", lambda mac: (mac.close(), mac.close())),
        ("with block", lambda mac: mac.__enter__().__exit__(None, None, None)),
        ("with block left by an exception", lambda mac: mac.__enter__().__exit__(KeyError, KeyError(), None)),
    ]

    def test_use_after_close_raises(self):
        for closer_name, close in self.CLOSERS:
            for name, operation in self.OPERATIONS:
                with self.subTest(name, closed_by=closer_name):
                    mac = poly1305.Poly1305(SAMPLE_KEY)
                    mac.update(SAMPLE_MESSAGE)
                    close(mac)
                    with self.assertRaises(ValueError) as raised:
                        operation(mac)
                    self.assertEqual(str(raised.exception), "this Poly1305 object is finalized: it takes no more calls"
                                     if closer_name.startswith("finalize") else "this Poly1305 object is closed")

    def test_what_a_closed_object_still_answers(self):
        # Closing again does nothing; the constants stay; copies are refused
        # as for an open object.
        cases = [
            # (why, operation, result or exception)
            ("close() again", lambda mac: mac.close(), None),
            ("leaving a with block again", lambda mac: mac.__exit__(None, None, None), None),
            ("digest_size", lambda mac: mac.digest_size, 16),
            ("block_size", lambda mac: mac.block_size, 16),
            ("name", lambda mac: mac.name, "poly1305"),
            ("copy", copy.copy, TypeError),
            ("pickle", pickle.dumps, TypeError),
        ]
        for why, operation, want in cases:
            with self.subTest(why):
                mac = poly1305.Poly1305(SAMPLE_KEY)
                mac.close()
                if want is TypeError:
                    with self.assertRaisesRegex(TypeError, "cannot be copied or pickled"):
                        operation(mac)
                else:
                    self.assertEqual(operation(mac), want)

    def test_each_context_is_destroyed_exactly_once(self):
        # close(), a with block (also when it ends by an exception), and the
        # finaliser of a dropped object; then closing again destroys nothing.
        def closed(mac):
            mac.close()
            mac.close()

        def with_block(mac):
            with mac:
                pass
            mac.close()

        def with_block_raising(mac):
            try:
                with mac:
                    raise KeyError("inside")
            except KeyError:
                pass

        for why, end in [("close", closed), ("with", with_block), ("with, raising", with_block_raising),
                         ("dropped", lambda mac: None)]:
            with self.subTest(why):
                destroyed = []

                def spy(handle, real=poly1305._destroy):
                    destroyed.append(handle.value)
                    return real(handle)

                with mock.patch.object(poly1305, "_destroy", spy):
                    mac = poly1305.Poly1305(SAMPLE_KEY)
                    handle = mac._handle.value
                    end(mac)
                    del mac
                    gc.collect()
                self.assertEqual(destroyed, [handle])

    def test_copies_and_pickles_are_refused(self):
        # Either would share one context between two objects.
        with poly1305.Poly1305(SAMPLE_KEY) as mac:
            for name, duplicate in [("copy", copy.copy), ("deepcopy", copy.deepcopy), ("pickle", pickle.dumps)]:
                with self.subTest(name):
                    with self.assertRaisesRegex(TypeError, "cannot be copied or pickled"):
                        duplicate(mac)


class ForeignCalls(unittest.TestCase):
    def test_every_argument_goes_at_pointer_width(self):
        # No argument types are declared, so a Python int would reach the
        # library as a 32-bit C int. Every argument of every call, on every
        # route (short and long updates, each kind of buffer), must be an
        # object that ctypes passes at pointer width.
        pointer_width = (ctypes.c_void_p, ctypes.c_size_t, ctypes.Array, bytes, type(None),
                         type(ctypes.byref(ctypes.c_int())))
        long = bytes(poly1305.RELEASE_FROM)
        seen = []
        patches = []
        for name in ("_init", "_update", "_update_released", "_digest", "_destroy"):
            def checked(*args, real=getattr(poly1305, name), name=name):
                seen.append((name, [type(a).__name__ for a in args if not isinstance(a, pointer_width)]))
                self.assertIs(real.restype, ctypes.c_int32)
                return real(*args)
            patches.append(mock.patch.object(poly1305, name, checked))
        for p in patches:
            p.start()
        try:
            for data in (MESSAGE, long, bytearray(MESSAGE), bytearray(long), memoryview(MESSAGE),
                         memoryview(long)):
                poly1305.tag(SAMPLE_KEY, data)
                poly1305.tag(bytearray(SAMPLE_KEY), data)
                with poly1305.Poly1305(SAMPLE_KEY) as mac:
                    mac.update(data)
                    mac.digest()
        finally:
            for p in patches:
                p.stop()
        self.assertEqual({name for name, _ in seen}, {"_init", "_update", "_update_released", "_digest", "_destroy"})
        self.assertEqual([(name, bad) for name, bad in seen if bad], [])

    def test_long_updates_let_other_threads_run_and_short_ones_do_not(self):
        # The two bindings of the same file: PyDLL keeps the interpreter lock.
        self.assertIsInstance(poly1305._held, ctypes.PyDLL)
        self.assertNotIsInstance(poly1305._released, ctypes.PyDLL)
        for length, want in [(0, "_update"), (poly1305.RELEASE_FROM - 1, "_update"),
                             (poly1305.RELEASE_FROM, "_update_released"), (1 << 20, "_update_released")]:
            for kind in (bytes, bytearray, memoryview):
                with self.subTest(length=length, kind=kind.__name__):
                    calls = []
                    with mock.patch.object(poly1305, "_update", lambda *a: calls.append("_update") or 0), \
                         mock.patch.object(poly1305, "_update_released",
                                           lambda *a: calls.append("_update_released") or 0):
                        poly1305.tag(SAMPLE_KEY, kind(bytes(length)))
                    self.assertEqual(calls, [want] if length or kind is bytes else [])

    def test_one_shot_tags_of_lengths_in_any_order(self):
        # tag() keeps the last long length's size object per thread: each
        # call must pass its own length, whatever came before.
        lengths = [1024, 1025, 1025, 4096, 1025, 0, poly1305.RELEASE_FROM, 2000, poly1305.RELEASE_FROM + 1, 64, 1025]
        message = bytes(range(256)) * ((poly1305.RELEASE_FROM + 1) // 256 + 1)
        for length in lengths:
            with self.subTest(length=length):
                with poly1305.Poly1305(SAMPLE_KEY) as mac:  # two pieces: another route through the library
                    mac.update(message[:length // 2])
                    mac.update(message[length // 2:length])
                    self.assertEqual(poly1305.tag(SAMPLE_KEY, message[:length]), mac.digest())

    def test_lengths_past_the_kept_ones_still_get_their_own_size(self):
        # The package keeps the c_size_t of at most 4096 lengths; every
        # length after those is passed as itself too.
        message = bytes(range(256)) * 20
        rng = random.Random(4096)
        lengths = list(range(len(message) + 1))
        rng.shuffle(lengths)
        for length in lengths:
            with poly1305.Poly1305(SAMPLE_KEY) as mac:
                mac.update(bytearray(message[:length]))
                if poly1305.tag(SAMPLE_KEY, message[:length]) != mac.digest():
                    self.fail(f"length {length}: the tag of another length")
        self.assertEqual(len(poly1305._sizes), 4096)

    def test_a_tag_made_during_a_tag_in_the_same_thread(self):
        # A signal handler may run between any two steps of tag() and call it
        # again: the inner call must not use the outer one's handle or tag.
        inner = []

        def update_then_tag(handle, data, length, real=poly1305._update):
            if data == SAMPLE_MESSAGE and not inner:  # the outer call's update
                inner.append(None)
                inner[0] = poly1305.tag(bytes(range(32)), b"inner message")
            return real(handle, data, length)

        with mock.patch.object(poly1305, "_update", update_then_tag):
            outer = poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE)
        self.assertEqual(outer, SAMPLE_TAG)
        self.assertEqual(inner, [poly1305.tag(bytes(range(32)), b"inner message")])

    def test_a_one_shot_tag_makes_four_calls(self):
        calls = []
        patches = []
        for name in ("_init", "_update", "_digest", "_destroy"):
            def counted(*args, real=getattr(poly1305, name), name=name):
                calls.append(name)
                return real(*args)
            patches.append(mock.patch.object(poly1305, name, counted))
        for p in patches:
            p.start()
        try:
            poly1305.tag(SAMPLE_KEY, MESSAGE[:64])
        finally:
            for p in patches:
                p.stop()
        self.assertEqual(calls, ["_init", "_update", "_digest", "_destroy"])

    def test_statuses_become_exceptions(self):
        cases = [
            # (function, status, exception, text)
            ("_init", 2, MemoryError, "could not allocate a context"),
            ("_init", 6, ValueError, "refused the key"),
            ("_init", 1, RuntimeError, "poly1305_init returned the status 1"),
            ("_update", 1, RuntimeError, "poly1305_update returned the status 1"),
            ("_digest", 9, RuntimeError, "poly1305_digest returned the status 9"),
            ("_digest", 3, RuntimeError, "poly1305_digest returned the status 3"),
        ]
        for name, status, exception, text in cases:
            for via in ("tag", "Poly1305"):
                with self.subTest(name, status=status, via=via):
                    destroyed = []
                    real_destroy = poly1305._destroy
                    with mock.patch.object(poly1305, name, lambda *args: status), \
                         mock.patch.object(poly1305, "_destroy", lambda h: destroyed.append(h) or real_destroy(h)):
                        with self.assertRaisesRegex(exception, text):
                            if via == "tag":
                                poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE)
                            else:
                                with poly1305.Poly1305(SAMPLE_KEY) as mac:
                                    mac.update(SAMPLE_MESSAGE)
                                    mac.digest()
                    # A refused init leaves nothing to release; anything else is released once.
                    self.assertEqual(len(destroyed), 0 if name == "_init" else 1)


class Interrupted(unittest.TestCase):
    def test_ctrl_c_right_after_init_leaves_no_context(self):
        # A KeyboardInterrupt raised as poly1305_init returns (a Ctrl-C that
        # came during the call), on every route that makes a context: each
        # context made is destroyed once.
        routes = [
            ("tag, bytes key", lambda: poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE)),
            ("tag, bytearray key", lambda: poly1305.tag(bytearray(SAMPLE_KEY), SAMPLE_MESSAGE)),
            ("verify", lambda: poly1305.verify(SAMPLE_KEY, SAMPLE_MESSAGE, SAMPLE_TAG)),
            ("Poly1305", lambda: poly1305.Poly1305(SAMPLE_KEY)),
        ]
        for why, make in routes:
            with self.subTest(why):
                made, destroyed = [], []

                def init_then_interrupted(out, *args, real=poly1305._init):
                    status = real(out, *args)
                    made.append(ctypes.cast(out, ctypes.POINTER(ctypes.c_void_p)).contents.value)
                    raise KeyboardInterrupt

                def destroy(handle, real=poly1305._destroy):
                    destroyed.append(handle.value)
                    return real(handle)

                with mock.patch.object(poly1305, "_init", init_then_interrupted), \
                     mock.patch.object(poly1305, "_destroy", destroy):
                    with self.assertRaises(KeyboardInterrupt):
                        make()
                    gc.collect()
                self.assertEqual((len(made), destroyed), (1, made))
                # And the thread's next tag is right.
                self.assertEqual(poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE), SAMPLE_TAG)

    def test_ctrl_c_as_a_tags_destroy_returns(self):
        # The context is destroyed once, and the thread's next tag is right.
        destroyed = []

        def destroy_then_interrupted(handle, real=poly1305._destroy):
            destroyed.append(handle.value)
            real(handle)
            raise KeyboardInterrupt

        with mock.patch.object(poly1305, "_destroy", destroy_then_interrupted):
            with self.assertRaises(KeyboardInterrupt):
                poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE)
        self.assertEqual(len(destroyed), 1)
        self.assertEqual(poly1305.tag(SAMPLE_KEY, SAMPLE_MESSAGE), SAMPLE_TAG)


class Package(unittest.TestCase):
    def test_the_namespace_is_the_api(self):
        # __all__ (the loaded library file, the length from which updates
        # let other threads run, the type the annotations name among them);
        # the rest is private (a leading underscore).
        public = sorted(name for name in dir(poly1305) if not name.startswith("_"))
        self.assertEqual(public, sorted(set(poly1305.__all__) - {"__version__"}))
        self.assertTrue(os.path.isfile(poly1305.library_file))

    def test_help_shows_the_library_file_and_every_method_is_documented(self):
        shown = pydoc.render_doc(poly1305, renderer=pydoc.plaintext)
        # pydoc cuts long values short.
        self.assertIn(f"library_file = {poly1305.library_file!r}"[:60], shown)
        self.assertNotIn("__annotations__", shown)
        self.assertIn("copy()", poly1305.__doc__)
        for name in ("update", "digest", "hexdigest", "verify", "finalize", "close", "generate_tag", "verify_tag"):
            with self.subTest(name):
                self.assertTrue(getattr(poly1305.Poly1305, name).__doc__)

    def test_version_is_the_projects_and_annotations_are_declared(self):
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            version = re.search(r"project\(poly1305 VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(poly1305.__version__, version)
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(poly1305.__file__), "py.typed")))
        self.assertEqual(poly1305.tag.__annotations__, {"key": "Buffer", "data": "Buffer", "return": "bytes"})


if __name__ == "__main__":
    unittest.main()
