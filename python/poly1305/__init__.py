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
does. A key in a writable buffer is read in place too; a read-only key
buffer other than bytes is copied once into a bytes object (32 bytes).

Threads. The library takes no lock. Short calls keep the interpreter lock;
updates of RELEASE_FROM bytes or more let other threads run while the library
reads. Each Poly1305 object serialises the calls made on it with a lock of
its own, so threads may share one object (concurrent updates then go in the
order in which they get the lock), and distinct objects run in parallel. In a
child made by os.fork() every object can go on being used: a fork waits for
the call in progress on each object, at most one (no call on an object
begins while a fork is pending), and the child gets fresh locks.
"""
from __future__ import annotations

from . import _start  # first: when this is the tool starting, Ctrl-C and failures from here on get one line
import ctypes
import hmac
import os
import sys
import threading
import weakref
from typing import Any, Optional

from ._version import __version__

__all__ = ["KEY_SIZE", "TAG_SIZE", "InvalidTag", "Poly1305", "tag", "verify", "__version__"]

KEY_SIZE = 32  # bytes: r, then s
TAG_SIZE = 16
_HALF = KEY_SIZE // 2

# Anything with the buffer interface: bytes, bytearray, memoryview, array, mmap, ctypes arrays.
Buffer = Any

from ._loader import library_file as _library_file

# The library file this process loaded (a path).
library_file = _library_file()
_path = library_file

# The same file, bound twice. Functions of a PyDLL keep the interpreter lock
# during the call: a short call then costs no lock hand-over, which with many
# threads is what limits them (each thread coming back from a call that let
# the lock go queues to take it again). Functions of a CDLL let it go: only
# updates long enough to be worth a hand-over take that route.
_held = ctypes.PyDLL(_path)
_released = ctypes.CDLL(_path)

# Updates from this many bytes let other threads run. Measured with
# `bench/python_bench.py --cutoff` (12 threads, each tagging messages of its
# own, AMD EPYC VM): keeping the lock gives 3x the throughput at 4 KiB to
# 16 KiB and 2x at 64 KiB, the two are even at 128 KiB, and letting it go
# wins from 256 KiB (2x) on, 7x at 1 MiB. An update of 128 KiB keeps the lock
# for about 25 us, far below the interpreter's 5 ms switch interval.
RELEASE_FROM = 128 * 1024

# No argument types are declared: ctypes would then build a new converted
# object for every argument of every call. Every argument is instead passed
# as an object ctypes hands over unchanged at pointer width: c_void_p for
# handles and addresses, c_size_t for lengths, bytes (a pointer to its
# bytes) or None. A bare Python int would be passed as a 32-bit C int, which
# truncates lengths and addresses on 64-bit Windows; the tests check that no
# call gets one.
_init = _held.poly1305_init
_update = _held.poly1305_update
_update_released = _released.poly1305_update
_digest = _held.poly1305_digest
_destroy = _held.poly1305_destroy
for _f in (_init, _update, _update_released, _digest, _destroy):
    _f.restype = ctypes.c_int32
del _f

_Handle, _Size = ctypes.c_void_p, ctypes.c_size_t
_byref = ctypes.byref
# Lengths up to 1 KiB (packets, records) come from this table: making a
# c_size_t costs about as much as a quarter of a foreign call. The objects
# are never changed, so every thread can pass them (about 140 KB in all).
_SIZES_UP_TO = 1024
_SIZES = tuple(_Size(n) for n in range(_SIZES_UP_TO + 1))
_SIZE_HALF = _SIZES[_HALF]
_SIZE_TAG = _SIZES[TAG_SIZE]


def _size(n: int) -> ctypes.c_size_t:
    return _SIZES[n] if n <= _SIZES_UP_TO else _Size(n)

_TagBuffer = ctypes.c_char * TAG_SIZE


def _bytes_data_offset() -> Optional[int]:
    """Where a bytes object's first byte lies from its address (id), when the
    interpreter keeps the bytes inside the object (CPython): the key's second
    half is then addressed without slicing the key."""
    if sys.implementation.name != "cpython":
        return None
    offset = bytes.__basicsize__ - 1  # the header, then the bytes and their terminating zero
    samples = [bytes(range(KEY_SIZE)), os.urandom(KEY_SIZE)]
    if all(ctypes.cast(b, ctypes.c_void_p).value == id(b) + offset for b in samples):
        return offset
    return None


_S_OFFSET = _bytes_data_offset()
_S_OFFSET = None if _S_OFFSET is None else _S_OFFSET + _HALF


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


def _error(status: int, function: str) -> Exception:
    if status == 2:
        return MemoryError("poly1305: the library could not allocate a context")
    if status == 6:
        return ValueError("poly1305: the library refused the key (a key half is not 16 bytes)")
    if status == 1:
        return RuntimeError(f"poly1305: {function} was given a null pointer")
    if status == 9:
        return RuntimeError(f"poly1305: {function} was given a tag buffer not {TAG_SIZE} bytes long")
    return RuntimeError(f"poly1305: {function} returned the unknown status {status}")


def _view(obj: Buffer, what: str) -> memoryview:
    try:
        view = memoryview(obj)
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object, not {type(obj).__name__!r}") from None
    if not view.c_contiguous:
        raise BufferError(f"{what} must be a C-contiguous buffer; copy it with bytes() first")
    return view


def _new_context(key: Buffer) -> ctypes.c_void_p:
    """poly1305_init on the key; returns the handle."""
    handle = _Handle()
    if type(key) is not bytes:
        view = _view(key, "key")
        if view.nbytes != KEY_SIZE:
            raise ValueError(f"key must be {KEY_SIZE} bytes long, not {view.nbytes}")
        if view.readonly:
            key = view.tobytes()
        else:
            # Read in place, so that the caller's buffer is the only copy
            # (one the caller can wipe); view holds it exported meanwhile.
            r = ctypes.addressof(ctypes.c_char.from_buffer(view))
            status = _init(_byref(handle), _Handle(r), _SIZE_HALF, _Handle(r + _HALF), _SIZE_HALF)
            if status:
                raise _error(status, "poly1305_init")
            return handle
    elif len(key) != KEY_SIZE:
        raise ValueError(f"key must be {KEY_SIZE} bytes long, not {len(key)}")
    # r is the key's first half: the key itself, read for 16 bytes. key stays
    # referenced until the call returns, so the address of s stays valid.
    s = key[_HALF:] if _S_OFFSET is None else _Handle(id(key) + _S_OFFSET)
    status = _init(_byref(handle), key, _SIZE_HALF, s, _SIZE_HALF)
    if status:
        raise _error(status, "poly1305_init")
    return handle


def _absorb(handle: ctypes.c_void_p, data: Buffer) -> int:
    """poly1305_update on the caller's own memory; returns the status."""
    if type(data) is bytes:
        length = len(data)
        return (_update if length < RELEASE_FROM else _update_released)(handle, data, _size(length))
    view = _view(data, "data")
    length = view.nbytes
    if length == 0:
        return 0  # nothing to read, and an empty buffer may have no address
    update = _update if length < RELEASE_FROM else _update_released
    # view holds an export of the buffer until the call returns: meanwhile
    # the buffer cannot be resized or released.
    if not view.readonly:
        # ctypes gives the address of writable buffers only.
        return update(handle, _Handle(ctypes.addressof(ctypes.c_char.from_buffer(view))), _size(length))
    borrowed = _PyBuffer()
    _get_buffer(view, borrowed, _PYBUF_SIMPLE)
    try:
        return update(handle, _Handle(borrowed.buf), _size(length))
    finally:
        _release_buffer(borrowed)


