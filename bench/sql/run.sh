#!/usr/bin/env bash
# Runs bench_sql_bench (a 100,000-row SELECT through POST /connectors/sql/query, in process and
# 32 times over a real HTTP server with 32 workers, reporting resident memory after the first
# and the last answer) against a PostgreSQL server. Uses VAXO_BENCH_POSTGRES_URL when set; otherwise starts a throw-away
# server on a free port under /tmp and stops it afterwards.
# Usage: bench/sql/run.sh [build-folder]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$root/build}"
[ $# -gt 0 ] && shift
bin="$build/bench/bench_sql_bench"
[ -x "$bin" ] || { echo "build bench_sql_bench first: cmake --build $build --target bench_sql_bench" >&2; exit 1; }

if [ -z "${VAXO_BENCH_POSTGRES_URL:-}" ]; then
  work=$(mktemp -d /tmp/vaxo-sql-bench.XXXXXX)
  chmod 755 "$work"
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  as_postgres() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/pg"; [ "$(id -u)" -eq 0 ] && chown postgres "$work/pg"
  echo "bench_pw" > "$work/pw"; chmod 644 "$work/pw"
  as_postgres "$pg_bin/initdb" -D "$work/pg" -U vaxo --pwfile="$work/pw" -A scram-sha-256 >/dev/null
  as_postgres "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg/log" -w \
    -o "-p $port -k $work/pg -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
  trap 'as_postgres "$pg_bin/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null 2>&1; rm -rf "$work"' EXIT
  export VAXO_BENCH_POSTGRES_URL="postgresql://vaxo:bench_pw@127.0.0.1:$port/postgres"
fi

"$bin" --benchmark_min_time=2 "$@"
