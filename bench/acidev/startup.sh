#!/usr/bin/env bash
# Start-up of the `vaxo serve` program itself with an ACI.dev project of 50 applications of 40
# functions (fake_aci.py, the shapes of bench_acidev_mount_bench): every application's 40 MCP
# tools there (polled from the start, then each list checked), resident memory then and 10 s later,
# and GET /openapi.json (first and again). Usage: bench/acidev/startup.sh [path/to/vaxo]   (needs python3 and curl)
here=$(cd "$(dirname "$0")" && pwd)
V=${1:-$here/../../build/vaxo/vaxo}; port=${BENCH_PORT:-18181}; fport=${BENCH_FAKE_PORT:-18998}
d=$(mktemp -d); python3 "$here/fake_aci.py" $fport & fake=$!; until curl -s -o /dev/null http://127.0.0.1:$fport/v1/app-configurations; do sleep 0.1; done
key=$($V admin create-client --data-dir $d/var aci 2>/dev/null | tail -1)
t0=$(date +%s.%N)
ACIDEV_API_KEY=k ACIDEV_BASE_URL=http://127.0.0.1:$fport VAXO_LOG_LEVEL=warning $V serve --port $port --data-dir $d/var > $d/log 2>&1 & pid=$!
# Polled from the start on one kept connection: a call of each application's last tool (40th
# added) answers a tool error (no arguments) once the tool is there, and "Unknown tool" before.
# Then every application's tools/list is read once and checked whole.
call='{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"NAME","arguments":{}}}'
list='{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
args=(); for a in $(seq 0 49); do
  args+=(--next -s -X POST -H "X-Api-Key: $key" -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream'
         -d "${call/NAME/bench_app_${a}_function_39}" http://127.0.0.1:$port/bench_app_$a/mcp)
done
until [ "$(curl "${args[@]}" 2>/dev/null | grep -o '"isError":true' | wc -l)" = 50 ]; do
  kill -0 $pid 2>/dev/null || { echo "vaxo serve stopped:"; tail -5 $d/log; kill $fake; exit 1; }
  sleep 0.01
done
t1=$(date +%s.%N)
whole=0; for a in $(seq 0 49); do
  curl -s -X POST -H "X-Api-Key: $key" -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -d "$list" http://127.0.0.1:$port/bench_app_$a/mcp | grep -q "bench_app_${a}_function_39" && whole=$((whole + 1))
done
listed=$(awk "BEGIN{print $t1-$t0}")
cpu=$(awk '{printf "%.2f", ($14+$15)/100}' /proc/$pid/stat)
rss=$(grep VmRSS /proc/$pid/status | awk '{print $2/1024}')
sleep 10; rss10=$(grep VmRSS /proc/$pid/status | awk '{print $2/1024}')
o=$(curl -s -o /dev/null -w "%{time_total}" http://127.0.0.1:$port/openapi.json)
o2=$(curl -s -o /dev/null -w "%{time_total} %{size_download}" http://127.0.0.1:$port/openapi.json)
echo "every application's 40 MCP tools listed ${listed} s (${whole} of 50 lists whole) (${cpu} s of CPU so far); RSS ${rss} MiB (${rss10} MiB 10 s later); GET /openapi.json first ${o} s, again ${o2} (load $(cut -d' ' -f1-3 /proc/loadavg))"
kill $pid $fake; wait $pid 2>/dev/null; grep -i "error" $d/log | head -3; rm -rf "$d"
