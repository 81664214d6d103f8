"""Poly1305 one-time authenticator (RFC 8439, section 2.5).

A thin layer over the `_poly1305` shared library that sits beside this file,
loaded with ctypes::

    import poly1305
    tag = poly1305.tag(key, message)            # 16 bytes
    poly1305.verify(key, message, tag)          # raises InvalidTag on mismatch

    with poly1305.Poly1305(key) as mac:         # the same, fed in pieces
        for piece in pieces:
            mac.update(piece)
        mac.verify(tag)

A key is 32 bytes and authenticates ONE message: whoever sees two messages
tagged with the same key can forge tags for that key.

Buffers. Keys, messages and tags may be any bytes-like object: bytes,
bytearray, memoryview, array.array, mmap, ctypes arrays. Message bytes go to
the library straight from the caller's memory, never copied: bytes objects are
passed as they are, writable buffers through ctypes' from_buffer, and
read-only buffers other than bytes (a memoryview of bytes, a read-only mmap)
through the interpreter's buffer interface (CPython's PyObject_GetBuffer). While
the library reads a buffer, the buffer stays exported, so a bytearray cannot
be resized under it. A buffer must be C-contiguous: a strided memoryview such
as ``view[::2]`` raises BufferError (copy it with ``bytes(view)``), as hashlib
does. A key that is not a bytes object is copied once into one (32 bytes).

Threads. The library takes no lock, and ctypes lets other threads run while
a call is inside it. Each Poly1305 object serialises the calls made on it
with a lock of its own, so threads may share one object (concurrent updates
then go in the order in which they get the lock), and distinct objects run
in parallel.
"""
import ctypes
import hmac
import importlib.machinery
import os
import threading
import weakref

__all__ = ["KEY_SIZE", "TAG_SIZE", "InvalidTag", "Poly1305", "tag", "verify"]

KEY_SIZE = 32  # bytes: r, then s
TAG_SIZE = 16
_HALF = KEY_SIZE // 2


def _load_library():
    here = os.path.dirname(os.path.abspath(__file__))
    names = ["_poly1305" + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    # The library uses nothing of the interpreter, so a file named for another
    # version of it loads just as well.
    names += sorted(name for name in os.listdir(here)
                    if name.startswith("_poly1305.") and name.endswith((".so", ".pyd", ".dylib")))
    for name in names:
        path = os.path.join(here, name)
        if os.path.isfile(path):
            return ctypes.CDLL(path)
    raise ImportError(f"poly1305: the _poly1305 library is not in {here}", name=__name__)


_lib = _load_library()
_ptr, _size, _status = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32

# Declared once. A pointer argument declared c_void_p takes a bytes object (as
# a pointer to its own storage), an integer address or a ctypes array; the
# handle argument of poly1305_init takes a c_void_p, passed by reference.
_init = _lib.poly1305_init
_init.argtypes = [ctypes.POINTER(ctypes.c_void_p), _ptr, _size, _ptr, _size]
_update = _lib.poly1305_update
_update.argtypes = [_ptr, _ptr, _size]
_digest = _lib.poly1305_digest
_digest.argtypes = [_ptr, _ptr, _size]
_destroy = _lib.poly1305_destroy
_destroy.argtypes = [_ptr]
for _f in (_init, _update, _digest, _destroy):
    _f.restype = _status
del _f

_TagBuffer = ctypes.c_char * TAG_SIZE


class _PyBuffer(ctypes.Structure):
    """CPython's Py_buffer, the record PyObject_GetBuffer fills in (the same
    layout since Python 3.3, part of the stable ABI since 3.11)."""
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p),
                ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
                ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p),
                ("strides", ctypes.c_void_p), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


# These run with the interpreter lock held and raise the interpreter's own
# exception when they fail.
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None
_PYBUF_SIMPLE = 0


class InvalidTag(Exception):
    """The tag does not match the message and key."""


def _error(status, function):
    if status == 2:
        return MemoryError("poly1305: the library could not allocate a context")
    if status == 6:
        return ValueError("poly1305: the library refused the key (a key half is not 16 bytes)")
    if status == 1:
        return RuntimeError(f"poly1305: {function} was given a null pointer")
    if status == 9:
        return RuntimeError(f"poly1305: {function} was given a tag buffer not {TAG_SIZE} bytes long")
    return RuntimeError(f"poly1305: {function} returned the unknown status {status}")


def _view(obj, what):
    try:
        view = memoryview(obj)
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object, not {type(obj).__name__!r}") from None
    if not view.c_contiguous:
        raise BufferError(f"{what} must be a C-contiguous buffer; copy it with bytes() first")
    return view


