"""The package as users install it: pip into a fresh virtual environment, and wheels.

Venv makes a virtual environment with the interpreter running it (CMake runs
it once with each interpreter it finds: python_venv_install_test_3.8.18 and
so on), installs this source tree into it with pip, offline and without
build isolation (the in-tree backend needs nothing that a fresh environment
lacks), then runs the package's own tests and the tool with that
environment's interpreter, from a directory where no other copy of the
package can be imported. It also installs an extracted sdist of this tree in
editable mode (pip install -e), which must import from that tree's sources.

Wheels writes the wheel of this build's package directory, of the cross
builds' (build/aarch64, build/s390x, build/i686: `cmake --workflow --preset
aarch64` and so on) and of the Windows build's (build/windows), and checks
their file lists, tags, entry points and RECORD hashes; checks the manylinux
policy on library files made to break it one way each; installs a wheel that
carries builds in their subdirectories and tags the RFC 8439 vectors with it;
and writes the sdist, from this tree and again from extracted copies of it,
outside any git repository and inside an unrelated one.
"""
import base64
import csv
import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import unittest
import zipfile

from support import (BUILD_PYTHONPATH, FIXTURES, SAMPLE_KEY_FILE, SAMPLE_MESSAGE_FILE, SAMPLE_TAG, SOURCE_DIR,
                     poly1305, read_vectors)
from test_install import cache_value, listing as package_listing

BACKEND = os.path.join(SOURCE_DIR, "python", "build_backend", "poly1305_build.py")
PACKAGE_TESTS = ["test_module.py", "test_threads.py", "test_cli.py"]
HOST = sysconfig.get_platform().replace("-", "_").replace(".", "_")
LIBRARY = re.compile(r"^_poly1305(\..*)?\.(so|pyd|dll|dylib)$")


def library_files(package_dir):
    """The library files of a package directory, at every depth, as listed."""
    return [p for p in package_listing(package_dir) if LIBRARY.match(p.rsplit("/", 1)[-1])]


# The other builds whose wheels are checked: (preset, platform, the tags the wheel gets).
OTHER_BUILDS = [(arch, f"linux_{arch}", [f"manylinux_2_17_{arch}", f"manylinux2014_{arch}"])
                for arch in ("aarch64", "s390x", "i686")] + [("windows", "win_amd64", ["win_amd64"])]


# The licence as the metadata gives it (version 2.4, which names its files).
LICENCE_FIELDS = ["Metadata-Version: 2.4", "Author: The poly1305 authors", "License-Expression: MIT",
                  "License-File: LICENSE"]


def the_licence():
    with open(os.path.join(SOURCE_DIR, "LICENSE"), "rb") as f:
        licence = f.read()
    assert licence.startswith(b"MIT License\n\nCopyright (c) 2026 The poly1305 authors\n"), licence[:80]
    return licence


def built_package():
    """This build's package directory."""
    return os.path.join(BUILD_PYTHONPATH or os.path.dirname(os.path.dirname(poly1305.__file__)), "poly1305")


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


# The licence of the installed distribution, as the interpreter's
# importlib.metadata reads it: its SPDX name, the author, the License-File
# names and the text of the file the installer put in .dist-info/licenses/.
INSTALLED_LICENCE = """
import json
from importlib import metadata
d = metadata.distribution("poly1305")
files = [f for f in d.files if f.parts[-2:] == ("licenses", "LICENSE")]
print(json.dumps([d.metadata["License-Expression"], d.metadata["Author"], d.metadata.get_all("License-File"),
                  files[0].read_text() if len(files) == 1 else files]))
"""


