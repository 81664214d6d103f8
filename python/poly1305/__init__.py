"""Poly1305 one-time authenticator (RFC 8439, section 2.5) over the `_poly1305`
library file beside this module (library_file), loaded with ctypes.

tag(key, data) is the 16-byte tag of data under a 32-byte key, which must
authenticate ONE message; verify(key, data, tag) raises InvalidTag unless it
matches; Poly1305(key) takes the message in pieces. As in hashlib: arguments
are C-contiguous bytes-like objects, read in place; an object's lock lets
threads share it; updates of RELEASE_FROM bytes or more let other threads run;
there is no copy() (the library's context is opaque). In a child of os.fork(),
an object another thread was using at the fork is closed and says so.

Code for the cryptography package's Poly1305 runs with its import changed
(generate_tag, verify_tag, update, verify, finalize), except that a mismatch
raises poly1305.InvalidTag (not InvalidSignature), a call after finalize()
ValueError (not AlreadyFinalized), and verify() leaves the object open.
"""
from __future__ import annotations  # deleted at the end: the namespace is the API

import array as _array
import ctypes as _ctypes
import hmac as _hmac
import mmap as _mmap
import os as _os
import threading as _threading
import weakref as _weakref
from typing import NoReturn as _NoReturn, Union as _Union

try:
    from ._version import __version__
    from ._loader import library_file as _library_file
    library_file = _library_file()  # the path of the library file this process loaded
    # Bound twice: a PyDLL's calls keep the interpreter lock (no hand-over), a CDLL's let it go.
    _held, _released = _ctypes.PyDLL(library_file), _ctypes.CDLL(library_file)
except (ImportError, OSError) as _load_error:  # a broken install: python3 -m poly1305 says so in one line
    raise ImportError(f"poly1305: the package could not be loaded ({type(_load_error).__name__}: {_load_error})",
                      name=__name__) from _load_error

__all__ = ["KEY_SIZE", "TAG_SIZE", "RELEASE_FROM", "Buffer", "InvalidTag", "Poly1305", "tag", "verify",
           "library_file", "__version__"]
KEY_SIZE, TAG_SIZE = 32, 16  # a key is r, then s
RELEASE_FROM = 128 * 1024  # updates from this many bytes let other threads run (bench/README.md, Python)
Buffer = _Union[bytes, bytearray, memoryview, _array.array, _mmap.mmap, _ctypes.Array]  # bytes-like, never str

# No argument types (ctypes would convert every argument of every call): each
# is passed as it is, at pointer width: c_void_p, c_size_t, bytes, a ctypes array.
_init, _update, _digest, _destroy = (getattr(_held, "poly1305_" + f) for f in ("init", "update", "digest", "destroy"))
_update_released = _released.poly1305_update
for _f in (_init, _update, _update_released, _digest, _destroy):
    _f.restype = _ctypes.c_int32
_Handle, _byref, _TagBuffer = _ctypes.c_void_p, _ctypes.byref, _ctypes.c_char * TAG_SIZE
# Lengths' c_size_t objects, kept: making one costs a third of a call (none is
# ever changed, so threads share them). At most 4096 lengths are kept.
_sizes = {}  # type: dict[int, _ctypes.c_size_t]


def _size(n: int) -> _ctypes.c_size_t:
    size = _sizes.get(n) or _ctypes.c_size_t(n)
    if len(_sizes) < 4096:
        _sizes[n] = size
    return size


