"""python3 -m poly1305 (or the console script poly1305): tag a message, or verify its tag, with a key read from a file.

Exit status: 0 done (tag printed, or tag verified), 1 the tag does not match,
2 anything else, with one line on standard error; 130 interrupted.

No message ever repeats an argument, a path or a file's content: any of them
may be a key given in the wrong place. Messages name the argument's role.

Ctrl-C. Python's C-level SIGINT handler only marks the signal; the Python
handler, which raises KeyboardInterrupt, runs later, between two bytecodes.
A signal that came after the last such point before a read of a pipe or
terminal (while the tool handled one piece, or inside readinto before its
read(2)) was marked, the read then began and waited, and no EINTR came to
end it, since the signal had already been delivered: the tool kept waiting
for input that might never come, and only a second Ctrl-C stopped it. So
where a read could wait, the tool first waits itself, in select(), on the
input and on the pipe that the C-level handler writes the signal's number
to (signal.set_wakeup_fd): a signal that came at any moment before select()
is in that pipe already, and one that comes during it interrupts it. A read
is made only once the input has something (or its end) to give.
"""
from __future__ import annotations

import sys

from . import _start  # already imported by the package, first of all

if __name__ == "__main__":
    _start.guard()  # in case the package was imported before, by another way than the tool

try:
    import argparse
    import hmac
    import io
    import os
    import signal
    import stat
    from typing import List, NoReturn, Optional

    from . import KEY_SIZE, TAG_SIZE, Poly1305, __version__
except KeyboardInterrupt:  # Ctrl-C while starting, where _start's handler is not in place
    try:
        sys.stderr.write("poly1305: interrupted\n")
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass
    raise SystemExit(130) from None

try:
    import select
except ImportError:  # not on every platform
    select = None

ONE_TIME_RULE = ("A key must authenticate only one message: anyone who sees two messages "
                 "tagged with the same key can forge tags for it.")
KEY_FORMS = (f"A key file holds either exactly {KEY_SIZE} bytes, taken as the raw key whatever they are "
             f"(except {KEY_SIZE} hex digits, refused as ambiguous), or {2 * KEY_SIZE} hex digits in "
             "either case, with only whitespace around them (and optionally a UTF-8 byte-order mark "
             "before them).")