class Venv(unittest.TestCase):
    def test_pip_install_into_a_fresh_venv_then_the_package_tests(self):
        with tempfile.TemporaryDirectory() as tmp:
            venv = make_venv(self, sys.executable, tmp)
            v_python = os.path.join(venv, "bin", "python")
            install = subprocess.run([v_python, "-m", "pip", "install", "--no-build-isolation", SOURCE_DIR],
                                     cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=600)
            self.assertEqual(install.returncode, 0, install.stdout[-3000:] + install.stderr[-3000:])
            where = subprocess.run([v_python, "-c", "import poly1305, sys; print(poly1305.__file__)"],
                                   cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=60)
            package = os.path.dirname(where.stdout.strip())
            self.assertTrue(package.startswith(venv + os.sep), where.stdout + where.stderr)
            # The build tree's files, the library named for this interpreter.
            named = "_poly1305" + sysconfig.get_config_var("EXT_SUFFIX")
            self.assertEqual(package_listing(package),
                             sorted(re.sub(r"(^|/)_poly1305\.[^/]*$", r"\g<1>" + named, p)
                                    for p in package_listing(built_package())))
            tag_the_sample(self, venv, tmp)
            # What this interpreter's pip recorded: the licence in the metadata and its file.
            licence = subprocess.run([v_python, "-c", INSTALLED_LICENCE], cwd=tmp, env=offline_env(),
                                     capture_output=True, text=True, timeout=60)
            self.assertEqual(licence.returncode, 0, licence.stderr)
            self.assertEqual(json.loads(licence.stdout), ["MIT", "The poly1305 authors", ["LICENSE"],
                                                          the_licence().decode()])
            env = offline_env(POLY1305_TEST_INSTALLED="1", POLY1305_FIXTURES=FIXTURES, POLY1305_SOURCE_DIR=SOURCE_DIR)
            for script in PACKAGE_TESTS:
                tests = subprocess.run([v_python, os.path.join(SOURCE_DIR, "tests", "python", script)],
                                       cwd=tmp, env=env, capture_output=True, text=True, timeout=600)
                self.assertEqual(tests.returncode, 0, f"{script} with the installed package:\n" + tests.stderr[-5000:])

    def test_pip_install_editable_imports_the_sources(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = extract_sdist(self, os.path.join(tmp, "src"))
            sources = os.path.join(tree, "python", "poly1305")
            # What an earlier editable install left, in a build's directory
            # too: replaced by this install's files.
            os.makedirs(os.path.join(sources, "avx512ifma"))
            for stale in ("_poly1305.cpython-30-x86_64-linux-gnu.so", "avx512ifma/_poly1305.so"):
                with open(os.path.join(sources, stale), "wb"):
                    pass
            venv = make_venv(self, sys.executable, tmp)
            v_python = os.path.join(venv, "bin", "python")
            install = subprocess.run([v_python, "-m", "pip", "install", "--no-build-isolation", "-e", tree],
                                     cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=600)
            self.assertEqual(install.returncode, 0, install.stdout[-3000:] + install.stderr[-3000:])
            where = subprocess.run([v_python, "-c", "import poly1305; print(poly1305.__file__)"],
                                   cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=60)
            self.assertEqual(where.stdout, os.path.join(sources, "__init__.py") + "\n", where.stderr)
            # Beside the sources: the library files of the editable build, at
            # the root and in the builds' directories, and nothing older.
            built = os.path.join(tree, "build", f"editable-{sys.implementation.cache_tag}", "python", "poly1305")
            libraries = library_files(built)
            self.assertTrue(libraries)
            self.assertEqual(sorted(library_files(sources)), libraries)
            self.assertFalse(os.path.exists(os.path.join(sources, "avx512ifma")) and
                             "avx512ifma" not in {p.split("/")[0] for p in libraries})
            tag_the_sample(self, venv, tmp)
            # No setup.py develop fallback wrote its metadata into the tree.
            self.assertEqual([d for d, _, names in os.walk(tree) for n in names + [d] if n.endswith(".egg-info")], [])
            # A change to the sources takes effect without installing again.
            with open(os.path.join(sources, "__init__.py"), "a") as f:
                f.write("\nEDITED = True\n")
            edited = subprocess.run([v_python, "-c", "import poly1305; print(poly1305.EDITED)"],
                                    cwd=tmp, env=offline_env(), capture_output=True, text=True, timeout=60)
            self.assertEqual(edited.stdout, "True\n", edited.stderr)


def check_wheel(test, wheel_path, platforms, package_dir):
    """The wheel holds exactly the package's files (its modules, py.typed,
    _version.py and the library files of package_dir, at the root and in the
    builds' directories) and its metadata, is tagged for any Python 3 on each
    of platforms, and its RECORD gives every file's hash."""
    version = poly1305.__version__
    dist_info = f"poly1305-{version}.dist-info"
    test.assertEqual(os.path.basename(wheel_path), f"poly1305-{version}-py3-none-{'.'.join(platforms)}.whl")
    sources = os.path.join(SOURCE_DIR, "python", "poly1305")
    modules = [n for n in os.listdir(sources) if n.endswith(".py") and n != "_version.py"] + ["py.typed", "_version.py"]
    libraries = library_files(package_dir)
    test.assertTrue(libraries, package_dir)
    with zipfile.ZipFile(wheel_path) as wheel:
        names = sorted(wheel.namelist())
        test.assertEqual(names, sorted([f"poly1305/{n}" for n in modules + libraries] +
                                       [f"{dist_info}/{n}" for n in ("METADATA", "WHEEL", "RECORD",
                                                                     "entry_points.txt", "licenses/LICENSE")]))
        test.assertEqual(wheel.read(f"{dist_info}/licenses/LICENSE"), the_licence())
        test.assertEqual(wheel.read(f"{dist_info}/entry_points.txt").decode(),
                         "[console_scripts]\npoly1305 = poly1305.__main__:console_script\n")
        for library in libraries:
            with open(os.path.join(package_dir, library), "rb") as f:
                test.assertEqual(wheel.read(f"poly1305/{library}"), f.read())
            test.assertEqual(wheel.getinfo(f"poly1305/{library}").external_attr >> 16, 0o755)
        test.assertEqual(wheel.read(f"{dist_info}/WHEEL").decode().splitlines(),
                         ["Wheel-Version: 1.0", "Generator: poly1305_build", "Root-Is-Purelib: false"] +
                         [f"Tag: py3-none-{platform}" for platform in platforms])
        meta = wheel.read(f"{dist_info}/METADATA").decode().split("\n\n", 1)[0].splitlines()
        test.assertIn("Name: poly1305", meta)
        test.assertIn(f"Version: {version}", meta)
        for field in LICENCE_FIELDS:
            test.assertIn(field, meta)
        rows = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
        test.assertEqual(sorted(row[0] for row in rows), names)
        for path, digest, size in rows:
            if path == f"{dist_info}/RECORD":
                test.assertEqual((digest, size), ("", ""))
                continue
            data = wheel.read(path)
            want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            test.assertEqual((digest, size), (want, str(len(data))), path)


def readelf_dynamic(readelf, path):
    """(NEEDED names, RPATH and RUNPATH entries, symbol versions needed) as readelf reads them."""
    text = subprocess.run([readelf, "-d", "-V", "-W", path], check=True, capture_output=True, text=True,
                          timeout=60).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", text)
    paths = [(kind, value) for kind, value in re.findall(r"\((RPATH|RUNPATH)\)\s+Library r\w+: \[(.*)\]", text)]
    versions = re.findall(r"^\s+0x[0-9a-f]+:\s+Name: (\S+)\s+Flags:", text, re.M)
    return needed, paths, sorted(versions)


def with_builds(test, tmp, builds):
    """A copy of this build's package directory whose builds' directories
    hold the files given ({directory: file path}) under the generic file's name."""
    here = os.path.join(tmp, "package", "poly1305")
    shutil.copytree(built_package(), here, ignore=shutil.ignore_patterns("__pycache__"))
    generic = os.path.basename(poly1305._loader.library_file(here, None, {}))
    for directory, path in builds.items():
        os.makedirs(os.path.join(here, directory), exist_ok=True)  # the build tree may hold it already
        shutil.copy2(path, os.path.join(here, directory, generic))
    return here, generic


# A library to break the policy with: -DUSE_COS calls libm, -DUSE_GETRANDOM
# a function of glibc 2.25.
C_SOURCE = """
#include <math.h>
#include <sys/random.h>
volatile double x = 0.5;
int plain(void) { return 1; }
#ifdef USE_COS
int calls_cos(void) { return cos(x) > 0; }
#endif
#ifdef USE_GETRANDOM
int calls_getrandom(char *p) { return (int)getrandom(p, 1, 0); }
#endif
"""


def elf_header(machine, wide, big_endian=False, elf_type=3):
    """The 64 bytes of an ELF header: its identification, type (3: a shared
    library) and machine; the rest zero."""
    order = ">" if big_endian else "<"
    ident = b"\x7fELF" + bytes([2 if wide else 1, 2 if big_endian else 1, 1]) + bytes(9)
    return ident + struct.pack(order + "HH", elf_type, machine) + bytes(44)


def pe_header(machine, dll=True):
    """A PE file's first bytes: the DOS header, pointing (e_lfanew, at 0x3c)
    at the PE signature, the COFF header with the machine and, for a DLL,
    IMAGE_FILE_DLL among the characteristics; the rest zero."""
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, 0xF0, 0x2022 if dll else 0x0022)
    return dos + coff + bytes(0xF0)


