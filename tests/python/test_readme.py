"""The README's quick start: two commands, the first of which tags the sample.

Examples runs every ```python block of the README, as written, against the
package under test: each in a fresh interpreter, from the source directory,
where it must end with status 0 and write nothing to standard error.

FreshClone pastes the first command into a fresh clone of this repository (its
committed state) and runs it, configure and build included; it is a test of
its own and is skipped where git or the repository is missing.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import BUILD_PYTHONPATH, SAMPLE_TAG, SOURCE_DIR, run_python

TEST_COMMAND = "bash .ci/install-deps && cmake --workflow --preset release"
BUILD = "cmake --preset release && cmake --build --preset release"


def quick_start():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    section = readme.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return [line for line in block.splitlines() if line.strip()]


def run_shell(command, cwd):
    return subprocess.run(["sh", "-c", command], cwd=cwd, capture_output=True, text=True, timeout=1800)


class QuickStart(unittest.TestCase):
    def test_two_commands_build_and_tag_then_test_everything(self):
        commands = quick_start()
        self.assertEqual(len(commands), 2, commands)
        self.assertTrue(commands[0].startswith(BUILD + " && "), commands[0])
        self.assertEqual(commands[1], TEST_COMMAND)

    def test_ci_runs_the_second_command(self):
        with open(os.path.join(SOURCE_DIR, ".ci", "run")) as f:
            lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(lines[-1], quick_start()[1])

    def test_the_tool_part_prints_the_sample_tag(self):
        # The part after the build, run on this build tree.
        tool = quick_start()[0][len(BUILD + " && "):]
        words = shlex.split(tool)
        self.assertEqual(words[0], "PYTHONPATH=build/release/python")
        # Only the value is quoted: the shell takes a word that starts with a
        # quote for a command's name, not for an assignment.
        command = f"PYTHONPATH={shlex.quote(BUILD_PYTHONPATH)} {shlex.join(words[1:])}"
        run = run_shell(command, SOURCE_DIR)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SAMPLE_TAG.hex() + "\n", ""))


def python_examples():
    """The README's ```python blocks, each with the line its text starts on."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    return [(readme.count("\n", 0, m.start(1)) + 1, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```$", readme, re.S | re.M)]


class Examples(unittest.TestCase):
    def test_every_python_example_runs_as_written(self):
        examples = python_examples()
        self.assertTrue(examples, "the README has no python block")
        for line, source in examples:
            with self.subTest(line=line):
                run = run_python(["-c", source], cwd=SOURCE_DIR, text=True, timeout=120)
                self.assertEqual((run.returncode, run.stderr), (0, ""),
                                 f"the README's python block at line {line}:\n{source}")


class FreshClone(unittest.TestCase):
    def test_the_first_command_on_a_fresh_clone(self):
        if shutil.which("git") is None:
            self.skipTest("git is not installed")
        if subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--git-dir"], capture_output=True).returncode:
            self.skipTest(f"{SOURCE_DIR} is not a git repository")
        with tempfile.TemporaryDirectory() as tmp:
            clone = os.path.join(tmp, "clone")
            subprocess.run(["git", "clone", "--quiet", SOURCE_DIR, clone], check=True, timeout=300)
            run = run_shell(quick_start()[0], clone)
            self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr[-3000:])
            self.assertEqual(run.stdout.splitlines()[-1], SAMPLE_TAG.hex())


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    # Only skips: let ctest report the test as skipped, with the reason above.
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped and result.testsRun == len(result.skipped)
             else 0)
