#!/usr/bin/env bash
# Tool calls through the real HTTP stack, the official SDK client driving (a) our server
# (bench_mcp_bench --serve) and (b) the SDK's own streamable-HTTP server, with the same "echo"
# tool. Reports calls per second and the server process's CPU time per call (the client is
# usually the bottleneck, so the CPU figure is the server's own cost).
#
#   bench/mcp/run.sh [build-dir=build] [seconds=5] [clients-per-process=8] [processes=3]
# Needs node and `npm ci --prefix tests/mcp_client`.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-5}"
clients="${3:-8}"
procs="${4:-3}"
ours_port=$((20000 + RANDOM % 10000))
sdk_port=$((ours_port + 1))
tick=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

drive() {  # name pid url
  local before after calls=0 out
  before=$(cpu_ticks "$2")
  out=$(for _ in $(seq "$procs"); do node "$root/bench/mcp/load.mjs" "$3" "$seconds" "$clients" & done; wait)
  after=$(cpu_ticks "$2")
  calls=$(echo "$out" | sed -n 's/.*"calls":\([0-9]*\).*/\1/p' | paste -sd+ | bc)
  echo "$1: $calls calls in ${seconds}s = $((calls / seconds)) calls/s;" \
       "server CPU $(echo "scale=1; ($after - $before) * 1000000 / $tick / $calls" | bc) us per call"
  echo "$out" | sed 's/^/  /'
}

"$build/bench/bench_mcp_bench" --serve "$ours_port" > /dev/null &
ours_pid=$!
node "$root/bench/mcp/sdk_server.mjs" "$sdk_port" > /dev/null &
sdk_pid=$!
trap 'kill "$ours_pid" "$sdk_pid" 2> /dev/null || true' EXIT
sleep 1

drive "vaxo_mcp" "$ours_pid" "http://127.0.0.1:$ours_port/mcp"
drive "SDK server" "$sdk_pid" "http://127.0.0.1:$sdk_port/mcp"