# Every live Poly1305 object, for os.fork() (see _before_fork).
_live: "weakref.WeakSet[Poly1305]" = weakref.WeakSet()
_live_lock = threading.RLock()


class Poly1305:
    """A Poly1305 computation over a message given in pieces.

    ``Poly1305(key)`` takes the 32-byte one-time key. ``update(data)`` adds
    bytes; ``digest()``, ``hexdigest()`` and ``verify(tag)`` describe every
    byte given so far and can be repeated, with updates after them. ``close()``
    (or leaving a ``with`` block) releases the library's context; any later
    call, or a new ``with`` block, raises ValueError whatever its argument;
    close() again does nothing. An object that is dropped unclosed is released
    when it is collected.
    """

    digest_size = TAG_SIZE
    block_size = 16
    name = "poly1305"
    __slots__ = ("_handle", "_lock", "_finalizer", "__weakref__")

    def __init__(self, key: Buffer) -> None:
        handle = _new_context(key)
        self._finalizer = weakref.finalize(self, _destroy, handle)
        # At exit a daemon thread may still be inside a call: leave the
        # context to the end of the process instead.
        self._finalizer.atexit = False
        # Reentrant, so that a fork from a signal handler that interrupted a
        # call on this object in the same thread does not wait on itself.
        self._lock = threading.RLock()
        self._handle: Optional[ctypes.c_void_p] = handle
        with _live_lock:
            _live.add(self)

    def _live_handle(self) -> ctypes.c_void_p:
        handle = self._handle
        if handle is None:
            raise ValueError("this Poly1305 object is closed")
        return handle

    def _wait_for_fork(self, lock: Any) -> Any:
        """The object's lock, once no fork is pending. Called with the lock
        just taken while a fork was pending: lets it go, so that the fork
        gets it after the one call in progress, and takes it again after the
        fork. Returns the lock to release after the call."""
        lock.release()
        if lock._is_owned():
            # Still held: this thread was inside a call on this object (a
            # signal handler or a finaliser interrupted it). The fork waits
            # for that call, which this one is part of.
            lock.acquire()
            return lock
        while True:
            # The forking thread holds _live_lock until the fork has ended.
            _live_lock.acquire()
            _live_lock.release()
            lock = self._lock
            lock.acquire()
            if not _fork_pending:
                return lock
            lock.release()

    def update(self, data: Buffer) -> None:
        """Adds the bytes of a bytes-like object to the message."""
        self._live_handle()  # a closed object raises ValueError whatever data is
        if type(data) is not bytes:
            data = _view(data, "data")  # the buffer's own code runs before the lock is taken
        lock = self._lock
        lock.acquire()
        if _fork_pending:
            lock = self._wait_for_fork(lock)
        try:
            status = _absorb(self._live_handle(), data)
        finally:
            lock.release()
        if status:
            raise _error(status, "poly1305_update")

    def digest(self) -> bytes:
        """The 16-byte tag of every byte given so far."""
        out = _TagBuffer()
        lock = self._lock
        lock.acquire()
        if _fork_pending:
            lock = self._wait_for_fork(lock)
        try:
            status = _digest(self._live_handle(), out, _SIZE_TAG)
        finally:
            lock.release()
        if status:
            raise _error(status, "poly1305_digest")
        return out.raw

    def hexdigest(self) -> str:
        return self.digest().hex()

    def verify(self, tag: Buffer) -> None:
        """Raises InvalidTag unless tag is the tag of every byte given so far.
        The comparison takes the same time wherever the tags differ."""
        if not hmac.compare_digest(self.digest(), tag):
            raise InvalidTag("the tag does not match the message")

    def close(self) -> None:
        """Releases the context. Calling it again does nothing."""
        lock = self._lock
        lock.acquire()
        if _fork_pending:
            lock = self._wait_for_fork(lock)
        try:
            self._handle = None
            self._finalizer()  # poly1305_destroy, the first time only
        finally:
            lock.release()

    def __enter__(self) -> "Poly1305":
        self._live_handle()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __reduce_ex__(self, protocol: Any) -> Any:
        # A copy would share the library's context (and free it twice).
        raise TypeError("Poly1305 objects cannot be copied or pickled")


