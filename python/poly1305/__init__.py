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
the update in progress on each object that lets the interpreter lock go, at
most one (while a fork is pending no update lets it go, and a call that keeps
it cannot overlap a fork), and the child gets fresh locks. A Ctrl-C while a
fork waits does not cut the wait short: os.fork() raises the
KeyboardInterrupt in the parent once the child is made.
"""
from __future__ import annotations  # the name is deleted at the end: the namespace is the API

import ctypes as _ctypes
import _thread
import hmac as _hmac
import os as _os
import signal as _signal
import sys as _sys
import threading as _threading
import weakref as _weakref
from typing import Any as _Any

try:
    from ._version import __version__
    from ._loader import library_file as _library_file

    # The library file this process loaded (a path).
    library_file = _library_file()
    # The same file, bound twice. Functions of a PyDLL keep the interpreter
    # lock during the call: a short call then costs no lock hand-over, which
    # with many threads is what limits them (each thread coming back from a
    # call that let the lock go queues to take it again). Functions of a CDLL
    # let it go: only updates long enough to be worth a hand-over take that
    # route.
    _held = _ctypes.PyDLL(library_file)
    _released = _ctypes.CDLL(library_file)
except (ImportError, OSError) as _load_error:  # a broken install
    # Named for the package: python3 -m poly1305 then reports it in one line.
    raise ImportError(f"poly1305: the package could not be loaded ({type(_load_error).__name__}: {_load_error})",
                      name=__name__) from _load_error

__all__ = ["KEY_SIZE", "TAG_SIZE", "InvalidTag", "Poly1305", "tag", "verify", "__version__"]

KEY_SIZE = 32  # bytes: r, then s
TAG_SIZE = 16
_HALF = KEY_SIZE // 2
_BLOCK_SIZE = 16

# The library's statuses (src/poly1305.h); _OK is 0, so a status is tested for truth.
_OK, _NULL_ARGUMENT, _NO_MEMORY, _KEY_SIZE_REFUSED, _DIGEST_SIZE_REFUSED = 0, 1, 2, 6, 9

# Anything with the buffer interface: bytes, bytearray, memoryview, array, mmap, ctypes arrays.
Buffer = _Any

# Updates from this many bytes let other threads run (bench/README.md,
# Python, gives the measurements behind it).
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
    _f.restype = _ctypes.c_int32
del _f

_Handle, _Size = _ctypes.c_void_p, _ctypes.c_size_t
_byref = _ctypes.byref
# Lengths up to 1 KiB (packets, records) come from this table of objects made
# once (bench/README.md, Python). They are never changed, so every thread can
# pass them.
_SIZES_UP_TO = 1024
_SIZES = tuple(_Size(n) for n in range(_SIZES_UP_TO + 1))
_SIZE_HALF = _SIZES[_HALF]
_SIZE_TAG = _SIZES[TAG_SIZE]


def _size(n: int) -> _ctypes.c_size_t:
    return _SIZES[n] if n <= _SIZES_UP_TO else _Size(n)


_TagBuffer = _ctypes.c_char * TAG_SIZE


def _bytes_data_offset() -> int | None:
    """Where a bytes object's first byte lies from its address (id), when the
    interpreter keeps the bytes inside the object (CPython): the key's second
    half is then addressed without slicing the key."""
    if _sys.implementation.name != "cpython":
        return None
    offset = bytes.__basicsize__ - 1  # the header, then the bytes and their terminating zero
    samples = [bytes(range(KEY_SIZE)), _os.urandom(KEY_SIZE)]
    if all(_ctypes.cast(b, _ctypes.c_void_p).value == id(b) + offset for b in samples):
        return offset
    return None


_S_OFFSET = _bytes_data_offset()
_S_OFFSET = None if _S_OFFSET is None else _S_OFFSET + _HALF


class _PyBuffer(_ctypes.Structure):
    """CPython's Py_buffer, the record PyObject_GetBuffer fills in (the same
    layout since Python 3.3, part of the stable ABI since 3.11)."""
    _fields_ = [("buf", _ctypes.c_void_p), ("obj", _ctypes.c_void_p),
                ("len", _ctypes.c_ssize_t), ("itemsize", _ctypes.c_ssize_t),
                ("readonly", _ctypes.c_int), ("ndim", _ctypes.c_int),
                ("format", _ctypes.c_char_p), ("shape", _ctypes.c_void_p),
                ("strides", _ctypes.c_void_p), ("suboffsets", _ctypes.c_void_p),
                ("internal", _ctypes.c_void_p)]


# These run with the interpreter lock held and raise the interpreter's own
# exception when they fail.
_get_buffer = _ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [_ctypes.py_object, _ctypes.POINTER(_PyBuffer), _ctypes.c_int]
_get_buffer.restype = _ctypes.c_int
_release_buffer = _ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [_ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None
_PYBUF_SIMPLE = 0


class InvalidTag(Exception):
    """The tag does not match the message and key."""


def _error(status: int, function: str) -> Exception:
    if status == _NO_MEMORY:
        return MemoryError("poly1305: the library could not allocate a context")
    if status == _KEY_SIZE_REFUSED:
        return ValueError(f"poly1305: the library refused the key (a key half is not {_HALF} bytes)")
    if status == _NULL_ARGUMENT:
        return RuntimeError(f"poly1305: {function} was given a null pointer")
    if status == _DIGEST_SIZE_REFUSED:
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


def _init_context(handle: _ctypes.c_void_p, key: Buffer) -> None:
    """poly1305_init on the key, writing the new context into handle. The
    caller destroys the context if handle is set, whatever exception comes:
    poly1305_init writes it before an exception can (a Ctrl-C right after
    the call returns)."""
    if type(key) is not bytes:
        view = _view(key, "key")
        if view.nbytes != KEY_SIZE:
            raise ValueError(f"key must be {KEY_SIZE} bytes long, not {view.nbytes}")
        if view.readonly:
            key = view.tobytes()
        else:
            # Read in place, so that the caller's buffer is the only copy
            # (one the caller can wipe); view holds it exported meanwhile.
            r = _ctypes.addressof(_ctypes.c_char.from_buffer(view))
            status = _init(_byref(handle), _Handle(r), _SIZE_HALF, _Handle(r + _HALF), _SIZE_HALF)
            if status:
                raise _error(status, "poly1305_init")
            return
    elif len(key) != KEY_SIZE:
        raise ValueError(f"key must be {KEY_SIZE} bytes long, not {len(key)}")
    # r is the key's first half: the key itself, read for 16 bytes. key stays
    # referenced until the call returns, so the address of s stays valid.
    s = key[_HALF:] if _S_OFFSET is None else _Handle(id(key) + _S_OFFSET)
    status = _init(_byref(handle), key, _SIZE_HALF, s, _SIZE_HALF)
    if status:
        raise _error(status, "poly1305_init")


def _destroy_context(handle: _ctypes.c_void_p) -> None:
    if handle.value:
        _destroy(handle)


def _absorb(handle: _ctypes.c_void_p, data: Buffer, releasing: _Any = None) -> int:
    """poly1305_update on the caller's own memory; returns the status.
    releasing: the lock of the object whose context this is (see
    _long_update), None for a context of tag()'s own."""
    if type(data) is bytes:
        return _update_of_length(handle, data, len(data), releasing)
    view = _view(data, "data")
    length = view.nbytes
    if length == 0:
        return _OK  # nothing to read, and an empty buffer may have no address
    # view holds an export of the buffer until the call returns: meanwhile
    # the buffer cannot be resized or released.
    if not view.readonly:
        # ctypes gives the address of writable buffers only.
        address = _Handle(_ctypes.addressof(_ctypes.c_char.from_buffer(view)))
        return _update_of_length(handle, address, length, releasing)
    borrowed = _PyBuffer()
    _get_buffer(view, borrowed, _PYBUF_SIMPLE)
    try:
        return _update_of_length(handle, _Handle(borrowed.buf), length, releasing)
    finally:
        _release_buffer(borrowed)


