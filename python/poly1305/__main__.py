"""python3 -m poly1305, or the console script poly1305: the tag of a message, or a check of one.

No line it writes repeats an argument, a path or a file's content (any may be a key given in the wrong
place): it names an argument's role, or its position. Ctrl-C (POSIX): from the tool's first step on, the
first SIGINT ends the run (the key wiped, one line, status 130), blocked opening or reading a named pipe
included. Python runs the handler between two bytecodes of the main thread, too late for a signal just
before a blocking call: then its C-level part, writing to the wake-up pipe in whatever thread takes the
signal, wakes the tool's thread, which ends the run. A Ctrl-C before (as Python starts, imports the
package, signal, threading) is Python's own, a KeyboardInterrupt traceback, as with any Python program;
once the outcome is decided (the result computed, or the problem found), it changes nothing."""
import os
import signal
import sys
import threading

EXIT_OK, EXIT_MISMATCH, EXIT_ERROR, EXIT_INTERRUPTED = 0, 1, 2, 130
SECRETS = []  # the bytearrays that hold key material: an interruption wipes them
DECIDED = threading.Lock()  # taken by whichever ends the run: its outcome, or a Ctrl-C before it


class Failure(Exception):
    """A problem reported in one line, with EXIT_ERROR."""


def interrupted(*args) -> None:
    """Ends the run at a SIGINT, unless its outcome is decided: the handler, and the tool's thread's."""
    if DECIDED.acquire(False):
        for secret in SECRETS:
            secret[:] = bytes(len(secret))
        try:
            os.write(2, b"poly1305: interrupted\n")
        finally:
            os._exit(EXIT_INTERRUPTED)


if os.name == "posix":  # the first step; SIGINT blocked meanwhile (one that comes is delivered at its end)
    _mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:  # neither ignored nor someone else's
        _read_end, _write_end = os.pipe()
        os.set_blocking(_write_end, False)
        signal.set_wakeup_fd(_write_end, warn_on_full_buffer=False)
        signal.signal(signal.SIGINT, interrupted)

        def watch() -> None:  # the tool's thread, for a SIGINT that the main thread cannot handle yet
            while signal.SIGINT not in os.read(_read_end, 64):  # the numbers of the signals that came
                pass
            interrupted()
        threading.Thread(target=watch, daemon=True).start()
    signal.pthread_sigmask(signal.SIG_SETMASK, _mask)

import argparse, hmac, io, re  # noqa: E401,E402 (after the first step)

from . import KEY_SIZE, TAG_SIZE, Poly1305, __version__, library_file  # noqa: E402

ONE_TIME_RULE = "A key must authenticate only one message: whoever sees two messages tagged with it can forge tags."
WHAT_A_KEY_IS = f"a key is {KEY_SIZE} raw bytes or {2 * KEY_SIZE} hex digits"
KEY_FORMS = (f"A key file holds exactly {KEY_SIZE} bytes, the raw key whatever they are (but {KEY_SIZE} hex digits, "
             f"refused as ambiguous), or {2 * KEY_SIZE} hex digits with only whitespace around them (after an "
             "optional UTF-8 byte-order mark).")
CHUNK_SIZE, KEY_FILE_LIMIT = 64 * 1024, 4096  # a message is read in pieces; a key file is a few lines at most
HEX_VALUES = {c: int(chr(c), 16) for c in b"0123456789abcdefABCDEF"}
OPTION_NAME = re.compile(r"--?[A-Za-z][A-Za-z-]{0,22}")
Argument = type("Argument", (str,), {})  # a command-line argument, found by position among the others


def attempt(what: str, function, *args):
    """function(*args), with an OSError reported as what could not be done, without the file name."""
    try:
        return function(*args)
    except OSError as e:
        raise Failure(f"{what}: {e.strerror or type(e).__name__}") from None


def write(stream, text: str, what: str = "standard output") -> None:
    """text on a standard stream, now; if that fails, on the null device (its flush at exit would fail)."""
    if stream is None:
        raise Failure(f"{what} is closed")
    try:
        stream.write(text)
        stream.flush()
    except OSError as e:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
        raise Failure(f"{what} could not be written: {e.strerror}") from None


def open_input(path: str, role: str) -> io.RawIOBase:
    """A file opened for reading, unbuffered, blocking (else it seems to end): standard input for '-'."""
    if path == "-" and sys.stdin is None:
        raise Failure("standard input is closed")
    f = io.FileIO(sys.stdin.fileno(), closefd=False) if path == "-" else attempt(role, open, path, "rb", 0)
    os.set_blocking(f.fileno(), True)
    return f


