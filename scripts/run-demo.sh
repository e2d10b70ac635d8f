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
builddir=${POLYPROBE_DEMO_BUILD_DIR:-build}
# Only what the session runs is built (the "demo" target: server, agent and its module server,
# drivers, rdihost), optimised and without debug information; the test programs are the test
# command's business.
POLYPROBE_BUILD_TARGET=demo scripts/build.sh "$builddir" -DCMAKE_BUILD_TYPE=Release

bin=$PWD/$builddir
server=$bin/server/shell/PolyprobeServer
host=$bin/host/rdihost
agent=$bin/agent/libPolyprobe.so

work=$(mktemp -d)

# A semihosted program in Tarn code, loaded at 0x8000: it prints its string through the
# debugger's console (SWI 0x123456, write0), then reports "application exit".
#   8000 mov r0, #4 ; 8004 add r1, pc, #0x14 ; 8008 swi 0x123456 ; 800c mov r0, #0x18
#   8010 ldr r1, [pc, #4] ; 8014 swi 0x123456 ; 8018 b . ; 801c .word 0x20026 ; 8020 the string
printf '\x04\x00\xa0\xe3\x14\x10\x8f\xe2\x56\x34\x12\xef\x18\x00\xa0\xe3\x04\x10\x9f\xe5\x56\x34\x12\xef\xfe\xff\xff\xea\x26\x00\x02\x00Hello from the virtual Tarn316 core\n\0' > "$work/hello.bin"

# open (banner), registers, memory, load the program, a breakpoint, run to it, run to the
# program's exit (its output appears on the console), close. "info 385 1" switches semihosting on.
commands="open; regs; write 0x9000 0x11 0x22 0x33 0x44 0x55 0x66 0x77; read 0x9000 8; info 385 1; \
load $work/hello.bin 0x8000; read 0x8000 16; reg cpsr=0xd3; reg pc=0x8000; break 0x800c; go; regs; clear 1; go; close"
if [ "${1:-}" = "-c" ] && [ -n "${2:-}" ]; then commands=$2; fi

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
