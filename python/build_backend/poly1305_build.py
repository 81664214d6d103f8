"""The PEP 517 build backend of the poly1305 package, standard library only.

build_wheel runs the CMake build of the library alone (no tests, no
benchmark, Release) in a temporary directory, with the interpreter that runs
the backend (so the file gets that interpreter's name), then writes the
wheel from the package directory the build fills: the Python files, the
py.typed marker, the generated _version.py and the library file.

The wheel is tagged py3-none-PLATFORM: the library uses nothing of the
interpreter's API, so any Python 3 on that platform can load it (the package
looks for any _poly1305 file in its own directory). It carries every build in
the package directory: the generic library at its root and the builds that
assume processor features in their subdirectories (x86-64-v3/, avx512ifma/).

A Linux wheel (platform linux_ARCH) is tagged manylinux_2_Y_ARCH instead
when every library file it carries passes the manylinux policy check, made
here over the ELF file itself (see manylinux_problems): built for ARCH, no
NEEDED library outside the policy's list, no RPATH or RUNPATH, and no symbol
version newer than the policy allows. Y is the highest GLIBC_2.Y the files
need, 17 at least (glibc 2.17 is manylinux2014, the oldest policy offered
here, whose alias the tag carries too: manylinux_2_17_x86_64.manylinux2014_x86_64).
When a file does not pass, the wheel keeps the plain linux_ARCH tag and the
writer says why on standard error.

No wheel is written when a library file is not for the wheel's platform:
an ELF shared library of ARCH's machine, class and byte order for
linux_ARCH, a DLL of the AMD64 PE machine for win_amd64. These are the
platforms this project builds for (see platform_target); a wheel for any
other is refused too. The writer names the file and why in one line on
standard error and exits 1.

The core metadata is version 2.4: the licence as its SPDX name
(License-Expression, pyproject.toml's license) and its files (License-File,
pyproject.toml's license-files), which the wheel carries in
.dist-info/licenses/ and the sdist at its root.

Run as a script, it writes a wheel, or the sdist, into a directory:

    python3 python/build_backend/poly1305_build.py --out dist           # builds the library, then the wheel
    python3 python/build_backend/poly1305_build.py --sdist --out dist   # the sdist

or a wheel from a package directory some build has already filled, such as
the Windows one (cmake --workflow --preset windows):

    python3 python/build_backend/poly1305_build.py \\
        --package-dir build/windows/python/poly1305 --platform win_amd64 --out dist

or the aarch64 cross build's (cmake --workflow --preset aarch64), with
--platform linux_aarch64.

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
import glob
import hashlib
import io
import os
import re
import shutil
import struct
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
# Files of the package directory that go into a wheel: the modules, the
# marker and the library file at its root, and the library file in each
# subdirectory (the builds that assume processor features); anything else
# there (caches, import libraries) stays out.
PACKAGE_FILE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*\.py$|^py\.typed$")
LIBRARY_FILE = re.compile(r"^_poly1305(\..*)?\.(so|pyd|dll|dylib)$")
FIXED_TIME = (1980, 1, 1, 0, 0, 0)  # the same bytes from every build of the same files
# What an sdist holds: these entries of the tree's top directory, whole,
# except what SDIST_SKIPPED matches. PKG-INFO is written anew, never taken
# from the tree (an extracted sdist has one).
SDIST_ENTRIES = (".ci", ".gitignore", "CMakeLists.txt", "CMakePresets.json", "LICENSE", "README.md", "bench",
                 "cmake", "pyproject.toml", "python", "src", "tests")
# Names skipped at any depth (what .gitignore ignores: caches, builds,
# fuzzer findings), and the files an editable install puts beside the sources.
SDIST_SKIPPED = re.compile(r"^(__pycache__|build|\.git|.*\.pyc|crash-.*|leak-.*|timeout-.*|oom-.*)$")
# At the package's root, or a library file in a build's directory.
def editable_file(name):
    return name == "_version.py" or LIBRARY_FILE.match(name) is not None


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\s*poly1305\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def pyproject_text():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return f.read().decode("utf-8")


# The TOML that pyproject.toml's tables read here hold, for the reader below:
# bare keys; values that are basic strings without escapes, arrays of values
# and inline tables of them; comments.
TOML_KEY = re.compile(r"[A-Za-z0-9_-]+")
TOML_BLANK = re.compile(r"(?:\s|#[^\n]*)*")


def toml_value(text, at):
    """The value that starts at text[at] and the index after it."""
    at = TOML_BLANK.match(text, at).end()
    if text.startswith('"', at):
        end = text.index('"', at + 1)
        if "\\" in text[at:end] or "\n" in text[at:end]:
            raise ValueError(f"pyproject.toml: a string this reader does not read at {text[at:end + 1]!r}")
        return text[at + 1:end], end + 1
    if text.startswith(("[", "{"), at):
        closing = "]" if text[at] == "[" else "}"
        items = [] if closing == "]" else {}
        at += 1
        while True:
            at = TOML_BLANK.match(text, at).end()
            if text.startswith(closing, at):
                return items, at + 1
            if closing == "]":
                value, at = toml_value(text, at)
                items.append(value)
            else:
                key = TOML_KEY.match(text, at)
                at = TOML_BLANK.match(text, key.end()).end()
                if not text.startswith("=", at):
                    raise ValueError(f"pyproject.toml: no '=' after {key.group()} in an inline table")
                items[key.group()], at = toml_value(text, at + 1)
            at = TOML_BLANK.match(text, at).end()
            if text.startswith(",", at):
                at += 1
    raise ValueError(f"pyproject.toml: a value this reader does not read at {text[at:at + 20]!r}")


def table_by_reading(text, name):
    """Without tomllib (before Python 3.11): the keys of table [name] as
    tomllib reads them, for the TOML described at TOML_KEY (the tests read
    pyproject.toml both ways)."""
    section = ("\n" + text).split(f"\n[{name}]\n", 1)[1]
    table, at = {}, 0
    while True:
        at = TOML_BLANK.match(section, at).end()
        if at == len(section) or section.startswith("[", at):  # the next table
            return table
        key = TOML_KEY.match(section, at)
        at = TOML_BLANK.match(section, key.end()).end()
        if not section.startswith("=", at):
            raise ValueError(f"pyproject.toml: no '=' after {key.group()} in [{name}]")
        table[key.group()], at = toml_value(section, at + 1)


def project_table():
    if tomllib is not None:
        return tomllib.loads(pyproject_text())["project"]
    return table_by_reading(pyproject_text(), "project")


def console_scripts():
    """[project.scripts]: {script name: "module:function"}."""
    if tomllib is not None:
        return dict(tomllib.loads(pyproject_text())["project"].get("scripts", {}))
    return table_by_reading(pyproject_text(), "project.scripts")


def license_files():
    """The licence files, relative to the tree's root: what each of
    pyproject.toml's license-files patterns matches (glob patterns; a
    pattern that matches nothing is an error, so a licence never goes
    missing unseen)."""
    found = []
    for pattern in project_table().get("license-files", []):
        matched = sorted(os.path.relpath(p, ROOT).replace(os.sep, "/")
                         for p in glob.glob(os.path.join(glob.escape(ROOT), pattern)) if os.path.isfile(p))
        if not matched:
            raise RuntimeError(f"poly1305_build: the license-files pattern {pattern!r} matches no file in {ROOT}")
        found += [p for p in matched if p not in found]
    return found


def entry_points():
    scripts = console_scripts()
    return "[console_scripts]\n" + "".join(f"{name} = {target}\n" for name, target in sorted(scripts.items()))


def metadata():
    """The core metadata (METADATA, PKG-INFO). Version 2.4 carries the
    licence as an SPDX expression (License-Expression) and names its files
    (License-File, in .dist-info/licenses/ of a wheel, at the sdist's
    root). The pip of each CPython 3.8 to 3.13 (pip 23.0 to 24.2) installs
    it (`pip show` of these leaves its License line empty)."""
    project = project_table()
    lines = ["Metadata-Version: 2.4", f"Name: {project['name']}", f"Version: {version()}",
             f"Summary: {project.get('description', '')}"]
    authors = [author["name"] for author in project.get("authors", [])]
    if authors:
        lines.append(f"Author: {', '.join(authors)}")
    if "license" in project:
        lines.append(f"License-Expression: {project['license']}")
    lines += [f"License-File: {path}" for path in license_files()]
    lines.append(f"Requires-Python: {project.get('requires-python', '>=3.8')}")
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def licenses():
    """(path relative to the tree's root, bytes) of each licence file."""
    found = []
    for path in license_files():
        with open(os.path.join(ROOT, path), "rb") as f:
            found.append((path, f.read()))
    return found


def host_platform():
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


# The manylinux policy (PEP 600) the library files of a Linux wheel are
# checked against: the libraries that manylinux2014 lets a file need, and
# the newest version of each symbol versioning namespace but glibc's that it
# allows. The glibc version the files need sets the tag's.
MANYLINUX_LIBRARIES = frozenset((
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libgcc_s.so.1", "libstdc++.so.6",
    "libnsl.so.1", "libutil.so.1", "libresolv.so.2", "libX11.so.6", "libXext.so.6", "libXrender.so.1",
    "libICE.so.6", "libSM.so.6", "libGL.so.1", "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0"))
MANYLINUX_VERSIONS = {"GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
MANYLINUX_OLDEST_GLIBC = 17  # manylinux_2_17, alias manylinux2014
# What the library files of a wheel must be for its platform tag (see
# platform_target): for linux_ARCH, ELF shared libraries of ARCH's machine
# number, class (64-bit or not) and byte order; for win_amd64, DLLs of the
# AMD64 PE machine. A wheel for any other platform is not written, nor one
# with a file that is not for its platform: pip would install it, and the
# package would then fail to load its library.
ELF_MACHINES = {"x86_64": (62, True, "<"), "i686": (3, False, "<"), "aarch64": (183, True, "<"),
                "s390x": (22, True, ">")}
ET_DYN = 3  # a shared library's ELF type (an object file is 1, an executable 2)
PE_AMD64 = 0x8664  # win_amd64's PE machine
IMAGE_FILE_DLL = 0x2000  # in the COFF header's characteristics
PT_LOAD, PT_DYNAMIC = 1, 2
DT_NEEDED, DT_STRTAB, DT_RPATH, DT_RUNPATH, DT_VERNEED, DT_VERNEEDNUM = 1, 5, 15, 29, 0x6FFFFFFE, 0x6FFFFFFF


class Refused(RuntimeError):
    """No wheel is written; the message says why in one line, naming the file."""


class ElfError(ValueError):
    """What makes a file no library the policy can pass, said of the file."""


def elf_dynamic(data):
    """What the dynamic loader reads of an ELF file: (machine, 64-bit,
    NEEDED names, RPATH and RUNPATH entries as ("RPATH", value), the symbol
    versions it needs). Read through the program headers, as the loader
    does, so a file without section headers reads the same."""
    if len(data) < 64 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise ElfError("is not an ELF file")
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    (machine,) = struct.unpack_from(order + "H", data, 18)
    phoff, phentsize, phnum = (struct.unpack_from(order + "Q14xHH", data, 32) if wide else
                               struct.unpack_from(order + "I10xHH", data, 28))
    loads, dynamic = [], None
    for i in range(phnum):
        at = phoff + i * phentsize
        if wide:
            p_type, _, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(order + "IIQQQQ", data, at)
        else:
            p_type, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(order + "IIIII", data, at)
        if p_type == PT_LOAD:
            loads.append((p_vaddr, p_offset, p_filesz))
        elif p_type == PT_DYNAMIC:
            dynamic = (p_offset, p_filesz)
    if dynamic is None:
        raise ElfError("has no dynamic section")

    def offset(address):  # StopIteration where no loaded segment holds the address
        return next(file_offset + address - vaddr for vaddr, file_offset, size in loads
                    if vaddr <= address < vaddr + size)

    entry = struct.Struct(order + ("qQ" if wide else "iI"))
    entries = []
    for at in range(dynamic[0], dynamic[0] + dynamic[1] - entry.size + 1, entry.size):
        tag, value = entry.unpack_from(data, at)
        if tag == 0:
            break
        entries.append((tag, value))
    strtab = offset(next(value for tag, value in entries if tag == DT_STRTAB))

    def string(at):
        return data[strtab + at:data.index(b"\0", strtab + at)].decode("utf-8", "replace")

    needed = [string(value) for tag, value in entries if tag == DT_NEEDED]
    search_paths = [("RPATH" if tag == DT_RPATH else "RUNPATH", string(value))
                    for tag, value in entries if tag in (DT_RPATH, DT_RUNPATH)]
    versions = []
    values = dict(entries)
    if DT_VERNEED in values:
        at = offset(values[DT_VERNEED])
        for _ in range(values.get(DT_VERNEEDNUM, 0)):
            # Elf_Verneed: vn_version, vn_cnt, vn_file, vn_aux, vn_next; then
            # vn_cnt Elf_Vernaux: vna_hash, vna_flags, vna_other, vna_name, vna_next.
            _, count, _, aux, following = struct.unpack_from(order + "HHIII", data, at)
            aux_at = at + aux
            for _ in range(count):
                _, _, _, name, aux_next = struct.unpack_from(order + "IHHII", data, aux_at)
                versions.append(string(name))
                aux_at += aux_next
            at += following
    return machine, wide, needed, search_paths, versions


def platform_target(platform):
    """What the library files of a wheel for platform must be: ("ELF",
    ARCH) for linux_ARCH, ("PE", "win_amd64"), or None: a platform not
    checked here."""
    if platform.startswith("linux_") and platform[len("linux_"):] in ELF_MACHINES:
        return "ELF", platform[len("linux_"):]
    return ("PE", platform) if platform == "win_amd64" else None


def is_elf(data):
    return len(data) >= 64 and data[:4] == b"\x7fELF" and data[4] in (1, 2) and data[5] in (1, 2)


def elf_built_for(data):
    """The processor of an ELF file: the name a platform tag gives it, or its numbers."""
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    (machine,) = struct.unpack_from(order + "H", data, 18)
    return next((arch for arch, known in ELF_MACHINES.items() if known == (machine, wide, order)),
                f"ELF machine {machine}, {'64' if wide else '32'}-bit {'little' if order == '<' else 'big'}-endian")


def pe_built_for(data):
    """(win_amd64 for a PE file of the AMD64 machine, else its machine
    number; whether it is a DLL), or None when data is no PE file."""
    if len(data) < 64 or data[:2] != b"MZ":
        return None
    (at,) = struct.unpack_from("<I", data, 0x3C)  # e_lfanew: where the PE signature is
    if data[at:at + 4] != b"PE\0\0" or len(data) < at + 24:
        return None
    # The COFF header: Machine, NumberOfSections, TimeDateStamp,
    # PointerToSymbolTable, NumberOfSymbols, SizeOfOptionalHeader, Characteristics.
    machine, _, _, _, _, _, characteristics = struct.unpack_from("<HHIIIHH", data, at + 4)
    return ("win_amd64" if machine == PE_AMD64 else f"PE machine 0x{machine:04x}",
            bool(characteristics & IMAGE_FILE_DLL))


def library_problem(path, data, target):
    """Why the library file data (path: its name in the wheel) is not a
    library for target (platform_target's), or "" when it is one."""
    kind, name = target
    article = {"ELF": "an", "PE": "a"}
    pe = pe_built_for(data)
    if is_elf(data):
        found = "ELF", elf_built_for(data)
    else:
        found = None if pe is None else ("PE", pe[0])
    if found is None:
        return f"{path} is not {article[kind]} {kind} file"
    if found[0] != kind:
        return f"{path} is {article[found[0]]} {found[0]} file ({found[1]}), not {article[kind]} {kind} file for {name}"
    if found[1] != name:
        return f"{path} is built for {found[1]}, not {name}"
    if kind == "PE":
        return "" if pe[1] else f"{path} is a PE file but not a DLL"
    (e_type,) = struct.unpack_from(ELF_MACHINES[name][2] + "H", data, 16)
    if e_type != ET_DYN:
        return f"{path} is not a shared library (ELF type {e_type})"
    try:
        elf_dynamic(data)
    except ElfError as e:
        return f"{path} {e}"
    except (ValueError, StopIteration, struct.error):  # a table cut short, an address or a string astray
        return f"{path} is a damaged ELF file"
    return ""


def manylinux_problems(path, data):
    """Why the library file data (path: its name in the wheel; an ELF
    shared library that library_problem passed) does not pass the manylinux
    policy, and the glibc 2.Y it needs: (problems, Y)."""
    _, _, needed, search_paths, versions = elf_dynamic(data)
    problems = [f"{path} needs {name}, which is not among the policy's libraries"
                 for name in needed if name not in MANYLINUX_LIBRARIES]
    problems += [f"{path} sets {kind} ({value})" for kind, value in search_paths]
    glibc = 0
    for version in sorted(set(versions)):
        namespace, _, number = version.partition("_")
        try:
            parts = tuple(int(n) for n in number.split("."))
        except ValueError:
            parts = ()
        if namespace == "GLIBC" and len(parts) >= 2 and parts[0] == 2:
            glibc = max(glibc, parts[1])
        elif namespace not in MANYLINUX_VERSIONS or not parts:
            problems.append(f"{path} needs the symbol version {version}, which the policy does not allow")
        elif parts > MANYLINUX_VERSIONS[namespace]:
            newest = ".".join(str(n) for n in MANYLINUX_VERSIONS[namespace])
            problems.append(f"{path} needs {version}, newer than the policy's {namespace}_{newest}")
    return problems, glibc


def wheel_platforms(files, platform):
    """The platform tags of a wheel of files for platform, and why a
    linux_ARCH wheel keeps its plain tag ("" when it does not). Refused
    when platform is not checked here and when a library file is not for it."""
    target = platform_target(platform)
    if target is None:
        raise Refused(f"the library files of a {platform} wheel are not checked here (the platforms checked are "
                      f"linux_ARCH for ARCH among {', '.join(ELF_MACHINES)}, and win_amd64)")
    libraries = [(path, data) for path, data in files if LIBRARY_FILE.match(path.rsplit("/", 1)[-1])]
    wrong = [problem for problem in (library_problem(path, data, target) for path, data in libraries) if problem]
    if wrong:
        others = len(wrong) - 1
        raise Refused(wrong[0] + (f" (and {others} other library file{'s' * (others > 1)} not for {platform})"
                                  if others else ""))
    kind, arch = target
    if kind == "PE":
        return [platform], ""
    problems, glibc = [], MANYLINUX_OLDEST_GLIBC
    for path, data in libraries:
        found, needs = manylinux_problems(path, data)
        problems += found
        glibc = max(glibc, needs)
    if problems:
        return [platform], "; ".join(problems)
    tags = [f"manylinux_2_{glibc}_{arch}"]
    if glibc == MANYLINUX_OLDEST_GLIBC:
        tags.append(f"manylinux2014_{arch}")
    return tags, ""


def package_files(package_dir):
    """(path in the wheel, path) of each file of package_dir a wheel carries."""
    found = []
    for name in sorted(os.listdir(package_dir)):
        path = os.path.join(package_dir, name)
        if os.path.isfile(path) and (PACKAGE_FILE.match(name) or LIBRARY_FILE.match(name)):
            found.append((f"{NAME}/{name}", path))
        elif os.path.isdir(path) and not name.startswith(("_", ".")):  # a build's directory
            found += [(f"{NAME}/{name}/{n}", os.path.join(path, n)) for n in sorted(os.listdir(path))
                      if LIBRARY_FILE.match(n) and os.path.isfile(os.path.join(path, n))]
    return found


def write_wheel(package_dir, platform, out_dir):
    """Writes the wheel of package_dir's files; returns its file name."""
    listed = package_files(package_dir)
    if not any(LIBRARY_FILE.match(wheel_path[len(NAME) + 1:]) for wheel_path, _ in listed):
        raise Refused(f"no _poly1305 library file in {package_dir}")
    files = []
    for wheel_path, path in listed:
        with open(path, "rb") as f:
            files.append((wheel_path, f.read()))
    platforms, why = wheel_platforms(files, platform)
    if why:
        print(f"poly1305_build: the wheel is tagged {platform}, not manylinux: {why}", file=sys.stderr)
    return write_wheel_files(files, platforms, out_dir)


def write_wheel_files(files, platforms, out_dir):
    """Writes a wheel of files ((path in the wheel, bytes)) and the
    dist-info, tagged for any Python 3 on each of platforms; returns its
    file name."""
    tags = [f"py3-none-{platform}" for platform in platforms]
    dist_info = f"{NAME}-{version()}.dist-info"
    files = list(files) + [(f"{dist_info}/licenses/{path}", data) for path, data in licenses()]
    files.append((f"{dist_info}/METADATA", metadata().encode()))
    files.append((f"{dist_info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: poly1305_build\nRoot-Is-Purelib: false\n" +
                                         "".join(f"Tag: {tag}\n" for tag in tags)).encode()))
    files.append((f"{dist_info}/entry_points.txt", entry_points().encode()))
    record = "".join(record_line(path, data) + "\n" for path, data in files) + f"{dist_info}/RECORD,,\n"
    files.append((f"{dist_info}/RECORD", record.encode()))
    wheel_name = f"{NAME}-{version()}-py3-none-{'.'.join(platforms)}.whl"
    os.makedirs(out_dir, exist_ok=True)
    with zipfile.ZipFile(os.path.join(out_dir, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            info = zipfile.ZipInfo(path, FIXED_TIME)
            info.external_attr = (0o755 if LIBRARY_FILE.match(path.rsplit("/", 1)[-1]) else 0o644) << 16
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
                    # Every target: the package's library files (the generic one
                    # and the builds that assume processor features) and the C
                    # library, built from the same objects.
                    [cmake, "--build", build_dir, "--parallel", jobs]):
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
    for name, data in [("METADATA", metadata().encode()), ("entry_points.txt", entry_points().encode())] + [
            (f"licenses/{path}", data) for path, data in licenses()]:
        os.makedirs(os.path.dirname(os.path.join(metadata_directory, dist_info, name)), exist_ok=True)
        with open(os.path.join(metadata_directory, dist_info, name), "wb") as f:
            f.write(data)
    return dist_info


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    built = build_library(os.path.join(ROOT, "build", f"editable-{sys.implementation.cache_tag}"))
    sources = os.path.join(ROOT, "python", NAME)
    # The library files (at the root and in the builds' directories) and _version.py.
    copied = [(wheel_path[len(NAME) + 1:], path) for wheel_path, path in package_files(built)
              if editable_file(os.path.basename(path))]
    if not any(LIBRARY_FILE.match(relative) for relative, _ in copied):
        raise RuntimeError(f"poly1305_build: no _poly1305 library file in {built}")
    # What an earlier editable install put there, perhaps under other names.
    for top in [sources] + [os.path.join(sources, d) for d in os.listdir(sources) if not d.startswith(("_", "."))]:
        if os.path.isdir(top):
            for name in os.listdir(top):
                if editable_file(name):
                    os.remove(os.path.join(top, name))
            if top != sources and not os.listdir(top):
                os.rmdir(top)
    for relative, path in copied:
        os.makedirs(os.path.dirname(os.path.join(sources, relative)), exist_ok=True)
        shutil.copy2(path, os.path.join(sources, relative))
    path_file = (os.path.join(ROOT, "python") + "\n").encode()
    return write_wheel_files([(f"__editable__.{NAME}-{version()}.pth", path_file)], [host_platform()],
                             wheel_directory)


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
            # An editable install's files: at the package's root and in its builds' directories.
            at_sources = os.path.join(ROOT, "python", NAME) in (os.path.abspath(top),
                                                                os.path.dirname(os.path.abspath(top)))
            found += [os.path.relpath(os.path.join(top, n), ROOT) for n in names
                      if not SDIST_SKIPPED.match(n) and not (at_sources and editable_file(n))]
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
    parser.add_argument("--platform", default=host_platform(),
                        help="platform tag, such as win_amd64 or linux_aarch64 (a linux_ARCH wheel is tagged "
                             "manylinux when its library files pass the policy check); no wheel is written when a "
                             "library file is not for it")
    parser.add_argument("--sdist", action="store_true", help="write the sdist instead of a wheel")
    parser.add_argument("--out", required=True, help="directory that receives the wheel or sdist")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.sdist:
        name = build_sdist(args.out)
    else:
        try:
            name = write_wheel(args.package_dir, args.platform, args.out) if args.package_dir else build_wheel(args.out)
        except Refused as e:
            print(f"poly1305_build: no wheel written: {e}", file=sys.stderr)
            sys.exit(1)
    print(os.path.join(args.out, name))


if __name__ == "__main__":
    main()
