"""`cmake --install` puts the same importable package into a prefix."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from support import BUILD_PYTHONPATH, SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE, SAMPLE_TAG

BINARY_DIR = os.environ["POLY1305_BINARY_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


def cache_value(name):
    with open(os.path.join(BINARY_DIR, "CMakeCache.txt")) as f:
        for line in f:
            match = re.match(rf"{name}:\w+=(.*)$", line.rstrip("\n"))
            if match:
                return match.group(1)
    raise KeyError(name)


def listing(directory):
    """The files under a package directory, as paths relative to it, without caches."""
    return sorted(os.path.relpath(os.path.join(top, n), directory).replace(os.sep, "/")
                  for top, dirs, names in os.walk(directory) if "__pycache__" not in top.split(os.sep) for n in names)


class Install(unittest.TestCase):
    def test_the_installed_package_tags_the_sample(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([CMAKE, "--install", BINARY_DIR, "--prefix", prefix],
                           check=True, capture_output=True, timeout=120)
            site = os.path.join(prefix, cache_value("POLY1305_PYTHON_INSTALL_DIR"))
            # Every file, the builds' directories included.
            self.assertEqual(listing(os.path.join(site, "poly1305")),
                             listing(os.path.join(BUILD_PYTHONPATH, "poly1305")))
            env = dict(os.environ, PYTHONPATH=site, PYTHONDONTWRITEBYTECODE="1")
            where = subprocess.run([sys.executable, "-c", "import poly1305; print(poly1305.__file__)"],
                                   env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(where.stdout, os.path.join(site, "poly1305", "__init__.py") + "\n", where.stderr)
            run = subprocess.run([sys.executable, "-m", "poly1305", "tag", "--key-file", SAMPLE_KEY_FILE,
                                  SAMPLE_MESSAGE_FILE], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual((run.returncode, run.stdout), (0, SAMPLE_TAG.hex() + "\n"), run.stderr)

if __name__ == "__main__":
    unittest.main()
