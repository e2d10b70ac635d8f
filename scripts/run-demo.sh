#!/usr/bin/env bash
# The main job: installs missing dependencies, builds, starts PolyprobeServer headless on the
# built-in virtual board (one Tarn316 core) and runs a debugger session against it through
# rdihost and the debug agent, over the local shared-memory channel. Every process it starts
# is ended before it returns.
#   scripts/run-demo.sh                 the built-in demo session
#   scripts/run-demo.sh -c "cmds"       your own rdihost commands (see: build/host/rdihost --help)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

bin=$PWD/build
server=$bin/server/shell/PolyprobeServer
host=$bin/host/rdihost
agent=$bin/agent/libPolyprobe.so

commands="open; regs; write 0x8000 0x11 0x22 0x33 0x44 0x55 0x66 0x77; read 0x8000 8; reg pc=0x8000; reg r0=0x1234; regs; close"
if [ "${1:-}" = "-c" ] && [ -n "${2:-}" ]; then commands=$2; fi

work=$(mktemp -d)
pids=()
started_rpcbind=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$started_rpcbind" ] && pkill -x rpcbind 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Settings of this run only: the driver directory of the build, a private settings folder.
export POLYPROBE_CONFIG_DIR=$work
export POLYPROBE_POLYPROBE_PPDPATH=$bin/drivers
export POLYPROBE_INSTANCE=demo-$$

# The server registers with the port mapper; without one it serves a fixed loopback port.
server_args=(--headless)
if ! rpcinfo -p >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && command -v rpcbind >/dev/null; then
    rpcbind -w && started_rpcbind=yes && sleep 0.5
  fi
fi
if ! rpcinfo -p >/dev/null 2>&1; then
  export POLYPROBE_TAPOP_PORT=47311
  server_args+=(--port "$POLYPROBE_TAPOP_PORT")
fi

"$server" "${server_args[@]}" --log "$work/protocol.log" server/shell/configs/default.cfg > "$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "PolyprobeServer ready" "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "PolyprobeServer ready" "$work/server.out" || { cat "$work/server.out" >&2; exit 1; }

echo "== rdihost session: $commands"
status=0
"$host" --agent "$agent" --server localhost --tap 0 --driver Tarn316 -c "$commands" < /dev/null || status=$?
echo "== the server logged $(grep -c 'ConId' "$work/protocol.log" || true) protocol calls"
exit $status
