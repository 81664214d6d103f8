"""The package's annotations as a type checker (mypy) reads them: every
bytes-like argument accepted, a str key or message refused, results typed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from support import BUILD_PYTHONPATH, poly1305

MYPY = shutil.which("mypy")

ACCEPTED = textwrap.dedent("""
    import array
    import ctypes
    import mmap
    import poly1305

    key = bytes(32)
    tag: bytes = poly1305.tag(key, b"message")
    poly1305.verify(bytearray(key), memoryview(b"message"), tag)
    poly1305.tag((ctypes.c_ubyte * 32)(), array.array("B", b"message"))
    poly1305.tag(key, mmap.mmap(-1, 16))
    mac = poly1305.Poly1305(key)
    mac.update(b"message")
    digest: bytes = mac.digest()
    hexdigest: str = mac.hexdigest()
    mac.verify(digest)
    final: bytes = mac.finalize()
    generated: bytes = poly1305.Poly1305.generate_tag(key, b"message")
    poly1305.Poly1305.verify_tag(key, b"message", generated)
    with poly1305.Poly1305(key) as other:
        other.update(bytearray(3))
    path: str = poly1305.library_file
    size: int = poly1305.KEY_SIZE + poly1305.TAG_SIZE + poly1305.RELEASE_FROM
""")

# Each line must draw an error of its own.
REFUSED = [
    'poly1305.tag("k" * 32, b"message")',
    'poly1305.tag(bytes(32), "message")',
    'poly1305.verify(bytes(32), b"message", "a8061dc1305136c6c22b8baf0c0127a9")',
    'poly1305.Poly1305("k" * 32)',
    'poly1305.Poly1305(bytes(32)).update("message")',
    'poly1305.Poly1305.generate_tag("k" * 32, b"message")',
    'text: str = poly1305.tag(bytes(32), b"message")',
    'poly1305.tag(bytes(32), 3)',
]


def mypy(source, directory):
    """The numbers of the lines mypy reports errors on, and its output."""
    path = os.path.join(directory, "example.py")
    with open(path, "w") as f:
        f.write(source)
    package_root = BUILD_PYTHONPATH or os.path.dirname(os.path.dirname(poly1305.__file__))
    env = dict(os.environ, MYPYPATH=package_root)
    run = subprocess.run([MYPY, "--no-error-summary", "--cache-dir", os.path.join(directory, "cache"), path],
                         env=env, capture_output=True, text=True, timeout=600)
    lines = {int(m.group(1)) for m in re.finditer(r"^.*example\.py:(\d+): error:", run.stdout, re.M)}
    return lines, run.stdout + run.stderr


@unittest.skipIf(MYPY is None, "mypy is not installed (Debian's package mypy; .ci/install-deps installs it)")
class Annotations(unittest.TestCase):
    def test_bytes_like_arguments_pass_and_str_ones_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines, output = mypy(ACCEPTED, tmp)
            self.assertEqual(lines, set(), output)
            self.assertNotIn("error", output)
            source = "import poly1305\n" + "".join(line + "\n" for line in REFUSED)
            lines, output = mypy(source, tmp)
            self.assertEqual(lines, set(range(2, 2 + len(REFUSED))), output)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    # Only skips: let ctest report the test as skipped, with the reason above.
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped and result.testsRun == len(result.skipped)
             else 0)
