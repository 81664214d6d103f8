"""python3 -m poly1305 (or the console script poly1305): tag a message, or verify its tag, with a key read from a file.

The exit statuses are _start's EXIT_*: done, the tag does not match, anything
else (with one line on standard error), interrupted.

No message ever repeats an argument, a path or a file's content: any of them
may be a key given in the wrong place. Messages name the argument's role.
"""
try:
    # The tool's first step: from here on Ctrl-C gets the one line (see
    # _start). Until its handler is in place, a Ctrl-C raises
    # KeyboardInterrupt, which the interpreter drops where the handler ran
    # in a weakref callback (the import system's module locks have some):
    # the hook keeps those.
    import sys
    _dropped = []
    _unraisable = sys.unraisablehook
    sys.unraisablehook = lambda what: (_dropped.append(what) if issubclass(what.exc_type, KeyboardInterrupt)
                                       else _unraisable(what))
    from ._start import INTERRUPTION
    INTERRUPTION.install()
    sys.unraisablehook = _unraisable
    if _dropped:
        raise KeyboardInterrupt
except KeyboardInterrupt:  # Ctrl-C before the handler was in place
    from ._start import stop
    stop()

import argparse
import hmac
import io
import os
import re
import stat
from typing import List, NoReturn, Optional

from . import KEY_SIZE, TAG_SIZE, Poly1305, __version__, library_file
from ._start import EXIT_ERROR, EXIT_INTERRUPTED, EXIT_MISMATCH, EXIT_OK, say, wipe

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
TOOL_PROG, CONSOLE_SCRIPT_PROG = "python3 -m poly1305", "poly1305"


class Failure(Exception):
    """A problem reported in one line, with EXIT_ERROR."""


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
    # open() keeps the descriptor from the start: closed once, whatever
    # exception comes.
    return open(path, "rb", buffering=0, opener=lambda name, flags: os.open(name, flags | os.O_NONBLOCK))


def os_reason(e: OSError) -> str:
    """What went wrong, without the file name an OSError carries."""
    return e.strerror or type(e).__name__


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
            say(f"note: the key file's {KEY_SIZE} bytes are all text; they are taken as the raw "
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
    INTERRUPTION.secrets.append(data)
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


# The options of the command line, and those that take a value (a
# separate argument, or joined with "=").
TOOL_OPTIONS = ("-h", "--help", "--version")
COMMAND_OPTIONS = {"tag": ("-h", "--help", "--key-file"), "verify": ("-h", "--help", "--key-file", "--tag")}
TAKE_A_VALUE = ("--key-file", "--tag")
# An option named in a message: a dash or two and a letter, then letters and
# dashes, 25 characters at most, shorter than any key (32 raw bytes, 64 hex
# digits), so that a key given in the wrong place is never repeated.
OPTION_NAME = re.compile(r"--?[A-Za-z][A-Za-z-]{0,22}")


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


class ShowVersion(argparse.Action):
    """--version: the version and the library file loaded, on one line that
    argparse's own version action would wrap."""

    def __init__(self, option_strings: List[str], dest: str = argparse.SUPPRESS, **kwargs) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="show the version and the library file loaded, and exit")

    def __call__(self, parser, namespace, values, option_string=None) -> NoReturn:
        parser._print_message(f"poly1305 {__version__}, library file {library_file}\n")
        parser.exit()


def make_parser(prog: str = TOOL_PROG) -> Parser:
    parser = Parser(
        prog=prog, allow_abbrev=False,
        description="Poly1305 one-time authenticator (RFC 8439): prints the tag of a message, "
                    "or checks one, with a 32-byte key read from a file. " + ONE_TIME_RULE,
        epilog=KEY_FORMS + f" Exit status: {EXIT_OK} done, {EXIT_MISMATCH} the tag does not match (verify), "
                           f"{EXIT_ERROR} any other problem (one line on standard error), {EXIT_INTERRUPTED} "
                           "interrupted.")
    parser.add_argument("--version", action=ShowVersion)
    commands = parser.add_subparsers(dest="command", required=True, metavar="{tag,verify}",
                                     parser_class=Parser)
    key_help = (f"file holding the key: exactly {KEY_SIZE} raw bytes, or {2 * KEY_SIZE} hex digits "
                "with whitespace around them")
    message_help = "file holding the message; '-' or nothing reads standard input"
    for name, summary in [("tag", "print the tag of a message in hex"),
                          ("verify", f"check a tag: exit {EXIT_OK} if it matches, {EXIT_MISMATCH} if not")]:
        command = commands.add_parser(name, help=summary, description=summary + ". " + ONE_TIME_RULE,
                                      epilog=KEY_FORMS, allow_abbrev=False)
        command.add_argument("--key-file", required=True, metavar="FILE", help=key_help)
        if name == "verify":
            command.add_argument("--tag", required=True, metavar="HEX",
                                 help=f"the expected tag, {2 * TAG_SIZE} hex digits")
        command.add_argument("message", nargs="?", default="-", metavar="MESSAGE", help=message_help)
    return parser


