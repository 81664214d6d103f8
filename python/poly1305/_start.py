"""The tool's start-up: Ctrl-C and failures before the tool's own code runs.

`python3 -m poly1305` and the `poly1305` console script import the package
(ctypes, hmac, the library, the length table) before the tool's module runs
at all. The package imports this module first; when that import is the
tool starting, it installs, until the tool takes over (__main__.run):

- a SIGINT handler that writes the tool's one line and ends the process
  with 130 (nothing has been read or written yet, so nothing is lost);
- an exception hook that turns a failed start (a broken install: a missing
  `_version.py` or library file, a library that cannot be loaded) into one
  line naming what failed and status 2, never a traceback.

An ordinary `import poly1305` changes neither: the tool is starting only
when runpy is running `poly1305.__main__` (python3 -m poly1305), or when the
main program's top level imports `poly1305.__main__` (the console script's
wrapper does). SIGINT is left alone where it is not Python's default
handler, such as ignored by a parent.
"""
import os
import sys

import _signal

TOOL_MODULE = "poly1305.__main__"
EXIT_ERROR, EXIT_INTERRUPTED = 2, 130


def _write_stderr(line: str) -> None:
    try:
        os.write(2, line.encode("ascii", "replace"))
    except OSError:
        pass


def _interrupted_while_starting(signum, frame):
    _write_stderr("poly1305: interrupted\n")
    os._exit(EXIT_INTERRUPTED)


def _failed_while_starting(kind, value, traceback):
    if issubclass(kind, KeyboardInterrupt):
        _interrupted_while_starting(None, None)
    # No argument has been read yet: what an import or a load says names
    # files of the install, never a value given to the tool.
    what = f"{kind.__name__}: {value}" if issubclass(kind, (ImportError, OSError)) else kind.__name__
    _write_stderr(f"poly1305: the package could not be loaded ({what})\n")
    os._exit(EXIT_ERROR)


# The import system's own modules, by the names their frames carry: frozen,
# they are named _frozen_importlib until the importlib package renames them.
IMPORT_SYSTEM = frozenset(("_frozen_importlib", "_frozen_importlib_external", "importlib._bootstrap",
                           "importlib._bootstrap_external"))


def _tool_is_starting() -> bool:
    frame = sys._getframe(1)
    while frame is not None:
        module = frame.f_globals.get("__name__")
        if module == "runpy" and frame.f_locals.get("mod_name") == TOOL_MODULE:
            return True
        if module in IMPORT_SYSTEM and frame.f_locals.get("name") == TOOL_MODULE:
            caller = frame.f_back
            while caller is not None and caller.f_globals.get("__name__") in IMPORT_SYSTEM:
                caller = caller.f_back
            return (caller is not None and caller.f_code.co_name == "<module>"
                    and caller.f_globals.get("__name__") == "__main__")
        frame = frame.f_back
    return False


def guard() -> None:
    """Installs the start-up handling (see above). Calling it again does nothing."""
    if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        try:
            _signal.signal(_signal.SIGINT, _interrupted_while_starting)
        except ValueError:  # not the main thread
            pass
    if sys.excepthook is sys.__excepthook__:
        sys.excepthook = _failed_while_starting


def is_guarding() -> bool:
    return _signal.getsignal(_signal.SIGINT) is _interrupted_while_starting


def started() -> None:
    """The tool has taken over (its own SIGINT handler is in place): a later
    exception is no failed start."""
    if sys.excepthook is _failed_while_starting:
        sys.excepthook = sys.__excepthook__


try:
    _starting = _tool_is_starting()
except (AttributeError, ValueError):  # no frames to look at: not CPython
    _starting = False
if _starting:
    guard()