_HALF, _TAG_LENGTH = _size(KEY_SIZE // 2), _size(TAG_SIZE)


class _PyBuffer(_ctypes.Structure):
    """Py_buffer, filled in by PyObject_GetBuffer (this layout since Python 3.3)."""
    _fields_ = [(name, _ctypes.c_void_p) for name in ("buf", "obj")] + [
        ("len", _ctypes.c_ssize_t), ("itemsize", _ctypes.c_ssize_t), ("readonly", _ctypes.c_int),
        ("ndim", _ctypes.c_int)] + [(name, _ctypes.c_void_p) for name in ("format", "shape", "strides",
                                                                          "suboffsets", "internal")]


_get_buffer, _release_buffer = _ctypes.pythonapi.PyObject_GetBuffer, _ctypes.pythonapi.PyBuffer_Release
_get_buffer.argtypes = [_ctypes.py_object, _ctypes.POINTER(_PyBuffer), _ctypes.c_int]  # raises on failure
_release_buffer.argtypes, _release_buffer.restype = [_ctypes.POINTER(_PyBuffer)], None


class InvalidTag(Exception):
    """The tag does not match the message and key."""


def _error(status: int, function: str) -> Exception:  # the statuses: src/poly1305.h
    return (MemoryError("poly1305: the library could not allocate a context") if status == 2 else
            ValueError("poly1305: the library refused the key (a key half is not 16 bytes)") if status == 6 else
            RuntimeError(f"poly1305: {function} returned the status {status}"))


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
    view = None if type(key) is bytes else _view(key, "key")
    length = len(key) if view is None else view.nbytes
    if length != KEY_SIZE:
        raise ValueError(f"key must be {KEY_SIZE} bytes long, not {length}")
    if view is None or view.readonly:
        key = key if view is None else view.tobytes()
        # r: the key itself, read for 16 bytes; s: a copy, no more wipeable than the bytes key is.
        status = _init(_byref(handle), key, _HALF, key[16:], _HALF)
    else:  # in place, so that the caller's buffer stays the only copy, one it can wipe
        address = _ctypes.addressof(_ctypes.c_char.from_buffer(view))
        status = _init(_byref(handle), _Handle(address), _HALF, _Handle(address + 16), _HALF)
    if status:
        raise _error(status, "poly1305_init")


def _absorb(handle: _ctypes.c_void_p, data: Buffer) -> int:
    """poly1305_update on a buffer other than bytes, in place; the status."""
    view = _view(data, "data")
    call, length = _update if view.nbytes < RELEASE_FROM else _update_released, _size(view.nbytes)
    if not view.nbytes:
        return 0  # an empty buffer may have no address
    # view keeps the buffer exported (it cannot be resized) until the call returns.
    if not view.readonly:
        return call(handle, _Handle(_ctypes.addressof(_ctypes.c_char.from_buffer(view))), length)
    borrowed = _PyBuffer()
    _get_buffer(view, borrowed, 0)  # PyBUF_SIMPLE
    try:
        return call(handle, _Handle(borrowed.buf), length)
    finally:
        _release_buffer(borrowed)


def tag(key: Buffer, data: Buffer) -> bytes:
    """The 16-byte Poly1305 tag of data under the 32-byte one-time key."""
    handle = _Handle()
    try:  # bytes, the common case, in the fewest steps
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


_tag = tag  # for verify(), whose argument hides it


def _compare(computed: bytes, tag: Buffer) -> None:
    if type(tag) is not bytes:
        _view(tag, "tag")  # hmac.compare_digest's own error does not name it
    if not _hmac.compare_digest(computed, tag):  # the same time wherever they differ
        raise InvalidTag("the tag does not match the message")


def verify(key: Buffer, data: Buffer, tag: Buffer) -> None:
    """Raises InvalidTag unless tag is the tag of data under key."""
    _compare(_tag(key, data), tag)


def _destroy_context(handle: _ctypes.c_void_p) -> None:
    if handle:
        _destroy(handle)


_live = _weakref.WeakSet()  # type: _weakref.WeakSet[Poly1305]  # every open object, for os.fork()
_FORKED = "this Poly1305 object was in use by another thread when the process forked: it is closed in this child"


class Poly1305:
    """A Poly1305 computation over a message given in pieces (update); digest(),
    hexdigest() and verify(tag) can be repeated, with updates after them. close()
    (or leaving a with block) releases the context, as finalize() does after giving
    the tag: any later call raises ValueError; close() again does nothing."""

    digest_size, block_size, name = TAG_SIZE, 16, "poly1305"
    __slots__ = ("_handle", "_lock", "_why_closed", "_finalizer", "__weakref__")

    def __init__(self, key: Buffer) -> None:
        handle = _Handle()
        self._handle: _ctypes.c_void_p | None = None
        self._why_closed = "this Poly1305 object is closed"
        self._lock = _threading.RLock()  # reentrant, for a signal handler that calls the object it interrupted
        # Before poly1305_init writes handle, so that nothing is left behind; at
        # exit a daemon thread may be in a call: its context goes with the process.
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
                size = _sizes[n] if n in _sizes else _size(n)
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
            self._release("this Poly1305 object is finalized: it takes no more calls")
        return out

    def close(self) -> None:
        """Releases the context. Calling it again does nothing."""
        with self._lock:
            self._release(self._why_closed)

    def _release(self, why: str) -> None:
        self._handle, self._why_closed = None, why
        self._finalizer()  # poly1305_destroy, the first time only

    def __enter__(self) -> Poly1305:
        if self._handle is None:
            raise ValueError(self._why_closed)
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<poly1305.Poly1305 object, {'closed' if self._handle is None else 'open'}>"

    def __reduce_ex__(self, protocol: object) -> _NoReturn:
        raise TypeError("Poly1305 objects cannot be copied or pickled")  # they would share one context


def _after_fork_in_child() -> None:
    # An object whose lock another thread held may be half updated: closed. One
    # that this thread holds (a fork from a signal handler) goes on after it.
    for mac in list(_live):
        lock, mac._lock = mac._lock, _threading.RLock()
        if lock.acquire(False):
            lock.release()
        elif mac._handle is not None:
            mac._release(_FORKED)


if hasattr(_os, "register_at_fork"):  # not on Windows
    _os.register_at_fork(after_in_child=_after_fork_in_child)
del annotations
