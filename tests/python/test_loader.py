"""Which library file the package loads: the choice over reports of what the
machine allows, glibc's record as the package reads it, and imports of
package directories that hold the builds that assume processor features."""
import ctypes
import importlib.machinery
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import BUILD_PYTHONPATH, SAMPLE_KEY, SAMPLE_MESSAGE, SAMPLE_TAG, poly1305

from poly1305 import _loader

ALL = frozenset(("AVX2", "AVX512F", "AVX512VL", "AVX512_IFMA"))
BOTH = ("x86-64-v3", "avx512ifma")
# Reports of what the system lets programs use: (why, active features; None: no record).
REPORTS = [
    ("no glibc record", None),
    ("nothing active", frozenset()),
    ("no AVX2, AVX-512 active (hwcaps=-AVX2)", ALL - {"AVX2"}),
    ("AVX2 without AVX-512F", frozenset({"AVX2"})),
    ("AVX2, and VL and IFMA without F (hwcaps=-AVX512F)", ALL - {"AVX512F"}),
    ("F and VL without IFMA", ALL - {"AVX512_IFMA"}),
    ("AVX2 and F, VL and IFMA", ALL),
]
# What each report allows: the builds it lets run, best first.
ALLOWED = {None: [], frozenset(): [], ALL - {"AVX2"}: [], frozenset({"AVX2"}): ["x86-64-v3"],
           ALL - {"AVX512F"}: ["x86-64-v3"], ALL - {"AVX512_IFMA"}: ["x86-64-v3"], ALL: ["avx512ifma", "x86-64-v3"]}


def glibc_has_the_record():
    try:
        return sys.platform.startswith("linux") and bool(ctypes.CDLL(None).__x86_get_cpuid_feature_leaf)
    except (OSError, AttributeError):
        return False


class Choice(unittest.TestCase):
    def test_the_best_build_present_that_the_report_allows(self):
        for (why, active), present in itertools.product(REPORTS, [(), ("x86-64-v3",), ("avx512ifma",), BOTH]):
            with self.subTest(why, present=present):
                want = next((name for name in ALLOWED[active] if name in present), "generic")
                self.assertEqual(_loader.choose(active, present), want)
                self.assertEqual(_loader.choose(active, present, ""), want)  # set but empty: as unset

    def test_no_report_of_any_features_gets_a_build_it_does_not_allow(self):
        assumed = dict(_loader.BUILDS)
        for n in range(len(ALL) + 1):
            for active in itertools.combinations(sorted(ALL), n):
                chosen = _loader.choose(frozenset(active), BOTH)
                with self.subTest(active=active, chosen=chosen):
                    self.assertTrue(chosen == "generic" or set(assumed[chosen]) <= set(active))

    def test_poly1305_library_names_the_build(self):
        cases = [
            # (why, active, present, POLY1305_LIBRARY, the build chosen or the ImportError's words)
            ("generic, where a better one runs", ALL, BOTH, "generic", "generic"),
            ("generic, with no record", None, (), "generic", "generic"),
            ("x86-64-v3, where avx512ifma runs", ALL, BOTH, "x86-64-v3", "x86-64-v3"),
            ("avx512ifma", ALL, BOTH, "avx512ifma", "avx512ifma"),
            ("avx512ifma with F masked", ALL - {"AVX512F"}, BOTH, "avx512ifma",
             "POLY1305_LIBRARY names the avx512ifma build, which assumes AVX2, AVX512F, AVX512VL, AVX512_IFMA; "
             "this machine does not let programs use AVX512F"),
            ("avx512ifma without IFMA", ALL - {"AVX512_IFMA"}, BOTH, "avx512ifma",
             "does not let programs use AVX512_IFMA"),
            ("x86-64-v3 without AVX2", ALL - {"AVX2"}, BOTH, "x86-64-v3", "does not let programs use AVX2"),
            ("x86-64-v3 with no record", None, BOTH, "x86-64-v3",
             "assumes AVX2, and the C library keeps no record of what this machine allows"),
            ("avx512ifma, absent", ALL, ("x86-64-v3",), "avx512ifma",
             "POLY1305_LIBRARY names the avx512ifma build, which this package does not hold"),
            ("a build this package never holds", ALL, BOTH, "x86-64-v4",
             "POLY1305_LIBRARY names no build of this package (generic, avx512ifma, x86-64-v3)"),
            ("a path", ALL, BOTH, "/tmp/_poly1305.so", "POLY1305_LIBRARY names no build of this package"),
        ]
        for why, active, present, wanted, want in cases:
            with self.subTest(why):
                if want in _loader.NAMES:
                    self.assertEqual(_loader.choose(active, present, wanted), want)
                    continue
                with self.assertRaises(ImportError) as raised:
                    _loader.choose(active, present, wanted)
                self.assertIn(want, str(raised.exception))
                self.assertTrue(str(raised.exception).startswith("poly1305: "), raised.exception)


