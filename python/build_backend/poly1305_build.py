"""The PEP 517 build backend of the poly1305 package, standard library only.

build_wheel runs the CMake build of the library alone (no tests, no
benchmark, Release) in a temporary directory, with the interpreter that runs
the backend (so the file gets that interpreter's name), then writes the
wheel from the package directory the build fills: the Python files, the
py.typed marker, the generated _version.py and the library file.

The wheel is tagged py3-none-PLATFORM: the library uses nothing of the
interpreter's API, so any Python 3 on that platform can load it (the package
looks for any _poly1305 file in its own directory).

Run as a script, it writes a wheel, or the sdist, into a directory:

    python3 python/build_backend/poly1305_build.py --out dist           # builds the library, then the wheel
    python3 python/build_backend/poly1305_build.py --sdist --out dist   # the sdist

or a wheel from a package directory some build has already filled, such as
the Windows one (cmake --workflow --preset windows):

    python3 python/build_backend/poly1305_build.py \\
        --package-dir build/windows/python/poly1305 --platform win_amd64 --out dist

Every wheel declares the console script `poly1305` (pyproject.toml's
[project.scripts]) in its entry_points.txt; the installer writes the script.

build_editable (pip install -e .) builds the library the same way, in
build/editable-<interpreter> inside the tree (kept, so that a second
editable install builds only what changed), puts the library file and
_version.py beside the sources in python/poly1305/ (git ignores them), and
writes a wheel whose .pth file puts python/ on the path: the package is then
imported from the sources themselves, and changes to its Python files take
effect without installing again (changes to the C++ sources need another
`pip install -e .`).

build_sdist lists the tree's files by a fixed rule (SDIST_ENTRIES, less
what SDIST_SKIPPED matches), never through git: the tree may be an extracted
sdist, inside some other repository or none.
"""
import argparse
import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

try:
    import tomllib
except ImportError:  # before Python 3.11: the few plain string fields are read by pattern
    tomllib = None

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "poly1305"
# Files of the package directory that go into a wheel; anything else there
# (caches, import libraries) stays out.
PACKAGE_FILE = re.compile(r"^(__init__|__main__|_loader|_start|_version)\.py$|^py\.typed$|^_poly1305\..*\.(so|pyd|dll|dylib)$")
FIXED_TIME = (1980, 1, 1, 0, 0, 0)  # the same bytes from every build of the same files
# What an sdist holds: these entries of the tree's top directory, whole,
# except what SDIST_SKIPPED matches. PKG-INFO is written anew, never taken
# from the tree (an extracted sdist has one).
SDIST_ENTRIES = (".ci", ".gitignore", "CMakeLists.txt", "CMakePresets.json", "README.md", "bench", "cmake",
                 "pyproject.toml", "python", "src", "tests")
# Names skipped at any depth (what .gitignore ignores: caches, builds,
# fuzzer findings), and the files an editable install puts beside the sources.
SDIST_SKIPPED = re.compile(r"^(__pycache__|build|\.git|.*\.pyc|crash-.*|leak-.*|timeout-.*|oom-.*)$")
EDITABLE_FILE = re.compile(r"^(_version\.py|_poly1305\..*\.(so|pyd|dll|dylib))$")


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\s*poly1305\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def pyproject_text():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return f.read().decode("utf-8")


def table_by_pattern(text, name):
    """Without tomllib (before Python 3.11): a table's one-line string
    fields, which are all that the tables read here hold besides "dynamic"."""
    section = ("\n" + text).split(f"\n[{name}]\n", 1)[1].split("\n[", 1)[0]
    return dict(re.findall(r'^([A-Za-z0-9_.-]+) = "([^"\\]*)"$', section, re.M))


def project_table():
    if tomllib is not None:
        return tomllib.loads(pyproject_text())["project"]
    return table_by_pattern(pyproject_text(), "project")


def console_scripts():
    """[project.scripts]: {script name: "module:function"}."""
    if tomllib is not None:
        return dict(tomllib.loads(pyproject_text())["project"].get("scripts", {}))
    return table_by_pattern(pyproject_text(), "project.scripts")


def entry_points():
    scripts = console_scripts()
    return "[console_scripts]\n" + "".join(f"{name} = {target}\n" for name, target in sorted(scripts.items()))


def metadata():
    project = project_table()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version()}",
             f"Summary: {project.get('description', '')}",
             f"Requires-Python: {project.get('requires-python', '>=3.8')}"]
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def host_platform():
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def write_wheel(package_dir, platform, out_dir):
    """Writes the wheel of package_dir's files; returns its file name."""
    names = sorted(n for n in os.listdir(package_dir)
                   if PACKAGE_FILE.match(n) and os.path.isfile(os.path.join(package_dir, n)))
    if not any(n.startswith("_poly1305.") for n in names):
        raise RuntimeError(f"poly1305_build: no _poly1305 library file in {package_dir}")
    files = []
    for n in names:
        with open(os.path.join(package_dir, n), "rb") as f:
            files.append((f"{NAME}/{n}", f.read()))
    return write_wheel_files(files, platform, out_dir)


