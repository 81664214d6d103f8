"""The README's quick start: the library built and the sample tagged, then every test.

The block's lines: configure and build the library preset, run the tool on the
sample, and last the test command. QuickStart checks the lines and runs the
tool's on this build tree; FreshClone runs the lines before the test command
in a fresh clone of this repository (its committed state): they print the
sample's tag, say no warning, and build the library, the package and the tool
alone (no program: no test, no benchmark). FreshClone is a test of its own and
is skipped where git or the repository is missing.

Examples runs every ```python block of the README, as written, against the
package under test: each in a fresh interpreter, from the source directory,
where it must end with status 0 and write nothing to standard error; and
compiles every ```c block against the header, inside a function given the
buffers the block names.
"""
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import BUILD_PYTHONPATH, SAMPLE_TAG, SOURCE_DIR, run_python

BUILD = ["cmake --preset library", "cmake --build --preset library"]
TOOL_PYTHONPATH = "PYTHONPATH=build/library/python"
TEST_COMMAND = "bash .ci/install-deps && cmake --workflow --preset release"


def quick_start():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    section = readme.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return [line for line in block.splitlines() if line.strip()]


def run_shell(command, cwd):
    return subprocess.run(["sh", "-c", command], cwd=cwd, capture_output=True, text=True, timeout=1800)


class QuickStart(unittest.TestCase):
    def test_build_the_library_tag_the_sample_then_test_everything(self):
        commands = quick_start()
        self.assertEqual(len(commands), 4, commands)
        self.assertEqual(commands[:2], BUILD)
        self.assertEqual(shlex.split(commands[2])[0], TOOL_PYTHONPATH)
        self.assertEqual(commands[3], TEST_COMMAND)

    def test_ci_runs_the_test_command(self):
        with open(os.path.join(SOURCE_DIR, ".ci", "run")) as f:
            lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(lines[-1], quick_start()[-1])

    def test_the_tool_line_prints_the_sample_tag(self):
        # The tool's line, run on this build tree.
        words = shlex.split(quick_start()[2])
        self.assertEqual(words[0], TOOL_PYTHONPATH)
        # Only the value is quoted: the shell takes a word that starts with a
        # quote for a command's name, not for an assignment.
        command = f"PYTHONPATH={shlex.quote(BUILD_PYTHONPATH)} {shlex.join(words[1:])}"
        run = run_shell(command, SOURCE_DIR)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SAMPLE_TAG.hex() + "\n", ""))


def examples(language):
    """The README's ```language blocks, each with the line its text starts on."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    return [(readme.count("\n", 0, m.start(1)) + 1, m.group(1))
            for m in re.finditer(rf"^```{language}\n(.*?)^```$", readme, re.S | re.M)]


# What the README's C blocks take as given: the caller's buffers.
C_PRELUDE = """#include <stddef.h>
#include <stdint.h>
void example(const uint8_t *key, const uint8_t *message, size_t message_len, const uint8_t *received,
             const uint8_t *piece, size_t piece_len) {
"""


class Examples(unittest.TestCase):
    def test_every_c_example_compiles_as_written(self):
        # Inside a function given the buffers it names, against the header,
        # as C99 with every warning an error.
        compiler = shutil.which("cc")
        if compiler is None:
            self.skipTest("no C compiler (cc)")
        blocks = examples("c")
        self.assertTrue(blocks, "the README has no c block")
        for line, source in blocks:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as tmp:
                lines = source.splitlines()
                includes = [text for text in lines if text.startswith("#include")]
                body = [text for text in lines if not text.startswith("#include")]
                path = os.path.join(tmp, "example.c")
                with open(path, "w") as f:
                    f.write("\n".join(includes) + "\n" + C_PRELUDE + "\n".join(body) + "\n}\n")
                run = subprocess.run([compiler, "-std=c99", "-Wall", "-Wextra", "-Werror", "-Wno-unused-parameter",
                                      "-fsyntax-only", "-I", os.path.join(SOURCE_DIR, "src"), path],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual((run.returncode, run.stderr), (0, ""), f"the README's c block at line {line}")

    def test_every_python_example_runs_as_written(self):
        blocks = examples("python")
        self.assertTrue(blocks, "the README has no python block")
        for line, source in blocks:
            with self.subTest(line=line):
                run = run_python(["-c", source], cwd=SOURCE_DIR, text=True, timeout=120)
                self.assertEqual((run.returncode, run.stderr), (0, ""),
                                 f"the README's python block at line {line}:\n{source}")


def built_targets(build_dir):
    """{name: type} of every target of the build, from CMake's file API (a
    query made before configuring)."""
    reply = os.path.join(build_dir, ".cmake", "api", "v1", "reply")
    (index,) = glob.glob(os.path.join(reply, "index-*.json"))
    with open(index) as f:
        codemodel = json.load(f)["reply"]["codemodel-v2"]["jsonFile"]
    with open(os.path.join(reply, codemodel)) as f:
        configuration = json.load(f)["configurations"][0]
    targets = {}
    for target in configuration["targets"]:
        with open(os.path.join(reply, target["jsonFile"])) as f:
            targets[target["name"]] = json.load(f)["type"]
    return targets


class FreshClone(unittest.TestCase):
    def test_the_lines_before_the_test_command_on_a_fresh_clone(self):
        if shutil.which("git") is None:
            self.skipTest("git is not installed")
        if subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--git-dir"], capture_output=True).returncode:
            self.skipTest(f"{SOURCE_DIR} is not a git repository")
        commands = quick_start()
        self.assertEqual(commands[-1], TEST_COMMAND)
        with tempfile.TemporaryDirectory() as tmp:
            clone = os.path.join(tmp, "clone")
            subprocess.run(["git", "clone", "--quiet", SOURCE_DIR, clone], check=True, timeout=300)
            # Ask CMake's file API which targets the build has.
            query = os.path.join(clone, "build", "library", ".cmake", "api", "v1", "query")
            os.makedirs(query)
            open(os.path.join(query, "codemodel-v2"), "w").close()
            output = ""
            for command in commands[:-1]:
                run = run_shell(command, clone)
                output += run.stdout + run.stderr
                self.assertEqual(run.returncode, 0, f"{command}:\n{output[-6000:]}")
            self.assertEqual(run.stdout.splitlines()[-1], SAMPLE_TAG.hex())
            warnings = [line for line in output.splitlines() if re.search("warning", line, re.I)]
            self.assertEqual(warnings, [])
            # The library's objects and files, the package's: no program.
            targets = built_targets(os.path.join(clone, "build", "library"))
            self.assertIn("poly1305", targets)
            programs = sorted(name for name, kind in targets.items() if kind == "EXECUTABLE")
            self.assertEqual(programs, [])
            kinds = set(targets.values()) - {"SHARED_LIBRARY", "OBJECT_LIBRARY", "UTILITY"}
            self.assertEqual(kinds, set(), targets)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    # Only skips: let ctest report the test as skipped, with the reason above.
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped and result.testsRun == len(result.skipped)
             else 0)
