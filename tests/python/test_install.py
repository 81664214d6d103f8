"""`cmake --install` installs the C package, its licence among its files, and no Python package.

The Python package is pip's to install (pip install . or a wheel, into the
environment's own scheme with the console script: test_packaging.py), so
nothing of it goes into the prefix: no module, no library file named for the
package, no site-packages or dist-packages directory.
"""
import os
import re
import subprocess
import tempfile
import unittest

from support import SOURCE_DIR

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


# What a Python package would leave in the prefix.
PYTHON_FILE = re.compile(r"\.py$|(^|/)py\.typed$|(^|/)_poly1305[^/]*$|(^|/)(site|dist)-packages/|(^|/)python3[^/]*/")


class Install(unittest.TestCase):
    def test_the_install_holds_the_c_package_and_its_licence_and_no_python_package(self):
        libdir = cache_value("CMAKE_INSTALL_LIBDIR")
        docdir = cache_value("CMAKE_INSTALL_DOCDIR") or f"{cache_value('CMAKE_INSTALL_DATAROOTDIR')}/doc/poly1305"
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([CMAKE, "--install", BINARY_DIR, "--prefix", prefix],
                           check=True, capture_output=True, timeout=120)
            installed = listing(prefix)
            for path in ("include/poly1305.h", f"{libdir}/pkgconfig/poly1305.pc",
                         f"{libdir}/cmake/poly1305/poly1305Config.cmake", f"{docdir}/LICENSE"):
                self.assertIn(path, installed)
            self.assertEqual([p for p in installed if p.rsplit("/", 1)[-1] == "LICENSE"], [f"{docdir}/LICENSE"])
            with open(os.path.join(prefix, docdir, "LICENSE"), "rb") as f, \
                    open(os.path.join(SOURCE_DIR, "LICENSE"), "rb") as source:
                self.assertEqual(f.read(), source.read())
            self.assertEqual([p for p in installed if PYTHON_FILE.search(p)], [])


if __name__ == "__main__":
    unittest.main()