CHUNK_SIZE = 64 * 1024  # messages are read in pieces of this size, whatever their length
KEY_FILE_LIMIT = 4096   # a key file is never longer than a few lines
HEX_VALUES = {c: int(chr(c), 16) for c in b"0123456789abcdefABCDEF"}
WHITESPACE = frozenset(b" \t\n\v\f\r")
TEXT_BYTES = frozenset(range(0x20, 0x7F)) | WHITESPACE
UTF8_BOM = b"\xef\xbb\xbf"
UTF32_BOMS = (b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff")  # tested first: the first starts like UTF-16's
UTF16_BOMS = (b"\xff\xfe", b"\xfe\xff")
WHAT_A_KEY_IS = f"a key is {KEY_SIZE} raw bytes or {2 * KEY_SIZE} hex digits"
EXIT_MISMATCH, EXIT_ERROR, EXIT_INTERRUPTED = 1, 2, 130
TOOL_PROG, CONSOLE_SCRIPT_PROG = "python3 -m poly1305", "poly1305"


class Failure(Exception):
    """A problem reported in one line, with exit status 2."""


class Interruption:
    """Ctrl-C for the rest of the run: the first SIGINT raises
    KeyboardInterrupt once, wherever it comes (see the module's docstring on
    reads); later ones, and any after the exit status is decided, do
    nothing, so that the one line is written once and the status stays."""

    def __init__(self) -> None:
        self.raised = False
        self.finished = False
        self.wakeup: Optional[int] = None  # the reading end of the signal pipe

    def install(self) -> None:
        """Takes SIGINT over, unless it is ignored or someone else's (only in
        the main thread, where Python runs signal handlers)."""
        current = signal.getsignal(signal.SIGINT)
        if current is not signal.default_int_handler and not _start.is_guarding():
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

    def handle(self, signum: int, frame: object) -> None:
        self.interrupt()

    def interrupt(self) -> None:
        if not (self.raised or self.finished):
            self.raised = True
            raise KeyboardInterrupt

    def wait_for_input(self, fd: int) -> None:
        """Returns once a read of fd will not wait (it has bytes, or its
        end); raises KeyboardInterrupt if a SIGINT has come or comes
        meanwhile."""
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
                    self.interrupt()
            if fd in ready:
                return


INTERRUPTION = Interruption()


class Input:
    """An open file read with one read(2) at a time; where a read could wait
    (pipes, terminals, sockets, never regular files), it first waits for
    input in INTERRUPTION.wait_for_input."""

    def __init__(self, raw: io.RawIOBase) -> None:
        self.raw = raw
        try:
            self.may_wait = not stat.S_ISREG(os.fstat(raw.fileno()).st_mode)
        except (OSError, ValueError):
            self.may_wait = True

    def readinto(self, buffer: memoryview) -> int:
        while True:
            if self.may_wait:
                INTERRUPTION.wait_for_input(self.raw.fileno())
            n = self.raw.readinto(buffer)
            if n is not None:
                return n
            # A descriptor in non-blocking mode (open_input's, or one that
            # another process set) with nothing to give yet: not the end;
            # wait, read again.
            self.may_wait = True


def open_input(path: str) -> io.RawIOBase:
    """Opens a file for reading, unbuffered. On Linux with O_NONBLOCK: a
    named pipe is then open at once, instead of waiting for a writer in
    open(2), where a Ctrl-C could be lost as in a read; the wait for its
    input (its writer's first bytes, or its end once a writer has come and
    gone) is select()'s in Input. Regular files ignore the flag."""
    if not sys.platform.startswith("linux"):
        return open(path, "rb", buffering=0)
    # open() keeps the descriptor from the start: closed once, whenever a
    # KeyboardInterrupt comes.
    return open(path, "rb", buffering=0, opener=lambda name, flags: os.open(name, flags | os.O_NONBLOCK))


def os_reason(e: OSError) -> str:
    """What went wrong, without the file name an OSError carries."""
    return e.strerror or type(e).__name__


def wipe(buffer: bytearray) -> None:
    buffer[:] = bytes(len(buffer))


def say(line: str) -> None:
    """One line on standard error, if it can be written at all. If it cannot,
    standard error is pointed at the null device, so that the interpreter's
    flush at exit does not fail again and change the exit status."""
    if sys.stderr is None:
        return
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stderr.fileno())
        except (OSError, ValueError):
            pass


def parse_key(data: bytearray) -> bytearray:
    """The key held in a key file's bytes (see KEY_FORMS), as a new bytearray.
    Messages name the problem, never the content."""
    if len(data) > KEY_FILE_LIMIT:
        raise Failure(f"the key file holds more than {KEY_FILE_LIMIT} bytes; {WHAT_A_KEY_IS}")
    if len(data) == KEY_SIZE:
        # Any 32 bytes are a key, except 32 hex digits: half a key in hex, or
        # a raw key that happens to be all hex digits (one in 2^113; one in
        # 2^43 is all text).
        if all(b in HEX_VALUES for b in data):
            raise Failure(f"the key file holds {KEY_SIZE} hex digits, which is ambiguous; {WHAT_A_KEY_IS} "
                          f"(write the key in hex: {2 * KEY_SIZE} digits)")
        if all(b in TEXT_BYTES for b in data):
            # Only text: likely not what was meant, but a raw key all the same.
            say(f"poly1305: note: the key file's {KEY_SIZE} bytes are all text; they are taken as the raw "
                f"key (a key written as text is {2 * KEY_SIZE} hex digits)")
        return bytearray(data)
    for boms, encoding in ((UTF32_BOMS, "UTF-32"), (UTF16_BOMS, "UTF-16")):
        if data.startswith(boms):
            raise Failure(f"the key file is {encoding} text; write the {2 * KEY_SIZE} hex digits as ASCII or UTF-8")
    bom = len(UTF8_BOM) if data.startswith(UTF8_BOM) else 0
    start, end = bom, len(data)
    while start < end and data[start] in WHITESPACE:
        start += 1
    while end > start and data[end - 1] in WHITESPACE:
        end -= 1
    if start == end:
        what = ("" if not data else ", all whitespace" if not bom else
                ": a UTF-8 byte-order mark only" if len(data) == bom else ": a UTF-8 byte-order mark and whitespace")
        raise Failure(f"the key file holds no key ({len(data)} bytes{what}); {WHAT_A_KEY_IS}")
    digits = end - start
    not_hex = next((i for i in range(start, end) if data[i] not in HEX_VALUES), None)
    if not_hex is None:
        if digits != 2 * KEY_SIZE:
            raise Failure(f"the key file holds {digits} hex digits; {WHAT_A_KEY_IS}")
        key = bytearray(KEY_SIZE)
        for i in range(KEY_SIZE):
            key[i] = HEX_VALUES[data[start + 2 * i]] << 4 | HEX_VALUES[data[start + 2 * i + 1]]
        return key
    if digits == 2 * KEY_SIZE and all(data[i] in TEXT_BYTES for i in range(start, end)):
        # A hex key with a slip: where the slip is says nothing of the key.
        raise Failure(f"the key file is not hex (character {not_hex - start + 1} of its "
                      f"{2 * KEY_SIZE} is not a hex digit); {WHAT_A_KEY_IS}")
    if all(data[i] in TEXT_BYTES for i in range(start, end)):
        raise Failure(f"the key file holds {digits} characters of text, not {2 * KEY_SIZE} hex digits; "
                      f"{WHAT_A_KEY_IS}")
    raise Failure(f"the key file holds {len(data)} bytes; {WHAT_A_KEY_IS}")


