#!/usr/bin/env bash
# GET /connectors/sql/auth-schema from `vaxo serve` (embedded defaults, a temporary data folder,
# a client key made with `vaxo admin create-client`) against nginx serving the same bytes from a
# file, both on loopback, measured with wrk -t2 in one run. Prints both rates, the ratio, p99
# latency, socket errors and each server's CPU time per request (nginx: its workers together),
# round after round (each round runs wrk on vaxo, then on nginx), and the p99 ratio of each round.
# Installs the Debian package nginx when it is missing (for this benchmark only).
# Usage: bench/web/nginx_compare.sh [path to vaxo] (default: build/vaxo/vaxo)
#        WRK_DURATION=10s (default), WRK_CONNECTIONS=32 (default), ROUNDS=1 (default)
#        SERVER_CPUS, WRK_CPUS: taskset CPU lists for the two servers and for wrk (default: none)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/vaxo/vaxo}"
duration="${WRK_DURATION:-10s}"
connections="${WRK_CONNECTIONS:-32}"
rounds="${ROUNDS:-1}"
route="/connectors/sql/auth-schema"

. bench/lib/peer.sh
need_nginx_and_wrk

start_work_folder vaxo-nginx-compare


# vaxo serve with embedded defaults; the route is public, the key is sent as a client would.
api_key=$("$bin" admin create-client nginx-compare --data-dir "$work/var" | head -n1)
${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$bin" serve --port 0 --data-dir "$work/var" >"$work/serve.log" 2>&1 &
pids+=($!)
vaxo_port=$(wait_for_listening "$work/serve.log")
[ -n "$vaxo_port" ] || { echo "vaxo serve did not start:"; cat "$work/serve.log"; exit 1; }
vaxo_url="http://127.0.0.1:$vaxo_port$route"

# nginx serving vaxo's answer bytes from a file.
mkdir -p "$work/www" "$work/nginx"
curl -sf -H "X-Api-Key: $api_key" "$vaxo_url" >"$work/www/auth-schema.json"
chmod 755 "$work" "$work/www" && chmod 644 "$work/www/auth-schema.json"  # nginx's workers drop root
nginx_port=$(free_port)
write_nginx_conf "$work" "$nginx_port" 1024 "location = $route { default_type application/json; alias $work/www/auth-schema.json; }"
${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
pids+=($!)
nginx_url="http://127.0.0.1:$nginx_port$route"
for _ in $(seq 100); do curl -sf -o /dev/null "$nginx_url" && break; sleep 0.05; done
curl -sf "$nginx_url" | cmp -s - "$work/www/auth-schema.json" || {
  echo "nginx does not serve the same bytes:"
  cat "$work/nginx/start.err" 2>/dev/null; tail -n 5 "$work/nginx/error.log" 2>/dev/null
  exit 1
}
echo "answer: $(wc -c <"$work/www/auth-schema.json") bytes; vaxo on port $vaxo_port, nginx on port $nginx_port"

rate() { awk '/^Requests\/sec:/{print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
p50() { awk '$1 == "50%" {print $2}' "$1"; }
# A wrk latency (850.00us, 1.20ms, 2.00s) in microseconds.
micros() { awk -v t="$1" 'BEGIN { if (t ~ /us$/) v = t + 0; else if (t ~ /ms$/) v = t * 1000; else if (t ~ /s$/) v = t * 1000000; else v = t; printf "%.0f", v }'; }
socket_errors() { awk '/Socket errors/ {print}' "$1"; }
tick=$(getconf CLK_TCK)
vaxo_pid=${pids[0]}
nginx_pid=${pids[1]}
measure() {  # name pid url out
  local before after requests
  before=$(cpu_ticks "$2")
  echo "== $1: wrk -t2 -c$connections -d$duration --latency GET $route (load $(cut -d' ' -f1-3 /proc/loadavg))"
  ${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t2 -c"$connections" -d"$duration" --latency -H "X-Api-Key: $api_key" "$3" > "$4"
  after=$(cpu_ticks "$2")
  requests=$(awk '/requests in/ {print $1}' "$4")
  echo "$(( (after - before) * 1000000 / tick / (requests > 0 ? requests : 1) ))" > "$4.cpu"
  grep -E "Requests/sec|99%|Socket errors|requests in" "$4" | sed 's/^/  /'
}
for round in $(seq "$rounds"); do
  [ "$rounds" -gt 1 ] && echo "#### round $round of $rounds"
  measure vaxo "$vaxo_pid" "$vaxo_url" "$work/vaxo.txt"
  measure nginx "$nginx_pid" "$nginx_url" "$work/nginx.txt"

  awk -v v="$(rate "$work/vaxo.txt")" -v n="$(rate "$work/nginx.txt")" -v c="$connections" \
      -v vp="$(p99 "$work/vaxo.txt")" -v np="$(p99 "$work/nginx.txt")" \
      -v vm="$(p50 "$work/vaxo.txt")" -v nm="$(p50 "$work/nginx.txt")" \
      -v vpu="$(micros "$(p99 "$work/vaxo.txt")")" -v npu="$(micros "$(p99 "$work/nginx.txt")")" \
      -v vc="$(cat "$work/vaxo.txt.cpu")" -v nc="$(cat "$work/nginx.txt.cpu")" 'BEGIN {
    printf "auth-schema -c%d: vaxo %.0f req/s (p50 %s, p99 %s, %d us CPU a request); nginx %.0f req/s (p50 %s, p99 %s, %d us CPU a request); rate %.2f of nginx, p99 %.2fx nginx\n", c, v, vm, vp, vc, n, nm, np, nc, (n > 0 ? v / n : 0), (npu > 0 ? vpu / npu : 0)
  }'
  for name in vaxo nginx; do
    errors=$(socket_errors "$work/$name.txt")
    [ -n "$errors" ] && echo "  $name: $errors"
  done
done
true
