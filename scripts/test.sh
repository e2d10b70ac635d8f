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
lto=ON
# CI keeps no debugger sessions: its release build leaves out debug information (a fifth of the
# compile and link time); the sanitizer build keeps line tables for its reports. Nor does it link
# the server with link-time optimisation, which makes the server faster, not different: that
# compiles the server's libraries twice and the server a third time as it links.
if [ "${CI:-}" = "true" ]; then
  werror=ON
  release=Release
  lto=OFF
fi
# A compiler cache, when ccache is installed: kept across runs on one machine (ccache's own folder,
# or CCACHE_DIR), and shared by clones in other folders (paths below the tree are hashed relative
# to it). A cold run compiles everything once, as without it.
launcher=()
if command -v ccache > /dev/null; then
  export CCACHE_BASEDIR=$root
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
release_options=(-DCMAKE_BUILD_TYPE=$release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DPOLYPROBE_WERROR=$werror -DPOLYPROBE_LTO=$lto
                 "${launcher[@]}")
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja "${release_options[@]}"
# House style (format and tidy) over the release build's compile_commands.json, in CI only. It needs
# only the configured build (no source is generated), so it runs from here on beside the builds and
# the tests at the lowest priority: it takes the time a build or a test leaves over (the end of a
# build, the tests that wait on a server or a virtual core) rather than a phase of its own. Its
# report is printed whole at the end; a failing build ends it with the run.
style=0
style_pid=
end_style() { [ -z "$style_pid" ] || kill -- -"$style_pid" 2>/dev/null || true; }
trap end_style EXIT
if [ "${CI:-}" = "true" ]; then
  phase "house style started, at the lowest priority"
  # A session of its own lets the run end the whole check at once. Where the kernel gives each
  # session a scheduling group of its own (autogroup), niceness counts only inside the group: the
  # group's own niceness is lowered too, or the check would take half the processors from the builds.
  setsid bash -c 'echo 19 > /proc/self/autogroup 2> /dev/null; exec nice -n 19 scripts/check-style.sh build' \
    > build/style.log 2>&1 &
  style_pid=$!
fi
scripts/build.sh build "${release_options[@]}"
# The sanitizer builds are compiled by clang, in 50-60 % of the processor time GCC takes for
# them; the project's warnings (and -Werror in CI) apply as in the release build, which GCC
# compiles.
sanitizer_compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}")
phase "address and undefined-behaviour sanitizer build"
scripts/build.sh build-asan "${sanitizer_compilers[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DPOLYPROBE_SANITIZE=ON -DPOLYPROBE_BENCH=OFF -DPOLYPROBE_WERROR=$werror
phase "thread sanitizer build"
# Thread-heavy stress tests also run under ThreadSanitizer (only those programs are built there).
if [ ! -f build-tsan/build.ninja ]; then
  cmake -S . -B build-tsan -G Ninja "${sanitizer_compilers[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DPOLYPROBE_TSAN=ON -DPOLYPROBE_BENCH=OFF -DPOLYPROBE_WERROR=$werror
fi
cmake --build build-tsan --target stress_tests -j"$jobs"
status=0
# Most end-to-end tests wait on a server or a virtual core rather than compute: two at a time per
# processor keeps the processors busy. Every test runs once: a test that fails fails the run.
test_jobs=$((jobs * 2))
# ctest keeps a list of failures from an earlier run when the next one passes; start without them.
rm -f build*/Testing/Temporary/LastTestsFailed.log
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
if [ -n "$style_pid" ]; then
  phase "house style (waiting for it to end)"
  wait "$style_pid" || style=1
  style_pid=
  cat build/style.log
fi
phase "done"
# A failing test's output is printed where it ran, far up a long log; the failures are named again here.
for dir in build build-asan build-tsan; do scripts/ctest-failures.sh "$dir"; done
if [ $style -ne 0 ]; then
  echo "== FAILED: house style (scripts/check-style.sh build)"
  status=1
fi
exit $status