class Wheels(unittest.TestCase):
    def make_wheel(self, package_dir, platform, out):
        made = subprocess.run([sys.executable, BACKEND, "--package-dir", package_dir, "--platform", platform,
                               "--out", out], capture_output=True, text=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        return made.stdout.strip(), made.stderr

    def test_wheels_of_this_build_the_cross_builds_and_the_windows_build(self):
        arch = HOST[len("linux_"):]
        host_tags = [f"manylinux_2_17_{arch}", f"manylinux2014_{arch}"] if HOST.startswith("linux_") else [HOST]
        readelf = cache_value("CMAKE_READELF")
        cases = [(None, built_package(), HOST, host_tags)] + [
            (preset, os.path.join(SOURCE_DIR, "build", preset, "python", "poly1305"), platform, tags)
            for preset, platform, tags in OTHER_BUILDS]
        for preset, package_dir, platform, tags in cases:
            with self.subTest(preset or "this build"), tempfile.TemporaryDirectory() as out:
                if not os.path.isdir(package_dir) or not any(LIBRARY.match(n) for n in os.listdir(package_dir)):
                    self.skipTest(f"{package_dir} holds no library: `cmake --workflow --preset {preset}` builds it "
                                  f"(the preset_{preset} test, which needs that preset's compiler and emulator)")
                wheel, said = self.make_wheel(package_dir, platform, out)
                self.assertEqual(said, "")
                check_wheel(self, wheel, tags, package_dir)
                if platform.startswith("linux_") and readelf:
                    # The policy's reader of ELF files reads what readelf reads.
                    backend = load_backend()
                    for library in library_files(package_dir):
                        with open(os.path.join(package_dir, library), "rb") as f:
                            _, _, needed, paths, versions = backend.elf_dynamic(f.read())
                        self.assertEqual((needed, paths, sorted(versions)),
                                         readelf_dynamic(readelf, os.path.join(package_dir, library)))

    @unittest.skipUnless(HOST.startswith("linux_"), "the manylinux policy is checked on Linux")
    def test_a_file_that_breaks_the_policy_leaves_the_plain_tag_and_says_why(self):
        cc = cache_value("CMAKE_C_COMPILER")
        arch = HOST[len("linux_"):]
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "variant.c")
            with open(source, "w") as f:
                f.write(C_SOURCE)
            with open(os.path.join(tmp, "extra.c"), "w") as f:
                f.write("int extra(void) { return 2; }\n")
            subprocess.run([cc, "-shared", "-fPIC", "-o", os.path.join(tmp, "libextra.so"),
                            os.path.join(tmp, "extra.c")], check=True, timeout=120)
            # A variant goes into a build's directory of a copy of this
            # package: every file the wheel carries is checked.
            cases = [
                # (why, compiler options of the variant, or a file; platform; tags, or the words of the reason)
                ("libm, which the policy allows", ["-DUSE_COS", "-Wl,--no-as-needed", "-lm"], HOST,
                 [f"manylinux_2_17_{arch}", f"manylinux2014_{arch}"]),
                ("a symbol of glibc 2.25 sets the tag's version", ["-DUSE_GETRANDOM"], HOST,
                 [f"manylinux_2_25_{arch}"]),
                ("a RUNPATH", ["-Wl,-rpath,/opt/poly1305/lib", "-Wl,--enable-new-dtags"], HOST,
                 "poly1305/x86-64-v3/{name} sets RUNPATH (/opt/poly1305/lib)"),
                ("an RPATH", ["-Wl,-rpath,/opt/poly1305/lib", "-Wl,--disable-new-dtags"], HOST,
                 "poly1305/x86-64-v3/{name} sets RPATH (/opt/poly1305/lib)"),
                ("a library outside the policy's", [f"-L{tmp}", "-Wl,--no-as-needed", "-lextra"], HOST,
                 "poly1305/x86-64-v3/{name} needs libextra.so, which is not among the policy's libraries"),
            ]
            for i, (why, link, platform, want) in enumerate(cases):
                with self.subTest(why):
                    variant = link
                    if isinstance(link, list):
                        variant = os.path.join(tmp, f"variant{i}.so")
                        defines = [o for o in link if o.startswith("-D")]
                        subprocess.run([cc, "-shared", "-fPIC", "-O2", *defines, "-o", variant, source,
                                        *[o for o in link if o not in defines]], check=True, timeout=120)
                    here, name = with_builds(self, os.path.join(tmp, str(i)), {"x86-64-v3": variant})
                    out = os.path.join(tmp, str(i), "out")
                    wheel, said = self.make_wheel(here, platform, out)
                    if isinstance(want, list):
                        self.assertEqual(said, "")
                        check_wheel(self, wheel, want, here)
                        continue
                    self.assertEqual(os.path.basename(wheel),
                                     f"poly1305-{poly1305.__version__}-py3-none-{platform}.whl")
                    self.assertTrue(said.startswith(f"poly1305_build: the wheel is tagged {platform}, "
                                                    "not manylinux: "), said)
                    self.assertIn(want.format(name=name), said)

    def refused(self, package_dir, platform, out):
        """The one line the writer says when it refuses the wheel, less its
        prefix: status 1, nothing on standard output, no file in out."""
        made = subprocess.run([sys.executable, BACKEND, "--package-dir", package_dir, "--platform", platform,
                               "--out", out], capture_output=True, text=True, timeout=120)
        self.assertEqual((made.returncode, made.stdout), (1, ""), made.stderr)
        self.assertEqual(os.listdir(out), [])
        self.assertEqual(len(made.stderr.splitlines()), 1, made.stderr)
        prefix = "poly1305_build: no wheel written: "
        self.assertTrue(made.stderr.startswith(prefix), made.stderr)
        return made.stderr[len(prefix):].rstrip("\n")

    @unittest.skipUnless(HOST in ("linux_x86_64", "linux_aarch64"), "the cases are written for these hosts")
    def test_a_wheel_whose_library_files_are_not_for_its_platform_is_not_written(self):
        cc = cache_value("CMAKE_C_COMPILER")
        arch = HOST[len("linux_"):]
        (other, other_machine), host_machine = (("aarch64", 183), 62) if arch == "x86_64" else (("x86_64", 62), 183)
        amd64, i386, arm64, arm = 0x8664, 0x14C, 0xAA64, 0x1C0  # PE machines
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "variant.c")
            with open(source, "w") as f:
                f.write(C_SOURCE)
            subprocess.run([cc, "-fPIC", "-O2", "-c", "-o", os.path.join(tmp, "object.o"), source], check=True,
                           timeout=120)
            with open(os.path.join(tmp, "object.o"), "rb") as f:
                object_file = f.read()
            generic = [p for p in library_files(built_package()) if "/" not in p][0]
            with open(os.path.join(built_package(), generic), "rb") as f:
                cut = f.read()[:256]
            unchecked = ("the library files of a {platform} wheel are not checked here (the platforms checked are "
                         "linux_ARCH for ARCH among x86_64, i686, aarch64, s390x, and win_amd64)")
            cases = [
                # (why; what the library files become: {"all": bytes, "x86-64-v3": bytes or None to
                # remove}, "all" first; platform; the line, less its prefix)
                ("a Linux package directory as win_amd64", {}, "win_amd64",
                 f"poly1305/{{generic}} is an ELF file ({arch}), not a PE file for win_amd64{{and_others}}"),
                (f"an {other} library for {HOST}", {"x86-64-v3": elf_header(other_machine, True)}, HOST,
                 f"poly1305/x86-64-v3/{{name}} is built for {other}, not {arch}"),
                ("a 32-bit x86 library", {"x86-64-v3": elf_header(3, False)}, HOST,
                 f"poly1305/x86-64-v3/{{name}} is built for i686, not {arch}"),
                ("x86-64 code in a 32-bit file (x32)", {"x86-64-v3": elf_header(62, False)}, HOST,
                 f"poly1305/x86-64-v3/{{name}} is built for ELF machine 62, 32-bit little-endian, not {arch}"),
                ("a big-endian 64-bit ARM library", {"x86-64-v3": elf_header(183, True, big_endian=True)}, HOST,
                 f"poly1305/x86-64-v3/{{name}} is built for ELF machine 183, 64-bit big-endian, not {arch}"),
                ("a Windows DLL in a Linux wheel", {"x86-64-v3": pe_header(amd64)}, HOST,
                 f"poly1305/x86-64-v3/{{name}} is a PE file (win_amd64), not an ELF file for {arch}"),
                ("a shared library without a dynamic section", {"x86-64-v3": elf_header(host_machine, True)}, HOST,
                 "poly1305/x86-64-v3/{name} has no dynamic section"),
                ("an object file, which the loader cannot load", {"x86-64-v3": object_file}, HOST,
                 "poly1305/x86-64-v3/{name} is not a shared library (ELF type 1)"),
                ("not an ELF file", {"x86-64-v3": b"not a library\n"}, HOST, "poly1305/x86-64-v3/{name} is not an ELF file"),
                ("a library cut short", {"x86-64-v3": cut}, HOST, "poly1305/x86-64-v3/{name} is a damaged ELF file"),
                ("32-bit Windows DLLs as win_amd64", {"all": pe_header(i386)}, "win_amd64",
                 "poly1305/{generic} is built for PE machine 0x014c, not win_amd64{and_others}"),
                ("an ARM64 DLL among AMD64 ones", {"all": pe_header(amd64), "x86-64-v3": pe_header(arm64)}, "win_amd64",
                 "poly1305/x86-64-v3/{name} is built for PE machine 0xaa64, not win_amd64"),
                ("a 32-bit ARM DLL among AMD64 ones", {"all": pe_header(amd64), "x86-64-v3": pe_header(arm)}, "win_amd64",
                 "poly1305/x86-64-v3/{name} is built for PE machine 0x01c0, not win_amd64"),
                ("a Windows executable, not a DLL", {"all": pe_header(amd64), "x86-64-v3": pe_header(amd64, dll=False)},
                 "win_amd64", "poly1305/x86-64-v3/{name} is a PE file but not a DLL"),
                ("not a PE file", {"all": pe_header(amd64), "x86-64-v3": b"MZ not a library\n"}, "win_amd64",
                 "poly1305/x86-64-v3/{name} is not a PE file"),
                ("no library file", {"all": None}, HOST, "no _poly1305 library file in {here}"),
                ("a processor not checked here", {}, "linux_riscv64", unchecked),
                ("32-bit Windows, not checked here", {}, "win32", unchecked),
                ("macOS, not checked here", {}, "macosx_11_0_arm64", unchecked),
                ("a manylinux platform asked for by name", {}, f"manylinux_2_28_{arch}", unchecked),
            ]
            for i, (why, replaced, platform, want) in enumerate(cases):
                with self.subTest(why):
                    here, name = with_builds(self, os.path.join(tmp, str(i)), {})
                    os.makedirs(os.path.join(here, "x86-64-v3"), exist_ok=True)
                    shutil.copy2(os.path.join(here, name), os.path.join(here, "x86-64-v3", name))
                    for where, data in sorted(replaced.items()):  # "all" before "x86-64-v3"
                        for library in library_files(here) if where == "all" else [f"{where}/{name}"]:
                            os.remove(os.path.join(here, library))
                            if data is not None:
                                with open(os.path.join(here, library), "wb") as f:
                                    f.write(data)
                    others = len(library_files(here)) - 1
                    and_others = f" (and {others} other library file{'s' * (others > 1)} not for {platform})"
                    out = os.path.join(tmp, str(i), "out")
                    os.makedirs(out)
                    self.assertEqual(self.refused(here, platform, out),
                                     want.format(name=name, generic=name, here=here, and_others=and_others,
                                                 platform=platform))
            # DLLs of the AMD64 machine make a win_amd64 wheel.
            here, _ = with_builds(self, os.path.join(tmp, "win_amd64"), {})
            for library in library_files(here):
                with open(os.path.join(here, library), "wb") as f:
                    f.write(pe_header(amd64))
            wheel, said = self.make_wheel(here, "win_amd64", os.path.join(tmp, "win_amd64", "out"))
            self.assertEqual(said, "")
            check_wheel(self, wheel, ["win_amd64"], here)
        # The other builds' directories, where they are built, as this host's wheel.
        for preset, platform, _ in OTHER_BUILDS:
            package_dir = os.path.join(SOURCE_DIR, "build", preset, "python", "poly1305")
            with self.subTest(f"the {preset} build as {HOST}"), tempfile.TemporaryDirectory() as out:
                libraries = library_files(package_dir) if os.path.isdir(package_dir) else []
                if not libraries:
                    self.skipTest(f"{package_dir} holds no library: `cmake --workflow --preset {preset}` builds it")
                first = [p for p in libraries if "/" not in p][0]
                built_for = "a PE file (win_amd64), not an ELF file for" if preset == "windows" else \
                    f"built for {preset}, not"
                others = len(libraries) - 1
                self.assertEqual(self.refused(package_dir, HOST, out),
                                 f"poly1305/{first} is {built_for} {arch}" +
                                 (f" (and {others} other library file{'s' * (others > 1)} not for {HOST})"
                                  if others else ""))

    def test_a_wheel_installs_and_tags_the_rfc8439_vectors(self):
        vectors = [(name, key.hex(), message.hex(), tag.hex()) for name, key, message, tag in read_vectors()]
        self.assertTrue(vectors)
        script = ("import json, sys, poly1305; vectors = json.loads(sys.stdin.read()); "
                  "print(json.dumps([poly1305.library_file] + [poly1305.tag(bytes.fromhex(k), bytes.fromhex(m)).hex() "
                  "for _, k, m, _ in vectors]))")
        with tempfile.TemporaryDirectory() as tmp:
            # The generic file stands for each build: it runs anywhere.
            generic = poly1305._loader.library_file(built_package(), None, {})
            here, name = with_builds(self, tmp, {"x86-64-v3": generic, "avx512ifma": generic})
            wheel, _ = self.make_wheel(here, HOST, os.path.join(tmp, "dist"))
            venv = make_venv(self, sys.executable, tmp)
            v_python = os.path.join(venv, "bin", "python")
            install = subprocess.run([v_python, "-m", "pip", "install", "--no-deps", wheel], cwd=tmp,
                                     env=offline_env(), capture_output=True, text=True, timeout=300)
            self.assertEqual(install.returncode, 0, install.stdout[-3000:] + install.stderr[-3000:])
            where = subprocess.run([v_python, "-c", "import poly1305; print(poly1305.__file__)"], cwd=tmp,
                                   env=offline_env(), capture_output=True, text=True, timeout=60)
            installed = os.path.dirname(where.stdout.strip())
            self.assertEqual(package_listing(installed), package_listing(here))
            best = poly1305._loader.choose(poly1305._loader.active_features(), ["x86-64-v3", "avx512ifma"])
            for wanted, directory in (("", best), ("generic", "generic")):
                with self.subTest(POLY1305_LIBRARY=wanted):
                    run = subprocess.run([v_python, "-c", script], input=json.dumps(vectors), cwd=tmp,
                                         env=offline_env(POLY1305_LIBRARY=wanted), capture_output=True, text=True,
                                         timeout=60)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    path = os.path.join(installed, name) if directory == "generic" else \
                        os.path.join(installed, directory, name)
                    self.assertEqual(json.loads(run.stdout), [path] + [tag for _, _, _, tag in vectors])
            tag_the_sample(self, venv, tmp)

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
                licence = sdist.extractfile(f"{base}/LICENSE").read()
        self.assertEqual(names.count("PKG-INFO"), 1)
        self.assertEqual(len(names), len(set(names)), "a file is there twice")
        for path in ("pyproject.toml", "CMakeLists.txt", "python/build_backend/poly1305_build.py",
                     "python/poly1305/__init__.py", "python/poly1305/__main__.py", "python/poly1305/py.typed",
                     "src/poly1305.h"):
            self.assertIn(path, names)
        self.assertEqual([n for n in names if n.startswith(("build/", ".git/")) or "__pycache__" in n
                          or re.match(r"python/poly1305/(_version\.py$|([^/]+/)?_poly1305\.)", n)], [])
        self.assertIn(f"Version: {poly1305.__version__}\n", pkg_info)
        for field in LICENCE_FIELDS:
            self.assertIn(field + "\n", pkg_info.split("\n\n", 1)[0] + "\n")
        self.assertEqual(licence, the_licence())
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

    @unittest.skipIf(sys.version_info < (3, 11), "tomllib, which the reader is compared with, is Python 3.11's")
    def test_the_backends_reader_of_pyproject_reads_as_tomllib(self):
        import tomllib
        backend = load_backend()
        with open(os.path.join(SOURCE_DIR, "pyproject.toml"), "rb") as f:
            text = f.read().decode()
        cases = [("pyproject.toml", text, "project"), ("pyproject.toml", text, "project.scripts"),
                 ("arrays over lines, comments, inline tables", '[project]\nname = "x"  # the name\n'
                  'authors = [\n  {name = "A"},  # first\n  { name = "B", email = "b@example.org" },\n]\n'
                  'license-files = [ "LICENSE", "NOTICE", ]\nempty = []\n\n[other]\nkey = "v"\n', "project")]
        for why, toml, table in cases:
            with self.subTest(why, table=table):
                want = tomllib.loads(toml)
                for key in table.split("."):
                    want = want[key]
                got = backend.table_by_reading(toml, table)
                self.assertTrue(got)
                self.assertEqual(got, {k: v for k, v in want.items() if not isinstance(v, dict) or table != "project"
                                       or k != "scripts"})

    def test_a_licence_file_missing_is_an_error(self):
        backend = load_backend()
        with tempfile.TemporaryDirectory() as tree:
            for name in ("pyproject.toml", "CMakeLists.txt", "README.md"):
                shutil.copy2(os.path.join(SOURCE_DIR, name), tree)
            saved, backend.ROOT = backend.ROOT, tree
            try:
                with self.assertRaises(RuntimeError) as raised:
                    backend.metadata()
            finally:
                backend.ROOT = saved
        self.assertEqual(str(raised.exception),
                         f"poly1305_build: the license-files pattern 'LICENSE' matches no file in {tree}")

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
                    # What an editable install puts beside the sources stays out.
                    os.makedirs(os.path.join(tree, "python", "poly1305", "x86-64-v3"))
                    for made_by_install in ("_version.py", "_poly1305.so", "x86-64-v3/_poly1305.so"):
                        with open(os.path.join(tree, "python", "poly1305", made_by_install), "wb"):
                            pass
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
    # Skipped (77) when every test was skipped whole; a skipped subtest's id
    # is its test's followed by the subtest's description.
    skipped_whole = [test for test, _ in result.skipped if " " not in test.id()]
    sys.exit(1 if not result.wasSuccessful() else 77 if result.testsRun == len(skipped_whole) else 0)
