"""The PEP 517 build backend of the poly1305 package, standard library only.

build_wheel runs the CMake build of the library alone (no tests, no
benchmark, Release) in a temporary directory, with the interpreter that runs
the backend (so the file gets that interpreter's name), then writes the
wheel from the package directory the build fills: the Python files, the
py.typed marker, the generated _version.py and the library file.

The wheel is tagged py3-none-PLATFORM: the library uses nothing of the
interpreter's API, so any Python 3 on that platform can load it (the package
looks for any _poly1305 file in its own directory).

Run as a script, it writes a wheel from a package directory some build has
already filled, such as the Windows one (cmake --workflow --preset windows):

    python3 python/build_backend/poly1305_build.py \\
        --package-dir build/windows/python/poly1305 --platform win_amd64 --out dist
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
PACKAGE_FILE = re.compile(r"^(__init__|__main__|_start|_version)\.py$|^py\.typed$|^_poly1305\..*\.(so|pyd|dll|dylib)$")
FIXED_TIME = (1980, 1, 1, 0, 0, 0)  # the same bytes from every build of the same files


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\s*poly1305\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def project_table():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        text = f.read()
    if tomllib is not None:
        return tomllib.loads(text.decode("utf-8"))["project"]
    # Without tomllib: the [project] table's one-line string fields, which
    # are all it holds besides "dynamic".
    section = text.decode("utf-8").split("\n[project]\n", 1)[1].split("\n[", 1)[0]
    return dict(re.findall(r'^([a-z-]+) = "([^"\\]*)"$', section, re.M))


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
    tag = f"py3-none-{platform}"
    dist_info = f"{NAME}-{version()}.dist-info"
    files = []
    for n in names:
        with open(os.path.join(package_dir, n), "rb") as f:
            files.append((f"{NAME}/{n}", f.read()))
    files.append((f"{dist_info}/METADATA", metadata().encode()))
    files.append((f"{dist_info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: poly1305_build\n"
                                         f"Root-Is-Purelib: false\nTag: {tag}\n").encode()))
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


def source_files():
    """The repository's files: git's list where there is one, else every file but builds."""
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True, capture_output=True).stdout
        return sorted(p for p in listed.decode().split("\0") if p and os.path.isfile(os.path.join(ROOT, p)))
    except (OSError, subprocess.CalledProcessError):
        found = []
        for top, dirs, names in os.walk(ROOT):
            dirs[:] = [d for d in dirs if d not in (".git", "build", "__pycache__")]
            found += [os.path.relpath(os.path.join(top, n), ROOT) for n in names]
        return sorted(found)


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
    parser = argparse.ArgumentParser(description="Writes a poly1305 wheel from a built package directory.")
    parser.add_argument("--package-dir", required=True, help="a build's python/poly1305 directory")
    parser.add_argument("--platform", default=host_platform(), help="platform tag, such as win_amd64")
    parser.add_argument("--out", required=True, help="directory that receives the wheel")
    args = parser.parse_args()
    print(os.path.join(args.out, write_wheel(args.package_dir, args.platform, args.out)))


if __name__ == "__main__":
    main()
