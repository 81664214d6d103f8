"""python3 -m poly1305: tag a message, or verify its tag, with a key read from a file.

Exit status: 0 done (tag printed, or tag verified), 1 the tag does not match,
2 anything else, with one line on standard error; 130 interrupted.

No message ever repeats an argument, a path or a file's content: any of them
may be a key given in the wrong place. Messages name the argument's role.
"""
from __future__ import annotations

import sys

try:
    import argparse
    import hmac
    import os
    from typing import List, NoReturn, Optional

    from . import KEY_SIZE, TAG_SIZE, Poly1305, __version__
except KeyboardInterrupt:  # Ctrl-C while starting: the same one line as later
    try:
        sys.stderr.write("poly1305: interrupted\n")
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass
    raise SystemExit(130) from None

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
UTF16_BOMS = (b"\xff\xfe", b"\xfe\xff")
WHAT_A_KEY_IS = f"a key is {KEY_SIZE} raw bytes or {2 * KEY_SIZE} hex digits"
EXIT_MISMATCH, EXIT_ERROR, EXIT_INTERRUPTED = 1, 2, 130


class Failure(Exception):
    """A problem reported in one line, with exit status 2."""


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
    if data.startswith(UTF16_BOMS):
        raise Failure(f"the key file is UTF-16 text; write the {2 * KEY_SIZE} hex digits as ASCII or UTF-8")
    start = len(UTF8_BOM) if data.startswith(UTF8_BOM) else 0
    end = len(data)
    while start < end and data[start] in WHITESPACE:
        start += 1
    while end > start and data[end - 1] in WHITESPACE:
        end -= 1
    if start == end:
        raise Failure(f"the key file holds no key ({len(data)} bytes"
                      f"{', all whitespace' if data else ''}); {WHAT_A_KEY_IS}")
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
        with open(path, "rb", buffering=0) as f:
            n = 0
            while n < len(data):
                got = f.readinto(memoryview(data)[n:])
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
            source = sys.stdin.buffer if from_stdin else open(path, "rb", buffering=0)
            with source:
                while True:
                    n = source.readinto(chunk)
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


def make_parser() -> Parser:
    parser = Parser(
        prog="python3 -m poly1305", allow_abbrev=False,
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


def main(argv: Optional[List[str]] = None) -> int:
    parser = make_parser()
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        parser.error("unrecognized arguments")
    expected = parse_tag(args.tag) if args.command == "verify" else None
    key = read_key(args.key_file)
    try:
        computed = tag_of_message(key, args.message)
    finally:
        wipe(key)
    if expected is None:
        write_out(computed.hex() + "\n")
        return 0
    if hmac.compare_digest(computed, expected):
        write_out("OK\n")
        return 0
    write_out("FAILED: the tag does not match\n")
    return EXIT_MISMATCH


def run(argv: Optional[List[str]] = None) -> int:
    """main() with every way out turned into an exit status and at most one line."""
    try:
        try:
            return main(argv)
        except SystemExit as e:  # --help, --version
            return e.code if isinstance(e.code, int) else EXIT_ERROR
    except Failure as e:
        message, status = f"poly1305: {e}", EXIT_ERROR
    except KeyboardInterrupt:
        message, status = "poly1305: interrupted", EXIT_INTERRUPTED
    say(message)
    return status


if __name__ == "__main__":
    sys.exit(run())