def _update_of_length(handle: _ctypes.c_void_p, data: _Any, length: int, releasing: _Any) -> int:
    if length < RELEASE_FROM:
        return _update(handle, data, _size(length))
    return _long_update(handle, data, _size(length), releasing)


def _long_update(handle: _ctypes.c_void_p, data: _Any, size: _ctypes.c_size_t, releasing: _Any) -> int:
    """An update that lets the interpreter lock go, except on an object
    while a fork is pending (see _before_fork)."""
    if releasing is None:
        # A context of tag()'s own: a child forked meanwhile never uses it.
        return _update_released(handle, data, size)
    if _forks_pending:
        # The forking thread gets the interpreter lock at the interpreter's
        # next switch. (A yield here would starve it: a thread that lets the
        # lock go and takes it back at once counts as a switch, and the
        # waiting thread's request for the lock is never made.)
        return _update(handle, data, size)
    try:
        # Never waits: another thread holds releasing only while a fork
        # waits for it, and that thread may be running a signal handler that
        # waits for the object's lock, which this thread holds.
        if not releasing.acquire(False):
            return _update(handle, data, size)  # a fork is pending
        if _forks_pending:  # pending since the test above
            return _update(handle, data, size)
        return _update_released(handle, data, size)
    finally:
        # Tested, not remembered: a Ctrl-C may come between the acquire's
        # return and any bytecode that would note it, so a flag set after
        # the acquire could miss a hold. RLock has no public test of whether
        # this thread holds it; the private one is the only way here.
        if releasing._is_owned():
            releasing.release()


