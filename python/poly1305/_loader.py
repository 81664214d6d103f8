"""Which _poly1305 library file the package loads."""
import importlib.machinery
import os
import sys


def library_file() -> str:
    """The library file in this package's directory. The library uses nothing
    of the interpreter, so one wheel serves every Python 3: the file may be
    named for the interpreter that built it rather than the one loading it."""
    here = os.path.dirname(os.path.abspath(__file__))
    names = ["_poly1305" + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    platform_suffixes = (".pyd", ".dll") if os.name == "nt" else (".dylib",) if sys.platform == "darwin" else (".so",)
    names += sorted(name for name in os.listdir(here)
                    if name.startswith("_poly1305.") and name.endswith(platform_suffixes))
    for name in names:
        path = os.path.join(here, name)
        if os.path.isfile(path):
            return path
    raise ImportError(f"poly1305: the _poly1305 library is not in {here}", name="poly1305._poly1305")
