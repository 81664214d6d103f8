"""What the tests of the poly1305 package share: the package as built, and the fixtures."""
import os
import subprocess
import sys

BUILD_PYTHONPATH = os.environ["POLY1305_PYTHONPATH"]  # <build>/python, the importable layout
FIXTURES = os.environ["POLY1305_FIXTURES"]
SOURCE_DIR = os.environ["POLY1305_SOURCE_DIR"]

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


def run_python(args, **kwargs):
    """Runs this interpreter on args with the build tree's package importable."""
    env = dict(os.environ, PYTHONPATH=BUILD_PYTHONPATH, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, timeout=300, **kwargs)
