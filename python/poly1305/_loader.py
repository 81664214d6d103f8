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
from typing import AbstractSet, Container, Mapping, Optional

ENVIRONMENT_VARIABLE, GENERIC = "POLY1305_LIBRARY", "generic"
# Each feature in glibc's record (<bits/platform/x86.h>): leaf index (1: cpuid leaf 7.0), register (1: ebx), bit.
FEATURES = {"AVX2": (1, 1, 5), "AVX512F": (1, 1, 16), "AVX512_IFMA": (1, 1, 21), "AVX512VL": (1, 1, 31)}
# The other builds, best first, with every feature their code may assume (no -march level; the rows' own
# flags on the rows' files). glibc's tunables mask F and VL but leave IFMA active: all four are asked for.
BUILDS = {"avx512ifma": ("AVX2", "AVX512F", "AVX512VL", "AVX512_IFMA"), "x86-64-v3": ("AVX2",)}
NAMES = (GENERIC, *BUILDS)


def active_features() -> Optional[AbstractSet[str]]:
    """The FEATURES glibc's record marks active; None where there is no record."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        leaf = ctypes.CDLL(None).__x86_get_cpuid_feature_leaf
    except (OSError, AttributeError):  # not glibc 2.33 or later on x86
        return None
    # struct cpuid_feature: the leaf's four registers, then their active bits.
    leaf.argtypes, leaf.restype = [ctypes.c_uint], ctypes.POINTER(ctypes.c_uint * 8)
    # glibc answers an index it does not know with a record of zeros.
    return frozenset(name for name, (index, register, bit) in FEATURES.items()
                     if leaf(index).contents[4 + register] >> bit & 1)


def choose(active: Optional[AbstractSet[str]], present: Container[str], wanted: Optional[str] = None) -> str:
    """The name of the build to load: wanted (POLY1305_LIBRARY) if set, else the
    best build present besides the generic one that active allows (the features
    the system lets programs use; None: no record)."""
    if not wanted:
        allowed = (name for name, assumed in BUILDS.items() if name in present and active is not None
                   and all(feature in active for feature in assumed))
        return next(allowed, GENERIC)
    if wanted == GENERIC:
        return GENERIC
    if wanted not in BUILDS:
        raise ImportError(f"poly1305: {ENVIRONMENT_VARIABLE} names no build of this package ({', '.join(NAMES)})")
    why, assumed = f"poly1305: {ENVIRONMENT_VARIABLE} names the {wanted} build, which ", ", ".join(BUILDS[wanted])
    if wanted not in present:
        raise ImportError(why + "this package does not hold")
    if active is None:
        raise ImportError(why + f"assumes {assumed}, and the C library keeps no record of what this machine allows "
                                "(glibc 2.33 or later on x86 does)")
    missing = [feature for feature in BUILDS[wanted] if feature not in active]
    if missing:
        raise ImportError(why + f"assumes {assumed}; this machine does not let programs use {', '.join(missing)}")
    return wanted


def _library_in(directory: str) -> Optional[str]:
    """The library file in directory, or None: named for this interpreter or
    for another (the library uses nothing of it; one wheel serves all)."""
    try:
        listed = sorted(os.listdir(directory))
    except OSError:
        return None
    names = ["_poly1305" + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    names += [name for name in listed if name.startswith("_poly1305.") and name.endswith((".so", ".pyd"))]
    return next((path for path in (os.path.join(directory, name) for name in names) if os.path.isfile(path)), None)


def library_file(here: str, active: Optional[AbstractSet[str]], environ: Mapping[str, str]) -> str:
    """The path of the library file to load from the package directory here;
    active (as for choose) and environ stand for glibc's record and os.environ."""
    generic = _library_in(here)
    if generic is None:
        raise ImportError(f"poly1305: the _poly1305 library is not in {here}", name="poly1305._poly1305")
    builds = {name: path for name in BUILDS if (path := _library_in(os.path.join(here, name))) is not None}
    return builds.get(choose(active, builds, environ.get(ENVIRONMENT_VARIABLE)), generic)
