"""What the tests of the poly1305 package share: the package as built, and the fixtures."""
import os
import subprocess
import sys

FIXTURES = os.environ["POLY1305_FIXTURES"]
SOURCE_DIR = os.environ["POLY1305_SOURCE_DIR"]
# Set: the package under test is the one installed for this interpreter (a
# virtual environment's), never the source tree's or the build tree's.
INSTALLED = bool(os.environ.get("POLY1305_TEST_INSTALLED"))
if INSTALLED:
    BUILD_PYTHONPATH = None
    import poly1305
    assert not os.path.abspath(poly1305.__file__).startswith(os.path.abspath(SOURCE_DIR) + os.sep), poly1305.__file__
    assert os.path.abspath(poly1305.__file__).startswith(os.path.abspath(sys.prefix) + os.sep), poly1305.__file__
else:
    BUILD_PYTHONPATH = os.path.abspath(os.environ["POLY1305_PYTHONPATH"])  # <build>/python, the importable layout
    sys.path.insert(0, BUILD_PYTHONPATH)
    import poly1305  # noqa: E402
    # The package under test is the build tree's, never an installed one.
    assert os.path.dirname(poly1305.__file__) == os.path.join(BUILD_PYTHONPATH, "poly1305"), poly1305.__file__

SAMPLE_KEY_FILE = os.path.join(FIXTURES, "rfc8439-2.5.2.key")
SAMPLE_MESSAGE_FILE = os.path.join(FIXTURES, "rfc8439-2.5.2.msg")
SAMPLE_KEY = bytes.fromhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b")
SAMPLE_MESSAGE = b"Cryptographic Forum Research Group"
SAMPLE_TAG = bytes.fromhex("a8061dc1305136c6c22b8baf0c0127a9")


def read_vectors():
    """(name, key, message, tag) of every RFC 8439 vector in the fixture table."""
    with open(os.path.join(FIXTURES, "rfc8439-poly1305.tsv")) as f:
        for line in f:
            if line.startswith(("#", "name\t")) or not line.strip():
                continue
            name, key, message, tag = line.rstrip("\n").split("\t")
            yield name, bytes.fromhex(key), bytes.fromhex(message), bytes.fromhex(tag)


def python_env():
    """The environment of a child interpreter that imports the package under test."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    # Buffered streams, as a user's interpreter has them: unbuffered ones
    # would hide a failed write that only the flush at exit meets.
    env.pop("PYTHONUNBUFFERED", None)
    if BUILD_PYTHONPATH is not None:
        env["PYTHONPATH"] = BUILD_PYTHONPATH
    return env


def run_python(args, capture_output=True, timeout=300, **kwargs):
    """Runs this interpreter on args with the package under test importable."""
    return subprocess.run([sys.executable, *args], env=python_env(), capture_output=capture_output, timeout=timeout,
                          **kwargs)


def random_bytes(rng, n):
    """n bytes from rng (random.Random.randbytes is Python 3.9 and later)."""
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""


def exit_code(wait_status):
    """The exit code in a status from os.waitpid (os.waitstatus_to_exitcode is 3.9 and later)."""
    return os.WEXITSTATUS(wait_status) if os.WIFEXITED(wait_status) else -1


def popen_python(args):
    return subprocess.Popen([sys.executable, *args], env=python_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
