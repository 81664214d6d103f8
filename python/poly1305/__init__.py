"""Poly1305 one-time authenticator (RFC 8439, section 2.5).

A thin layer over the `_poly1305` library file beside this module (its path:
``library_file``), loaded with ctypes::

    import poly1305
    tag = poly1305.tag(key, message)          # 16 bytes; key: 32 bytes, for this message only
    poly1305.verify(key, message, tag)        # raises poly1305.InvalidTag on a mismatch

    with poly1305.Poly1305(key) as mac:       # the same, fed in pieces
        for piece in pieces:
            mac.update(piece)
        mac.verify(tag)                       # digest(), hexdigest() and verify() repeat

A key authenticates ONE message: whoever sees two messages tagged with the
same key can forge tags for that key.

hashlib's contract. Keys, messages and tags are any C-contiguous bytes-like
object (bytes, bytearray, memoryview, array, mmap, ctypes arrays), read in
place: bytes as they are, writable buffers through ctypes' from_buffer,
read-only ones through the buffer interface; a strided view raises
BufferError. Each object serialises its calls with a lock of its own, so
threads may share one; updates of RELEASE_FROM bytes or more let other
threads run. There is no copy(): the library's context is opaque, so a copy
would have to replay the message. A child made by os.fork() gets fresh
locks; an object that another thread was using at the fork is closed in the
child, and says so.

The `cryptography` package's Poly1305 code runs with its import changed:
Poly1305.generate_tag(key, data), Poly1305.verify_tag(key, data, tag),
update(), finalize() (the tag; then the object is closed) and verify(tag).
What differs: a mismatch raises poly1305.InvalidTag (not InvalidSignature),
a call after finalize() ValueError (not AlreadyFinalized), and digest() and
verify() leave the object open, as hashlib's objects do.
"""
from __future__ import annotations  # deleted at the end: the namespace is the API

import array as _array
import ctypes as _ctypes
import hmac as _hmac
import mmap as _mmap
import os as _os
import threading as _threading
import weakref as _weakref
from typing import Union as _Union

try:
    from ._version import __version__
    from ._loader import library_file as _library_file
    library_file = _library_file()  # the path of the library file this process loaded
    # One file, bound twice: a PyDLL's calls keep the interpreter lock (a
    # short call then costs no hand-over of it), a CDLL's let it go.
    _held = _ctypes.PyDLL(library_file)
    _released = _ctypes.CDLL(library_file)
except OSError as _load_error:  # a broken install
    raise ImportError(f"poly1305: the _poly1305 library file could not be loaded: {_load_error}",
                      name="poly1305._poly1305") from _load_error

__all__ = ["KEY_SIZE", "TAG_SIZE", "RELEASE_FROM", "Buffer", "InvalidTag", "Poly1305", "tag", "verify",
           "library_file", "__version__"]

KEY_SIZE = 32  # bytes: r, then s
TAG_SIZE = 16
# Updates from this many bytes let other threads run (bench/README.md, Python).
RELEASE_FROM = 128 * 1024
# What the annotations accept: any bytes-like object, never a str.
Buffer = _Union[bytes, bytearray, memoryview, _array.array, _mmap.mmap, _ctypes.Array]

# No argument types are declared (ctypes would convert every argument of
# every call): each argument is an object ctypes passes unchanged at pointer
# width, c_void_p, c_size_t, a bytes object (its bytes' address) or a ctypes
# array. A bare int would go as a 32-bit C int.
_init, _update, _digest, _destroy = (getattr(_held, "poly1305_" + name)
                                     for name in ("init", "update", "digest", "destroy"))
_update_released = _released.poly1305_update
for _f in (_init, _update, _update_released, _digest, _destroy):
    _f.restype = _ctypes.c_int32