def read_key(path: str) -> bytearray:
    data = bytearray(KEY_FILE_LIMIT + 1)
    try:
        with open_input(path) as f:
            source, n = Input(f), 0
            while n < len(data):
                got = source.readinto(memoryview(data)[n:])
                if not got:
                    break
                n += got
        del data[n:]
        return parse_key(data)
    except OSError as e:
        raise Failure(f"the key file path given could not be read: {os_reason(e)}") from None
    finally:
        wipe(data)


def parse_tag(text: str) -> bytes:
    try:
        tag = bytes.fromhex(text)
    except ValueError:
        tag = b""
    if len(tag) != TAG_SIZE:
        raise Failure(f"the --tag given is not {2 * TAG_SIZE} hex digits")
    return tag


def tag_of_message(key: bytearray, path: str) -> bytes:
    """The tag of a file's bytes (standard input for '-'), read in fixed-size
    pieces into one buffer, so that any length takes the same memory."""
    from_stdin = path == "-"
    if from_stdin and sys.stdin is None:
        raise Failure("standard input is closed")
    chunk = bytearray(CHUNK_SIZE)
    view = memoryview(chunk)
    with Poly1305(key) as mac:
        try:
            if from_stdin:
                # Standard input's own descriptor, unbuffered: one read(2) a piece.
                try:
                    raw = io.FileIO(sys.stdin.fileno(), "rb", closefd=False)
                except ValueError:  # a replaced sys.stdin without a descriptor (UnsupportedOperation)
                    raise Failure("standard input could not be read: it has no file descriptor") from None
            else:
                raw = open_input(path)
            with raw:
                source = Input(raw)
                while True:
                    n = source.readinto(view)
                    if not n:
                        break
                    mac.update(view[:n])
        except OSError as e:
            what = "standard input could not be read" if from_stdin else "the message file given could not be read"
            raise Failure(f"{what}: {os_reason(e)}") from None
        return mac.digest()


def write_out(text: str) -> None:
    """Writes to standard output now, so that a failure is reported here."""
    if sys.stdout is None:
        raise Failure("standard output is closed")
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as e:
        # What is still buffered would fail again at exit, with a traceback.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        raise Failure(f"standard output could not be written: {os_reason(e)}") from None


class Parser(argparse.ArgumentParser):
    """argparse, with its own messages replaced by ones that repeat no value."""

    def error(self, message: str) -> NoReturn:
        if message.startswith("the following arguments are required:"):
            # Lists our own argument names only.
            text = message
        elif message.startswith("argument ") and message.endswith(": expected one argument"):
            text = message
        elif "invalid choice" in message:
            text = "the command given is not one of tag, verify (it is not repeated here)"
        else:
            # Unknown options, extra arguments, values given to flags: any of
            # them may hold a key.
            text = "the command line was not understood (the arguments are not repeated here)"
        raise Failure(f"{text}; see {self.prog} --help")

    def _print_message(self, message: str, file=None) -> None:  # type: ignore[override]
        # Help and version, which argparse writes ignoring any error.
        if message:
            write_out(message) if file is None or file is sys.stdout else print(message, end="", file=file)


