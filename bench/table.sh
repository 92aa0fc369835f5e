#!/usr/bin/env bash
# One command for the host's headline figures, each beside its peer, with the load average of
# each run (the figures are only comparable on a quiet machine):
#   1. GET /connectors/sql/auth-schema, wrk -c32 and -c1024: vaxo beside nginx serving the same bytes
#   2. MCP tools/call through the official SDK client: vaxo beside the SDK's own server; the SQL
#      plug-in's integration check over HTTP (wrk), as a 2025-11-25 and as a 2026-07-28 client
#      sends it, beside nginx answering the same bytes; sql_query in process beside the check and
#      the floor of its connection per call (bench/mcp_sql_bench.cpp)
#   3. start-up with an ACI.dev project of 50 applications x 40 functions (the mount in process,
#      and the `vaxo serve` program itself: bench/acidev/startup.sh), and GET /openapi.json
#   4. GitHub issue search over 50 repositories (cold, warm)
#   5. resident memory after 32 SQL answers of 100,000 rows, one at a time and 8 at a time
# Usage: bench/table.sh [build-folder]   (default: build, built with VAXO_BUILD_BENCH=ON scripts/build). Needs wrk, node with
# `npm ci --prefix tests/mcp_client`, and for row 5 a PostgreSQL URL in VAXO_BENCH_POSTGRES_URL
# (row 5 is skipped without one).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build}"
load() { cut -d' ' -f1-3 /proc/loadavg; }
section() { echo; echo "#### $1 (load $(load))"; }

section "auth-schema, 32 connections"
WRK_CONNECTIONS=32 "$root/bench/web/nginx_compare.sh" "$build/vaxo/vaxo" | grep -E "^auth-schema|Socket"
section "auth-schema, 1024 connections"
WRK_CONNECTIONS=1024 "$root/bench/web/nginx_compare.sh" "$build/vaxo/vaxo" | grep -E "^auth-schema|Socket"

section "MCP tools/call"
"$root/bench/mcp/run.sh" "$build" 5 8 3 | grep -E "^vaxo_mcp|^SDK"
ROUNDS=3 "$root/bench/mcp/check_compare.sh" "$build/vaxo/vaxo" | grep -E "^median"
# sql_query in process beside its parts: the integration check and the floor of its own connection.
"$build/bench/bench_mcp_sql_bench" --benchmark_filter='BM_McpSql|BM_SqliteConnectionFloor' \
  --benchmark_enable_random_interleaving=true --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E "_median"

section "ACI.dev project start-up and /openapi.json"
"$build/bench/bench_acidev_mount_bench" --benchmark_filter='BM_MountAcidevProject/1|BM_FakeRoundTrips|BM_OpenApiDocument' 2>/dev/null | grep -E "^BM_"
"$root/bench/acidev/startup.sh" "$build/vaxo/vaxo"

section "GitHub issue search over 50 repositories"
"$build/bench/bench_github_jobs_bench" --benchmark_filter='BM_SearchCold|BM_SearchWarm' 2>/dev/null | grep -E "^BM_"

section "SQL answers and resident memory"
if [ -n "${VAXO_BENCH_POSTGRES_URL:-}" ]; then
  "$build/bench/bench_sql_bench" --benchmark_filter='BM_SqlQueryRouteMemory' 2>/dev/null | grep -E "^BM_"
else
  echo "skipped: set VAXO_BENCH_POSTGRES_URL"
fi