# While a fork is pending no call on an object begins: a call that takes an
# object's lock then lets it go and waits for the fork (_wait_for_fork), so
# the fork waits for at most the one call in progress on each object, however
# busy the threads calling it are (the locks are not fair: a thread that lets
# one go and asks again at once would otherwise get it back first, call after
# call). Changed only with _live_lock held, which the forking thread keeps
# until the fork has ended: the calls wait for that lock. The hooks take C
# locks only (no Python-level Event or Condition), so a signal handler that
# forks again during a fork cannot block on a lock its own thread holds.
_fork_pending = 0  # forks in progress: more than one only in a fork from a signal handler during one


def _before_fork() -> None:
    # Waits for the calls in progress on every object, so that the child
    # gets each context between two calls, never half updated; no object can
    # be made meanwhile. Each thread holds at most one object's lock at a
    # time and takes no other while holding it (the buffer's own code runs
    # before update takes the lock), and waits for a fork only with no lock
    # held, so this cannot deadlock; a fork from a signal handler in a
    # thread that holds a lock takes it again (RLock), and the context is
    # whole then, as handlers run between bytecodes, never inside a library
    # call.
    global _fork_pending
    _live_lock.acquire()
    _fork_pending += 1
    for mac in list(_live):
        mac._lock.acquire()


