#!/usr/bin/env bash
# MCP tools/call of the SQL plug-in's integration check ("check_user_has_sql_integration") over
# HTTP, in each protocol era: `vaxo serve` (embedded defaults, a temporary data folder, a client,
# a user and a SQLite integration made as the README makes them) against nginx answering the
# same bytes to the same POST, both on loopback, driven by wrk in turn, round after round. The
# legacy era's call is sent as a 2025-11-25 client sends it (MCP-Protocol-Version header), the
# modern era's as a 2026-07-28 client does (with Mcp-Method, Mcp-Name and the request's _meta);
# nginx tells them apart by that header. Prints each era's request body and answer sizes, then
# per round and era each server's rate, p50 and p99 latency and its CPU time per call (nginx:
# its workers together), then the medians.
# Installs the Debian packages nginx and wrk when they are missing (for this benchmark only).
# Usage: bench/mcp/check_compare.sh [path to vaxo] (default: build/vaxo/vaxo)
#   ROUNDS=3, WRK_DURATION=10s, WRK_CONNECTIONS=8, WRK_THREADS=2 (defaults)
#   SERVER_CPUS, WRK_CPUS: taskset CPU lists for the two servers and for wrk (default: no pinning)
#   TOOL=check_user_has_sql_integration, ARGUMENTS='{}' (another tool of the SQL plug-in)
#   ERAS="2025-11-25 2026-07-28" (the protocol versions measured, each round in this order)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/vaxo/vaxo}"
rounds="${ROUNDS:-3}"
duration="${WRK_DURATION:-10s}"
connections="${WRK_CONNECTIONS:-8}"
threads="${WRK_THREADS:-2}"
tool="${TOOL:-check_user_has_sql_integration}"
arguments="${ARGUMENTS:-{\}}"
route="/sql/mcp"
eras="${ERAS:-2025-11-25 2026-07-28}"

. bench/lib/peer.sh
need_nginx_and_wrk

start_work_folder vaxo-mcp-check-compare


mkdir -p "$work/var/sqlite"
api_key=$("$bin" admin create-client check-compare --data-dir "$work/var" 2>/dev/null | head -n1)
token=$("$bin" admin create-user --api-key "$api_key" bench@example.com --data-dir "$work/var" 2>/dev/null | head -n1)
VAXO_SQLITE_ROOT="$work/var/sqlite" ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$bin" serve --port 0 --data-dir "$work/var" \
  >"$work/serve.log" 2>&1 &
pids+=($!)
vaxo_port=$(wait_for_listening "$work/serve.log")
[ -n "$vaxo_port" ] || { echo "vaxo serve did not start:"; cat "$work/serve.log"; exit 1; }
base="http://127.0.0.1:$vaxo_port"
curl -sf -X POST "$base/connectors/sql/integrations" \
  -H "X-Api-Key: $api_key" -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  -d '{"auth_type": "custom", "configuration": {"driver": "sqlite", "host": "", "port": 0,
       "username": "", "password": "", "database": "bench.db", "identifier": "bench"}}' >/dev/null

# Per era: the request (body and headers), wrk's script, and vaxo's answer.
headers_of() {  # era -> curl header arguments, one a line
  echo "MCP-Protocol-Version: $1"
  if [ "$1" = 2026-07-28 ]; then echo "Mcp-Method: tools/call"; echo "Mcp-Name: $tool"; fi
}
body_of() {  # era
  if [ "$1" = 2026-07-28 ]; then
    echo "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"$tool\", \"arguments\": $arguments,
      \"_meta\": {\"io.modelcontextprotocol/protocolVersion\": \"2026-07-28\",
      \"io.modelcontextprotocol/clientInfo\": {\"name\": \"wrk\", \"version\": \"1\"},
      \"io.modelcontextprotocol/clientCapabilities\": {}}}}"
  else
    echo "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"$tool\", \"arguments\": $arguments}}"
  fi
}
call() {  # era url
  local args=()
  while IFS= read -r h; do args+=(-H "$h"); done < <(headers_of "$1")
  curl -sf -X POST "$2" -H "Content-Type: application/json" -H "Accept: application/json, text/event-stream" \
    -H "X-Api-Key: $api_key:$token" "${args[@]}" -d "$(body_of "$1")"
}
locations=""
for era in $eras; do
  {
    echo 'wrk.method = "POST"'
    echo "wrk.body = [[$(body_of "$era")]]"
    echo 'wrk.headers["Content-Type"] = "application/json"'
    echo 'wrk.headers["Accept"] = "application/json, text/event-stream"'
    echo "wrk.headers[\"X-Api-Key\"] = \"$api_key:$token\""
    headers_of "$era" | while IFS= read -r h; do echo "wrk.headers[\"${h%%: *}\"] = \"${h#*: }\""; done
  } >"$work/call-$era.lua"
  call "$era" "$base$route" >"$work/answer-$era.json"
  grep -q '"isError":false' "$work/answer-$era.json" || { echo "the $era tool call failed:"; cat "$work/answer-$era.json"; exit 1; }
  # (nginx reads "$" in the text as a variable: such an answer cannot be given this way.)
  grep -q '\$' "$work/answer-$era.json" && { echo "the answer holds a \$:"; cat "$work/answer-$era.json"; exit 1; }
  escaped=$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$work/answer-$era.json")
  locations="$locations if (\$http_mcp_protocol_version = \"$era\") { return 200 '$escaped'; }"