def check_options(parser: Parser, argv: List[str]) -> None:
    """Refuses, before argparse reads them, what argparse would report as
    something else: an option no part of the command line knows (argparse
    then says that the command or --key-file is missing), a command's option
    before the command (then the command is "not one of tag, verify"), and an
    option that takes a value given twice (argparse keeps the last)."""
    command, given, misplaced = None, set(), None
    arguments = iter(argv)
    for arg in arguments:
        if arg == "--":
            break
        if not arg.startswith("-") or arg == "-":
            if command is None:
                command = arg
                if command not in COMMAND_OPTIONS:
                    return  # argparse refuses the command
            continue
        name = arg.split("=", 1)[0]
        if name in TAKE_A_VALUE and "=" not in arg:
            value = next(arguments, None)
            if value is None or (value.startswith("-") and value != "-"):
                return  # argparse says that it expected one argument
        if command is None and name in TAKE_A_VALUE:
            misplaced = misplaced or name
            continue
        if name not in (TOOL_OPTIONS if command is None else COMMAND_OPTIONS[command]):
            where = parser.prog if command is None else f"{parser.prog} {command}"
            if OPTION_NAME.fullmatch(name):
                raise Failure(f"the option {name} is not known; see {where} --help")
            raise Failure(f"an option given is not known (it is not repeated here); see {where} --help")
        if name in TAKE_A_VALUE:
            if name in given:
                raise Failure(f"{name} is given twice; see {parser.prog} {command} --help")
            given.add(name)
    if misplaced is not None and command is not None:
        raise Failure(f"{misplaced} goes after the command: {parser.prog} {command} {misplaced} ...; "
                      f"see {parser.prog} {command} --help")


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
    check_options(parser, argv)
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        parser.error("unrecognized arguments")
    expected = parse_tag(args.tag) if args.command == "verify" else None
    step.what = "reading the key file"
    key = read_key(args.key_file)
    INTERRUPTION.secrets.append(key)
    step.what = "computing the tag"
    try:
        computed = tag_of_message(key, args.message)
    finally:
        wipe(key)
    step.what = "writing the result"
    if expected is None:
        text, status = computed.hex() + "\n", EXIT_OK
    elif hmac.compare_digest(computed, expected):
        text, status = "OK\n", EXIT_OK
    else:
        text, status = "FAILED: the tag does not match\n", EXIT_MISMATCH
    write_out(text)
    INTERRUPTION.finished = True  # the result is out: a later Ctrl-C changes nothing
    return status


def unexpected(step: Step, e: Exception) -> str:
    """The line for a failure the tool has no message of its own for. It
    names the step and the kind of failure only: what an exception says may
    hold a value given to the tool."""
    if isinstance(e, MemoryError):
        return f"{step.what} failed: out of memory"
    return f"{step.what} failed unexpectedly ({type(e).__name__})"


def outcome(argv: Optional[List[str]], prog: str, step: Step):
    """main()'s exit status, and the line to write (or None)."""
    try:
        return main(argv, prog, step), None
    except SystemExit as e:  # --help, --version
        return (e.code if isinstance(e.code, int) else EXIT_ERROR), None
    except Failure as e:
        return EXIT_ERROR, str(e)
    except Exception as e:
        return EXIT_ERROR, unexpected(step, e)


def run(argv: Optional[List[str]] = None, prog: str = TOOL_PROG) -> int:
    """main() with every way out turned into an exit status and at most one
    line."""
    status, message = outcome(argv, prog, Step())
    INTERRUPTION.finished = True  # the status is decided: a later Ctrl-C changes nothing
    if message is not None:
        say(message)
    return status


def console_script() -> int:
    """The entry point of the poly1305 console script."""
    return run(prog=CONSOLE_SCRIPT_PROG)


if __name__ == "__main__":
    sys.exit(run())
