"""The tool's start-up: its exit statuses, its one line, Ctrl-C, and a failed load.

The tool (poly1305/__main__.py) imports this module first, and installs
INTERRUPTION before anything else: from then on the first Ctrl-C ends the
process with the tool's line and EXIT_INTERRUPTED, wherever it comes. The
package imports this module only when loading it failed (load_failed).

Ctrl-C. Python's C-level SIGINT handler only marks the signal; the Python
handler runs later, between two bytecodes, wherever the interpreter then is:
also inside a finaliser or a weakref callback (the import system's module
locks have some), where an exception it raised would be reported and
dropped. So the handler raises nothing: it wipes the buffers registered as
secret, writes the line and ends the process (os._exit: nothing the tool
has begun needs finishing, and its result is one write at the end). A
signal that came after the last such point before a read of a pipe or
terminal was marked, the read then began and waited, and no EINTR came to
end it, since the signal had already been delivered. So where a read could
wait, the tool first waits itself, in select(), on the input and on the pipe
that the C-level handler writes the signal's number to
(signal.set_wakeup_fd): a signal that came at any moment before select() is
in that pipe already, and one that comes during it interrupts it.
"""
import os
import signal
import sys

try:
    import select
except ImportError:  # not on every platform
    select = None

# The tool's exit statuses.
EXIT_OK, EXIT_MISMATCH, EXIT_ERROR, EXIT_INTERRUPTED = 0, 1, 2, 130
PREFIX = "poly1305: "


def say(line: str) -> None:
    """One line on standard error, after the tool's prefix, if it can be
    written at all. If it cannot, standard error is pointed at the null
    device, so that the interpreter's flush at exit does not fail again and
    change the exit status."""
    if sys.stderr is None:
        return
    try:
        print(PREFIX + line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stderr.fileno())
        except (OSError, ValueError):
            pass


def wipe(buffer: bytearray) -> None:
    buffer[:] = bytes(len(buffer))


class Interruption:
    """Ctrl-C for the rest of the tool's run (see the module's docstring):
    the first SIGINT ends the process with the one line and
    EXIT_INTERRUPTED, unless the exit status is decided already
    (finished), and then it changes nothing."""

    def __init__(self) -> None:
        self.finished = False
        self.wakeup = None  # the reading end of the signal pipe
        self.secrets = []   # bytearrays wiped before the process ends

    def install(self) -> None:
        """Takes SIGINT over, unless it is ignored or someone else's (only in
        the main thread, where Python runs signal handlers)."""
        if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            return
        try:
            if select is not None and os.name == "posix":
                read_end, write_end = os.pipe()
                os.set_blocking(read_end, False)
                os.set_blocking(write_end, False)
                signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
                self.wakeup = read_end
            signal.signal(signal.SIGINT, self.handle)
        except ValueError:  # not the main thread
            self.wakeup = None

    def handle(self, signum, frame) -> None:
        if not self.finished:
            stop()

    def wait_for_input(self, fd: int) -> None:
        """Returns once a read of fd will not wait (it has bytes, or its
        end); ends the process if a SIGINT has come or comes meanwhile."""
        if select is None:
            return
        waited = [fd] if self.wakeup is None else [fd, self.wakeup]
        while True:
            try:
                ready = select.select(waited, [], [])[0]
            except (OSError, ValueError):  # not a descriptor select can wait on: the read waits alone
                return
            if self.wakeup in ready:
                try:
                    signals = os.read(self.wakeup, 512)
                except OSError:
                    signals = b""
                if signal.SIGINT in signals:
                    self.handle(signal.SIGINT, None)
            if fd in ready:
                return


INTERRUPTION = Interruption()


def stop() -> None:
    """Ends the tool as interrupted: the secrets wiped, the one line,
    EXIT_INTERRUPTED."""
    for secret in INTERRUPTION.secrets:
        wipe(secret)
    # Written to the descriptor itself: the handler may have come in the
    # middle of a write to sys.stderr, which would refuse a second one.
    try:
        os.write(2, (PREFIX + "interrupted\n").encode())
    except OSError:
        pass
    os._exit(EXIT_INTERRUPTED)


def _tool_is_starting() -> bool:
    """Whether the package is being imported by the tool's start-up, as the
    interpreter says through sys.argv[0]: "-m" while it locates the module
    given to -m (python3 -m poly1305; a module given to -m inside another
    package whose __init__ imports poly1305 is taken for the tool too), or
    the path of the console script, whose wrapper imports the tool first."""
    argv = getattr(sys, "argv", None) or [""]
    return argv[0] == "-m" or os.path.basename(argv[0]).lower() in ("poly1305", "poly1305.exe")


def load_failed(error: BaseException) -> None:
    """The package's one hook: called when loading it failed (a broken
    install: a missing `_version.py` or library file, a library that cannot
    be loaded). When the tool is starting, writes the one line naming what
    failed and ends the process with EXIT_ERROR, never a traceback; returns
    otherwise, and the package raises the error."""
    if not _tool_is_starting():
        return
    # No argument has been read yet: what an import or a load says names
    # files of the install, never a value given to the tool.
    what = str(error)
    if what.startswith(PREFIX):
        what = what[len(PREFIX):]
    say(f"the package could not be loaded ({type(error).__name__}: {what})")
    raise SystemExit(EXIT_ERROR)