done

# nginx answering the same bytes to the same POST.
chmod 755 "$work"
nginx_port=$(free_port)
write_nginx_conf "$work" "$nginx_port" 4096 "location = $route { default_type application/json;$locations return 400; }"
${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
pids+=($!)
nginx_url="http://127.0.0.1:$nginx_port$route"
first_era=${eras%% *}
for _ in $(seq 100); do call "$first_era" "$nginx_url" >/dev/null 2>&1 && break; sleep 0.05; done
for era in $eras; do
  call "$era" "$nginx_url" | cmp -s - "$work/answer-$era.json" || {
    echo "nginx does not answer the same bytes ($era):"
    cat "$work/nginx/start.err" 2>/dev/null; tail -n 5 "$work/nginx/error.log" 2>/dev/null
    exit 1
  }
  echo "$era: request body $(printf %s "$(body_of "$era")" | wc -c) bytes, answer $(wc -c <"$work/answer-$era.json") bytes"
done
echo "vaxo on port $vaxo_port, nginx on port $nginx_port;" \
  "wrk -t$threads -c$connections -d$duration; server CPUs ${SERVER_CPUS:-all}, wrk CPUs ${WRK_CPUS:-all}"

tick=$(getconf CLK_TCK)
measure() {  # pid url era out -> "rate p50 p99 cpu_us"
  local before after requests
  before=$(cpu_ticks "$1")
  ${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/call-$3.lua" "$2" >"$4"
  after=$(cpu_ticks "$1")
  requests=$(awk '/requests in/ {print $1}' "$4")
  awk -v cpu="$(( (after - before) * 1000000 / tick ))" -v n="${requests:-0}" '
    function us(t) { if (t ~ /us$/) return t + 0; if (t ~ /ms$/) return t * 1000; if (t ~ /s$/) return t * 1000000; return t }
    /^Requests\/sec:/ { rate = $2 } $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) }
    /Non-2xx|Socket errors/ { bad = bad " [" $0 "]" }
    END { printf "%.0f %.0f %.0f %.1f%s\n", rate, p50, p99, (n > 0 ? cpu / n : 0), bad }' "$4"
}
vaxo_pid=${pids[0]}
nginx_pid=${pids[1]}
for era in $eras; do : >"$work/rows-$era"; done
for round in $(seq "$rounds"); do
  for era in $eras; do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    v=$(measure "$vaxo_pid" "$base$route" "$era" "$work/vaxo.txt")
    n=$(measure "$nginx_pid" "$nginx_url" "$era" "$work/nginx.txt")
    v4=$(echo "$v" | cut -d' ' -f1-4)
    n4=$(echo "$n" | cut -d' ' -f1-4)
    echo "$v4 $n4" >>"$work/rows-$era"
    echo "$round $era $load $v4 $n4" | awk '{
      printf "round %d %s (load %s %s %s): vaxo %d calls/s p50 %d us p99 %d us CPU %.1f us/call | nginx %d calls/s p50 %d us p99 %d us CPU %.1f us/call | p99 %.2fx\n",
        $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, ($12 > 0 ? $8 / $12 : 0) }'
    extra=$(echo "$v" | cut -d' ' -f5-)
    [ -n "$extra" ] && echo "  vaxo:$extra"
    extra=$(echo "$n" | cut -d' ' -f5-)
    [ -n "$extra" ] && echo "  nginx:$extra"
  done
done
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }
col() { awk -v c="$2" '{ print $c }' "$work/rows-$1" | median; }
for era in $eras; do
  echo "median of $rounds: $tool $era: vaxo $(col "$era" 1) calls/s, p99 $(col "$era" 3) us, $(col "$era" 4) us CPU a call;" \
    "nginx $(col "$era" 5) calls/s, p99 $(col "$era" 7) us, $(col "$era" 8) us CPU a call"
done
