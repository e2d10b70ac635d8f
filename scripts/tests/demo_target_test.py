#!/usr/bin/env python3
"""The main job's build target builds what its session runs and no test program: none of the
files the "demo" target needs is a test source, a test framework, a benchmark or a fuzz entry.

demo_target_test.py NINJA BUILD_DIR
"""
import re
import subprocess
import sys

# Sources and outputs that belong to tests: test folders, *_test(s) files and programs, the test
# framework, benchmarks and fuzz targets.
TEST_FILE = re.compile(r"(^|/)tests?/|_tests?(\.|$|/)|gtest|gmock|_bench(\.|$|/)|benchmark|fuzz")


def main():
    ninja, build = sys.argv[1], sys.argv[2]
    inputs = subprocess.run([ninja, "-C", build, "-t", "inputs", "demo"], check=True, capture_output=True,
                            text=True).stdout.split()
    if not any(name.endswith("PolyprobeServer.dir/main.cpp.o") or name.endswith("main.cpp") for name in inputs):
        print("the demo target names no server program among", len(inputs), "inputs")
        return 1
    found = [name for name in inputs if TEST_FILE.search(name)]
    for name in found:
        print("test file in the demo target:", name)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