def parse_key(data: bytearray) -> bytearray:
    """The key that a key file's bytes hold (KEY_FORMS), as a new bytearray."""
    if len(data) > KEY_FILE_LIMIT:
        raise Failure(f"the key file holds more than {KEY_FILE_LIMIT} bytes; {WHAT_A_KEY_IS}")
    # Any 32 bytes are a key, but 32 hex digits: half a key in hex, likelier than a raw key (2^-113).
    if len(data) == KEY_SIZE and all(b in HEX_VALUES for b in data):
        raise Failure(f"the key file holds {KEY_SIZE} hex digits, which is ambiguous; {WHAT_A_KEY_IS} (write "
                      f"the key in hex: {2 * KEY_SIZE} digits)")
    if len(data) == KEY_SIZE:
        return bytearray(data)
    start, end = re.fullmatch(rb"(?:\xef\xbb\xbf)?\s*(.*?)\s*", data, re.S).span(1)  # no copy of the key
    hex_only = all(data[i] in HEX_VALUES for i in range(start, end))
    if hex_only and end - start == 2 * KEY_SIZE:
        return bytearray(HEX_VALUES[data[i]] << 4 | HEX_VALUES[data[i + 1]] for i in range(start, end, 2))
    what = "no key" if start == end else f"{end - start} hex digits" if hex_only else f"{len(data)} bytes"
    raise Failure(f"the key file holds {what}; {WHAT_A_KEY_IS}")


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        """argparse's message, unless it may repeat a value: any argument may be a key."""
        if "invalid choice" in message:
            message = "the command given is not one of tag, verify (it is not repeated here)"
        elif not message.endswith(": expected one argument"):  # that one names the option only
            message = "the command line was not understood (the arguments are not repeated here)"
        raise Failure(f"{message}; see {self.prog} --help")


def parse(argv: list, prog: str) -> argparse.Namespace:
    parser = Parser(prog=prog, allow_abbrev=False, description=f"Poly1305 (RFC 8439). {ONE_TIME_RULE}",
                    epilog=f"{KEY_FORMS} Exit status: {EXIT_OK} done, {EXIT_MISMATCH} the tag does not match, "
                    f"{EXIT_ERROR} any other problem (one line on standard error), {EXIT_INTERRUPTED} interrupted.")
    parser.add_argument("--version", action="store_true", help="show the version and the library file loaded")
    commands = parser.add_subparsers(dest="command", metavar="{tag,verify}", parser_class=Parser)
    for name, summary, tag in [("tag", "print the tag of a message in hex", ""),
                               ("verify", f"check a tag: exit {EXIT_OK} if it matches", " --tag HEX")]:
        command = commands.add_parser(name, help=summary, description=f"{summary}. {ONE_TIME_RULE}", epilog=KEY_FORMS,
                                      usage=f"{prog} {name} --key-file FILE{tag} [MESSAGE|-]", allow_abbrev=False)
        command.add_argument("--key-file", metavar="FILE", help=f"the key's file ({WHAT_A_KEY_IS}); '-': stdin")
        if tag:
            command.add_argument("--tag", metavar="HEX", help="the expected tag, in hex")
        command.add_argument("message", nargs="?", default="-", metavar="MESSAGE", help="the message's file; '-' or "
                             "nothing: standard input (not both the key's and the message's)")
    numbered = [Argument(arg) for arg in argv]  # objects of their own: argparse gives back those it leaves over
    args, extra = parser.parse_known_args(numbered)
    prog, extra = f"{prog} {args.command}" if args.command else prog, [arg for arg in extra if arg != "--"]
    if extra and extra[0].startswith("-") and extra[0] != "-":
        name = extra[0].split("=", 1)[0]  # named if it is shorter than any key (32 raw bytes, 64 hex digits)
        raise Failure(f"the option {name if OPTION_NAME.fullmatch(name) else 'given'} is not known; see {prog} --help")
    if extra:  # by its position
        position = next(i for i, arg in enumerate(numbered, 1) if arg is extra[0])
        raise Failure(f"argument {position} is a second MESSAGE (one at most); see {prog} --help")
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
        if len({(s.st_dev, s.st_ino) for s in (os.fstat(key_file.fileno()), os.fstat(message.fileno()))}) == 1:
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
            data[:] = bytes(len(data))
        SECRETS.append(key)
        step[0] = "computing the tag"
        with Poly1305(key) as mac, memoryview(bytearray(CHUNK_SIZE)) as view:
            key[:] = bytes(KEY_SIZE)  # wiped: the library has its own copy
            while (n := attempt(message_role, message.readinto, view)):
                mac.update(view[:n])
            computed = mac.digest()
    if args.command == "tag":
        return computed.hex() + "\n", EXIT_OK
    matches = hmac.compare_digest(computed, bytes.fromhex(args.tag))
    return ("OK\n", EXIT_OK) if matches else ("FAILED: the tag does not match\n", EXIT_MISMATCH)


def run(argv: list = None, prog: str = "python3 -m poly1305") -> int:
    """main() with every way out turned into an exit status and at most one line."""
    step, text, status, line = ["reading the command line"], "", EXIT_ERROR, None
    try:
        text, status = main(sys.argv[1:] if argv is None else argv, prog, step)
    except SystemExit as e:  # --help: what it printed is flushed below
        status = e.code
    except Exception as e:  # what an unexpected one says may hold a value given to the tool
        line = str(e) if isinstance(e, Failure) else f"{step[0]} failed unexpectedly ({type(e).__name__})"
    DECIDED.acquire()  # the outcome: a Ctrl-C from now on changes nothing
    try:
        if line is None:  # the result, or what --help printed: written out now
            write(sys.stdout, text)
    except Failure as e:
        status, line = EXIT_ERROR, str(e)
    try:
        if line:  # if it can be written at all
            write(sys.stderr, f"poly1305: {line}\n", "standard error")
    except Failure:
        pass
    return status


def console_script() -> int:  # the entry point of the console script poly1305
    return run(prog="poly1305")


if __name__ == "__main__":
    sys.exit(run())
