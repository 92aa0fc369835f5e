#!/usr/bin/env bash
# GET /openapi.json from `vaxo serve` with an ACI.dev project of 50 applications of 40 functions
# (fake_aci.py; about 2,400 routes, an 8 MB document) beside nginx serving the same bytes from a
# file, in one run. First request: its time, the server's CPU time for it and the resident memory
# it adds (right after, and 5 s later).
# Later requests: ROUNDS rounds of one curl GET each from vaxo and nginx (medians), then
# wrk -t1 -c4 for WRK_DURATION against each (rate, p50, p99, CPU per request).
# Usage: bench/acidev/openapi_compare.sh [path/to/vaxo]   (needs python3, curl, nginx, wrk)
#        ROUNDS=5, WRK_DURATION=5s
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
V=${1:-$here/../../build/vaxo/vaxo}
rounds=${ROUNDS:-5}; duration=${WRK_DURATION:-5s}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port); fport=$(free_port); nport=$(free_port)
d=$(mktemp -d /tmp/vaxo-openapi-compare.XXXXXX); pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$d"; }
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
rss() { awk '/VmRSS/ {printf "%.0f", $2/1024}' "/proc/$1/status"; }
ticks() { local t=0 p; for p in "$1" $(pgrep -P "$1" 2>/dev/null); do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
tick=$(getconf CLK_TCK)
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

python3 "$here/fake_aci.py" "$fport" & pids+=($!)
until curl -s -o /dev/null "http://127.0.0.1:$fport/v1/app-configurations"; do sleep 0.1; done
key=$("$V" admin create-client --data-dir "$d/var" aci 2>/dev/null | tail -1)
ACIDEV_API_KEY=k ACIDEV_BASE_URL="http://127.0.0.1:$fport" VAXO_LOG_LEVEL=warning "$V" serve --port "$port" --data-dir "$d/var" >"$d/log" 2>&1 &
pid=$!; pids+=($pid)
# Every application's tools are there once each one's last tool is known (a tool error, not "Unknown tool").
call='{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"NAME","arguments":{}}}'
args=(); for a in $(seq 0 49); do
  args+=(--next -s -X POST -H "X-Api-Key: $key" -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream'
         -d "${call/NAME/bench_app_${a}_function_39}" "http://127.0.0.1:$port/bench_app_$a/mcp")
done
until [ "$(curl "${args[@]}" 2>/dev/null | grep -o '"isError":true' | wc -l)" = 50 ]; do
  kill -0 $pid 2>/dev/null || { echo "vaxo serve stopped:"; tail -5 "$d/log"; exit 1; }
  sleep 0.05
done
sleep 2  # start-up's own work settles
url="http://127.0.0.1:$port/openapi.json"
before_rss=$(rss $pid); before_ticks=$(ticks $pid)
first=$(curl -s -o "$d/openapi.json" -w "%{time_total}" "$url")
after_ticks=$(ticks $pid); after_rss=$(rss $pid)
sleep 5; later_rss=$(rss $pid)
size=$(wc -c <"$d/openapi.json")
echo "document: $size bytes, $(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(len(d['paths']), 'paths,', len(d['components']['schemas']), 'components')" "$d/openapi.json")"
echo "first GET: ${first} s, $(( (after_ticks - before_ticks) * 1000 / tick )) ms of server CPU; RSS ${before_rss} -> ${after_rss} MiB (${later_rss} MiB 5 s later) (load $(load))"

# nginx serving the same bytes.
mkdir -p "$d/www" "$d/nginx"; cp "$d/openapi.json" "$d/www/openapi.json"
chmod 755 "$d" "$d/www" && chmod 644 "$d/www/openapi.json"
cat >"$d/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $d/nginx/nginx.pid;
error_log $d/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $d/nginx/body; proxy_temp_path $d/nginx/proxy; fastcgi_temp_path $d/nginx/fastcgi;
  uwsgi_temp_path $d/nginx/uwsgi; scgi_temp_path $d/nginx/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; location = /openapi.json { default_type application/json; alias $d/www/openapi.json; } }
}
EOF
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -p "$d/nginx" -c "$d/nginx/nginx.conf" 2>"$d/nginx/start.err" & npid=$!; pids+=($npid)
nurl="http://127.0.0.1:$nport/openapi.json"
for _ in $(seq 100); do curl -sf -o /dev/null "$nurl" && break; sleep 0.05; done
curl -sf "$nurl" | cmp -s - "$d/openapi.json" || { echo "nginx does not serve the same bytes"; cat "$d/nginx/start.err"; exit 1; }
curl -sf "$url" | cmp -s - "$d/openapi.json" || { echo "vaxo answered other bytes the second time"; exit 1; }

: >"$d/vaxo.times"; : >"$d/nginx.times"
for _ in $(seq "$rounds"); do
  curl -s -o /dev/null -w "%{time_total}\n" "$url" >>"$d/vaxo.times"
  curl -s -o /dev/null -w "%{time_total}\n" "$nurl" >>"$d/nginx.times"
done
echo "later GETs, median of $rounds (curl, s): vaxo $(median <"$d/vaxo.times"), nginx $(median <"$d/nginx.times") (load $(load))"
for name in vaxo nginx; do
  if [ $name = vaxo ]; then p=$pid; u=$url; else p=$npid; u=$nurl; fi
  t0=$(ticks $p)
  wrk -t1 -c4 -d"$duration" --latency "$u" >"$d/$name.wrk"
  t1=$(ticks $p); n=$(awk '/requests in/ {print $1}' "$d/$name.wrk")
  echo "$name wrk -t1 -c4 -d$duration: $(awk '/Requests\/sec/ {print $2}' "$d/$name.wrk") req/s, p50 $(awk '$1 == "50%" {print $2}' "$d/$name.wrk"), p99 $(awk '$1 == "99%" {print $2}' "$d/$name.wrk"), $(( (t1 - t0) * 1000000 / tick / (n > 0 ? n : 1) )) us CPU a request$( [ $name = vaxo ] && echo "; RSS $(rss $p) MiB") (load $(load))"
done
