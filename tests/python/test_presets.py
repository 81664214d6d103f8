"""The other presets' workflows, run as tests of the release build, share the machine.

ctest runs as many of them at once as the release test preset says (its
"execution" "jobs", maybe inherited); each nested build's job count (the
CMAKE_BUILD_PARALLEL_LEVEL in the test's environment) times that stays within
the machine's cores, with at least one job a build.
"""
import json
import os
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ["POLY1305_SOURCE_DIR"]
BINARY_DIR = os.environ["POLY1305_BINARY_DIR"]
CTEST = os.path.join(os.path.dirname(os.environ["CMAKE_COMMAND"]), "ctest")


def test_preset_jobs(presets, name):
    """The jobs of test preset `name`, its own or the first inherited one; None where none says."""
    preset = next(p for p in presets["testPresets"] if p["name"] == name)
    if "jobs" in preset.get("execution", {}):
        return preset["execution"]["jobs"]
    parents = preset.get("inherits", [])
    for parent in [parents] if isinstance(parents, str) else parents:
        jobs = test_preset_jobs(presets, parent)
        if jobs is not None:
            return jobs
    return None


class PresetTestJobs(unittest.TestCase):
    def test_nested_builds_stay_within_the_cores(self):
        with open(os.path.join(SOURCE_DIR, "CMakePresets.json")) as f:
            at_once = test_preset_jobs(json.load(f), "release") or 1
        listed = subprocess.run([CTEST, "--show-only=json-v1", "--test-dir", BINARY_DIR, "-R", "^preset_"],
                                capture_output=True, text=True, check=True, timeout=120)
        levels = {}
        for test in json.loads(listed.stdout)["tests"]:
            for prop in test.get("properties", []):
                if prop["name"] == "ENVIRONMENT":
                    for entry in prop["value"]:
                        if entry.startswith("CMAKE_BUILD_PARALLEL_LEVEL="):
                            levels[test["name"]] = int(entry.split("=", 1)[1])
        # A preset test whose tools are missing only reports itself skipped
        # and builds nothing.
        if not levels:
            self.skipTest("no preset test builds anything here: their tools are missing")
        cores = os.cpu_count()
        for name, level in sorted(levels.items()):
            with self.subTest(name):
                self.assertGreaterEqual(level, 1)
                if level > 1:
                    self.assertLessEqual(level * at_once, cores, f"{at_once} tests at once, {level} jobs each")


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    # Only skips: let ctest report the test as skipped, with the reason above.
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped and result.testsRun == len(result.skipped)
             else 0)
