"""python3 -m poly1305, or the console script poly1305: the tag of a message, or a check of one.

No line it writes repeats an argument, a path or a file's content (any may be a key given in the wrong
place): it names an argument's role, or its position. Ctrl-C (POSIX): from the tool's first step on, the
first SIGINT ends the run (the key wiped, one line, status 130), blocked opening or reading a named pipe
included. Python runs a handler between two bytecodes of the main thread, too late for a signal just before
a blocking call: so the handler does nothing, and its C-level part, writing to the wake-up pipe in whatever
thread takes the signal, wakes the tool's thread that ends the run. SIGINT stays blocked until that thread
is in place. A Ctrl-C while the interpreter starts and imports the package is Python's own (a
KeyboardInterrupt traceback), as with any Python program. Once the outcome is decided, it changes nothing.
"""
import os
import signal
import sys

if os.name == "posix":  # the first step
    MASK_AT_START = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

import argparse, hmac, io, re, threading  # noqa: E401,E402 (after the first step)

from . import KEY_SIZE, TAG_SIZE, Poly1305, __version__, library_file  # noqa: E402

EXIT_OK, EXIT_MISMATCH, EXIT_ERROR, EXIT_INTERRUPTED = 0, 1, 2, 130
SECRETS = []  # the bytearrays that hold key material: an interruption wipes them
DECIDED = threading.Lock()  # taken by whichever ends the run: its outcome, or a Ctrl-C before it
ONE_TIME_RULE = "A key must authenticate only one message: whoever sees two messages tagged with it can forge tags."
WHAT_A_KEY_IS = f"a key is {KEY_SIZE} raw bytes or {2 * KEY_SIZE} hex digits"
KEY_FORMS = (f"A key file holds exactly {KEY_SIZE} bytes, the raw key whatever they are (but {KEY_SIZE} hex digits, "
             f"refused as ambiguous), or {2 * KEY_SIZE} hex digits with only whitespace around them (after an "
             "optional UTF-8 byte-order mark).")
CHUNK_SIZE, KEY_FILE_LIMIT = 64 * 1024, 4096  # a message is read in pieces; a key file is a few lines at most
HEX_VALUES = {c: int(chr(c), 16) for c in b"0123456789abcdefABCDEF"}
TEXT_BYTES = frozenset(range(0x20, 0x7F)) | frozenset(b" \t\n\v\f\r")
OPTION_NAME = re.compile(r"--?[A-Za-z][A-Za-z-]{0,22}")  # an option named in a line: shorter than any key


class Failure(Exception):
    """A problem reported in one line, with EXIT_ERROR."""


def wipe(buffer: bytearray) -> None:
    buffer[:] = bytes(len(buffer))


def end_at_ctrl_c(wakeup: int) -> None:
    """The tool's thread that ends the run at the first SIGINT, unless its outcome is decided."""
    while signal.SIGINT not in os.read(wakeup, 64):  # the numbers of the signals that came
        pass
    if DECIDED.acquire(False):
        for secret in SECRETS:
            wipe(secret)
        try:
            os.write(2, b"poly1305: interrupted\n")
        finally:
            os._exit(EXIT_INTERRUPTED)


if os.name == "posix":
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:  # neither ignored nor someone else's
        _read_end, _write_end = os.pipe()
        os.set_blocking(_write_end, False)
        signal.set_wakeup_fd(_write_end, warn_on_full_buffer=False)
        signal.signal(signal.SIGINT, lambda signum, frame: None)
        threading.Thread(target=end_at_ctrl_c, args=(_read_end,), daemon=True).start()
    signal.pthread_sigmask(signal.SIG_SETMASK, MASK_AT_START)  # a SIGINT that came meanwhile is delivered now


def attempt(what: str, function, *args):
    """function(*args), with an OSError reported as what could not be done, without the file name."""
    try:
        return function(*args)
    except OSError as e:
        raise Failure(f"{what}: {e.strerror or type(e).__name__}") from None


def write(stream, text: str, what: str = "standard output") -> None:
    """text on a standard stream, now. If that fails, the stream is pointed at the null device, so that
    its flush at exit does not fail again and change the status."""
    if stream is None:
        raise Failure(f"{what} is closed")
    try:
        stream.write(text)
        stream.flush()
    except OSError as e:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
        raise Failure(f"{what} could not be written: {e.strerror}") from None


