#!/usr/bin/env bash
# The test command: installs missing dependencies, builds the release and the
# sanitizer configurations, and runs the whole test suite in both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
jobs=$(nproc)
# Each step names itself with the seconds since the start, so a slow run shows where its time went.
phase() { echo "== $1 (at ${SECONDS} s)"; }
phase "release build"
werror=OFF
release=RelWithDebInfo
# CI keeps no debugger sessions: its release build leaves out debug information (a fifth of the
# compile and link time); the sanitizer build keeps line tables for its reports.
if [ "${CI:-}" = "true" ]; then
  werror=ON
  release=Release
fi
scripts/build.sh build -DCMAKE_BUILD_TYPE=$release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DPOLYPROBE_WERROR=$werror
# House style (format and tidy) over the release build's compile_commands.json, in CI only.
style=0
if [ "${CI:-}" = "true" ]; then
  phase "house style"
  scripts/check-style.sh build || style=1
fi
phase "address and undefined-behaviour sanitizer build"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DPOLYPROBE_SANITIZE=ON \
  -DPOLYPROBE_BENCH=OFF -DPOLYPROBE_WERROR=$werror
phase "thread sanitizer build"
# Thread-heavy stress tests also run under ThreadSanitizer (only those programs are built there).
if [ ! -f build-tsan/build.ninja ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DPOLYPROBE_TSAN=ON -DPOLYPROBE_BENCH=OFF -DPOLYPROBE_WERROR=$werror
fi
cmake --build build-tsan --target stress_tests -j"$jobs"
status=0
# Most end-to-end tests wait on a server or a virtual core rather than compute: two at a time per
# processor keeps the processors busy. Every test runs once: a test that fails fails the run.
test_jobs=$((jobs * 2))
phase "release tests"
(cd build && ctest --output-on-failure -j"$test_jobs" --timeout 600) || status=1
phase "address and undefined-behaviour sanitizer tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp \
   ctest --output-on-failure -j"$test_jobs" --timeout 900) || status=1
phase "thread sanitizer stress tests"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -L stress --timeout 900) || status=1
# No test may leave a server behind; end any that a crashed test process could not stop.
leftover=$(pgrep -f "^$PWD/build[^ ]*/server/shell/PolyprobeServer" || true)
if [ -n "$leftover" ]; then
  echo "ending servers left behind by the tests: $leftover"
  kill $leftover 2>/dev/null || true
fi
phase "done"
if [ $style -ne 0 ]; then
  echo "== FAILED: house style (scripts/check-style.sh build)"
  status=1
fi
exit $status