def _after_fork_in_parent() -> None:
    global _fork_pending
    for mac in list(_live):
        mac._lock.release()
    _fork_pending -= 1
    _live_lock.release()


def _after_fork_in_child() -> None:
    # The child has one thread: the one that forked. Fresh locks, free.
    global _live_lock, _fork_pending
    for mac in list(_live):
        mac._lock = threading.RLock()
    _fork_pending = 0
    _live_lock = threading.RLock()


if hasattr(os, "register_at_fork"):  # not on Windows
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                        after_in_child=_after_fork_in_child)


class _Arguments:
    """One thread's arguments for tag(), made once: every call passes the same
    objects, and ctypes hands byref objects and bytes over without making
    anything, so a call makes little more than its tag. The library only
    reads r, s, the message and the lengths, and writes the handle and the
    tag, so the objects are not copied per call."""

    __slots__ = ("busy", "handle", "handle_ref", "s", "out", "out_ref", "length", "size")

    def __init__(self) -> None:
        self.busy = False  # set during a call: a call made meanwhile (a signal handler's) makes its own
        self.handle = _Handle()
        self.handle_ref = _byref(self.handle)  # where poly1305_init writes the handle
        self.s = _Handle()  # the address of the key's second half
        self.out = _TagBuffer()
        self.out_ref = _byref(self.out)
        self.length = -1  # the last long message's length, and its c_size_t
        self.size = _Size(0)


_per_thread = threading.local()


def _tag_with_own_arguments(key: Buffer, data: Buffer) -> bytes:
    """tag() for any bytes-like key, with objects of its own."""
    handle = _new_context(key)
    try:
        status = _absorb(handle, data)
        if status:
            raise _error(status, "poly1305_update")
        out = _TagBuffer()
        status = _digest(handle, out, _SIZE_TAG)
    finally:
        _destroy(handle)
    if status:
        raise _error(status, "poly1305_digest")
    return out.raw


# The type of key that tag() reads in place with its thread's arguments: a
# bytes object, when its bytes' address is known; None (no type) otherwise.
_KEY_IN_PLACE = None if _S_OFFSET is None else bytes


def tag(key: Buffer, data: Buffer) -> bytes:
    """The 16-byte Poly1305 tag of data under the 32-byte one-time key."""
    # Every step here keeps the interpreter lock, except a long update. With
    # many threads that time bounds their throughput (a thread coming back
    # from a long update queues for the lock behind the others' steps), so
    # the common case, a bytes key, takes the fewest steps: four library
    # calls on the thread's own arguments, and the tag.
    try:
        arguments = _per_thread.arguments
    except AttributeError:
        arguments = _per_thread.arguments = _Arguments()
    if arguments.busy or type(key) is not _KEY_IN_PLACE or len(key) != KEY_SIZE:
        return _tag_with_own_arguments(key, data)
    arguments.busy = True
    try:
        handle = arguments.handle
        s = arguments.s
        # key stays referenced until the call returns, so the address of its
        # second half stays valid; r is the key itself, read for 16 bytes.
        s.value = id(key) + _S_OFFSET
        status = _init(arguments.handle_ref, key, _SIZE_HALF, s, _SIZE_HALF)
        if status:
            raise _error(status, "poly1305_init")
        try:
            if type(data) is bytes:
                length = len(data)
                if length <= _SIZES_UP_TO:
                    status = _update(handle, data, _SIZES[length])
                else:
                    if length != arguments.length:
                        arguments.size = _Size(length)
                        arguments.length = length
                    status = (_update if length < RELEASE_FROM else _update_released)(handle, data, arguments.size)
            else:
                status = _absorb(handle, data)
            if status:
                raise _error(status, "poly1305_update")
            status = _digest(handle, arguments.out_ref, _SIZE_TAG)
        finally:
            _destroy(handle)
        if status:
            raise _error(status, "poly1305_digest")
        return arguments.out.raw
    finally:
        arguments.busy = False


_tag_of = tag


def verify(key: Buffer, data: Buffer, tag: Buffer) -> None:
    """Raises InvalidTag unless tag is the tag of data under key."""
    if not hmac.compare_digest(_tag_of(key, data), tag):
        raise InvalidTag("the tag does not match the message")
