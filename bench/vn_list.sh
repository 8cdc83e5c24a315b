#!/usr/bin/env bash
# VN list benchmark, run by hand: seeds 100,000 VNs (1,000 names on 100 nodes) and 1,000
# RUNNING VN tasks in a scratch database on the PostgreSQL server of QUELM_TEST_PG_URL (or a
# private one), starts the Release controller (pool of POOL connections) behind the token check
# with a warm cache, and in the same run measures
#   wrk      GET /v1/vns?limit=50&with_tasks=true&after=<name>&after=<node> at random cursors
#            (CONNECTIONS connections, DURATION s)
#   pgbench  the page statement with its task join at the same random cursors, with as many
#            clients as wrk has connections
# and prints both rates, their ratio (target >= 0.5) and wrk's latency distribution (target
# p99 < 10 ms), and the controller's CPU time per request. It first prints the statements
# the controller runs for one page. With VN_INDEX=0 the index on vns (name, node_id) that the
# migrations create is dropped, to compare the list without it; with PERF=1 perf samples the
# controller during the wrk run (PERF_RECORD: perf record's options, "-g" unless given;
# PERF_REPORT: perf report's options; PERF_LINES: how many of its lines are shown; with
# PERF_RECORD="--call-graph dwarf" and PERF_REPORT="--children ..." the shares include the
# callees); PG_CPU=N prints how busy CPU N (where PostgreSQL runs) was meanwhile.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
connections="${CONNECTIONS:-64}"
# The controller gives each pool connection a database thread of its own: with the server on
# one core, 16 of them cost it a third more CPU per request than 4, and spread the tail.
pool="${POOL:-4}"
server_cpus="${SERVER_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-5}"
pg_cpus="${PG_CPUS:-6-7}"
names=1000
nodes=100
running=1000

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity
bench_database "quelm_bench_vn_list_$$"
bench_configure "$pool"
work="$bench_work"

# The first start migrates the database. VN i is "vn-NNNN" (i / 100) on "node-NNN" (i % 100).
bench_start_controller warn
bench_stop_controller
psql -q -v ON_ERROR_STOP=1 "$url" <<SQL >/dev/null
INSERT INTO vns (name, description, node_id, bound_mac, iface, ipv4, ipv6, ipv4_dhcp, ipv6_dhcp, ipv4_mask,
                 ipv6_mask, vlan_tag, enabled, ipv4_dhcp_enabled, ipv6_dhcp_enabled, nat_enabled, created_at, updated_at)
SELECT 'vn-' || lpad((g / $nodes)::text, 4, '0'), 'bench network', 'node-' || lpad((g % $nodes)::text, 3, '0'),
       '52:54:00:12:34:56', 'br0', '10.0.0.1', 'fd00::1', '10.0.0.10-10.0.0.200', '', '255.255.255.0', '64',
       g % 4095, true, true, false, false, now(), now()
FROM generate_series(0, $((names * nodes - 1))) g;
SQL
if [ "${VN_INDEX:-1}" = 0 ]; then psql -q "$url" -c "DROP INDEX idx_vns_name_node_id" >/dev/null; fi
psql -q "$url" -c "ANALYZE vns" >/dev/null

# Task g is a RUNNING create task of "vn-NNNN" (g / 10) on "node-NNN" (g % 100), so each of the
# first 100 names has one on ten nodes, with a COMPLETED one beside each, which the list leaves
# out. At start the task engine resumes the RUNNING tasks it finds, and fails them here, where
# no node is registered: the tasks go in once the controller runs and out before it stops.
start_with_tasks() {
  bench_start_controller "$1"
  psql -q -v ON_ERROR_STOP=1 "$url" <<SQL >/dev/null
INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, operation_type,
                           resource_type, created_at, updated_at)
SELECT gen_random_uuid(), 'CreateVnTask',
       jsonb_build_object('type', 'CreateVnTask_28ff2574-fff7-45fc-8205-f68c5387cc23', 'value',
         jsonb_build_object('node_id', 'node-' || lpad((g % $nodes)::text, 3, '0'), 'request',
           jsonb_build_object('name', 'vn-' || lpad((g / 10)::text, 4, '0'), 'kind', 'BRIDGED', 'description', '',
                              'bound_mac', '', 'vlan_tag', 0))),
       s::task_status, 'node-' || lpad((g % $nodes)::text, 3, '0'), 'vn-' || lpad((g / 10)::text, 4, '0'),
       'create', 'vn', now(), now()
FROM generate_series(0, $((running - 1))) g, (VALUES ('RUNNING'), ('COMPLETED')) AS v(s);
ANALYZE durable_tasks;
SQL
}
stop_without_tasks() {
  psql -q "$url" -c "SET client_min_messages = warning; TRUNCATE durable_tasks CASCADE" >/dev/null
  bench_stop_controller
}

