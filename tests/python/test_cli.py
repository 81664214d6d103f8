"""python3 -m poly1305, run as a child process like a user runs it."""
import os
import random
import sys
import tempfile
import unittest

from support import SAMPLE_KEY, SAMPLE_KEY_FILE, SAMPLE_MESSAGE, SAMPLE_MESSAGE_FILE, SAMPLE_TAG, poly1305, run_python

try:
    import resource
except ImportError:  # not on Windows
    resource = None


def tool(*args, stdin=b""):
    return run_python(["-m", "poly1305", *args], input=stdin)


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.raw_key_file = os.path.join(cls.dir.name, "raw.key")
        with open(cls.raw_key_file, "wb") as f:
            f.write(SAMPLE_KEY)
        cls.spaced_key_file = os.path.join(cls.dir.name, "spaced.key")
        with open(cls.spaced_key_file, "wb") as f:
            f.write(b" \t\r\n" + SAMPLE_KEY.hex().upper().encode() + b"\r\n\n")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_tag_and_verify_the_sample(self):
        flipped = bytes([SAMPLE_TAG[0] ^ 1]) + SAMPLE_TAG[1:]
        tag = SAMPLE_TAG.hex()
        cases = [
            # (why, arguments, standard input, exit status, standard output)
            ("tag of a file", ["tag", "--key-file", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE], b"", 0, tag + "\n"),
            ("tag of standard input, '-'", ["tag", "--key-file", SAMPLE_KEY_FILE, "-"], SAMPLE_MESSAGE, 0,
             tag + "\n"),
            ("tag of standard input, no name", ["tag", "--key-file", SAMPLE_KEY_FILE], SAMPLE_MESSAGE, 0,
             tag + "\n"),
            ("raw key file", ["tag", "--key-file", self.raw_key_file, SAMPLE_MESSAGE_FILE], b"", 0, tag + "\n"),
            ("upper-case hex key between blank lines", ["tag", "--key-file", self.spaced_key_file],
             SAMPLE_MESSAGE, 0, tag + "\n"),
            ("verify a file", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", tag, SAMPLE_MESSAGE_FILE], b"",
             0, f"{SAMPLE_MESSAGE_FILE}: OK\n"),
            ("verify standard input, upper-case tag", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag",
                                                       tag.upper()], SAMPLE_MESSAGE, 0, "-: OK\n"),
            ("verify a changed message", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", tag],
             SAMPLE_MESSAGE + b"\n", 1, "-: FAILED, the tag does not match\n"),
            ("verify a changed tag", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", flipped.hex()],
             SAMPLE_MESSAGE, 1, "-: FAILED, the tag does not match\n"),
            ("tag of nothing: s", ["tag", "--key-file", SAMPLE_KEY_FILE], b"", 0, SAMPLE_KEY[16:].hex() + "\n"),
        ]
        for why, args, stdin, status, stdout in cases:
            with self.subTest(why):
                run = tool(*args, stdin=stdin)
                self.assertEqual((run.returncode, run.stdout.decode(), run.stderr.decode()), (status, stdout, ""))

    def test_a_multi_megabyte_file_in_constant_memory(self):
        # Larger than the tool's whole memory use: read whole, it would show in
        # the peak resident size, which a small wrapper process reports.
        path = os.path.join(self.dir.name, "big.bin")
        rng = random.Random(7)
        size = 0
        with open(path, "wb") as f, poly1305.Poly1305(SAMPLE_KEY) as mac:
            for _ in range(64):
                piece = rng.randbytes((1 << 20) + 1)
                f.write(piece)
                mac.update(piece)
                size += len(piece)
            want = mac.hexdigest() + "\n"
        wrapper = ("import resource, subprocess, sys; "
                   "run = subprocess.run([sys.executable, '-m', 'poly1305', *sys.argv[1:]], stdin=sys.stdin); "
                   "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr); "
                   "sys.exit(run.returncode)")
        for why, args, stdin in [("file", [path], None), ("standard input", ["-"], path)]:
            with self.subTest(why):
                with open(stdin or os.devnull, "rb") as source:
                    if resource is None:
                        run = tool("tag", "--key-file", SAMPLE_KEY_FILE, *args, stdin=source.read())
                    else:
                        run = run_python(["-c", wrapper, "tag", "--key-file", SAMPLE_KEY_FILE, *args], stdin=source)
                self.assertEqual((run.returncode, run.stdout.decode()), (0, want), run.stderr)
                if resource is not None:
                    peak = int(run.stderr) * (1 if sys.platform == "darwin" else 1024)
                    self.assertLess(peak, size // 2, "the peak resident size grew with the message")

    def test_key_file_problems(self):
        key_hex = SAMPLE_KEY.hex()
        bad = key_hex[:9] + "g" + key_hex[10:]
        contents = {
            "short-raw": SAMPLE_KEY[:31],
            "long-raw": SAMPLE_KEY + b"\0",
            "empty": b"",
            "short-hex": key_hex[:62].encode() + b"\n",
            "half-hex": key_hex[:32].encode(),  # 32 bytes, but plainly hex: a 16-byte key
            "long-hex": (key_hex + "00").encode(),
            "bad-hex": bad.encode() + b"\n",
            "spaced-hex": (key_hex[:32] + " " + key_hex[32:]).encode(),
            "huge": bytes(10000),
        }
        for name, content in contents.items():
            with open(os.path.join(self.dir.name, name), "wb") as f:
                f.write(content)
        path = lambda name: os.path.join(self.dir.name, name)  # noqa: E731
        what_a_key_is = "a key is 32 raw bytes or 64 hex digits"
        cases = [
            # (key file, the one line on standard error)
            (path("missing"), f"cannot read key file {path('missing')}: No such file or directory"),
            (self.dir.name, f"cannot read key file {self.dir.name}: Is a directory"),
            (path("short-raw"), f"key file {path('short-raw')}: 31 bytes; {what_a_key_is}"),
            (path("long-raw"), f"key file {path('long-raw')}: 33 bytes; {what_a_key_is}"),
            (path("empty"), f"key file {path('empty')}: 0 bytes; {what_a_key_is}"),
            (path("huge"), f"key file {path('huge')}: more than 4096 bytes; {what_a_key_is}"),
            (path("short-hex"), f"key file {path('short-hex')}: 62 hex digits; a key is 64 hex digits or 32 raw bytes"),
            (path("half-hex"), f"key file {path('half-hex')}: 32 hex digits; a key is 64 hex digits or 32 raw bytes"),
            (path("long-hex"), f"key file {path('long-hex')}: 66 hex digits; a key is 64 hex digits or 32 raw bytes"),
            (path("bad-hex"), f"key file {path('bad-hex')}: not hex (character 10 is not a hex digit); "
                              "a key is 64 hex digits or 32 raw bytes"),
            (path("spaced-hex"), f"key file {path('spaced-hex')}: not hex (character 33 is not a hex digit); "
                                 "a key is 64 hex digits or 32 raw bytes"),
        ]
        for key_file, message in cases:
            for command in (["tag"], ["verify", "--tag", SAMPLE_TAG.hex()]):
                with self.subTest(os.path.basename(key_file), command=command[0]):
                    run = tool(*command, "--key-file", key_file, SAMPLE_MESSAGE_FILE)
                    stderr = run.stderr.decode()
                    self.assertEqual((run.returncode, run.stdout, stderr), (2, b"", f"poly1305: {message}\n"))
                    self.assertNotIn(key_hex[:16], stderr.lower())  # no key material, whatever the file held

    def test_other_problems(self):
        cases = [
            # (why, arguments, exit status, text on standard error)
            ("missing message file", ["tag", "--key-file", SAMPLE_KEY_FILE, "/nonexistent/message"], 2,
             "poly1305: cannot read /nonexistent/message: No such file or directory\n"),
            ("tag not hex", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", "zz" * 16], 2,
             "poly1305: --tag must be 32 hex digits\n"),
            ("tag too short", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", SAMPLE_TAG.hex()[:30]], 2,
             "poly1305: --tag must be 32 hex digits\n"),
            ("no key file", ["tag", SAMPLE_MESSAGE_FILE], 2, "the following arguments are required: --key-file"),
            ("a key on the command line", ["tag", "--key-file", SAMPLE_KEY_FILE, "--key", SAMPLE_KEY.hex()], 2,
             "unrecognized argument(s), not repeated here"),
            ("no command", [], 2, "the following arguments are required"),
        ]
        for why, args, status, text in cases:
            with self.subTest(why):
                run = tool(*args)
                self.assertEqual((run.returncode, run.stdout), (status, b""))
                self.assertIn(text, run.stderr.decode())
                self.assertNotIn(SAMPLE_KEY.hex()[:16], run.stderr.decode())

    def test_help_states_the_one_time_key_rule(self):
        for args in (["--help"], ["tag", "--help"], ["verify", "--help"]):
            with self.subTest(args=args):
                run = tool(*args)
                self.assertEqual(run.returncode, 0)
                self.assertIn("A key must authenticate only one message", " ".join(run.stdout.decode().split()))


if __name__ == "__main__":
    unittest.main()
