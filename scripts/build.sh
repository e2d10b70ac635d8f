#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds into DIR: every target, or only
# the one named by POLYPROBE_BUILD_TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
fi
target=()
[ -n "${POLYPROBE_BUILD_TARGET:-}" ] && target=(--target "$POLYPROBE_BUILD_TARGET")
cmake --build "$dir" -j"$(nproc)" "${target[@]}"
