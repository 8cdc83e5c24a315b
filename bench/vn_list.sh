#!/usr/bin/env bash
# VN list benchmark, run by hand: builds the release controller and bench_vn_list, then on the
# PostgreSQL server of QUELM_TEST_PG_URL (or a private one started here) seeds 100,000 VNs on
# 100 nodes with 1,000 RUNNING VN tasks and measures GET /v1/vns?limit=50&with_tasks=true at
# random cursors with wrk (64 connections, 10 s, token cached) against pgbench running the same
# page statement with its task join at the same cursors, in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
command -v wrk >/dev/null || "$root/scripts/setup"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_TESTS=OFF -DQUELM_BENCH=ON >/dev/null
cmake --build "$build" --target bench_vn_list quelm-controller --parallel "${JOBS:-2}" >/dev/null

if [ -z "${QUELM_TEST_PG_URL:-}" ]; then
  pgdir="$(mktemp -d)"
  QUELM_TEST_PG_URL="$("$root/scripts/pg" start "$pgdir")"
  export QUELM_TEST_PG_URL
  trap '"$root/scripts/pg" stop "$pgdir"; rm -rf "$pgdir"' EXIT
fi
QUELM_CONTROLLER="$build/controller/quelm-controller" "$build/bench/bench_vn_list"