def fake_package(where, builds, file_name="_poly1305.so"):
    """A package directory holding a file of that name at its root and in each build's directory."""
    os.makedirs(where)
    for directory in ["."] + list(builds):
        os.makedirs(os.path.join(where, directory), exist_ok=True)
        with open(os.path.join(where, directory, file_name), "wb"):
            pass
    return where


class LibraryFile(unittest.TestCase):
    def test_the_path_of_the_chosen_build_in_the_package_directory(self):
        name = "_poly1305" + importlib.machinery.EXTENSION_SUFFIXES[0]
        cases = [
            # (why, builds in the package, names of empty directories, report, environment, the file's directory)
            ("both builds, all allowed", BOTH, (), ALL, {}, "avx512ifma"),
            ("both builds, IFMA not allowed", BOTH, (), ALL - {"AVX512_IFMA"}, {}, "x86-64-v3"),
            ("both builds, no record", BOTH, (), None, {}, "."),
            ("generic forced", BOTH, (), ALL, {"POLY1305_LIBRARY": "generic"}, "."),
            ("a build's directory without its file", ("x86-64-v3",), ("avx512ifma",), ALL, {}, "x86-64-v3"),
            ("the generic file alone", (), (), ALL, {}, "."),
        ]
        for why, builds, empty, active, environ, want in cases:
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                here = fake_package(os.path.join(tmp, "poly1305"), builds, name)
                for directory in empty:
                    os.makedirs(os.path.join(here, directory))
                self.assertEqual(_loader.library_file(here, active, environ),
                                 os.path.normpath(os.path.join(here, want, name)))

    def test_no_generic_file_is_an_import_error_naming_the_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            here = os.path.join(tmp, "poly1305")
            fake_package(here, BOTH)
            os.remove(os.path.join(here, "_poly1305.so"))
            with self.assertRaises(ImportError) as raised:
                _loader.library_file(here, ALL, {})
            self.assertEqual(str(raised.exception), f"poly1305: the _poly1305 library is not in {here}")


def reader_in_child(tunables):
    """The features the package reads as active in a new interpreter run
    with GLIBC_TUNABLES=tunables (None: without the variable)."""
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    if tunables is not None:
        env["GLIBC_TUNABLES"] = tunables
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(_loader.__file__))
    run = subprocess.run([sys.executable, "-c", "from poly1305 import _loader; "
                          "print(' '.join(sorted(_loader.active_features())))"],
                         env=env, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(run.stderr)
    return frozenset(run.stdout.split())


class GlibcRecord(unittest.TestCase):
    @unittest.skipUnless(glibc_has_the_record(), "the C library keeps no record of the processor's features "
                                                 "(__x86_get_cpuid_feature_leaf: glibc 2.33 or later on x86)")
    def test_the_active_bits_are_what_the_kernel_reports_and_tunables_mask(self):
        with open("/proc/cpuinfo") as f:
            flags = next(line for line in f if line.startswith("flags")).split(":", 1)[1].split()
        kernel = {"avx2": "AVX2", "avx512f": "AVX512F", "avx512vl": "AVX512VL", "avx512ifma": "AVX512_IFMA"}
        unmasked = reader_in_child(None)
        self.assertEqual(unmasked, frozenset(feature for flag, feature in kernel.items() if flag in flags))
        # glibc masks AVX2, AVX512F and AVX512VL but leaves IFMA marked
        # active: a build that assumes IFMA must ask for F and VL as well.
        for masked in ("AVX512F", "AVX512VL", "AVX2"):
            with self.subTest(masked=masked):
                self.assertEqual(reader_in_child(f"glibc.cpu.hwcaps=-{masked}"), unmasked - {masked})

    def test_a_c_library_without_the_record_gives_no_report(self):
        class OtherLibrary:  # a C library without __x86_get_cpuid_feature_leaf
            def __init__(self, name):
                pass

        real, ctypes.CDLL = ctypes.CDLL, OtherLibrary
        try:
            self.assertIsNone(_loader.active_features())
        finally:
            ctypes.CDLL = real


CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
here = os.path.join(sys.argv[1], "poly1305")
result = {}
try:
    import poly1305
    result["file"] = poly1305.library_file
    result["tag"] = poly1305.tag(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])).hex()
except ImportError as e:
    result["error"] = str(e)
with open("/proc/self/maps") as f:
    result["mapped"] = sorted({line.split(None, 5)[5].strip() for line in f
                               if len(line.split(None, 5)) == 6 and line.split(None, 5)[5].startswith(here)})
