#!/usr/bin/env bash
# POST /connectors/github/list_languages through `vaxo serve` (embedded defaults, a temporary
# data folder) for a user with a GitHub integration, GitHub faked on loopback by
# bench_fake_github; beside it, wrk on the fake's GET /repos/{owner}/{repo}/languages directly.
# Both with wrk -t2 -c32 --latency; prints calls per second and p99 of each and the ratio.
# The client key and user token come from `vaxo admin`; the integration is made as a user makes
# one: POST /connectors/github/integrations, then the OAuth2 callback, whose code exchange and
# "/user" call the fake answers.
# Usage: bench/github_routes/run.sh [build-folder]   (default: build)
#        WRK_DURATION=10s (default), WRK_CONNECTIONS=32 (default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$root/build}"
vaxo="$build/vaxo/vaxo"
fake="$build/bench/bench_fake_github"
duration="${WRK_DURATION:-10s}"
connections="${WRK_CONNECTIONS:-32}"
for bin in "$vaxo" "$fake"; do
  [ -x "$bin" ] || { echo "build $(basename "$bin") first: cmake --build $build --target vaxo bench_fake_github" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d /tmp/vaxo-github-routes-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the fake GitHub
"$fake" 0 >"$work/fake.out" 2>"$work/fake.err" &
pids+=($!)
fake_port=""
for _ in $(seq 200); do
  fake_port=$(awk '/^port /{print $2}' "$work/fake.out" 2>/dev/null)
  [ -n "$fake_port" ] && break
  sleep 0.05
done
[ -n "$fake_port" ] || { echo "bench_fake_github did not start:"; cat "$work/fake.err"; exit 1; }
fake_url="http://127.0.0.1:$fake_port"

# ---- vaxo serve, a client key and a user token
api_key=$("$vaxo" admin create-client github-routes-bench --can-get-integrations --data-dir "$work/var" | head -n1)
user_token=$("$vaxo" admin create-user --api-key "$api_key" bench@example.com --data-dir "$work/var" | head -n1)
GITHUB_API_BASE_URL="$fake_url" GITHUB_WEB_BASE_URL="$fake_url" GITHUB_CLIENT_ID=bench-client \
  GITHUB_CLIENT_SECRET=bench-secret VAXO_API_URL=http://127.0.0.1 \
  "$vaxo" serve --port 0 --data-dir "$work/var" >"$work/serve.log" 2>&1 &
pids+=($!)
vaxo_port=""
for _ in $(seq 200); do
  vaxo_port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$work/serve.log" | head -n1)
  [ -n "$vaxo_port" ] && break
  sleep 0.05
done
[ -n "$vaxo_port" ] || { echo "vaxo serve did not start:"; cat "$work/serve.log"; exit 1; }
vaxo_url="http://127.0.0.1:$vaxo_port"
auth=(-H "X-Api-Key: $api_key" -H "Authorization: Bearer $user_token")

# ---- the user's GitHub integration, through the OAuth2 flow
authorize=$(curl -sf "${auth[@]}" -H "Content-Type: application/json" \
  -d '{"auth_type": "oauth2", "callback_url": "http://127.0.0.1/done"}' "$vaxo_url/connectors/github/integrations")
state=$(python3 -c 'import json, sys, urllib.parse as u
url = json.loads(sys.argv[1])["data"]["url"]
print(u.quote(dict(u.parse_qsl(u.urlsplit(url).query))["state"], safe=""))' "$authorize")
back=$(curl -s -o /dev/null -w '%{redirect_url}' "$vaxo_url/connectors/github/success-authorize-callback?code=bench-code&state=$state")
case "$back" in
  *user_identifier=bench-user*) ;;
  *) echo "the integration was not stored (callback sent the user to '$back'):"; tail -n 20 "$work/serve.log"; exit 1 ;;
esac

route="/connectors/github/list_languages"
body='{"owner": "acme", "repo": "api"}'
echo "route answer: $(curl -sf "${auth[@]}" -H "Content-Type: application/json" -d "$body" "$vaxo_url$route")"
echo "fake answer:  $(curl -sf -H "Authorization: Bearer gho_bench" "$fake_url/repos/acme/api/languages")"

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Api-Key"] = "$api_key"
wrk.headers["Authorization"] = "Bearer $user_token"
LUA

echo "== vaxo: wrk -t2 -c$connections -d$duration POST $route (GitHub faked on port $fake_port)"
wrk -t2 -c"$connections" -d"$duration" --latency -s "$work/post.lua" "$vaxo_url$route" | tee "$work/vaxo.txt"
echo "== fake alone: wrk -t2 -c$connections -d$duration GET /repos/acme/api/languages"
wrk -t2 -c"$connections" -d"$duration" --latency -H "Authorization: Bearer gho_bench" \
  "$fake_url/repos/acme/api/languages" | tee "$work/fake.txt"

for f in vaxo fake; do
  if grep -q "Non-2xx" "$work/$f.txt"; then echo "$f: some answers were not 2xx" >&2; exit 1; fi
done
rate() { awk '/^Requests\/sec:/{print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
awk -v vr="$(rate "$work/vaxo.txt")" -v fr="$(rate "$work/fake.txt")" \
    -v vp="$(p99 "$work/vaxo.txt")" -v fp="$(p99 "$work/fake.txt")" 'BEGIN {
  printf "%-28s %12s %10s\n", "", "calls/s", "p99"
  printf "%-28s %12.0f %10s\n", "vaxo POST list_languages", vr, vp
  printf "%-28s %12.0f %10s\n", "fake GET languages alone", fr, fp
  printf "vaxo serves %.2fx fewer calls per second than the fake alone (good: 2x or less)\n", (vr > 0 ? fr / vr : 0)
}'