def _key_halves(key):
    """The arguments r and s of poly1305_init."""
    if type(key) is not bytes:
        key = _view(key, "key").tobytes()
    if len(key) != KEY_SIZE:
        raise ValueError(f"key must be {KEY_SIZE} bytes long, not {len(key)}")
    return key[:_HALF], key[_HALF:]


def _absorb(handle, data):
    """poly1305_update on the caller's own memory; returns the status."""
    if type(data) is bytes:
        return _update(handle, data, len(data))
    view = _view(data, "data")
    length = view.nbytes
    if length == 0:
        return 0  # nothing to read, and an empty buffer may have no address
    # view holds an export of the buffer until the call returns: meanwhile
    # the buffer cannot be resized or released.
    if not view.readonly:
        # ctypes gives the address of writable buffers only.
        return _update(handle, ctypes.addressof(ctypes.c_char.from_buffer(view)), length)
    borrowed = _PyBuffer()
    _get_buffer(view, borrowed, _PYBUF_SIMPLE)
    try:
        return _update(handle, borrowed.buf, length)
    finally:
        _release_buffer(borrowed)


class Poly1305:
    """A Poly1305 computation over a message given in pieces.

    ``Poly1305(key)`` takes the 32-byte one-time key. ``update(data)`` adds
    bytes; ``digest()``, ``hexdigest()`` and ``verify(tag)`` describe every
    byte given so far and can be repeated, with updates after them. ``close()``
    (or leaving a ``with`` block) releases the library's context; any later
    call raises ValueError. An object that is dropped unclosed is released
    when it is collected.
    """

    digest_size = TAG_SIZE
    block_size = 16
    name = "poly1305"
    __slots__ = ("_handle", "_lock", "_finalizer", "__weakref__")

    def __init__(self, key):
        r, s = _key_halves(key)
        handle = ctypes.c_void_p()
        status = _init(handle, r, _HALF, s, _HALF)
        if status:
            raise _error(status, "poly1305_init")
        self._finalizer = weakref.finalize(self, _destroy, handle)
        # At exit a daemon thread may still be inside a call: leave the
        # context to the end of the process instead.
        self._finalizer.atexit = False
        self._lock = threading.Lock()
        self._handle = handle

    def _live_handle(self):
        handle = self._handle
        if handle is None:
            raise ValueError("this Poly1305 object is closed")
        return handle

    def update(self, data):
        """Adds the bytes of a bytes-like object to the message."""
        with self._lock:
            status = _absorb(self._live_handle(), data)
        if status:
            raise _error(status, "poly1305_update")

    def digest(self):
        """The 16-byte tag of every byte given so far."""
        out = _TagBuffer()
        with self._lock:
            status = _digest(self._live_handle(), out, TAG_SIZE)
        if status:
            raise _error(status, "poly1305_digest")
        return out.raw

    def hexdigest(self):
        return self.digest().hex()

    def verify(self, tag):
        """Raises InvalidTag unless tag is the tag of every byte given so far.
        The comparison takes the same time wherever the tags differ."""
        if not hmac.compare_digest(self.digest(), tag):
            raise InvalidTag("the tag does not match the message")

    def close(self):
        """Releases the context. Calling it again does nothing."""
        with self._lock:
            self._handle = None
            self._finalizer()  # poly1305_destroy, the first time only

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __reduce_ex__(self, protocol):
        # A copy would share the library's context (and free it twice).
        raise TypeError("Poly1305 objects cannot be copied or pickled")


def tag(key, data):
    """The 16-byte Poly1305 tag of data under the 32-byte one-time key."""
    if type(key) is bytes and len(key) == KEY_SIZE:
        r, s = key[:_HALF], key[_HALF:]
    else:
        r, s = _key_halves(key)
    handle = ctypes.c_void_p()
    status = _init(handle, r, _HALF, s, _HALF)
    if status:
        raise _error(status, "poly1305_init")
    try:
        status = _absorb(handle, data)
        if status:
            raise _error(status, "poly1305_update")
        out = _TagBuffer()
        status = _digest(handle, out, TAG_SIZE)
    finally:
        _destroy(handle)
    if status:
        raise _error(status, "poly1305_digest")
    return out.raw


_tag_of = tag


def verify(key, data, tag):
    """Raises InvalidTag unless tag is the tag of data under key."""
    if not hmac.compare_digest(_tag_of(key, data), tag):
        raise InvalidTag("the tag does not match the message")
