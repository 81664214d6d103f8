"""The package as users install it: pip into a fresh virtual environment, and wheels.

Venv makes a virtual environment with each interpreter (this one, and
Debian's /usr/bin/python3 where it is another), installs this source tree
into it with pip, offline and without build isolation (the in-tree backend
needs nothing that a fresh environment lacks), then runs the package's own
tests and the tool with that environment's interpreter, from a directory
where no other copy of the package can be imported.

Venv also installs, with each interpreter, an extracted sdist of this tree in
editable mode (pip install -e), which must import from that tree's sources.

Wheels writes the wheel of this build's package directory and of the Windows
build's (build/windows, made by `cmake --workflow --preset windows`, the
preset_windows test), and checks their file lists, tags, entry points and
RECORD hashes; and the sdist, from this tree and again from extracted copies
of it, outside any git repository and inside an unrelated one.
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


def load_backend():
    sys.path.insert(0, os.path.dirname(BACKEND))
    try:
        import poly1305_build
    finally:
        sys.path.pop(0)
    return poly1305_build


def sdist_names(path):
    """The names in an sdist, each as often as it is there, without the leading directory."""
    with tarfile.open(path) as sdist:
        return sorted(n.split("/", 1)[1] for n in sdist.getnames() if "/" in n)


def extract_sdist(test, directory):
    """Writes the sdist of this tree and extracts it into directory; returns the extracted tree."""
    with tempfile.TemporaryDirectory() as out:
        name = load_backend().build_sdist(out)
        with tarfile.open(os.path.join(out, name)) as sdist:
            test.assertEqual(sorted({n.split("/", 1)[0] for n in sdist.getnames()}), [name[:-len(".tar.gz")]])
            # The "data" filter where there is one (3.12, and updates of 3.8 to 3.11).
            sdist.extractall(directory, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    return os.path.join(directory, name[:-len(".tar.gz")])


def make_venv(test, python, where):
    venv = os.path.join(where, "v")
    made = subprocess.run([python, "-m", "venv", venv], capture_output=True, text=True, timeout=300)
    test.assertEqual(made.returncode, 0, "python3 -m venv failed (Debian needs python3-venv, which "
                                         ".ci/install-deps installs):\n" + made.stderr)
    return venv


def tag_the_sample(test, venv, cwd):
    """The tool, as python -m poly1305 and as the console script, tags the sample."""
    for command in ([os.path.join(venv, "bin", "python"), "-m", "poly1305"], [os.path.join(venv, "bin", "poly1305")]):
        run = subprocess.run([*command, "tag", "--key-file", SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE], cwd=cwd,
                             env=offline_env(), capture_output=True, text=True, timeout=60)
        test.assertEqual((run.returncode, run.stdout, run.stderr), (0, SAMPLE_TAG.hex() + "\n", ""), command)


class Venv(unittest.TestCase):
    def test_pip_install_into_a_fresh_venv_then_the_package_tests(self):
        for why, python in interpreters():
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                venv = make_venv(self, python, tmp)
                v_python = os.path.join(venv, "bin", "python")
                install = subprocess.run([v_python, "-m", "pip", "install", "--no-build-isolation", SOURCE_DIR],
                                         cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=600)
                self.assertEqual(install.returncode, 0, install.stdout[-3000:] + install.stderr[-3000:])
                where = subprocess.run([v_python, "-c", "import poly1305, sys; print(poly1305.__file__)"],
                                       cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=60)
                package = os.path.dirname(where.stdout.strip())
                self.assertTrue(package.startswith(venv + os.sep), where.stdout + where.stderr)
                # The files at the package's root; the other builds' subdirectories
                # (x86-64-v3/, avx512ifma/) are not carried by this install yet.
                built = os.path.dirname(poly1305.__file__)
                self.assertEqual(sorted(n for n in os.listdir(package) if n != "__pycache__"),
                                 sorted(n for n in os.listdir(built)
                                        if n != "__pycache__" and not os.path.isdir(os.path.join(built, n))))
                tag_the_sample(self, venv, tmp)
                env = offline_env(POLY1305_TEST_INSTALLED="1", POLY1305_FIXTURES=FIXTURES,
                                  POLY1305_SOURCE_DIR=SOURCE_DIR)
                for script in PACKAGE_TESTS:
                    tests = subprocess.run([v_python, os.path.join(SOURCE_DIR, "tests", "python", script)],
                                           cwd=tmp, env=env, capture_output=True, text=True, timeout=600)
                    self.assertEqual(tests.returncode, 0, f"{script} with the installed package:\n" +
                                     tests.stderr[-5000:])


    def test_pip_install_editable_imports_the_sources(self):
        for why, python in interpreters():
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                tree = extract_sdist(self, os.path.join(tmp, "src"))
                venv = make_venv(self, python, tmp)
                v_python = os.path.join(venv, "bin", "python")
                install = subprocess.run([v_python, "-m", "pip", "install", "--no-build-isolation", "-e", tree],
                                         cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=600)
                self.assertEqual(install.returncode, 0, install.stdout[-3000:] + install.stderr[-3000:])
                where = subprocess.run([v_python, "-c", "import poly1305; print(poly1305.__file__)"],
                                       cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=60)
                self.assertEqual(where.stdout, os.path.join(tree, "python", "poly1305", "__init__.py") + "\n",
                                 where.stderr)
                tag_the_sample(self, venv, tmp)
                # No setup.py develop fallback wrote its metadata into the tree.
                self.assertEqual([d for d, _, names in os.walk(tree) for n in names + [d]
                                  if n.endswith(".egg-info")], [])
                # A change to the sources takes effect without installing again.
                with open(os.path.join(tree, "python", "poly1305", "__init__.py"), "a") as f:
                    f.write("\nEDITED = True\n")
                edited = subprocess.run([v_python, "-c", "import poly1305; print(poly1305.EDITED)"],
                                        cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=60)
                self.assertEqual(edited.stdout, "True\n", edited.stderr)


def check_wheel(test, wheel_path, platform, library_path):
    """The wheel holds exactly the package's files and its metadata, is tagged
    for any Python 3 on platform, and its RECORD gives every file's hash."""
    version = poly1305.__version__
    dist_info = f"poly1305-{version}.dist-info"
    test.assertEqual(os.path.basename(wheel_path), f"poly1305-{version}-py3-none-{platform}.whl")
    library = os.path.basename(library_path)
    with zipfile.ZipFile(wheel_path) as wheel:
        names = sorted(wheel.namelist())
        test.assertEqual(names, sorted([f"poly1305/{n}" for n in ("__init__.py", "__main__.py", "_loader.py", "_start.py",
                                                                   "_version.py", "py.typed", library)] +
                                       [f"{dist_info}/{n}" for n in ("METADATA", "WHEEL", "RECORD",
                                                                     "entry_points.txt")]))
        test.assertEqual(wheel.read(f"{dist_info}/entry_points.txt").decode(),
                         "[console_scripts]\npoly1305 = poly1305.__main__:console_script\n")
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
        poly1305_build = load_backend()
        self.assertEqual((poly1305_build.get_requires_for_build_wheel(), poly1305_build.get_requires_for_build_sdist(),
                          poly1305_build.get_requires_for_build_editable()), ([], [], []))
        with tempfile.TemporaryDirectory() as out:
            name = poly1305_build.build_sdist(out)
            base = f"poly1305-{poly1305.__version__}"
            self.assertEqual(name, base + ".tar.gz")
            names = sdist_names(os.path.join(out, name))
            with tarfile.open(os.path.join(out, name)) as sdist:
                pkg_info = sdist.extractfile(f"{base}/PKG-INFO").read().decode()
        self.assertEqual(names.count("PKG-INFO"), 1)
        self.assertEqual(len(names), len(set(names)), "a file is there twice")
        for path in ("pyproject.toml", "CMakeLists.txt", "python/build_backend/poly1305_build.py",
                     "python/poly1305/__init__.py", "python/poly1305/_start.py", "python/poly1305/py.typed",
                     "src/poly1305.h"):
            self.assertIn(path, names)
        self.assertEqual([n for n in names if n.startswith(("build/", ".git/")) or "__pycache__" in n
                          or n.startswith(("python/poly1305/_version.py", "python/poly1305/_poly1305."))], [])
        self.assertIn(f"Version: {poly1305.__version__}\n", pkg_info)
        git = shutil.which("git")
        if git and subprocess.run([git, "-C", SOURCE_DIR, "rev-parse", "--show-toplevel"], capture_output=True,
                                  text=True).stdout.strip() == os.path.realpath(SOURCE_DIR):
            # Every file git tracks is there, and nothing git ignores.
            listed = subprocess.run([git, "-C", SOURCE_DIR, "ls-files", "-z"], check=True, capture_output=True,
                                    text=True).stdout.split("\0")
            tracked = {p for p in listed if p and os.path.isfile(os.path.join(SOURCE_DIR, p))}
            others = subprocess.run([git, "-C", SOURCE_DIR, "ls-files", "-z", "--others", "--exclude-standard"],
                                    check=True, capture_output=True, text=True).stdout.split("\0")
            self.assertEqual(sorted(tracked - set(names)), [])
            self.assertEqual(sorted(set(names) - tracked - set(others) - {"PKG-INFO"}), [])

    def test_the_sdist_of_an_extracted_sdist_is_the_same_outside_git_and_inside_another_repository(self):
        git = shutil.which("git")
        with tempfile.TemporaryDirectory() as tmp:
            first = extract_sdist(self, os.path.join(tmp, "first"))
            cases = [("outside any git repository", os.path.join(tmp, "plain"), False),
                     ("inside an unrelated git repository", os.path.join(tmp, "repo"), True)]
            for why, directory, in_git in cases:
                with self.subTest(why):
                    if in_git and git is None:
                        self.skipTest("git is not installed")
                    os.makedirs(directory)
                    if in_git:
                        subprocess.run([git, "init", "-q", directory], check=True, timeout=60)
                    else:
                        inside = subprocess.run(["git", "-C", directory, "rev-parse", "--git-dir"],
                                                capture_output=True) if git else None
                        if inside is not None and inside.returncode == 0:
                            self.skipTest(f"{tmp} is inside a git repository")
                    tree = os.path.join(directory, os.path.basename(first))
                    shutil.copytree(first, tree)
                    out = os.path.join(directory, "out")
                    os.makedirs(out)
                    # The README's command.
                    made = subprocess.run([sys.executable, "python/build_backend/poly1305_build.py", "--sdist",
                                           "--out", out], cwd=tree, capture_output=True, text=True, timeout=120)
                    self.assertEqual(made.returncode, 0, made.stderr)
                    again = sdist_names(made.stdout.strip())
                    original = sorted(os.path.relpath(os.path.join(d, n), first).replace(os.sep, "/")
                                      for d, _, names in os.walk(first) for n in names)
                    self.assertEqual(again, original)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped and result.testsRun == len(result.skipped)
             else 0)
