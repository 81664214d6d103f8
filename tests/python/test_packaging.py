"""The package as users install it: pip into a fresh virtual environment, and wheels.

Venv makes a virtual environment with each interpreter (this one, and
Debian's /usr/bin/python3 where it is another), installs this source tree
into it with pip, offline and without build isolation (the in-tree backend
needs nothing that a fresh environment lacks), then runs the package's own
tests and the tool with that environment's interpreter, from a directory
where no other copy of the package can be imported.

Wheels writes the wheel of this build's package directory and of the Windows
build's (build/windows, made by `cmake --workflow --preset windows`, the
preset_windows test), and checks their file lists, tags and RECORD hashes.
"""
import base64
import csv
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

from support import BUILD_PYTHONPATH, FIXTURES, SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE, SAMPLE_TAG, SOURCE_DIR, poly1305

BACKEND = os.path.join(SOURCE_DIR, "python", "build_backend", "poly1305_build.py")
PACKAGE_TESTS = ["test_module.py", "test_threads.py", "test_cli.py"]
WINDOWS_PACKAGE = os.path.join(SOURCE_DIR, "build", "windows", "python", "poly1305")
WINDOWS_LIBRARY = "_poly1305.cp38-win_amd64.pyd"


def interpreters():
    """(why, interpreter) for each distinct Python 3 to install with."""
    found = [("the interpreter running the tests", sys.executable)]
    debian = "/usr/bin/python3"
    if os.path.exists(debian) and os.path.realpath(debian) != os.path.realpath(sys.executable):
        found.append(("Debian's /usr/bin/python3", debian))
    return found


def offline_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))}
    cmake = os.environ.get("CMAKE_COMMAND")
    if cmake:  # the backend finds cmake on PATH
        env["PATH"] = os.path.dirname(cmake) + os.pathsep + env.get("PATH", "")
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1", **extra)
    return env


class Venv(unittest.TestCase):
    def test_pip_install_into_a_fresh_venv_then_the_package_tests(self):
        for why, python in interpreters():
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                venv = os.path.join(tmp, "v")
                made = subprocess.run([python, "-m", "venv", venv], capture_output=True, text=True, timeout=300)
                self.assertEqual(made.returncode, 0, "python3 -m venv failed (Debian needs python3-venv, which "
                                                     ".ci/install-deps installs):\n" + made.stderr)
                v_python = os.path.join(venv, "bin", "python")
                install = subprocess.run([v_python, "-m", "pip", "install", "--no-build-isolation", SOURCE_DIR],
                                         cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=600)
                self.assertEqual(install.returncode, 0, install.stdout[-3000:] + install.stderr[-3000:])
                where = subprocess.run([v_python, "-c", "import poly1305, sys; print(poly1305.__file__)"],
                                       cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=60)
                package = os.path.dirname(where.stdout.strip())
                self.assertTrue(package.startswith(venv + os.sep), where.stdout + where.stderr)
                self.assertEqual(sorted(n for n in os.listdir(package) if n != "__pycache__"),
                                 sorted(n for n in os.listdir(os.path.dirname(poly1305.__file__))
                                        if n != "__pycache__"))
                run = subprocess.run([v_python, "-m", "poly1305", "tag", "--key-file", SAMPLE_KEY_FILE,
                                      SAMPLE_MESSAGE_FILE], cwd=tmp, env=offline_env(), capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SAMPLE_TAG.hex() + "\n", ""))
                env = offline_env(POLY1305_TEST_INSTALLED="1", POLY1305_FIXTURES=FIXTURES,
                                  POLY1305_SOURCE_DIR=SOURCE_DIR)
                for script in PACKAGE_TESTS:
                    tests = subprocess.run([v_python, os.path.join(SOURCE_DIR, "tests", "python", script)],
                                           cwd=tmp, env=env, capture_output=True, text=True, timeout=600)
                    self.assertEqual(tests.returncode, 0, f"{script} with the installed package:\n" +
                                     tests.stderr[-5000:])