print(json.dumps(result))
"""


@unittest.skipUnless(os.path.isfile("/proc/self/maps"), "no /proc/self/maps to see which files a process maps")
class Import(unittest.TestCase):
    """The build tree's package copied with the generic library in each
    build's directory too (it runs anywhere), imported in a new process."""

    def test_the_package_maps_the_chosen_file_alone_and_a_refused_one_never(self):
        built = os.path.join(BUILD_PYTHONPATH or os.path.dirname(os.path.dirname(poly1305.__file__)), "poly1305")
        generic = os.path.basename(_loader.library_file(built, None, {}))
        active = _loader.active_features()
        without_f = None if active is None else active - {"AVX512F"}
        cases = [
            # (why, environment, the directory of the file loaded, or the ImportError's words)
            ("as it comes", {}, _loader.choose(active, BOTH)),
            ("generic forced", {"POLY1305_LIBRARY": "generic"}, "."),
            ("x86-64-v3 named", {"POLY1305_LIBRARY": "x86-64-v3"},
             "x86-64-v3" if "x86-64-v3" in ALLOWED[active] else
             "keeps no record" if active is None else "does not let programs use AVX2"),
            ("AVX-512F masked", {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX512F"}, _loader.choose(without_f, BOTH)),
            ("avx512ifma named, AVX-512F masked",
             {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX512F", "POLY1305_LIBRARY": "avx512ifma"},
             "keeps no record" if active is None else "does not let programs use AVX512F"),
            ("a name of no build", {"POLY1305_LIBRARY": "avx2"}, "names no build of this package"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            tmp = os.path.realpath(tmp)  # as /proc/self/maps names it
            here = os.path.join(tmp, "poly1305")
            shutil.copytree(built, here, ignore=shutil.ignore_patterns("__pycache__"))
            for build in BOTH:
                os.makedirs(os.path.join(here, build), exist_ok=True)  # the build tree may hold it already
                shutil.copy2(os.path.join(here, generic), os.path.join(here, build, generic))
            for why, extra, want in cases:
                with self.subTest(why):
                    env = {k: v for k, v in os.environ.items()
                           if k not in ("GLIBC_TUNABLES", "POLY1305_LIBRARY", "PYTHONPATH")}
                    env.update(extra, PYTHONDONTWRITEBYTECODE="1")
                    run = subprocess.run([sys.executable, "-c", CHILD, tmp, SAMPLE_KEY.hex(), SAMPLE_MESSAGE.hex()],
                                         env=env, capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    result = json.loads(run.stdout)
                    if want == "generic" or want in BOTH + (".",):
                        path = os.path.normpath(os.path.join(here, "." if want == "generic" else want, generic))
                        self.assertEqual(result, {"file": path, "tag": SAMPLE_TAG.hex(), "mapped": [path]})
                    else:
                        self.assertEqual(result["mapped"], [])
                        self.assertIn(want, result["error"])
                        self.assertNotIn("file", result)


PROGRAM = """
try:
    import poly1305
except ImportError as e:
    print("caught:", e)
"""


class BrokenInstall(unittest.TestCase):
    def test_a_program_run_with_dash_m_catches_the_import_error_and_goes_on(self):
        # A package of its own, run as `python -m program`, whose __init__
        # imports poly1305 from a copy without a loadable library file
        # (none, or one that is not a library): the ImportError names the
        # file's role and the cause, and the program goes on to its __main__.
        built = os.path.join(BUILD_PYTHONPATH or os.path.dirname(os.path.dirname(poly1305.__file__)), "poly1305")
        cases = [("no library file", None,
                  "poly1305: the package could not be loaded (ImportError: poly1305: the _poly1305 library is not in "),
                 ("a file that is not a library", b"not a library",
                  "poly1305: the package could not be loaded (OSError: " + os.path.join("{here}", "_poly1305"))]
        for why, content, want in cases:
            with self.subTest(why), tempfile.TemporaryDirectory() as tmp:
                here = os.path.join(tmp, "poly1305")
                shutil.copytree(built, here, ignore=shutil.ignore_patterns("__pycache__", "_poly1305*", *BOTH))
                if content is not None:
                    with open(os.path.join(here, os.path.basename(poly1305.library_file)), "wb") as f:
                        f.write(content)
                os.makedirs(os.path.join(tmp, "program"))
                with open(os.path.join(tmp, "program", "__init__.py"), "w") as f:
                    f.write(PROGRAM)
                with open(os.path.join(tmp, "program", "__main__.py"), "w") as f:
                    f.write("print('still running')\n")
                env = {k: v for k, v in os.environ.items() if k not in ("POLY1305_LIBRARY", "PYTHONPATH")}
                env.update(PYTHONPATH=tmp, PYTHONDONTWRITEBYTECODE="1")
                run = subprocess.run([sys.executable, "-m", "program"], env=env, capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                caught, running = run.stdout.splitlines()
                self.assertTrue(caught.startswith("caught: " + want.format(here=here)), caught)
                self.assertEqual(running, "still running")


if __name__ == "__main__":
    unittest.main()