_Handle, _Size, _byref, _TagBuffer = _ctypes.c_void_p, _ctypes.c_size_t, _ctypes.byref, _ctypes.c_char * TAG_SIZE
_HALF, _TAG_LENGTH = _Size(KEY_SIZE // 2), _Size(TAG_SIZE)
# A length's c_size_t, made at its first call and kept (making one costs a
# third of a call: bench/README.md, Python). None is ever changed, so every
# thread passes them; _size stops keeping new ones at 4096 lengths.
_sizes = {}  # type: dict[int, _ctypes.c_size_t]


def _size(n: int) -> _ctypes.c_size_t:
    size = _sizes.get(n)
    if size is not None:
        return size
    size = _sizes[n] = _Size(n)
    if len(_sizes) > 4096:
        del _sizes[n]
    return size
_NO_MEMORY, _KEY_REFUSED = 2, 6  # the library's statuses (src/poly1305.h) besides 0, ok


class _PyBuffer(_ctypes.Structure):
    """Py_buffer, which PyObject_GetBuffer fills in (the same layout since
    Python 3.3; in the stable ABI since 3.11)."""
    _fields_ = [("buf", _ctypes.c_void_p), ("obj", _ctypes.c_void_p), ("len", _ctypes.c_ssize_t),
                ("itemsize", _ctypes.c_ssize_t), ("readonly", _ctypes.c_int), ("ndim", _ctypes.c_int),
                ("format", _ctypes.c_char_p), ("shape", _ctypes.c_void_p), ("strides", _ctypes.c_void_p),
                ("suboffsets", _ctypes.c_void_p), ("internal", _ctypes.c_void_p)]


# They raise the interpreter's own exception when they fail.
_get_buffer = _ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [_ctypes.py_object, _ctypes.POINTER(_PyBuffer), _ctypes.c_int]
_release_buffer = _ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [_ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None


class InvalidTag(Exception):
    """The tag does not match the message and key."""


def _error(status: int, function: str) -> Exception:
    if status == _NO_MEMORY:
        return MemoryError("poly1305: the library could not allocate a context")
    if status == _KEY_REFUSED:
        return ValueError("poly1305: the library refused the key (a key half is not 16 bytes)")
    return RuntimeError(f"poly1305: {function} returned the status {status}")


def _view(obj: Buffer, what: str) -> memoryview:
    try:
        view = memoryview(obj)
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object, not {type(obj).__name__!r}") from None
    if not view.c_contiguous:
        raise BufferError(f"{what} must be a C-contiguous buffer; copy it with bytes() first")
    return view


def _init_context(handle: _ctypes.c_void_p, key: Buffer) -> None:
    """poly1305_init into handle. The caller destroys the context if handle
    is set, whatever exception comes (a Ctrl-C as the call returns)."""
    if type(key) is bytes:
        if len(key) != KEY_SIZE:
            raise ValueError(f"key must be {KEY_SIZE} bytes long, not {len(key)}")
        status = _init(_byref(handle), key, _HALF, key[16:], _HALF)  # r: the key read for 16 bytes
    else:
        view = _view(key, "key")
        if view.nbytes != KEY_SIZE:
            raise ValueError(f"key must be {KEY_SIZE} bytes long, not {view.nbytes}")
        if view.readonly:
            return _init_context(handle, view.tobytes())
        # In place, so that the caller's buffer stays the only copy, one it can wipe.
        r = _ctypes.addressof(_ctypes.c_char.from_buffer(view))
        status = _init(_byref(handle), _Handle(r), _HALF, _Handle(r + 16), _HALF)
    if status:
        raise _error(status, "poly1305_init")


def _absorb(handle: _ctypes.c_void_p, data: Buffer) -> int:
    """poly1305_update on the caller's own memory; the status."""
    if type(data) is bytes:
        return (_update if len(data) < RELEASE_FROM else _update_released)(handle, data, _size(len(data)))
    view = _view(data, "data")
    length = view.nbytes
    call = _update if length < RELEASE_FROM else _update_released
    if not length:
        return 0  # an empty buffer may have no address
    # view keeps the buffer exported (not resizable) until the call returns.
    if not view.readonly:
        return call(handle, _Handle(_ctypes.addressof(_ctypes.c_char.from_buffer(view))), _size(length))
    borrowed = _PyBuffer()
    _get_buffer(view, borrowed, 0)  # PyBUF_SIMPLE
    try:
        return call(handle, _Handle(borrowed.buf), _size(length))
    finally:
        _release_buffer(borrowed)


def _destroy_context(handle: _ctypes.c_void_p) -> None:
    if handle.value:
        _destroy(handle)
        handle.value = None


def tag(key: Buffer, data: Buffer) -> bytes:
    """The 16-byte Poly1305 tag of data under the 32-byte one-time key."""
    handle = _Handle()
    try:
        if type(key) is bytes and len(key) == KEY_SIZE:
            status = _init(_byref(handle), key, _HALF, key[16:], _HALF)
            if status:
                raise _error(status, "poly1305_init")
        else:
            _init_context(handle, key)
        if type(data) is bytes:
            n = len(data)
            try:
                size = _sizes[n]
            except KeyError:
                size = _size(n)
            status = (_update if n < RELEASE_FROM else _update_released)(handle, data, size)
        else:
            status = _absorb(handle, data)
        if status:
            raise _error(status, "poly1305_update")
        out = _TagBuffer()
        status = _digest(handle, out, _TAG_LENGTH)
        if status:
            raise _error(status, "poly1305_digest")
        return out.raw
    finally:
        if handle:  # set by poly1305_init
            _destroy(handle)


def _compare(computed: bytes, tag: Buffer) -> None:
    """Raises InvalidTag unless tag is computed; the time is the same
    wherever they differ."""
    if type(tag) is not bytes:
        _view(tag, "tag")  # hmac.compare_digest's own error does not name it
    if not _hmac.compare_digest(computed, tag):
        raise InvalidTag("the tag does not match the message")


def verify(key: Buffer, data: Buffer, tag: Buffer) -> None:
    """Raises InvalidTag unless tag is the tag of data under key."""
    _compare(_tag(key, data), tag)


_tag = tag
_CLOSED = "this Poly1305 object is closed"
_FINALIZED = "this Poly1305 object is finalized: it takes no more calls"
_FORKED = "this Poly1305 object was in use by another thread when the process forked: it is closed in this child"
_live = _weakref.WeakSet()  # type: _weakref.WeakSet[Poly1305]  # for the fork hook


class Poly1305:
    """A Poly1305 computation over a message given in pieces.

    ``Poly1305(key)`` takes the 32-byte one-time key; ``update(data)`` adds
    bytes; ``digest()``, ``hexdigest()`` and ``verify(tag)`` describe every
    byte given so far and can be repeated, with updates after them.
    ``close()`` (or leaving a ``with`` block) releases the library's context,
    ``finalize()`` returns the tag and then closes: any later call raises
    ValueError whatever its argument; close() again does nothing. An object
    dropped unclosed is released when it is collected.
    """

    digest_size = TAG_SIZE
    block_size = 16
    name = "poly1305"
    __slots__ = ("_handle", "_lock", "_why_closed", "_finalizer", "__weakref__")

    def __init__(self, key: Buffer) -> None:
        handle = _Handle()
        self._handle: _ctypes.c_void_p | None = None
        self._why_closed = _CLOSED
        # Reentrant: a signal handler that interrupted a call on this object
        # may call it in the same thread.
        self._lock = _threading.RLock()
        # In place before the context is made, so that any exception once
        # poly1305_init has written handle leaves nothing behind. At exit a
        # daemon thread may still be inside a call: left to the process's end.
        self._finalizer = _weakref.finalize(self, _destroy_context, handle)
        self._finalizer.atexit = False
        _init_context(handle, key)
        self._handle = handle
        _live.add(self)

    @staticmethod
    def generate_tag(key: Buffer, data: Buffer) -> bytes:
        """tag(key, data), under cryptography's name."""
        return _tag(key, data)

    @staticmethod
    def verify_tag(key: Buffer, data: Buffer, tag: Buffer) -> None:
        """verify(key, data, tag), under cryptography's name."""
        verify(key, data, tag)

    def update(self, data: Buffer) -> None:
        """Adds the bytes of a bytes-like object to the message."""
        with self._lock:
            handle = self._handle
            if handle is None:
                raise ValueError(self._why_closed)
            if type(data) is bytes:
                n = len(data)
                try:
                    size = _sizes[n]
                except KeyError:
                    size = _size(n)
                status = (_update if n < RELEASE_FROM else _update_released)(handle, data, size)
            else:
                status = _absorb(handle, data)
        if status:
            raise _error(status, "poly1305_update")

    def digest(self) -> bytes:
        """The 16-byte tag of every byte given so far."""
        out = _TagBuffer()
        with self._lock:
            if self._handle is None:
                raise ValueError(self._why_closed)
            status = _digest(self._handle, out, _TAG_LENGTH)
        if status:
            raise _error(status, "poly1305_digest")
        return out.raw

    def hexdigest(self) -> str:
        """digest() as 32 lowercase hexadecimal digits."""
        return self.digest().hex()

    def verify(self, tag: Buffer) -> None:
        """Raises InvalidTag unless tag is the tag of every byte given so far."""
        _compare(self.digest(), tag)

    def finalize(self) -> bytes:
        """The tag, as digest(); then the object is closed, as cryptography's is."""
        with self._lock:
            out = self.digest()
            self._release(_FINALIZED)
        return out

    def close(self) -> None:
        """Releases the context. Calling it again does nothing."""
        with self._lock:
            self._release(_CLOSED)

    def _release(self, why: str) -> None:
        if self._handle is not None:
            self._handle, self._why_closed = None, why
            self._finalizer()  # poly1305_destroy, the first time only

    def __enter__(self) -> Poly1305:
        if self._handle is None:
            raise ValueError(self._why_closed)
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<poly1305.Poly1305 object, {'open' if self._handle is not None else 'closed'}>"

    def __reduce_ex__(self, protocol: object) -> object:
        # A copy would share the library's context (and free it twice).
        raise TypeError("Poly1305 objects cannot be copied or pickled")


def _after_fork_in_child() -> None:
    # The child has one thread, the one that forked. An object whose lock
    # another thread held may be half updated: it is closed. One that this
    # thread holds (a fork from a signal handler) goes on after the handler.
    for mac in list(_live):
        lock, mac._lock = mac._lock, _threading.RLock()
        if lock.acquire(False):
            lock.release()
        else:
            mac._release(_FORKED)


if hasattr(_os, "register_at_fork"):  # not on Windows
    _os.register_at_fork(after_in_child=_after_fork_in_child)

del annotations
