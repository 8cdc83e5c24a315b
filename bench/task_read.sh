#!/usr/bin/env bash
# Task read benchmark, run by hand: GET /v1/tasks/{task_id} on random ids of 100,000 stored
# tasks through the built controller (release build, PostgreSQL, token cache warm), with wrk
# (64 connections, keep-alive, 10 s), against pgbench running the same primary-key SELECT
# (64 clients, prepared statements, 10 s) on the same server in the same run. Then GET
# /v1/tasks over 10,000 rows. Prints requests per second, latency percentiles and the ratio.
#
#   bench/task_read.sh            a private PostgreSQL server is started and stopped
#   PG_URL=postgres://... bench/task_read.sh   an existing server (a scratch database is made)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
server_cpus="${SERVER_CPUS:-2-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
pool="${POOL:-16}"
command -v wrk >/dev/null || "$root/scripts/setup"

# BUILD names an existing build tree to use as it is.
if [ -n "${BUILD:-}" ]; then
  build="$BUILD"
else
  build="$root/build/bench"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_TESTS=OFF -DQUELM_BENCH=ON >/dev/null
  cmake --build "$build" --target quelm-controller quelm-fake-identity --parallel "${JOBS:-2}" >/dev/null
fi

work="$(mktemp -d)"
chmod 755 "$work"  # the private server runs as the postgres user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${private_pg:-}" ] && "$root/scripts/pg" stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${PG_URL:-}" ]; then
  private_pg=1
  PG_URL="$("$root/scripts/pg" start "$work/pg")"
fi
db="quelm_task_read_$$"
psql -q "$PG_URL" -c "CREATE DATABASE $db"
url="${PG_URL%/*}/$db"

"$build/testing/fake-identity/quelm-fake-identity" --admin-token bench-admin >"$work/identity.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/identity.log" && break; sleep 0.1; done
identity_port="$(awk '/listening on/ {print $3}' "$work/identity.log")"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/controller.toml" <<TOML
[listener]
type = "tcp"
address = "127.0.0.1"
port = $port
[database]
url = "$url"
max_connections = $pool
min_connections = $pool
[auth.keystone]
auth_url = "http://127.0.0.1:$identity_port/v3"
[auth.keystone.auth.v3password]
name = "quelm"
domain = { name = "Default" }
password = "service-password"
[auth.connection]
require_https = false
TOML
taskset -c "$server_cpus" "$build/controller/quelm-controller" --config "$work/controller.toml" >"$work/controller.log" 2>&1 &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 300); do curl -s -o /dev/null "$base/dashboard" && break; sleep 0.1; done
curl -sf -o /dev/null "$base/dashboard" || { cat "$work/controller.log"; exit 1; }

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
curl -sf -H "x-auth-token: bench-admin" "$base/v1/tasks/$(printf '%032x' 1)" -o /dev/null
wrk_run() {
  taskset -c "$client_cpus" wrk -t2 -c64 -d"${duration}s" --latency -H "x-auth-token: bench-admin" "$@"
}
read_out="$(wrk_run -s "$work/random_task.lua" "$base")"
read_rate="$(awk '/Requests\/sec/ {print $2}' <<<"$read_out")"
echo "GET /v1/tasks/{task_id}, 100,000 rows: $read_rate requests/s"
grep -E "Latency|50%|99%|Non-2xx" <<<"$read_out" || true

cat >"$work/select.sql" <<'SQL'
\set n random(1, 100000)
SELECT instance_uuid, task_name, task_data, status, result, node_id, resource_id, operation_type, resource_type, created_at, updated_at, completed_at, message FROM durable_tasks WHERE instance_uuid = lpad(to_hex(:n::bigint), 32, '0')::uuid;
SQL
pg_out="$(taskset -c "$client_cpus" pgbench -n -M prepared -c 64 -j 2 -T "$duration" -f "$work/select.sql" "$url" 2>&1)"
pg_rate="$(awk '/^tps = / {print $3}' <<<"$pg_out")"
echo "pgbench primary-key SELECT: $pg_rate transactions/s"
grep -E "latency average" <<<"$pg_out" || true
awk -v r="$read_rate" -v p="$pg_rate" 'BEGIN { printf "controller / pgbench: %.3f\n", r / p }'

seed 10000
list_out="$(wrk_run "$base/v1/tasks")"
echo "GET /v1/tasks, 10,000 rows: $(awk '/Requests\/sec/ {print $2}' <<<"$list_out") requests/s"
grep -E "Latency|50%|99%|Non-2xx|Transfer" <<<"$list_out" || true
