"""python3 -m poly1305, run as a child process like a user runs it."""
import concurrent.futures
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from support import (INSTALLED, SAMPLE_KEY, SAMPLE_KEY_FILE, SAMPLE_MESSAGE, SAMPLE_MESSAGE_FILE, SAMPLE_TAG,
                     poly1305, popen_python, python_env, random_bytes, run_python)

try:
    import resource
except ImportError:  # not on Windows
    resource = None


SEE_HELP = "see python3 -m poly1305 --help"
# Installed by pip, the console script sits beside the environment's interpreter.
CONSOLE_SCRIPT = os.path.join(os.path.dirname(sys.executable), "poly1305") if INSTALLED else None

# A sitecustomize module that counts the moments of the tool's run from its
# first step on (then it imports argparse): the audit events of the
# imports of modules and the openings of files, the same in every run. With
# POLY1305_TEST_EVENTS set, it writes them to that file, one a line; with
# POLY1305_TEST_SIGINT_AT set to "N how", it sends this process SIGINT
# (Ctrl-C) at the N-th, either at once ("kill") or from a weakref callback
# ("callback"), where the Python handler then runs and an exception it
# raised would be dropped by the interpreter; set to "exit", it sends it as
# the interpreter exits, after the tool's run (an atexit function).
SIGINT_AT_EVENT = """
import atexit, os, sys, weakref
_record = os.environ.get("POLY1305_TEST_EVENTS")
_at, _, _how = os.environ.get("POLY1305_TEST_SIGINT_AT", "").partition(" ")
if _at == "exit":
    atexit.register(os.kill, os.getpid(), 2)
elif _record or _at:
    _out = os.open(_record, os.O_WRONLY | os.O_CREAT | os.O_APPEND) if _record else None
    _seen = []
    class _Dropped:
        pass
    def _hook(event, args, _kill=os.kill, _pid=os.getpid()):
        if event not in ("import", "open") or not args or not isinstance(args[0], str):
            return
        if not _seen and (event, args[0]) != ("import", "argparse"):
            return
        _seen.append(None)
        if _out is not None:
            os.write(_out, f"{event} {args[0]}\\n".encode())
        if _at and len(_seen) == int(_at):
            if _how == "kill":
                _kill(_pid, 2)
            else:
                dropped = _Dropped()
                ref = weakref.ref(dropped, lambda ref: _kill(_pid, 2))
                del dropped
    sys.addaudithook(_hook)
"""

# Runs the tool as python3 -m poly1305 does, with the package's Poly1305
# replaced by one that fails: MemoryError as the context is made ("no
# memory"), or a RuntimeError whose message holds the sample key as the tag
# is computed ("error").
WITH_A_FAILURE = """
import runpy, sys
import poly1305
failure = sys.argv.pop(1)
class Failing(poly1305.Poly1305):
    def __init__(self, key):
        if failure == "no memory":
            raise MemoryError
        super().__init__(key)
    def digest(self):
        raise RuntimeError("%s")
poly1305.Poly1305 = Failing
runpy.run_module("poly1305", run_name="__main__", alter_sys=True)
""" % SAMPLE_KEY.hex()

SCRIPT_LIKE_THE_WRAPPER = """import sys
try:
    import sitecustomize
except ImportError:
    pass
from poly1305.__main__ import console_script
sys.exit(console_script())
"""
# Where the script like the wrapper is, named poly1305 as the console script is.
WRAPPER_DIR = tempfile.TemporaryDirectory()
WRAPPER = os.path.join(WRAPPER_DIR.name, "poly1305")
with open(WRAPPER, "w") as _f:
    _f.write(SCRIPT_LIKE_THE_WRAPPER)


def tool(*args, stdin=b""):
    return run_python(["-m", "poly1305", *args], input=stdin)


def tool_at(command, args, env=None, stdin=b""):
    """The tool started as command says (a list: the interpreter's -m, or
    the console script), with env as its environment."""
    return subprocess.run([*command, *args], env=env or python_env(), input=stdin, capture_output=True, timeout=300)


def tool_commands():
    """(why, the words that start the tool) for each way of starting it."""
    commands = [("python3 -m poly1305", [sys.executable, "-m", "poly1305"])]
    if CONSOLE_SCRIPT is not None:
        commands.append(("the console script", [CONSOLE_SCRIPT]))
    else:
        # What the console script's wrapper does, without site (-S), whose
        # .pth files may import importlib, as in a fresh virtual
        # environment; a sitecustomize a test puts on the path is imported
        # all the same. (Installed, site is what finds the package.)
        commands.append(("a script importing the entry point", [sys.executable, "-S", WRAPPER]))
    return commands