def write_wheel_files(files, platform, out_dir):
    """Writes a wheel of files ((path in the wheel, bytes)) and the
    dist-info; returns its file name."""
    tag = f"py3-none-{platform}"
    dist_info = f"{NAME}-{version()}.dist-info"
    files = list(files)
    files.append((f"{dist_info}/METADATA", metadata().encode()))
    files.append((f"{dist_info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: poly1305_build\n"
                                         f"Root-Is-Purelib: false\nTag: {tag}\n").encode()))
    files.append((f"{dist_info}/entry_points.txt", entry_points().encode()))
    record = "".join(record_line(path, data) + "\n" for path, data in files) + f"{dist_info}/RECORD,,\n"
    files.append((f"{dist_info}/RECORD", record.encode()))
    wheel_name = f"{NAME}-{version()}-{tag}.whl"
    os.makedirs(out_dir, exist_ok=True)
    with zipfile.ZipFile(os.path.join(out_dir, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            info = zipfile.ZipInfo(path, FIXED_TIME)
            info.external_attr = (0o755 if path.startswith(f"{NAME}/_poly1305.") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def build_library(build_dir):
    """The CMake build of the library alone; returns the package directory it fills."""
    cmake = os.environ.get("CMAKE_COMMAND") or shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("poly1305_build: cmake is needed on PATH to build the library")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
    for command in ([cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DPOLY1305_BUILD_TESTS=OFF", "-DPOLY1305_BUILD_BENCH=OFF", "-DPOLY1305_PRESET_TESTS=OFF",
                     f"-DPython3_EXECUTABLE={sys.executable}"],
                    [cmake, "--build", build_dir, "--target", "_poly1305", "--parallel", jobs]):
        # Its output goes to standard error: pip shows it with -v or on failure.
        subprocess.run(command, check=True, stdout=sys.stderr)
    return os.path.join(build_dir, "python", NAME)


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    build_dir = tempfile.mkdtemp(prefix="poly1305-build-")
    try:
        return write_wheel(build_library(build_dir), host_platform(), wheel_directory)
    finally:
        shutil.rmtree(build_dir, ignore_errors=True)


# PEP 660 hooks: the editable install (see the module's docstring).

def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    dist_info = f"{NAME}-{version()}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for name, text in (("METADATA", metadata()), ("entry_points.txt", entry_points())):
        with open(os.path.join(metadata_directory, dist_info, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    return dist_info


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    built = build_library(os.path.join(ROOT, "build", f"editable-{sys.implementation.cache_tag}"))
    sources = os.path.join(ROOT, "python", NAME)
    library = next((n for n in sorted(os.listdir(built)) if n.startswith("_poly1305.") and PACKAGE_FILE.match(n)),
                   None)
    if library is None:
        raise RuntimeError(f"poly1305_build: no _poly1305 library file in {built}")
    for name in os.listdir(sources):  # a library of an earlier editable install, perhaps of another name
        if EDITABLE_FILE.match(name):
            os.remove(os.path.join(sources, name))
    for name in (library, "_version.py"):
        shutil.copy2(os.path.join(built, name), os.path.join(sources, name))
    path_file = (os.path.join(ROOT, "python") + "\n").encode()
    return write_wheel_files([(f"__editable__.{NAME}-{version()}.pth", path_file)], host_platform(), wheel_directory)


def source_files():
    """The tree's files that an sdist holds (see SDIST_ENTRIES), relative to ROOT."""
    found = []
    for entry in SDIST_ENTRIES:
        path = os.path.join(ROOT, entry)
        if os.path.isfile(path):
            found.append(entry)
            continue
        for top, dirs, names in os.walk(path):
            dirs[:] = [d for d in dirs if not SDIST_SKIPPED.match(d)]
            at_sources = os.path.abspath(top) == os.path.join(ROOT, "python", NAME)
            found += [os.path.relpath(os.path.join(top, n), ROOT) for n in names
                      if not SDIST_SKIPPED.match(n) and not (at_sources and EDITABLE_FILE.match(n))]
    return sorted(p.replace(os.sep, "/") for p in found)


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{version()}"
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in source_files():
            sdist.add(os.path.join(ROOT, path), f"{base}/{path}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = metadata().encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return name


def main():
    parser = argparse.ArgumentParser(
        description="Writes a poly1305 wheel (of a built package directory, or building the library first) "
                    "or the sdist of this tree.")
    parser.add_argument("--package-dir", help="a build's python/poly1305 directory; without it the library is "
                                              "built first, as pip does")
    parser.add_argument("--platform", default=host_platform(), help="platform tag, such as win_amd64")
    parser.add_argument("--sdist", action="store_true", help="write the sdist instead of a wheel")
    parser.add_argument("--out", required=True, help="directory that receives the wheel or sdist")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.sdist:
        name = build_sdist(args.out)
    elif args.package_dir:
        name = write_wheel(args.package_dir, args.platform, args.out)
    else:
        name = build_wheel(args.out)
    print(os.path.join(args.out, name))


if __name__ == "__main__":
    main()