def say(line: str) -> None:
    """One line on standard error, if it can be written at all."""
    try:
        write(sys.stderr, f"poly1305: {line}\n", "standard error")
    except Failure:
        pass


def open_input(path: str, role: str) -> io.RawIOBase:
    """A file opened for reading, unbuffered and blocking (one left non-blocking would seem to end at
    its first wait): standard input for '-'."""
    if path == "-" and sys.stdin is None:
        raise Failure("standard input is closed")
    f = io.FileIO(sys.stdin.fileno(), closefd=False) if path == "-" else attempt(role, open, path, "rb", 0)
    os.set_blocking(f.fileno(), True)
    return f


def parse_key(data: bytearray) -> bytearray:
    """The key that a key file's bytes hold (KEY_FORMS), as a new bytearray."""
    if len(data) > KEY_FILE_LIMIT:
        raise Failure(f"the key file holds more than {KEY_FILE_LIMIT} bytes; {WHAT_A_KEY_IS}")
    if len(data) == KEY_SIZE:  # any 32 bytes, but 32 hex digits: half a key in hex, far likelier than a
        if all(b in HEX_VALUES for b in data):  # raw key all of hex digits (one in 2^113; all text: one in 2^43)
            raise Failure(f"the key file holds {KEY_SIZE} hex digits, which is ambiguous; {WHAT_A_KEY_IS} (write "
                          f"the key in hex: {2 * KEY_SIZE} digits)")
        if all(b in TEXT_BYTES for b in data):
            say(f"note: the key file's {KEY_SIZE} bytes are all text; they are taken as the raw key (a key "
                f"written as text is {2 * KEY_SIZE} hex digits)")
        return bytearray(data)
    start, end = re.fullmatch(rb"(?:\xef\xbb\xbf)?\s*(.*?)\s*", data, re.S).span(1)  # no copy of the key
    hex_only = all(data[i] in HEX_VALUES for i in range(start, end))
    if hex_only and end - start == 2 * KEY_SIZE:
        return bytearray(HEX_VALUES[data[i]] << 4 | HEX_VALUES[data[i + 1]] for i in range(start, end, 2))
    what = ("no key" if start == end else f"{end - start} hex digits" if hex_only else f"{end - start} characters "
            "of text" if all(data[i] in TEXT_BYTES for i in range(start, end)) else f"{len(data)} bytes")
    raise Failure(f"the key file holds {what}; {WHAT_A_KEY_IS}")


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        """argparse's message, unless it may repeat a value: any argument may be a key."""
        if "invalid choice" in message:
            message = "the command given is not one of tag, verify (it is not repeated here)"
        elif not message.endswith(": expected one argument"):  # that one names the option only
            message = "the command line was not understood (the arguments are not repeated here)"
        raise Failure(f"{message}; see {self.prog} --help")


class Argument(str):
    """A command-line argument that knows its position: argparse gives back the objects it leaves over."""


def parse(argv: list, prog: str) -> argparse.Namespace:
    parser = Parser(prog=prog, allow_abbrev=False, epilog=f"{KEY_FORMS} Exit status: {EXIT_OK} done, {EXIT_MISMATCH} "
                    f"the tag does not match, {EXIT_ERROR} any other problem (one line on standard error), "
                    f"{EXIT_INTERRUPTED} interrupted (a Ctrl-C while Python starts is Python's own).",
                    description="Poly1305 one-time authenticator (RFC 8439): prints the tag of a message, or "
                                f"checks one, with a 32-byte key read from a file. {ONE_TIME_RULE}")
    parser.add_argument("--version", action="store_true", help="show the version and the library file loaded")
    commands = parser.add_subparsers(dest="command", metavar="{tag,verify}", parser_class=Parser)
    for name, summary, tag in [("tag", "print the tag of a message in hex", ""),
                               ("verify", f"check a tag: exit {EXIT_OK} if it matches, {EXIT_MISMATCH} if not",
                                " --tag HEX")]:
        command = commands.add_parser(name, help=summary, description=f"{summary}. {ONE_TIME_RULE}", epilog=KEY_FORMS,
                                      usage=f"{prog} {name} --key-file FILE{tag} [MESSAGE|-]", allow_abbrev=False)
        command.add_argument("--key-file", metavar="FILE", help=f"the key's file ({WHAT_A_KEY_IS}); '-': standard "
                             "input, when the message is not there")
        if tag:
            command.add_argument("--tag", metavar="HEX", help=f"the expected tag, {2 * TAG_SIZE} hex digits")
        command.add_argument("message", nargs="?", default="-", metavar="MESSAGE",
                             help="the message's file; '-' or nothing: standard input")
    numbered = [Argument(arg) for arg in argv]
    for position, arg in enumerate(numbered, 1):
        arg.position = position
    args, extra = parser.parse_known_args(numbered)
    prog, extra = f"{prog} {args.command}" if args.command else prog, [arg for arg in extra if arg != "--"]
    if extra and extra[0].startswith("-") and extra[0] != "-":
        name = extra[0].split("=", 1)[0]
        raise Failure(f"the option {name} is not known; see {prog} --help" if OPTION_NAME.fullmatch(name)
                      else f"an option given is not known (it is not repeated here); see {prog} --help")
    if extra:
        raise Failure(f"argument {extra[0].position} is a second MESSAGE (one at most); see {prog} --help")
    missing = ", ".join("--" + name.replace("_", "-") for name, value in vars(args).items() if value is None)
    if missing and not args.version:
        raise Failure(f"the following arguments are required: {missing if args.command else '{tag,verify}'}; "
                      f"see {prog} --help")
    return args