# Every live Poly1305 object, for os.fork(): weak references in a set, so
# that adding one, dropping one (the reference's callback, a C function) and
# taking a copy (tuple()) are each one step for the interpreter, with no lock.
_live: set[_weakref.ref[Poly1305]] = set()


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
    block_size = _BLOCK_SIZE
    name = "poly1305"
    __slots__ = ("_handle", "_lock", "_releasing", "_finalizer", "__weakref__")

    def __init__(self, key: Buffer) -> None:
        handle = _Handle()
        self._handle: _ctypes.c_void_p | None = None
        # In place before the context is made, so that it is released
        # whatever exception comes once poly1305_init has written it.
        self._finalizer = _weakref.finalize(self, _destroy_context, handle)
        # At exit a daemon thread may still be inside a call: leave the
        # context to the end of the process instead.
        self._finalizer.atexit = False
        # Reentrant, so that a signal handler that interrupted a call on
        # this object can make one in the same thread (and fork).
        self._lock = _threading.RLock()
        # Held by an update while it lets the interpreter lock go: a fork
        # waits for it (_before_fork). Reentrant, for a fork or an update
        # from a signal handler that interrupted such an update just before
        # the library call.
        self._releasing = _threading.RLock()
        _init_context(handle, key)
        self._handle = handle
        _live.add(_weakref.ref(self, _live.discard))

    def _live_handle(self) -> _ctypes.c_void_p:
        handle = self._handle
        if handle is None:
            raise ValueError("this Poly1305 object is closed")
        return handle

    def update(self, data: Buffer) -> None:
        """Adds the bytes of a bytes-like object to the message."""
        if type(data) is bytes:
            # The common case in the fewest steps (bench/README.md, Python,
            # gives what a step costs): _absorb's, with the length's size
            # object made before the lock is taken.
            length = len(data)
            size = _SIZES[length] if length <= _SIZES_UP_TO else _Size(length)
            with self._lock:
                handle = self._handle
                if handle is None:
                    raise ValueError("this Poly1305 object is closed")
                if length < RELEASE_FROM:
                    status = _update(handle, data, size)
                else:
                    status = _long_update(handle, data, size, self._releasing)
        else:
            self._live_handle()  # a closed object raises ValueError whatever data is
            data = _view(data, "data")  # the buffer's own code runs before the lock is taken
            with self._lock:
                status = _absorb(self._live_handle(), data, self._releasing)
        if status:
            raise _error(status, "poly1305_update")

    def digest(self) -> bytes:
        """The 16-byte tag of every byte given so far."""
        out = _TagBuffer()
        with self._lock:
            status = _digest(self._live_handle(), out, _SIZE_TAG)
        if status:
            raise _error(status, "poly1305_digest")
        return out.raw

    def hexdigest(self) -> str:
        return self.digest().hex()

    def verify(self, tag: Buffer) -> None:
        """Raises InvalidTag unless tag is the tag of every byte given so far.
        The comparison takes the same time wherever the tags differ."""
        if not _hmac.compare_digest(self.digest(), _tag_bytes(tag)):
            raise InvalidTag("the tag does not match the message")

    def close(self) -> None:
        """Releases the context. Calling it again does nothing."""
        with self._lock:
            self._handle = None
            self._finalizer()  # poly1305_destroy, the first time only

    def __enter__(self) -> Poly1305:
        self._live_handle()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __reduce_ex__(self, protocol: _Any) -> _Any:
        # A copy would share the library's context (and free it twice).
        raise TypeError("Poly1305 objects cannot be copied or pickled")


