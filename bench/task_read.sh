#!/usr/bin/env bash
# Task read benchmark, run by hand: GET /v1/tasks/{task_id} on random ids of 100,000 stored
# tasks through the built controller (release build, PostgreSQL, token cache warm), with wrk
# (64 connections, keep-alive, 10 s), against pgbench running the same primary-key SELECT
# (64 clients, prepared statements, 10 s) on the same server in the same run. Then GET
# /v1/tasks over 10,000 rows. Prints requests per second, latency percentiles and the ratio.
# The controller's pool is POOL connections (default 8): each has its own database thread, and
# on a server confined to one core more threads only widen the latency tail.
#
#   bench/task_read.sh            a private PostgreSQL server is started and stopped
#   PG_URL=postgres://... bench/task_read.sh   an existing server (a scratch database is made)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
server_cpus="${SERVER_CPUS:-2-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
pg_cpus="${PG_CPUS:-0-1}"
pool="${POOL:-8}"

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity
bench_database "quelm_task_read_$$"
bench_configure "$pool"
work="$bench_work"
bench_start_controller "${QUELM_LOG:-error}"

# Task n has the id whose 32 hexadecimal digits are n, zero-padded.
seed() {
  psql -q -v ON_ERROR_STOP=1 "$url" <<SQL
SET client_min_messages = warning;
TRUNCATE durable_tasks CASCADE;
INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, result, node_id, resource_id,
                           operation_type, resource_type, created_at, updated_at, completed_at, message)
SELECT lpad(to_hex(n), 32, '0')::uuid, 'StartVeTask', '{"type": "StartVeTask", "value": {}}'::jsonb,
       'COMPLETED', '{"Ok": {"message": "done"}}'::jsonb, 'node-' || (n % 8), 've-' || n, 'start', 've',
       now(), now(), now(), NULL
FROM generate_series(1, $1) AS n;
ANALYZE durable_tasks;
SQL
}
seed 100000

cat >"$work/random_task.lua" <<'LUA'
math.randomseed(os.time())
request = function()
  return wrk.format("GET", string.format("/v1/tasks/%032x", math.random(1, 100000)))
end
LUA
bench_get "/v1/tasks/$(printf '%032x' 1)" >/dev/null
bench_wrk 64 "$duration" -s "$work/random_task.lua" "$base"
echo "GET /v1/tasks/{task_id}, 100,000 rows: $wrk_rps requests/s"
grep -E "Latency|50%|99%|Non-2xx" <<<"$wrk_out" || true

cat >"$work/select.sql" <<'SQL'
\set n random(1, 100000)
SELECT instance_uuid, task_name, task_data, status, result, node_id, resource_id, operation_type, resource_type, created_at, updated_at, completed_at, message FROM durable_tasks WHERE instance_uuid = lpad(to_hex(:n::bigint), 32, '0')::uuid;
SQL
bench_pgbench 64 2 "$duration" "$work/select.sql"
echo "pgbench primary-key SELECT: $pg_tps transactions/s"
grep -E "latency average" <<<"$pg_out" || true
echo "pgbench latency, 64 clients: 50% $pg_p50  99% $pg_p99"
awk -v r="$wrk_rps" -v p="$pg_tps" 'BEGIN { printf "controller / pgbench: %.3f\n", r / p }'

seed 10000
bench_wrk 64 "$duration" "$base/v1/tasks"
echo "GET /v1/tasks, 10,000 rows: $wrk_rps requests/s"
grep -E "Latency|50%|99%|Non-2xx|Transfer" <<<"$wrk_out" || true