# One page with the statement log: what the controller runs for it.
page="/v1/vns?limit=50&with_tasks=true&after=vn-0500&after=node-050"
start_with_tasks "warn,quelm_controller::db::connection=debug"
bench_get "$page" >/dev/null
stop_without_tasks
echo "the statements of GET $page:"
grep -o 'quelm_controller::db::connection: .*vns.*' "$work/controller.log" | sed 's/^quelm_controller::db::connection: /  /'

cat >"$work/vns.lua" <<LUA
math.randomseed(os.time())
request = function()
  local n = string.format('vn-%04d', math.random(0, $((names - 1))))
  local d = string.format('node-%03d', math.random(0, $((nodes - 1))))
  return wrk.format('GET', '/v1/vns?limit=50&with_tasks=true&after=' .. n .. '&after=' .. d)
end
LUA
# The page statement with its task join, as one statement, in the controller's forms: the
# page's keyset condition (the bound on the name lets the index start at the cursor) and each
# VN's tasks looked up by the index on (status, node_id, resource_id).
cat >"$work/page.sql" <<SQL
\set n random(0, $((names - 1)))
\set d random(0, $((nodes - 1)))
SELECT p.*, t.instance_uuid, t.task_name, t.task_data, t.status, t.result, t.node_id AS task_node, t.resource_id, t.operation_type, t.resource_type, t.created_at AS task_created, t.updated_at AS task_updated, t.completed_at, t.message FROM (SELECT * FROM vns WHERE name >= 'vn-' || lpad(:n::text, 4, '0') AND (name > 'vn-' || lpad(:n::text, 4, '0') OR (name = 'vn-' || lpad(:n::text, 4, '0') AND node_id > 'node-' || lpad(:d::text, 3, '0'))) ORDER BY name, node_id LIMIT 50) p LEFT JOIN LATERAL (SELECT * FROM durable_tasks WHERE node_id = p.node_id AND resource_id = p.name AND status = 'RUNNING' AND resource_type = 'vn' OFFSET 0) t ON true ORDER BY p.name, p.node_id;
SQL

start_with_tasks warn
bench_get "/v1/vns?limit=1&with_tasks=true" >/dev/null  # fills the token cache
# Over the wrk run: the controller's CPU time (user + system, in clock ticks); with PG_CPU=N
# the busy and idle jiffies of CPU N; with PERF=1 perf's samples of the controller.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$controller/stat"; }
pg_cpu_jiffies() { awk -v c="cpu$PG_CPU" '$1 == c { print $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat; }
[ -z "${PG_CPU:-}" ] || read -r pg_busy pg_idle < <(pg_cpu_jiffies)
if [ -n "${PERF:-}" ]; then perf record -q ${PERF_RECORD:--g} -p "$controller" -o "$work/perf.data" 2>/dev/null & perf_pid=$!; fi
ticks="$(cpu_ticks)"
bench_wrk "$connections" "$duration" -s "$work/vns.lua" "$base"
ticks=$(( $(cpu_ticks) - ticks ))
if [ -n "${PG_CPU:-}" ]; then
  read -r busy idle < <(pg_cpu_jiffies)
  pg_load="CPU $PG_CPU $(( 100 * (busy - pg_busy) / (busy - pg_busy + idle - pg_idle) ))% busy"
fi
if [ -n "${PERF:-}" ]; then
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  perf report -i "$work/perf.data" ${PERF_REPORT:---no-children -g none --sort dso,symbol --percent-limit 0.5} >"$work/perf.txt" 2>/dev/null || true
  grep -v -e '^#' -e '^$' "$work/perf.txt" | head -"${PERF_LINES:-50}" || true
fi
requests="$(awk '/requests in/ { print $1 }' <<<"$wrk_out")"
if grep -q 'Non-2xx' <<<"$wrk_out"; then echo "the controller answered with errors:" >&2; echo "$wrk_out" >&2; exit 1; fi
bench_pgbench "$connections" 2 "$duration" "$work/page.sql"
stop_without_tasks

echo "GET /v1/vns?limit=50&with_tasks=true at random cursors, $connections connections, $duration s: $wrk_rps requests/s"
echo "pgbench, the page statement with its task join, $connections clients: $pg_tps transactions/s (p50 $pg_p50, p99 $pg_p99)"
awk -v r="$wrk_rps" -v p="$pg_tps" 'BEGIN { printf "ratio %.2f (target >= 0.5)\n", r / p }'
awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
  'BEGIN { printf "controller CPU: %.0f us per request\n", t / hz * 1e6 / n }'
[ -z "${PG_CPU:-}" ] || echo "PostgreSQL during the wrk run: $pg_load"
echo "$wrk_out"
