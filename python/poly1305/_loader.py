"""Which _poly1305 library file the package loads, chosen once at import.

The generic file, at the package's root, asks the processor for itself per
context; x86-64-v3/ (AVX2) and avx512ifma/ (AVX2, AVX-512 F, VL and IFMA) may
hold builds that take those features as given, under the same file name. The
best build present whose every feature glibc's record marks active (x86,
glibc 2.33 and later: the processor has it and the system lets programs use
it; reading the record is a call, never a cpuid) is loaded, else the generic
file. POLY1305_LIBRARY names the build instead: one absent or that this
machine cannot run, or any other name, fails the import, never loaded.
"""
import ctypes
import importlib.machinery
import os
import sys
from typing import AbstractSet, Any, Iterable, Mapping, Optional

ENVIRONMENT_VARIABLE, GENERIC = "POLY1305_LIBRARY", "generic"
# Each feature in glibc's record (<bits/platform/x86.h>): the leaf's index
# (1: cpuid leaf 7, subleaf 0), the register (1: ebx), the bit.
FEATURES = {"AVX2": (1, 1, 5), "AVX512F": (1, 1, 16), "AVX512_IFMA": (1, 1, 21), "AVX512VL": (1, 1, 31)}
# The other builds, best first, with the features each takes as given: all
# their code may assume (no -march level; the rows' own flags on the rows'
# files). glibc's tunables mask F and VL but leave IFMA active: all four.
BUILDS = (("avx512ifma", ("AVX2", "AVX512F", "AVX512VL", "AVX512_IFMA")), ("x86-64-v3", ("AVX2",)))
NAMES = (GENERIC,) + tuple(name for name, _ in BUILDS)


class _CpuidFeature(ctypes.Structure):
    """glibc's struct cpuid_feature: a leaf's registers, and their active bits."""
    _fields_ = [("cpuid", ctypes.c_uint * 4), ("active", ctypes.c_uint * 4)]


def active_features() -> Optional[AbstractSet[str]]:
    """The FEATURES glibc's record marks active; None where there is no record."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        leaf = ctypes.CDLL(None).__x86_get_cpuid_feature_leaf
    except (OSError, AttributeError):  # not glibc 2.33 or later on x86
        return None
    leaf.argtypes = [ctypes.c_uint]
    leaf.restype = ctypes.POINTER(_CpuidFeature)
    # glibc answers an index it does not know with a record of zeros.
    return frozenset(name for name, (index, register, bit) in FEATURES.items()
                     if leaf(index).contents.active[register] >> bit & 1)


def choose(active: Optional[AbstractSet[str]], present: Iterable[str], wanted: Optional[str] = None) -> str:
    """The name of the build to load. active: the features the system lets
    programs use (None: no record); present: the builds the package holds
    besides the generic one; wanted: POLY1305_LIBRARY (None or empty: the
    best build that active allows)."""
    present = frozenset(present)
    if not wanted:
        return next((name for name, assumed in BUILDS if name in present and active is not None
                     and all(feature in active for feature in assumed)), GENERIC)
    if wanted == GENERIC:
        return GENERIC
    assumed = dict(BUILDS).get(wanted)
    if assumed is None:
        raise ImportError(f"poly1305: {ENVIRONMENT_VARIABLE} names no build of this package ({', '.join(NAMES)})")
    why = f"poly1305: {ENVIRONMENT_VARIABLE} names the {wanted} build, which "
    if wanted not in present:
        raise ImportError(why + "this package does not hold")
    if active is None:
        raise ImportError(why + f"assumes {', '.join(assumed)}, and the C library keeps no record of what this "
                                "machine allows (glibc 2.33 or later on x86 does)")
    missing = [feature for feature in assumed if feature not in active]
    if missing:
        raise ImportError(why + f"assumes {', '.join(assumed)}; this machine does not let programs use "
                                f"{', '.join(missing)}")
    return wanted


def _library_in(directory: str) -> Optional[str]:
    """The library file in directory, or None: named for this interpreter or
    for another (the library uses nothing of it; one wheel serves all)."""
    try:
        listed = os.listdir(directory)
    except OSError:
        return None
    suffixes = (".pyd", ".dll") if os.name == "nt" else (".dylib",) if sys.platform == "darwin" else (".so",)
    names = ["_poly1305" + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    names += sorted(name for name in listed if name.startswith("_poly1305.") and name.endswith(suffixes))
    return next((path for path in (os.path.join(directory, name) for name in names) if os.path.isfile(path)), None)


_READ = object()  # library_file's active when not given: glibc's record, read if needed


def library_file(here: Optional[str] = None, active: Any = _READ, environ: Optional[Mapping[str, str]] = None) -> str:
    """The path of the library file to load from the package directory here
    (this file's own by default); active (as for choose, read if needed when
    not given) and environ stand for glibc's record and os.environ."""
    here = here or os.path.dirname(os.path.abspath(__file__))
    environ = os.environ if environ is None else environ
    generic = _library_in(here)
    if generic is None:
        raise ImportError(f"poly1305: the _poly1305 library is not in {here}", name="poly1305._poly1305")
    builds = {name: path for name, _ in BUILDS if (path := _library_in(os.path.join(here, name))) is not None}
    wanted = environ.get(ENVIRONMENT_VARIABLE)
    if active is _READ:
        active = active_features() if builds and wanted != GENERIC else None
    return builds.get(choose(active, builds, wanted), generic)
