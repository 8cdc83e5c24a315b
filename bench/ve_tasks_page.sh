#!/usr/bin/env bash
# The VE list page with its running tasks, run by hand (release build): 100,000 VEs on 10 nodes
# and TASKS RUNNING start tasks (default "5000 50000", one on every (100,000 / TASKS)th VE), on
# a SQLite file and on a scratch database of a private PostgreSQL server. Per backend, task
# count and page size (LIMITS, default "50 200") it prints
#   one caller (wrk, one connection, DURATION s): GET /v1/ves?limit=N&with_tasks=true against
#     the same page without with_tasks, median and p99 of each and the ratio of the medians
#     (target <= 3);
#   CALLERS callers (default 16) fetching PAGES such pages each (default 4) at once: the
#     median and the longest time a caller took for its pages (target: each within 5 s).
# The tasks go in once the controller runs (at start the task engine would resume them, and
# fail them here, where no node is registered).
#
#   bench/ve_tasks_page.sh                     both backends
#   BACKENDS=sqlite bench/ve_tasks_page.sh     one
#
# Layout: the controller on SERVER_CPUS (4 cores), a private PostgreSQL server on PG_CPUS (2),
# wrk and the callers on CLIENT_CPUS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-5}"
pool="${POOL:-4}"
backends="${BACKENDS:-sqlite postgres}"
task_counts="${TASKS:-5000 50000}"
limits="${LIMITS:-50 200}"
callers="${CALLERS:-16}"
pages="${PAGES:-4}"
server_cpus="${SERVER_CPUS:-0-3}"
pg_cpus="${PG_CPUS:-4-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
ves=100000
# A server named by QUELM_TEST_PG_URL would run unpinned: only PG_URL picks one on purpose.
unset QUELM_TEST_PG_URL

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity
work="$bench_work"
command -v python3 >/dev/null || { echo "python3 is needed for the callers" >&2; exit 1; }

query() { bench_query "$1"; }
# One caller: wrk with one thread and one connection on URL for DURATION s; sets wrk_out,
# wrk_rps, wrk_p50 and wrk_p99.
one_caller() {
  wrk_out="$(taskset -c "$client_cpus" wrk -t1 -c1 -d"${duration}s" --latency -H "x-auth-token: $token" "$1")"
  wrk_rps="$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")"
  wrk_p50="$(awk '$1 == "50%" {print $2}' <<<"$wrk_out")"
  wrk_p99="$(awk '$1 == "99%" {print $2}' <<<"$wrk_out")"
}
sql_file() {
  if [ "$backend" = postgres ]; then psql -q -v ON_ERROR_STOP=1 "$url" -f "$1" >/dev/null
  else sqlite3 -cmd ".timeout 10000" "$sqlite_file" <"$1"; fi
}

# The VE rows: uuids in random order, so that a page mixes the nodes.
ve_rows() {
  if [ "$backend" = postgres ]; then
    cat <<SQL
INSERT INTO ves (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, is_template, hostname,
                 description, os_distro, extra, created_at, updated_at)
SELECT 'node-' || (g % 10), gen_random_uuid()::text, 've-' || g, 'VM', 'RUNNING', 2, 2147483648, '[]', '[]', '[]',
       false, 'host-' || g, 'bench VE', 'ubuntu', '{}', now(), now()
FROM generate_series(1, $ves) g;
ANALYZE ves;
SQL
  else
    cat <<SQL
WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < $ves)
INSERT INTO ves (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, is_template, hostname,
                 description, os_distro, extra, created_at, updated_at)
SELECT 'node-' || (x % 10),
       lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-8' ||
             substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),
       've-' || x, 'VM', 'RUNNING', 2, 2147483648, '[]', '[]', '[]', 0, 'host-' || x, 'bench VE', 'ubuntu', '{}',
       '$(date -u '+%Y-%m-%dT%H:%M:%S.%6N+00:00')', '$(date -u '+%Y-%m-%dT%H:%M:%S.%6N+00:00')'
FROM g;
SQL
  fi
}

# COUNT RUNNING start tasks, one on every (VEs / COUNT)th VE.
task_rows() {
  local step=$((ves / $1))
  local data='{"type":"StartVeTask_1c0c9d52-7779-43b9-832e-2c6c683f41c6","value":{"node_id":"n1","request":{"uuid":"u"}}}'
  if [ "$backend" = postgres ]; then
    cat <<SQL
INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, operation_type,
                           resource_type, created_at, updated_at)
SELECT gen_random_uuid(), 'StartVeTask', '$data', 'RUNNING', node_id, uuid, 'start', 've', now(), now()
FROM ves WHERE id % $step = 0;
ANALYZE durable_tasks;
SQL
  else
    local now
    now="$(date -u '+%Y-%m-%dT%H:%M:%S.%6N+00:00')"
    cat <<SQL
INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, operation_type,
                           resource_type, created_at, updated_at)
SELECT printf('%08x-0000-4000-8000-%012x', id, id), 'StartVeTask', '$data', 'RUNNING', node_id, uuid, 'start', 've',
       '$now', '$now'
FROM ves WHERE id % $step = 0;
SQL
  fi
}

# CALLERS threads, PAGES GETs of URL each; prints the median and the longest caller's time (s)
# and the answers other than 200.
cat >"$work/callers.py" <<'PY'
import http.client, statistics, sys, threading, time
host, port, token, path, callers, pages = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
times, failures = [], []
gate = threading.Barrier(callers)
def caller():
    connection = http.client.HTTPConnection(host, port, timeout=300)
    gate.wait()
    began = time.time()
    for _ in range(pages):
        connection.request("GET", path, headers={"x-auth-token": token})
        answer = connection.getresponse()
        answer.read()
        if answer.status != 200:
            failures.append(answer.status)
    times.append(time.time() - began)
threads = [threading.Thread(target=caller) for _ in range(callers)]
for t in threads: t.start()
for t in threads: t.join()
print("%.3f %.3f %d" % (statistics.median(times), max(times), len(failures)))
PY

for backend in $backends; do
  if [ "$backend" = postgres ]; then
    bench_database "quelm_bench_ve_tasks_$$"
  else
    sqlite_file="$work/quelm.db"
    rm -f "$sqlite_file"
    url="sqlite://$sqlite_file?mode=rwc"
  fi
  bench_configure "$pool"
  bench_start_controller warn  # migrates
  bench_stop_controller
  ve_rows >"$work/ves.sql"
  sql_file "$work/ves.sql"
  echo "== $backend: $ves VEs, pool $pool; controller on $server_cpus, PostgreSQL on $pg_cpus, load on $client_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for count in $task_counts; do
    bench_start_controller warn
    task_rows "$count" >"$work/tasks.sql"
    sql_file "$work/tasks.sql"
    running="$(query "SELECT COUNT(*) FROM durable_tasks WHERE status = 'RUNNING'")"
    bench_get "/v1/ves?limit=1" >/dev/null  # the token cache
    for limit in $limits; do
      plain="/v1/ves?limit=$limit"
      tasks="$plain&with_tasks=true"
      on_page="$(bench_get "$tasks" | python3 -c 'import json, sys; print(sum(len(v["tasks"]) for v in json.load(sys.stdin)["ves"]))')"
      one_caller "$base$plain"
      ref_p50="$wrk_p50" ref_p99="$wrk_p99" ref_rps="$wrk_rps"
      one_caller "$base$tasks"
      if grep -q 'Non-2xx' <<<"$wrk_out"; then echo "the controller answered with errors:" >&2; echo "$wrk_out" >&2; exit 1; fi
      read -r c_median c_max c_failed < <(taskset -c "$client_cpus" python3 "$work/callers.py" 127.0.0.1 "$port" "$token" \
                                          "$tasks" "$callers" "$pages")
      awk -v b="$backend" -v n="$running" -v l="$limit" -v k="$on_page" -v r="$ref_rps" -v w="$wrk_rps" \
          -v rp="$ref_p50" -v rq="$ref_p99" -v wp="$wrk_p50" -v wq="$wrk_p99" \
          -v cm="$c_median" -v cx="$c_max" -v cf="$c_failed" -v cc="$callers" -v pp="$pages" -v d="$duration" '
        function ms(x) { if (x ~ /us$/) return x / 1000; if (x ~ /ms$/) return x + 0; if (x ~ /s$/) return x * 1000; return x }
        BEGIN {
          with = (w > 0) ? sprintf("median %8.2f ms (p99 %s, %6.0f/s)", ms(wp), wq, w) : sprintf("no page within the %s s run", d)
          ratio = (w > 0) ? sprintf("%.2f", ms(wp) / ms(rp)) : "-"
          printf "%-8s %6d RUNNING, limit %3d (%3d tasks on the page): with_tasks %s  without %6.2f ms (p99 %s, %6.0f/s)  ratio %s (target <= 3)  %d callers x %d pages: median %.3f s, max %.3f s (target <= 5)%s\n",
                 b, n, l, k, with, ms(rp), rq, r, ratio, cc, pp, cm, cx, (cf > 0 ? "  NON-200 ANSWERS " cf : "")
        }'
    done
    query "DELETE FROM durable_tasks" >/dev/null
    bench_stop_controller
  done
  if [ "$backend" = postgres ]; then
    psql -q "$bench_pg_url" -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null 2>&1 || true
    bench_db=""
  fi
done
