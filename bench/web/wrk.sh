#!/usr/bin/env bash
# Load figures of the HTTP server on loopback:
#  1. wrk, 64 connections for 10 s on a small JSON route (requests/s, p99 latency);
#  2. with 2,000 idle keep-alive connections held open, the time curl takes for one request.
# Usage: bench/web/wrk.sh [path to bench_web_bench] (default: build/bench/bench_web_bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/bench/bench_web_bench}"
duration="${WRK_DURATION:-10s}"
idle="${IDLE_CONNECTIONS:-2000}"
work=$(mktemp -d /tmp/vaxo-web-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin" --serve 0 >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$work/server.out")
url="http://127.0.0.1:$port/connectors/sql/items/42"
echo "server on port $port"

echo "== wrk: 64 connections, $duration, GET /connectors/sql/items/42"
wrk -t4 -c64 -d"$duration" --latency -H "x-api-key: bench-key" "$url" | tee "$work/wrk.txt"

echo "== $idle idle keep-alive connections, then one new request"
"$bin" --hold-idle "$idle" "$port" >"$work/hold.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q '^holding' "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
cat "$work/hold.out"
for i in 1 2 3; do
  curl -s -o /dev/null -w "curl with $idle idle connections open: status %{http_code}, %{time_total}s\n" \
    -H "x-api-key: bench-key" "$url"
done