def main(argv: list, prog: str, step: list) -> tuple:
    """The run's output and exit status."""
    args = parse(argv, prog)
    if args.version:  # on one line, which argparse's own version action would wrap
        return f"poly1305 {__version__}, library file {library_file}\n", EXIT_OK
    if args.command == "verify" and not re.fullmatch("[0-9a-fA-F]{%d}" % (2 * TAG_SIZE), args.tag):
        raise Failure(f"the --tag given is not {2 * TAG_SIZE} hex digits")
    step[0] = "reading the key file"
    key_role, message_role = (("standard input" if path == "-" else what) + " could not be read" for path, what in
                              [(args.key_file, "the key file path given"), (args.message, "the message file given")])
    with open_input(args.key_file, key_role) as key_file, open_input(args.message, message_role) as message:
        key_stat, message_stat = os.fstat(key_file.fileno()), os.fstat(message.fileno())
        if (key_stat.st_dev, key_stat.st_ino) == (message_stat.st_dev, message_stat.st_ino):
            raise Failure("the key file and the message are the same file or stream: reading the key would use "
                          "up the message; give the message in another file or on standard input")
        data, length = bytearray(KEY_FILE_LIMIT + 1), 0
        SECRETS.append(data)
        try:
            with memoryview(data) as view:  # one read(2) at a time, to the end or past the limit
                while length < len(data) and (got := attempt(key_role, key_file.readinto, view[length:])):
                    length += got
            del data[length:]
            key = parse_key(data)
        finally:
            wipe(data)
        SECRETS.append(key)
        step[0] = "computing the tag"
        with Poly1305(key) as mac, memoryview(bytearray(CHUNK_SIZE)) as view:
            wipe(key)  # the library has its own copy
            while (n := attempt(message_role, message.readinto, view)):
                mac.update(view[:n])
            computed = mac.digest()
    if args.command == "tag":
        return computed.hex() + "\n", EXIT_OK
    if hmac.compare_digest(computed, bytes.fromhex(args.tag)):
        return "OK\n", EXIT_OK
    return "FAILED: the tag does not match\n", EXIT_MISMATCH


def run(argv: list = None, prog: str = "python3 -m poly1305") -> int:
    """main() with every way out turned into an exit status and at most one line."""
    step, text, status, line = ["reading the command line"], "", EXIT_ERROR, None
    try:
        text, status = main(sys.argv[1:] if argv is None else argv, prog, step)
    except SystemExit as e:  # --help: what it printed is flushed below
        status = e.code
    except Failure as e:
        line = str(e)
    except MemoryError:
        line = f"{step[0]} failed: out of memory"
    except Exception as e:  # what it says may hold a value given to the tool
        line = f"{step[0]} failed unexpectedly ({type(e).__name__})"
    DECIDED.acquire()  # the outcome: a Ctrl-C from now on changes nothing
    try:
        write(sys.stdout, text)
    except Failure as e:
        status, line = EXIT_ERROR, str(e)
    if line:
        say(line)
    return status


def console_script() -> int:
    """The entry point of the console script poly1305."""
    return run(prog="poly1305")


if __name__ == "__main__":
    sys.exit(run())
