#!/usr/bin/env bash
# The main job: installs missing dependencies, builds, starts PolyprobeServer headless on the
# built-in virtual board and runs a debugger session against it through rdihost. Every process
# it starts is ended before it returns.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin=build
server=$bin/server/shell/PolyprobeServer
host=$bin/host/rdihost
agent=$bin/agent/libPolyprobe.so

if [ ! -x "$server" ]; then
  echo "PolyprobeServer is not built yet; nothing to run." >&2
  exit 1
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

export POLYPROBE_CONFIG_DIR=$(mktemp -d)
"$server" --headless "$@" &
pids+=($!)
sleep 1

if [ -x "$host" ] && [ -f "$agent" ]; then
  "$host" --agent "$PWD/$agent" --server localhost -c "open; regs; read 0 64; close; quit"
else
  echo "rdihost or the agent library is not built yet; the server ran on its own."
fi