def check_wheel(test, wheel_path, platform, library_path):
    """The wheel holds exactly the package's files and its metadata, is tagged
    for any Python 3 on platform, and its RECORD gives every file's hash."""
    version = poly1305.__version__
    dist_info = f"poly1305-{version}.dist-info"
    test.assertEqual(os.path.basename(wheel_path), f"poly1305-{version}-py3-none-{platform}.whl")
    library = os.path.basename(library_path)
    with zipfile.ZipFile(wheel_path) as wheel:
        names = sorted(wheel.namelist())
        test.assertEqual(names, sorted([f"poly1305/{n}" for n in ("__init__.py", "__main__.py", "_version.py",
                                                                   "py.typed", library)] +
                                       [f"{dist_info}/{n}" for n in ("METADATA", "WHEEL", "RECORD")]))
        with open(library_path, "rb") as f:
            test.assertEqual(wheel.read(f"poly1305/{library}"), f.read())
        test.assertEqual(wheel.read(f"{dist_info}/WHEEL").decode().splitlines(),
                         ["Wheel-Version: 1.0", "Generator: poly1305_build", "Root-Is-Purelib: false",
                          f"Tag: py3-none-{platform}"])
        meta = wheel.read(f"{dist_info}/METADATA").decode().split("\n\n", 1)[0].splitlines()
        test.assertIn("Name: poly1305", meta)
        test.assertIn(f"Version: {version}", meta)
        rows = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
        test.assertEqual(sorted(row[0] for row in rows), names)
        for path, digest, size in rows:
            if path == f"{dist_info}/RECORD":
                test.assertEqual((digest, size), ("", ""))
                continue
            data = wheel.read(path)
            want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            test.assertEqual((digest, size), (want, str(len(data))), path)


class Wheels(unittest.TestCase):
    def make_wheel(self, package_dir, platform, out):
        made = subprocess.run([sys.executable, BACKEND, "--package-dir", package_dir, "--platform", platform,
                               "--out", out], capture_output=True, text=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        return made.stdout.strip()

    def test_wheels_of_this_build_and_of_the_windows_build(self):
        here = os.path.join(BUILD_PYTHONPATH or os.path.dirname(os.path.dirname(poly1305.__file__)), "poly1305")
        import sysconfig
        host = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        library = next(n for n in os.listdir(here) if n.startswith("_poly1305."))
        cases = [("this build", here, host, os.path.join(here, library)),
                 ("the Windows build", WINDOWS_PACKAGE, "win_amd64", os.path.join(WINDOWS_PACKAGE, WINDOWS_LIBRARY))]
        for why, package_dir, platform, library_path in cases:
            with self.subTest(why), tempfile.TemporaryDirectory() as out:
                if not os.path.isfile(library_path):
                    self.skipTest(f"{library_path} is not built: `cmake --workflow --preset windows` builds it "
                                  "(the preset_windows test, which needs MinGW-w64 and Wine)")
                check_wheel(self, self.make_wheel(package_dir, platform, out), platform, library_path)

    def test_the_source_distribution_holds_the_tree_and_its_metadata(self):
        sys.path.insert(0, os.path.dirname(BACKEND))
        try:
            import poly1305_build
        finally:
            sys.path.pop(0)
        self.assertEqual((poly1305_build.get_requires_for_build_wheel(), poly1305_build.get_requires_for_build_sdist()),
                         ([], []))
        with tempfile.TemporaryDirectory() as out:
            name = poly1305_build.build_sdist(out)
            base = f"poly1305-{poly1305.__version__}"
            self.assertEqual(name, base + ".tar.gz")
            with tarfile.open(os.path.join(out, name)) as sdist:
                names = set(sdist.getnames())
                pkg_info = sdist.extractfile(f"{base}/PKG-INFO").read().decode()
        for path in ("pyproject.toml", "CMakeLists.txt", "python/build_backend/poly1305_build.py",
                     "python/poly1305/__init__.py", "python/poly1305/py.typed", "src/poly1305.h", "PKG-INFO"):
            self.assertIn(f"{base}/{path}", names)
        self.assertEqual([n for n in names if n.startswith((f"{base}/build/", f"{base}/.git/"))], [])
        self.assertIn(f"Version: {poly1305.__version__}\n", pkg_info)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped and result.testsRun == len(result.skipped)
             else 0)
