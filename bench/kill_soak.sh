#!/usr/bin/env bash
# Tasks through kill -9 of the controller, run by hand (release build). One fake node agent
# completes every operation AUTO_MS ms (default 1000) after the call; TASKS VEs (default 500)
# on it, each started once, by CLIENTS clients (default 16) at once. Meanwhile the controller
# is killed with SIGKILL KILLS times (default 5), each time INTERVAL s (default 1.5) after it
# answers again, and started again at once; the checker looks every 2 s. Then it waits (up to
# DRAIN s, default 300) until no task runs and prints, per backend: the tasks created, those
# running at each kill, their states, the results of those not COMPLETED, and what the node
# was sent: the start calls, the VEs started under more than one sub-task id (a recorded step
# run again) and the sub-task ids sent more than once (a step whose sending was not yet
# recorded, sent again with its id).
#
#   bench/kill_soak.sh                      a SQLite file, then PostgreSQL (a private server
#                                           unless PG_URL is set)
#   BACKENDS=sqlite bench/kill_soak.sh      one backend
#   KEEP_LOGS=dir                           keeps each backend's controller logs there
#
# Layout: the controller on SERVER_CPUS (4 cores), a private PostgreSQL server on PG_CPUS (2),
# the clients, the fake node and the fake identity service on CLIENT_CPUS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tasks="${TASKS:-500}"
kills="${KILLS:-5}"
interval="${INTERVAL:-1.5}"
clients="${CLIENTS:-16}"
auto_ms="${AUTO_MS:-1000}"
drain="${DRAIN:-300}"
pool="${POOL:-16}"
backends="${BACKENDS:-sqlite postgres}"
server_cpus="${SERVER_CPUS:-0-3}"
pg_cpus="${PG_CPUS:-4-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
log_filter="${LOG:-warn,quelm_controller=info}"
unset QUELM_TEST_PG_URL

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity quelm-fake-node
work="$bench_work"
bench_fake_node "$auto_ms"

bench_ve_rows_sql "$tasks" >"$work/ves.sql"

status=0
for backend in $backends; do
  bench_node_database "quelm_bench_kill_$$" "$pool" "$log_filter" "$work/ves.sql"
  printf '[durable_tasks]\ndelegated_task_check_interval_secs = 2\n' >>"$work/controller.toml"
  curl -s -o /dev/null -X DELETE "$control/calls"
  : >"$work/logs"
  bench_start_controller "$log_filter"

  # The starts, CLIENTS at a time; one refused while the controller is down is not retried.
  seq 1 "$tasks" | taskset -c "$client_cpus" xargs -P "$clients" -I@ sh -c '
    uuid=$(printf "%08x-0000-4000-8000-%012x" @ @)
    curl -s -o /dev/null -w "%{http_code}\n" -X POST -H "x-auth-token: '"$token"'" \
      -H "Content-Type: application/json" -d "{}" "'"$base"'/v1/nodes/n1/ves/$uuid/start" || true' \
    >"$work/answers" 2>/dev/null &
  poster=$!
  bench_pids+=($poster)

  running_at_kills=""
  for k in $(seq 1 "$kills"); do
    sleep "$interval"
    kill -KILL "$controller"
    wait "$controller" 2>/dev/null || true
    running_at_kills+=" $(bench_query "SELECT COUNT(*) FROM durable_tasks WHERE status = 'RUNNING'")"
    cat "$work/controller.log" >>"$work/logs"
    bench_start_controller "$log_filter"
  done
  wait "$poster" || true

  for _ in $(seq "$drain"); do
    [ "$(bench_query "SELECT COUNT(*) FROM durable_tasks WHERE status = 'RUNNING'")" = 0 ] && break
    sleep 1
  done
  cat "$work/controller.log" >>"$work/logs"
  curl -s "$control/calls" >"$work/calls.json"

  echo "== $backend: $tasks starts by $clients clients, $kills kills every ${interval}s, node completes after ${auto_ms} ms"
  echo "answers: $(sort "$work/answers" | uniq -c | awk '{printf "%s x %s, ", $1, $2}')"
  echo "tasks: $(bench_query "SELECT COUNT(*) FROM durable_tasks"), running at each kill:$running_at_kills"
  echo "states: $(bench_query "SELECT status, COUNT(*) FROM durable_tasks GROUP BY status" | tr '\n' ' ')"
  not_done="$(bench_query "SELECT status, result FROM durable_tasks WHERE status <> 'COMPLETED'")"
  if [ -n "$not_done" ]; then
    status=1
    echo "not COMPLETED:"
    sort <<<"$not_done" | uniq -c | sed 's/^/  /'
  fi
  python3 - "$work/calls.json" <<'PY'
import json, sys
from collections import defaultdict
calls = [c for c in json.load(open(sys.argv[1]))["calls"] if c["method"] == "StartVe"]
ids_of = defaultdict(set)
sent = defaultdict(int)
for c in calls:
    ids_of[json.dumps(c["request"], sort_keys=True)].add(c["metadata"].get("x-task-id"))
    sent[c["metadata"].get("x-task-id")] += 1
print(f"node: {len(calls)} start calls for {len(ids_of)} VEs; "
      f"VEs under more than one sub-task id: {sum(len(v) > 1 for v in ids_of.values())}; "
      f"sub-task ids sent again: {sum(n > 1 for n in sent.values())}")
PY
  echo "\"database is locked\" in the logs: $(grep -c 'database is locked' "$work/logs" || true)"
  if [ -n "${KEEP_LOGS:-}" ]; then cp "$work/logs" "$KEEP_LOGS/controller-$backend.log"; fi
  bench_stop_controller
done
exit $status