def make_parser(prog: str = TOOL_PROG) -> Parser:
    parser = Parser(
        prog=prog, allow_abbrev=False,
        description="Poly1305 one-time authenticator (RFC 8439): prints the tag of a message, "
                    "or checks one, with a 32-byte key read from a file. " + ONE_TIME_RULE,
        epilog=KEY_FORMS + " Exit status: 0 done, 1 the tag does not match (verify), 2 any other "
                           "problem (one line on standard error), 130 interrupted.")
    parser.add_argument("--version", action="version", version=f"poly1305 {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{tag,verify}",
                                     parser_class=Parser)
    key_help = (f"file holding the key: exactly {KEY_SIZE} raw bytes, or {2 * KEY_SIZE} hex digits "
                "with whitespace around them")
    message_help = "file holding the message; '-' or nothing reads standard input"
    for name, summary in [("tag", "print the tag of a message in hex"),
                          ("verify", "check a tag: exit 0 if it matches, 1 if not")]:
        command = commands.add_parser(name, help=summary, description=summary + ". " + ONE_TIME_RULE,
                                      epilog=KEY_FORMS, allow_abbrev=False)
        command.add_argument("--key-file", required=True, metavar="FILE", help=key_help)
        if name == "verify":
            command.add_argument("--tag", required=True, metavar="HEX",
                                 help=f"the expected tag, {2 * TAG_SIZE} hex digits")
        command.add_argument("message", nargs="?", default="-", metavar="MESSAGE", help=message_help)
    return parser


def refuse_joined_help(parser: Parser, argv: List[str]) -> None:
    """-h with anything joined to it (-hx) is refused, as argparse does up
    to Python 3.12 (3.13 prints the help for it): what is joined may be a key."""
    for arg in argv:
        if arg == "--":
            return
        if arg.startswith("-h") and len(arg) > 2 and arg.strip("h") != "-":
            parser.error("an option joined to -h")


class Step:
    """What the tool is doing, for the line on an unexpected failure."""
    what = "reading the command line"


def main(argv: Optional[List[str]] = None, prog: str = TOOL_PROG, step: Optional[Step] = None) -> int:
    step = Step() if step is None else step
    parser = make_parser(prog)
    argv = sys.argv[1:] if argv is None else argv
    refuse_joined_help(parser, argv)
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        parser.error("unrecognized arguments")
    expected = parse_tag(args.tag) if args.command == "verify" else None
    step.what = "reading the key file"
    key = read_key(args.key_file)
    step.what = "computing the tag"
    try:
        computed = tag_of_message(key, args.message)
    finally:
        wipe(key)
    step.what = "writing the result"
    if expected is None:
        write_out(computed.hex() + "\n")
        return 0
    if hmac.compare_digest(computed, expected):
        write_out("OK\n")
        return 0
    write_out("FAILED: the tag does not match\n")
    return EXIT_MISMATCH


def unexpected(step: Step, e: Exception) -> str:
    """The line for a failure the tool has no message of its own for. It
    names the step and the kind of failure only: what an exception says may
    hold a value given to the tool."""
    if isinstance(e, MemoryError):
        return f"poly1305: {step.what} failed: out of memory"
    return f"poly1305: {step.what} failed unexpectedly ({type(e).__name__})"


def outcome(argv: Optional[List[str]], prog: str, step: Step):
    """main()'s exit status, and the line to write (or None)."""
    try:
        return main(argv, prog, step), None
    except SystemExit as e:  # --help, --version
        return (e.code if isinstance(e.code, int) else EXIT_ERROR), None
    except Failure as e:
        return EXIT_ERROR, f"poly1305: {e}"
    except Exception as e:
        return EXIT_ERROR, unexpected(step, e)


def run(argv: Optional[List[str]] = None, prog: str = TOOL_PROG) -> int:
    """main() with every way out turned into an exit status and at most one
    line. Installs the tool's Ctrl-C handling for the rest of the process:
    the first SIGINT raises KeyboardInterrupt once, whatever runs then (an
    except clause of outcome() among them), and it ends here."""
    step = Step()
    try:
        INTERRUPTION.install()
        _start.started()
        status, message = outcome(argv, prog, step)
        INTERRUPTION.finished = True  # the status is decided: a later Ctrl-C changes nothing
    except KeyboardInterrupt:
        status, message = EXIT_INTERRUPTED, "poly1305: interrupted"
    INTERRUPTION.finished = True
    if message is not None:
        say(message)
    return status


def console_script() -> int:
    """The entry point of the poly1305 console script."""
    return run(prog=CONSOLE_SCRIPT_PROG)


if __name__ == "__main__":
    sys.exit(run())