# A child made by os.fork() gets every object's context between two library
# calls, never half updated. A call that keeps the interpreter lock cannot
# overlap the fork, which needs that lock too; so a fork waits only for the
# updates in progress that let it go (at most one per object), and while a
# fork is pending no update lets it go. Nothing waits for a fork: a thread
# that calls an object meanwhile, or a signal handler that interrupted a call
# on another object in the thread the fork waits for, goes on with the
# interpreter lock held. The child has one thread, the one that forked, and
# gets fresh locks.
#
# A signal handler may run in the forking thread while it waits and raise
# (a Ctrl-C): the interpreter would print the exception as ignored and fork
# at once, while the update still runs. The fork goes on waiting instead;
# a KeyboardInterrupt of the default handler is delivered again once the
# child is made (os.fork() raises it in the parent), any other exception is
# then printed as the interpreter prints one from a fork hook.
_forks_pending: list[list[BaseException]] = []  # one entry a fork in progress (more: a fork from a signal handler
#                                                 during one), the exceptions raised while it waited


def _live_objects() -> list[Poly1305]:
    return [mac for mac in (ref() for ref in tuple(_live)) if mac is not None]


def _wait_for(releasing: _Any, raised: list[BaseException]) -> None:
    """Waits for the update in progress that holds releasing, if any,
    whatever signal handlers raise meanwhile (noted in raised)."""
    while True:
        try:
            with releasing:
                return
        except BaseException as e:
            raised.append(e)


def _before_fork() -> None:
    raised: list[BaseException] = []
    _forks_pending.append(raised)
    for mac in _live_objects():
        _wait_for(mac._releasing, raised)
    others = [e for e in raised if not _delivered_again(e)]
    if others:
        raise others[0]  # printed by os.fork(), which then forks


def _delivered_again(e: BaseException) -> bool:
    # Another handler of SIGINT (one that raised KeyboardInterrupt) would run twice.
    return isinstance(e, KeyboardInterrupt) and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler


def _after_fork_in_parent() -> None:
    raised = [e for entry in _forks_pending[-1:] for e in entry]
    del _forks_pending[-1:]
    _Delivery.__call__ = _thread.interrupt_main if any(map(_delivered_again, raised)) else int


class _Delivery:
    """The after-fork-in-parent hook that follows _after_fork_in_parent: it
    calls _thread.interrupt_main (which marks a SIGINT as arrived) or int
    (nothing), straight from the interpreter's C code. The handler then runs
    at the first bytecode after the hooks, where os.fork() returns; a hook
    that ran bytecode would run it inside itself, which ignores what it
    raises."""

    __slots__ = ()
    __call__: _Any = int


def _after_fork_in_child() -> None:
    _forks_pending.clear()
    for mac in _live_objects():
        mac._lock = _threading.RLock()
        mac._releasing = _threading.RLock()


if hasattr(_os, "register_at_fork"):  # not on Windows
    _os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                         after_in_child=_after_fork_in_child)
    # A hook of another package registered later, if it runs bytecode, gets
    # the KeyboardInterrupt instead (printed as ignored).
    _os.register_at_fork(after_in_parent=_Delivery())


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


_per_thread = _threading.local()


def _tag_with_own_arguments(key: Buffer, data: Buffer) -> bytes:
    """tag() for any bytes-like key, with objects of its own."""
    handle = _Handle()
    try:
        _init_context(handle, key)
        status = _absorb(handle, data)
        if status:
            raise _error(status, "poly1305_update")
        out = _TagBuffer()
        status = _digest(handle, out, _SIZE_TAG)
        if status:
            raise _error(status, "poly1305_digest")
        return out.raw
    finally:
        _destroy_context(handle)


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
    handle = arguments.handle
    handle.value = None  # set again by poly1305_init only: the finally below destroys what it made
    try:
        arguments.busy = True
        s = arguments.s
        # key stays referenced until the call returns, so the address of its
        # second half stays valid; r is the key itself, read for 16 bytes.
        s.value = id(key) + _S_OFFSET
        status = _init(arguments.handle_ref, key, _SIZE_HALF, s, _SIZE_HALF)
        if status:
            raise _error(status, "poly1305_init")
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
        if status:
            raise _error(status, "poly1305_digest")
        return arguments.out.raw
    finally:
        try:
            if handle.value:
                _destroy(handle)
                handle.value = None
        finally:
            arguments.busy = False  # whatever comes as the destroy returns


def _tag_bytes(tag: Buffer) -> Buffer:
    """tag, checked to be bytes-like: hmac.compare_digest's own error does not name it."""
    if type(tag) is not bytes:
        _view(tag, "tag")
    return tag


_tag_of = tag


def verify(key: Buffer, data: Buffer, tag: Buffer) -> None:
    """Raises InvalidTag unless tag is the tag of data under key."""
    if not _hmac.compare_digest(_tag_of(key, data), _tag_bytes(tag)):
        raise InvalidTag("the tag does not match the message")


del annotations
