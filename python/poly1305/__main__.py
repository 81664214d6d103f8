"""python3 -m poly1305: tag a message, or verify its tag, with a key read from a file.

Exit status: 0 done (tag printed, or tag verified), 1 the tag does not match,
2 anything else, with one line on standard error.
"""
import argparse
import hmac
import sys

from . import KEY_SIZE, TAG_SIZE, Poly1305

ONE_TIME_RULE = ("A key must authenticate only one message: anyone who sees two messages "
                 "tagged with the same key can forge tags for it.")
CHUNK_SIZE = 64 * 1024  # messages are read in pieces of this size, whatever their length
KEY_FILE_LIMIT = 4096   # a key file is never longer than a few lines
HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")
TEXT_BYTES = frozenset(range(0x20, 0x7F)) | frozenset(b"\t\n\v\f\r")
EXIT_MISMATCH, EXIT_ERROR = 1, 2


class Failure(Exception):
    """A problem reported in one line, with exit status 2."""


def parse_key(data, path):
    """The key held in a key file's bytes: 32 raw bytes, or 64 hex digits with
    whitespace around them. Messages name the problem, never the content."""
    text = data.strip()
    is_hex = bool(text) and all(b in HEX_DIGITS for b in text)
    if len(data) == KEY_SIZE and not is_hex:
        return data
    if is_hex and len(text) == 2 * KEY_SIZE:
        return bytes.fromhex(text.decode("ascii"))
    if is_hex:
        raise Failure(f"key file {path}: {len(text)} hex digits; a key is {2 * KEY_SIZE} hex digits "
                      f"or {KEY_SIZE} raw bytes")
    if text and all(b in TEXT_BYTES for b in data):
        first = next(i for i, b in enumerate(text) if b not in HEX_DIGITS)
        raise Failure(f"key file {path}: not hex (character {first + 1} is not a hex digit); "
                      f"a key is {2 * KEY_SIZE} hex digits or {KEY_SIZE} raw bytes")
    size = f"more than {KEY_FILE_LIMIT}" if len(data) > KEY_FILE_LIMIT else str(len(data))
    raise Failure(f"key file {path}: {size} bytes; a key is {KEY_SIZE} raw bytes "
                  f"or {2 * KEY_SIZE} hex digits")


def read_key(path):
    try:
        with open(path, "rb") as f:
            data = f.read(KEY_FILE_LIMIT + 1)
    except OSError as e:
        raise Failure(f"cannot read key file {path}: {e.strerror or e}") from None
    return parse_key(data, path)


def parse_tag(text):
    try:
        tag = bytes.fromhex(text)
    except ValueError:
        tag = b""
    if len(tag) != TAG_SIZE:
        raise Failure(f"--tag must be {2 * TAG_SIZE} hex digits")
    return tag


def tag_of_message(key, path):
    """The tag of a file's bytes (standard input for '-'), read in fixed-size
    pieces into one buffer, so that any length takes the same memory."""
    name = "standard input" if path == "-" else path
    chunk = bytearray(CHUNK_SIZE)
    view = memoryview(chunk)
    with Poly1305(key) as mac:
        try:
            source = sys.stdin.buffer if path == "-" else open(path, "rb", buffering=0)
            with source:
                while True:
                    n = source.readinto(chunk)
                    if not n:
                        break
                    mac.update(view[:n])
        except OSError as e:
            raise Failure(f"cannot read {name}: {e.strerror or e}") from None
        return mac.digest()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m poly1305", allow_abbrev=False,
        description="Poly1305 one-time authenticator (RFC 8439): prints the tag of a message, "
                    "or checks one, with a 32-byte key read from a file. " + ONE_TIME_RULE)
    commands = parser.add_subparsers(dest="command", required=True, metavar="{tag,verify}")
    key_help = (f"file holding the key: {KEY_SIZE} raw bytes, or {2 * KEY_SIZE} hex digits "
                "with whitespace around them")
    message_help = "file holding the message; '-' or nothing reads standard input"
    for name, summary in [("tag", "print the tag of a message in hex"),
                          ("verify", "check a tag: exit 0 if it matches, 1 if not")]:
        command = commands.add_parser(name, help=summary, description=summary + ". " + ONE_TIME_RULE,
                                      allow_abbrev=False)
        command.add_argument("--key-file", required=True, metavar="FILE", help=key_help)
        if name == "verify":
            command.add_argument("--tag", required=True, metavar="HEX",
                                 help=f"the expected tag, {2 * TAG_SIZE} hex digits")
        command.add_argument("message", nargs="?", default="-", metavar="MESSAGE", help=message_help)
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        # Not echoed: someone may have tried to give the key itself.
        parser.error(f"{len(unknown)} unrecognized argument(s), not repeated here")

    try:
        expected = parse_tag(args.tag) if args.command == "verify" else None
        computed = tag_of_message(read_key(args.key_file), args.message)
    except Failure as e:
        print(f"poly1305: {e}", file=sys.stderr)
        return EXIT_ERROR
    if expected is None:
        print(computed.hex())
        return 0
    if hmac.compare_digest(computed, expected):
        print(f"{args.message}: OK")
        return 0
    print(f"{args.message}: FAILED, the tag does not match")
    return EXIT_MISMATCH


if __name__ == "__main__":
    sys.exit(main())