def tool_redirected(args, redirection):
    """The tool with its standard output or input redirected as a shell does
    it, or ("broken pipe") writing to a pipe whose reading end is closed."""
    command = shlex.join([sys.executable, "-m", "poly1305", *args])
    if redirection != "broken pipe":
        return run_python(["-c", "import os, sys; os.execvp('sh', ['sh', '-c', sys.argv[1]])",
                           f"exec {command} {redirection}"], input=SAMPLE_MESSAGE)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return run_python(["-m", "poly1305", *args], input=SAMPLE_MESSAGE, stdout=write_end, capture_output=False,
                          stderr=subprocess.PIPE)
    finally:
        os.close(write_end)


INTERRUPTION_BOUND = 60  # seconds a run may take to stop: far more than it needs, so that only a hang fails
# The tool as python3 -m poly1305 runs it, with SIGINT blocked in its main
# thread and open in a second thread that only waits: a SIGINT sent to the
# process is then taken by that thread, and never interrupts a system call
# of the main thread.
SIGINT_TO_ANOTHER_THREAD = """
import runpy, signal, threading
threading.Thread(target=threading.Event().wait, daemon=True).start()
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
runpy.run_module("poly1305", run_name="__main__", alter_sys=True)
"""
# The tool started with SIGINT ignored, as nohup and a shell's background jobs start a program.
SIGINT_IGNORED = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.execv(sys.executable, [sys.executable, "-m", "poly1305", *sys.argv[1:]])
"""
# Where the kernel has a process wait (/proc/PID/wchan): opening a named
# pipe that has no writer yet, reading a pipe that has nothing yet.
OPENING_A_NAMED_PIPE, READING_A_PIPE = "wait_for_partner", "(anon_|fifo_)?pipe_(read|wait)"


def wait_until_blocked(child, where):
    """Returns once the child's main thread waits in the kernel at where (a
    pattern of /proc/PID/wchan); fails if the child ends first, or (a hang)
    if it never gets there."""
    hang_bound = time.monotonic() + INTERRUPTION_BOUND
    while child.poll() is None and time.monotonic() < hang_bound:
        with open(f"/proc/{child.pid}/wchan") as f:
            if re.fullmatch(where, f.read()):
                return
        os.sched_yield()
    raise AssertionError(f"the tool never waited at {where} (it ended: {child.poll()})")


def assert_no_key_in(printed, key):
    """No 4 consecutive bytes of the key, and no 8 consecutive hex digits of
    it in either case, appear in what was printed."""
    lowered = printed.lower()
    key_hex = key.hex().encode()
    for i in range(len(key) - 3):
        assert key[i:i + 4] not in printed, f"key bytes {i} to {i + 3} were printed"
    for i in range(len(key_hex) - 7):
        assert key_hex[i:i + 8] not in lowered, f"key hex digits {i} to {i + 7} were printed"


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
        cls.bom_key_file = os.path.join(cls.dir.name, "bom.key")
        with open(cls.bom_key_file, "wb") as f:
            f.write(b"\xef\xbb\xbf" + SAMPLE_KEY.hex().encode() + b"\r\n")
        # A raw key is any 32 bytes: one in 256 ends in a newline byte.
        cls.newline_key = SAMPLE_KEY[:31] + b"\n"
        cls.newline_key_file = os.path.join(cls.dir.name, "newline.key")
        with open(cls.newline_key_file, "wb") as f:
            f.write(cls.newline_key)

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
            ("the message after --", ["tag", "--key-file", SAMPLE_KEY_FILE, "--", SAMPLE_MESSAGE_FILE], b"", 0,
             tag + "\n"),
            ("upper-case hex key between blank lines", ["tag", "--key-file", self.spaced_key_file],
             SAMPLE_MESSAGE, 0, tag + "\n"),
            ("verify a file", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", tag, SAMPLE_MESSAGE_FILE], b"",
             0, "OK\n"),
            ("verify standard input, upper-case tag", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag",
                                                       tag.upper()], SAMPLE_MESSAGE, 0, "OK\n"),
            ("verify a changed message", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", tag],
             SAMPLE_MESSAGE + b"\n", 1, "FAILED: the tag does not match\n"),
            ("verify a changed tag", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", flipped.hex()],
             SAMPLE_MESSAGE, 1, "FAILED: the tag does not match\n"),
            ("tag of nothing: s", ["tag", "--key-file", SAMPLE_KEY_FILE], b"", 0, SAMPLE_KEY[16:].hex() + "\n"),
            ("hex key after a UTF-8 byte-order mark", ["tag", "--key-file", self.bom_key_file], SAMPLE_MESSAGE, 0,
             tag + "\n"),
            ("32 raw bytes ending in a newline", ["tag", "--key-file", self.newline_key_file], SAMPLE_MESSAGE, 0,
             poly1305.tag(self.newline_key, SAMPLE_MESSAGE).hex() + "\n"),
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
                piece = random_bytes(rng, (1 << 20) + 1)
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
        what_a_key_is = "a key is 32 raw bytes or 64 hex digits"
        cases = [
            # (why, key file content, exit status, the one line on standard error)
            ('31 raw bytes', SAMPLE_KEY[:31], 2, f"the key file holds 31 bytes; {what_a_key_is}"),
            ('33 raw bytes', SAMPLE_KEY + b"\0", 2, f"the key file holds 33 bytes; {what_a_key_is}"),
            ('empty', b"", 2, f"the key file holds no key; {what_a_key_is}"),
            ('only whitespace', b" \n\n", 2, f"the key file holds no key; {what_a_key_is}"),
            ('10,000 zero bytes', bytes(10000), 2, f"the key file holds more than 4096 bytes; {what_a_key_is}"),
            ("10,000 'A'", b"A" * 10000, 2, f"the key file holds more than 4096 bytes; {what_a_key_is}"),
            ('62 hex digits', key_hex[:62].encode() + b"\n", 2,
             f"the key file holds 62 hex digits; {what_a_key_is}"),
            ('32 hex digits', key_hex[:32].encode(), 2,
             f"the key file holds 32 hex digits, which is ambiguous; {what_a_key_is} (write the key in hex: 64 digits)"),
            ('66 hex digits', (key_hex + "00").encode(), 2, f"the key file holds 66 hex digits; {what_a_key_is}"),
            # Not hex: only the length is given, as it says nothing of what may be a raw key.
            ('a non-hex character', bad.encode() + b"\n", 2, f"the key file holds 65 bytes; {what_a_key_is}"),
            ('hex with a space inside', (key_hex[:32] + " " + key_hex[32:]).encode(), 2,
             f"the key file holds 65 bytes; {what_a_key_is}"),
            ('32 letters and a newline', b"Q" * 32 + b"\n", 2, f"the key file holds 33 bytes; {what_a_key_is}"),
            ('byte-order mark and 40 hex digits', b"\xef\xbb\xbf" + key_hex[:40].encode() + b"\n", 2,
             f"the key file holds 40 hex digits; {what_a_key_is}"),
            ('UTF-16 hex', b"\xff\xfe" + key_hex.encode("utf-16-le"), 2, f"the key file holds 130 bytes; {what_a_key_is}"),
            ('UTF-32 hex', b"\xff\xfe\x00\x00" + key_hex.encode("utf-32-le"), 2,
             f"the key file holds 260 bytes; {what_a_key_is}"),
            ('only a UTF-8 byte-order mark', b"\xef\xbb\xbf", 2, f"the key file holds no key; {what_a_key_is}"),
            ('a UTF-8 byte-order mark and a newline', b"\xef\xbb\xbf\r\n", 2,
             f"the key file holds no key; {what_a_key_is}"),
            # Exactly 32 bytes are the raw key whatever they are, text too.
            ('32 spaces', b" " * 32, 0, None),
            ('31 characters and a newline', b"a-passphrase-of-31-characters!!\n", 0, None),
        ]
        for i, (why, content, status, line) in enumerate(cases):
            key_file = os.path.join(self.dir.name, f"case-{i}.key")
            with open(key_file, "wb") as f:
                f.write(content)
            want_out = poly1305.tag(content, SAMPLE_MESSAGE).hex() + "\n" if status == 0 else ""
            for command in (["tag"], ["verify", "--tag", SAMPLE_TAG.hex()]):
                if status == 0 and command[0] == "verify":
                    continue
                with self.subTest(why, command=command[0]):
                    run = tool(*command, "--key-file", key_file, stdin=SAMPLE_MESSAGE)
                    self.assertEqual((run.returncode, run.stdout.decode(), run.stderr.decode()),
                                     (status, want_out, f"poly1305: {line}\n" if line else ""))
                    assert_no_key_in(run.stderr, SAMPLE_KEY)
                    assert_no_key_in(run.stderr, content)
        # The note on a text key cannot get in the way of the tag.
        text_key = b"a-passphrase-of-31-characters!!\n"
        text_key_file = os.path.join(self.dir.name, "text.key")
        with open(text_key_file, "wb") as f:
            f.write(text_key)
        for redirection in ("2>&-", "2>/dev/full"):
            with self.subTest("a text key, standard error " + redirection):
                run = tool_redirected(["tag", "--key-file", text_key_file], redirection)
                self.assertEqual((run.returncode, run.stdout.decode()),
                                 (0, poly1305.tag(text_key, SAMPLE_MESSAGE).hex() + "\n"))

    def test_other_problems(self):
        cases = [
            # (why, arguments, exit status, text on standard error)
            ("missing message file", ["tag", "--key-file", SAMPLE_KEY_FILE, "/nonexistent/message"], 2,
             "poly1305: the message file given could not be read: No such file or directory\n"),
            ("a directory for the key file", ["tag", "--key-file", self.dir.name, SAMPLE_MESSAGE_FILE], 2,
             "poly1305: the key file path given could not be read: Is a directory\n"),
            ("tag not hex", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", "zz" * 16], 2,
             "poly1305: the --tag given is not 32 hex digits\n"),
            ("tag too short", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", SAMPLE_TAG.hex()[:30]], 2,
             "poly1305: the --tag given is not 32 hex digits\n"),
            ("no key file", ["tag", SAMPLE_MESSAGE_FILE], 2, "poly1305: the following arguments are required: "
                                                             f"--key-file; see python3 -m poly1305 tag --help\n"),
            ("no command", [], 2, f"poly1305: the following arguments are required: {{tag,verify}}; {SEE_HELP}\n"),
            ("no value for --tag", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag"], 2,
             "poly1305: argument --tag: expected one argument; see python3 -m poly1305 verify --help\n"),
            # An option nothing knows is named, before anything found missing.
            ("an unknown option", ["--bogus"], 2, f"poly1305: the option --bogus is not known; {SEE_HELP}\n"),
            ("an unknown short option", ["-V"], 2, f"poly1305: the option -V is not known; {SEE_HELP}\n"),
            ("an unknown option near --version", ["--versio"], 2,
             f"poly1305: the option --versio is not known; {SEE_HELP}\n"),
            ("--key-file cut short", ["tag", "--key-f", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE], 2,
             "poly1305: the option --key-f is not known; see python3 -m poly1305 tag --help\n"),
            ("--key-f= joined", ["tag", f"--key-f={SAMPLE_KEY_FILE}", SAMPLE_MESSAGE_FILE], 2,
             "poly1305: the option --key-f is not known; see python3 -m poly1305 tag --help\n"),
            ("--tag given to tag", ["tag", "--key-file", SAMPLE_KEY_FILE, "--tag", SAMPLE_TAG.hex()], 2,
             "poly1305: the option --tag is not known; see python3 -m poly1305 tag --help\n"),
            # The option's value is then taken for the command.
            ("--key-file before the command", ["--key-file", SAMPLE_KEY_FILE, "tag", SAMPLE_MESSAGE_FILE], 2,
             "poly1305: the command given is not one of tag, verify (it is not repeated here); "
             f"{SEE_HELP}\n"),
        ]
        for why, args, status, text in cases:
            with self.subTest(why):
                run = tool(*args)
                self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (status, b"", text))

    def test_a_key_given_where_another_argument_goes_is_never_printed(self):
        # The key in hex, in either case, in every place an argument can go.
        for key_text in (SAMPLE_KEY.hex(), SAMPLE_KEY.hex().upper()):
            cases = [
                # (why, arguments, the one line on standard error)
                ("as the key file path", ["tag", "--key-file", key_text, SAMPLE_MESSAGE_FILE],
                 "the key file path given could not be read: No such file or directory"),
                ("as the key file path, joined", ["tag", f"--key-file={key_text}", SAMPLE_MESSAGE_FILE],
                 "the key file path given could not be read: No such file or directory"),
                ("as the command", [key_text], f"the command given is not one of tag, verify (it is not repeated "
                                               f"here); {SEE_HELP}"),
                ("as the message path", ["tag", key_text, "--key-file", SAMPLE_KEY_FILE],
                 "the message file given could not be read: No such file or directory"),
                ("as the tag", ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", key_text, SAMPLE_MESSAGE_FILE],
                 "the --tag given is not 32 hex digits"),
                ("after an unknown option", ["tag", "--key-file", SAMPLE_KEY_FILE, "--key", key_text],
                 "the option --key is not known; see python3 -m poly1305 tag --help"),
                ("as an unknown option", ["tag", "--key-file", SAMPLE_KEY_FILE, "--" + key_text],
                 "the option given is not known; see python3 -m poly1305 tag --help"),
                ("as an unknown short option", ["-" + key_text], f"the option given is not known; {SEE_HELP}"),
                ("as an extra argument", ["tag", "--key-file", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE, key_text],
                 "argument 5 is a second MESSAGE (one at most); see python3 -m poly1305 tag --help"),
                ("joined to -h", [f"-h{key_text}"],
                 f"the command line was not understood (the arguments are not repeated here); {SEE_HELP}"),
                ("joined to a command's -h", ["tag", f"-h{key_text}", "--key-file", SAMPLE_KEY_FILE],
                 "the command line was not understood (the arguments are not repeated here); "
                 "see python3 -m poly1305 tag --help"),
                ("as a value of --help", [f"--help={key_text}"],
                 f"the command line was not understood (the arguments are not repeated here); {SEE_HELP}"),
                ("as a value of --version", [f"--version={key_text}", "tag", "--key-file", SAMPLE_KEY_FILE],
                 f"the command line was not understood (the arguments are not repeated here); {SEE_HELP}"),
                ("as a value of --version after the command", ["tag", "--key-file", SAMPLE_KEY_FILE,
                                                               f"--version={key_text}"],
                 "the option --version is not known; see python3 -m poly1305 tag --help"),
            ]
            for why, args, line in cases:
                with self.subTest(why, case="upper" if key_text.isupper() else "lower"):
                    run = tool(*args, stdin=SAMPLE_MESSAGE)
                    if why.startswith("joined to") and sys.version_info >= (3, 13):  # argparse shows the help then
                        self.assertEqual((run.returncode, run.stdout[:7], run.stderr), (0, b"usage: ", b""))
                    else:
                        self.assertEqual((run.returncode, run.stdout, run.stderr.decode()),
                                         (2, b"", f"poly1305: {line}\n"))
                    assert_no_key_in(run.stdout + run.stderr, SAMPLE_KEY)

    def test_output_and_stream_failures_and_interruption(self):
        tag = SAMPLE_TAG.hex()
        verify = ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", tag]
        cases = [
            # (why, arguments, shell redirection, exit status, the one line on standard error)
            ("tag to a full device", ["tag", "--key-file", SAMPLE_KEY_FILE], ">/dev/full", 2,
             "standard output could not be written: No space left on device"),
            ("verify to a full device", verify, ">/dev/full", 2,
             "standard output could not be written: No space left on device"),
            ("--version to a full device", ["--version"], ">/dev/full", 2,
             "standard output could not be written: No space left on device"),
            ("--help to a full device", ["--help"], ">/dev/full", 2,
             "standard output could not be written: No space left on device"),
            ("verify to a pipe nobody reads", verify, "broken pipe", 2,
             "standard output could not be written: Broken pipe"),
            ("tag to a pipe nobody reads", ["tag", "--key-file", SAMPLE_KEY_FILE], "broken pipe", 2,
             "standard output could not be written: Broken pipe"),
            ("standard output closed", ["tag", "--key-file", SAMPLE_KEY_FILE], ">&-", 2,
             "standard output is closed"),
            ("standard output closed, verify", verify, ">&-", 2, "standard output is closed"),
            # The first problem is the one reported.
            ("a missing key file, standard output closed", ["tag", "--key-file", "no-such-file"], ">&-", 2,
             "the key file path given could not be read: No such file or directory"),
            ("standard input closed", ["tag", "--key-file", SAMPLE_KEY_FILE], "<&-", 2, "standard input is closed"),
            # Standard error unwritable too: the line is lost, the status stays.
            ("error to a full device", ["tag", "--key-file", "no-such-file"], "2>/dev/full", 2, None),
            ("output and error to a full device", ["tag", "--key-file", SAMPLE_KEY_FILE], ">/dev/full 2>/dev/full",
             2, None),
            ("error closed", ["tag", "--key-file", "no-such-file"], "2>&-", 2, None),
        ]
        for why, args, redirection, status, line in cases:
            with self.subTest(why):
                run = tool_redirected(args, redirection)
                stderr = "" if line is None else f"poly1305: {line}\n"
                self.assertEqual((run.returncode, run.stderr.decode()), (status, stderr))
                assert_no_key_in((run.stdout or b"") + run.stderr, SAMPLE_KEY)

    def test_an_unexpected_failure_gives_one_line_and_status_2(self):
        verify = ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", SAMPLE_TAG.hex(), SAMPLE_MESSAGE_FILE]
        cases = [
            # (why, the function that fails and how, the one line on standard error)
            ("no memory for the context", ["no memory"], "computing the tag failed unexpectedly (MemoryError)"),
            ("an exception naming the key", ["error"],
             "computing the tag failed unexpectedly (RuntimeError)"),
        ]
        for why, failure, line in cases:
            for args in (verify, ["tag", "--key-file", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE]):
                with self.subTest(why, command=args[0]):
                    run = run_python(["-c", WITH_A_FAILURE, *failure, *args])
                    self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (2, b"", f"poly1305: {line}\n"))
                    assert_no_key_in(run.stderr, SAMPLE_KEY)

    def test_a_broken_install_gives_one_line_and_a_failure_status(self):
        # The package raises ImportError before the tool's code runs;
        # python3 -m reports it in one line, with status 1 (the console
        # script's wrapper shows Python's traceback).
        installed = os.path.dirname(poly1305.__file__)
        library = next(n for n in os.listdir(installed) if n.startswith("_poly1305."))
        loaded = os.path.relpath(poly1305.library_file, installed)  # a build's file, where one is chosen
        cases = [
            # (why, the package file changed, its new content or None to remove it)
            ("no _version.py", "_version.py", None),
            ("no library file", library, None),
            ("the library file loaded is not a library", loaded, b"not a library\n"),
        ]
        for why, name, content in cases:
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                package = os.path.join(tmp, "poly1305")
                shutil.copytree(installed, package, ignore=shutil.ignore_patterns("__pycache__"))
                os.remove(os.path.join(package, name))
                if content is not None:
                    with open(os.path.join(package, name), "wb") as f:
                        f.write(content)
                run = tool_at([sys.executable, "-m", "poly1305"], ["tag", "--key-file", SAMPLE_KEY_FILE,
                                                                   SAMPLE_MESSAGE_FILE], env=dict(python_env(), PYTHONPATH=tmp))
                stderr = run.stderr.decode()
                self.assertEqual((run.returncode, run.stdout, stderr.count("\n"), "ImportError: poly1305: " in stderr),
                                 (1, b"", 1, True), stderr)

    @unittest.skipUnless(hasattr(os, "mkfifo"), "named pipes are POSIX only")
    def test_the_key_and_the_message_never_one_stream(self):
        # Reading the key would use the stream up: the message would be
        # empty, its tag the key's second half. Refused whenever the two are
        # the same open file; '-' is standard input for the key too.
        same = (2, "", "poly1305: the key file and the message are the same file or stream: reading the key would "
                       "use up the message; give the message in another file or on standard input\n")
        tagged = (0, SAMPLE_TAG.hex() + "\n", "")
        cases = [
            # (why, the shell's command after the tool's name, the outcome)
            ("the key piped, --key-file /dev/stdin", "tag --key-file /dev/stdin <KEY", same),
            ("the key piped, --key-file -", "tag --key-file - <KEY", same),
            ("the key piped, --key-file - and MESSAGE -", "tag --key-file - - <KEY", same),
            ("standard input a file, --key-file /dev/stdin", "tag --key-file /dev/stdin - <KEY_FILE", same),
            ("one file for both", "tag --key-file KEY_FILE KEY_FILE", same),
            ("one named pipe for both", "tag --key-file FIFO FIFO", same),
            ("the key on standard input, --key-file -", "tag --key-file - MESSAGE_FILE <KEY", tagged),
            ("the key on standard input, --key-file /dev/stdin", "tag --key-file /dev/stdin MESSAGE_FILE <KEY", tagged),
            ("verify, the key on standard input", f"verify --key-file - --tag {SAMPLE_TAG.hex()} MESSAGE_FILE <KEY",
             (0, "OK\n", "")),
        ]
        tool_words = shlex.join([sys.executable, "-m", "poly1305"])
        for why, command, outcome in cases:
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                fifo = os.path.join(tmp, "fifo")
                os.mkfifo(fifo)
                line = (command.replace("<KEY_FILE", "<" + shlex.quote(SAMPLE_KEY_FILE))
                        .replace("<KEY", f"< <({shlex.join(['cat', SAMPLE_KEY_FILE])})")  # a pipe
                        .replace("KEY_FILE", shlex.quote(SAMPLE_KEY_FILE))
                        .replace("MESSAGE_FILE", shlex.quote(SAMPLE_MESSAGE_FILE)).replace("FIFO", shlex.quote(fifo)))
                # The named pipe open for writing (and reading, so that this open never waits): the
                # tool's opens never wait either.
                writer = f"exec 3<>{shlex.quote(fifo)}; " if "FIFO" in command else ""
                run = subprocess.run(["bash", "-c", f"{writer}exec {tool_words} {line}"], env=python_env(),
                                     capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
                self.assertEqual((run.returncode, run.stdout.decode(), run.stderr.decode()), outcome)
                assert_no_key_in(run.stdout + run.stderr, SAMPLE_KEY)

    def test_an_extra_argument_is_named_by_its_position(self):
        extra = "poly1305: argument {} is a second MESSAGE (one at most); see python3 -m poly1305 {} --help\n"
        cases = [
            # (why, arguments, the one line on standard error)
            ("two messages", ["tag", "--key-file", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE, SAMPLE_MESSAGE_FILE],
             extra.format(5, "tag")),
            ("a message before the option, one after", ["tag", SAMPLE_MESSAGE_FILE, "--key-file", SAMPLE_KEY_FILE,
                                                        SAMPLE_MESSAGE_FILE], extra.format(5, "tag")),
            ("two '-'", ["tag", "--key-file", SAMPLE_KEY_FILE, "-", "-"], extra.format(5, "tag")),
            ("the second after --", ["tag", "--key-file", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE, "--",
                                     SAMPLE_MESSAGE_FILE], extra.format(6, "tag")),
            ("the second equal to the key file path", ["tag", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE, "--key-file",
                                                       SAMPLE_KEY_FILE], extra.format(3, "tag")),
            ("three messages, verify", ["verify", "--tag", SAMPLE_TAG.hex(), "--key-file", SAMPLE_KEY_FILE, "a", "b",
                                        "c"], extra.format(7, "verify")),
        ]
        for why, args, line in cases:
            with self.subTest(why):
                run = tool(*args)
                self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (2, b"", line))

    def test_a_message_on_a_non_blocking_standard_input(self):
        # A descriptor left non-blocking by another program: its reads give
        # nothing while they would wait, which must not be taken for its end.
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        child = subprocess.Popen([sys.executable, "-m", "poly1305", "tag", "--key-file", SAMPLE_KEY_FILE],
                                 env=python_env(), stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(read_end)
        try:
            if os.path.exists(f"/proc/{child.pid}/wchan"):
                wait_until_blocked(child, READING_A_PIPE)  # the message comes while the tool waits for it
            os.write(write_end, SAMPLE_MESSAGE)
        finally:
            os.close(write_end)
        stdout, stderr = child.communicate(timeout=300)
        self.assertEqual((child.returncode, stdout.decode(), stderr), (0, SAMPLE_TAG.hex() + "\n", b""))

    def test_ctrl_c_at_every_moment_of_the_tools_own_code_gives_the_one_line(self):
        # Every moment the sitecustomize of SIGINT_AT_EVENT counts, from the
        # tool's first step (its imports, the openings of the key and the
        # message) on, for each way of starting the tool; the signal sent at
        # once, and from a weakref callback, where a handler that raised would
        # be dropped (the import system's module locks have such callbacks).
        with tempfile.TemporaryDirectory() as site:
            with open(os.path.join(site, "sitecustomize.py"), "w") as f:
                f.write(SIGINT_AT_EVENT)
            env = python_env()
            env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH")) if p)
            args = ["tag", "--key-file", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE]
            for how, command in tool_commands():
                events = os.path.join(site, "events")
                run = tool_at(command, args, env=dict(env, POLY1305_TEST_EVENTS=events))
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                with open(events) as f:
                    moments = f.read().splitlines()
                os.remove(events)
                self.assertIn(f"open {SAMPLE_MESSAGE_FILE}", moments)
                cases = [(moment, f"{i} {sent}") for i, moment in enumerate(moments, 1) for sent in ("kill", "callback")]
                with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                    runs = pool.map(lambda case: tool_at(command, args, env=dict(env, POLY1305_TEST_SIGINT_AT=case[1])),
                                    cases)
                    for (moment, at), run in zip(cases, runs):
                        with self.subTest(moment, started_by=how, sent=at.split()[1]):
                            self.assertEqual((run.returncode, run.stdout, run.stderr.decode()),
                                             (130, b"", "poly1305: interrupted\n"))
                # Once the result is written, a Ctrl-C changes nothing.
                verify_other = ["verify", "--key-file", SAMPLE_KEY_FILE, "--tag", "00" * 16, SAMPLE_MESSAGE_FILE]
                for why, command_args, status, stdout in [("tag", args, 0, SAMPLE_TAG.hex() + "\n"),
                                                          ("verify", verify_other, 1, "FAILED: the tag does not match\n")]:
                    with self.subTest("at exit", started_by=how, command=why):
                        run = tool_at(command, command_args, env=dict(env, POLY1305_TEST_SIGINT_AT="exit"))
                        self.assertEqual((run.returncode, run.stdout.decode(), run.stderr), (status, stdout, b""))

    @unittest.skipUnless(hasattr(os, "mkfifo"), "named pipes are POSIX only")
    def test_named_pipes_for_the_key_and_the_message(self):
        # The tool opens both before their writers come, and reads them to their ends.
        cases = [
            # (why, the message's pieces, written one by one)
            ("the sample in two pieces", [SAMPLE_MESSAGE[:5], SAMPLE_MESSAGE[5:]]),
            ("nothing", []),
            ("200 KiB in 7 pieces", [bytes(range(256)) * 100] * 7),
        ]
        for why, pieces in cases:
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                key, message = os.path.join(tmp, "key"), os.path.join(tmp, "message")
                os.mkfifo(key)
                os.mkfifo(message)
                child = popen_python(["-m", "poly1305", "tag", "--key-file", key, message])
                with open(key, "wb") as writer:
                    writer.write(SAMPLE_KEY.hex().encode() + b"\n")
                with open(message, "wb") as writer:
                    for piece in pieces:
                        writer.write(piece)
                        writer.flush()
                stdout, stderr = child.communicate(timeout=300)
                self.assertEqual((child.returncode, stdout.decode(), stderr),
                                 (0, poly1305.tag(SAMPLE_KEY, b"".join(pieces)).hex() + "\n", b""))

    @unittest.skipUnless(os.path.exists(f"/proc/{os.getpid()}/wchan"), "needs /proc/PID/wchan (Linux)")
    def test_the_first_ctrl_c_while_the_tool_waits_ends_it(self):
        # The tool waits in the kernel, opening or reading a pipe, when the
        # one SIGINT comes: the run ends at once, with the one line and 130
        # (the writers stay open meanwhile: no input would ever end the wait),
        # unless SIGINT was ignored when the tool started.
        interrupted = (130, "", "poly1305: interrupted\n")
        cases = [
            # (why, how the tool is started, the key file, the message, where it waits, the outcome)
            ("opening the message, a named pipe", ["-m", "poly1305"], SAMPLE_KEY_FILE, "fifo", OPENING_A_NAMED_PIPE,
             interrupted),
            ("opening the key file, a named pipe", ["-m", "poly1305"], "fifo", SAMPLE_MESSAGE_FILE,
             OPENING_A_NAMED_PIPE, interrupted),
            ("reading the message from a named pipe", ["-m", "poly1305"], SAMPLE_KEY_FILE, "fifo written", READING_A_PIPE,
             interrupted),
            ("reading standard input, a pipe", ["-m", "poly1305"], SAMPLE_KEY_FILE, "-", READING_A_PIPE, interrupted),
            ("the signal taken by another thread", ["-c", SIGINT_TO_ANOTHER_THREAD], SAMPLE_KEY_FILE, "fifo",
             OPENING_A_NAMED_PIPE, interrupted),
            ("SIGINT ignored from the start", ["-c", SIGINT_IGNORED], SAMPLE_KEY_FILE, "fifo", OPENING_A_NAMED_PIPE,
             (0, SAMPLE_TAG.hex() + "\n", "")),
        ]
        for why, start, key, message, where, outcome in cases:
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                fifo = os.path.join(tmp, "fifo")
                os.mkfifo(fifo)
                args = ["tag", "--key-file", fifo if key == "fifo" else key, fifo if message.startswith("fifo") else message]
                child = subprocess.Popen([sys.executable, *start, *args], env=python_env(), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                writer = None
                try:
                    if message == "fifo written":
                        writer = open(fifo, "wb", buffering=0)  # returns once the tool has opened the other end
                        writer.write(SAMPLE_MESSAGE[:5])
                    elif message == "-":
                        child.stdin.write(SAMPLE_MESSAGE[:5])
                        child.stdin.flush()
                    wait_until_blocked(child, where)
                    child.send_signal(signal.SIGINT)
                    if outcome[0] == 0:  # ignored: the message comes, and the tool goes on
                        with open(fifo, "wb") as late_writer:
                            late_writer.write(SAMPLE_MESSAGE)
                    # Standard input stays open meanwhile too: its end would let the tool finish.
                    child.wait(timeout=INTERRUPTION_BOUND)
                    stdout, stderr = child.stdout.read(), child.stderr.read()
                finally:
                    if writer is not None:
                        writer.close()
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                    for stream in (child.stdin, child.stdout, child.stderr):
                        stream.close()
                self.assertEqual((child.returncode, stdout.decode(), stderr.decode()), outcome)

    def test_version(self):
        run = tool("--version")
        expected = f"poly1305 {poly1305.__version__}, library file {poly1305.library_file}\n"
        self.assertEqual((run.returncode, run.stdout.decode(), run.stderr), (0, expected, b""))

    def test_help_states_the_one_time_key_rule(self):
        for args in (["--help"], ["tag", "--help"], ["verify", "--help"]):
            with self.subTest(args=args):
                run = tool(*args)
                self.assertEqual(run.returncode, 0)
                self.assertIn("A key must authenticate only one message", " ".join(run.stdout.decode().split()))


if __name__ == "__main__":
    unittest.main()
