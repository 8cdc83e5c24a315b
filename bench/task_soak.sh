#!/usr/bin/env bash
# The controller's resident memory over many tasks, run by hand (release build). One fake node
# agent (its own process) completes every operation AUTO_MS ms (default 1) after the call; VES
# VEs (default 1000) on that node; wrk on CONNECTIONS connections (default 8) posts start and
# stop of random VEs (a start or stop of a VE whose last task still runs is refused and makes no
# task) until TASKS tasks (default 1,000,000) have been created or DURATION s (default 3600)
# have passed. The checker keeps its default period, so the node's report completes a task.
#
# Every EVERY tasks (default 50,000) it prints the tasks created, those COMPLETED, the
# controller's VmRSS and VmHWM (MB) and the task rate; at the end, the RSS growth per task
# from the first sample past 100,000 tasks (past a tenth of a shorter run) to the last.
#
#   bench/task_soak.sh                         PostgreSQL (a private server unless PG_URL is set)
#   BACKEND=sqlite bench/task_soak.sh          a SQLite file database
#   READS=1 bench/task_soak.sh                 GET /v1/ves?limit=50 only: the same run without tasks
#   CONTROLLER_ENV="MALLOC_ARENA_MAX=2"        environment of the controller (an allocator's knobs)
#   HEAP=1                                     also the allocator's bytes in use and held from the
#                                              system at each sample (gdb calls malloc_stats in the
#                                              controller, whose standard error is its log)
#   KEEP_LOGS=dir                              keeps the controller log and the curve there
#
# Layout: the controller on SERVER_CPUS (4 cores), a private PostgreSQL server on PG_CPUS (2),
# wrk, the fake node and the fake identity service on CLIENT_CPUS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tasks_goal="${TASKS:-1000000}"
every="${EVERY:-50000}"
duration="${DURATION:-3600}"
connections="${CONNECTIONS:-8}"
pool="${POOL:-16}"
ves="${VES:-1000}"
auto_ms="${AUTO_MS:-1}"
backend="${BACKEND:-postgres}"
reads="${READS:-0}"
server_cpus="${SERVER_CPUS:-0-3}"
pg_cpus="${PG_CPUS:-4-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
log_filter="${LOG:-warn}"
unset QUELM_TEST_PG_URL

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity quelm-fake-node
work="$bench_work"

bench_fake_node "$auto_ms"

bench_ve_rows_sql "$ves" >"$work/ves.sql"
bench_node_database "quelm_bench_soak_$$" "$pool" "$log_filter" "$work/ves.sql"

cat >"$work/soak.lua" <<LUA
$(bench_lua_preamble "$ves")
function request()
  if $reads == 1 then return wrk.format("GET", "/v1/ves?limit=50") end
  local uuid = uuids[math.random($ves)]
  local op = "start"
  if math.random() < 0.5 then op = "stop" end
  return wrk.format("POST", "/v1/nodes/n1/ves/" .. uuid .. "/" .. op, post_headers, "{}")
end
LUA

# The controller keeps CONTROLLER_ENV (e.g. an allocator's settings).
if [ -n "${CONTROLLER_ENV:-}" ]; then
  # shellcheck disable=SC2086
  export ${CONTROLLER_ENV}
fi
bench_start_controller "$log_filter"
for _ in $(seq 300); do
  bench_get /v1/nodes/n1 2>/dev/null | grep -q '"connection_state":"CONNECTED"' && break
  sleep 0.1
done
bench_get "/v1/ves?limit=50" >/dev/null  # the token cache

rss() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$controller/status"; }
curl -s -o /dev/null -X DELETE "$control/calls"
echo "== $backend: pool $pool, $ves VEs, $connections connections, node completes after ${auto_ms} ms; controller on $server_cpus"
# The allocator's "in use" and "system" bytes over all arenas (MB), or "- -" without HEAP=1.
heap() {
  if [ "${HEAP:-0}" != 1 ]; then echo "- -"; return; fi
  gdb -p "$controller" -batch -ex 'call (void)malloc_stats()' >/dev/null 2>&1 || true
  awk '/^Total/ { total = 1; next }
       total && /system bytes/ { held = $4 } total && /in use bytes/ { used = $5; total = 0 }
       END { printf "%.1f %.1f", used / 1048576, held / 1048576 }' "$work/controller.log"
}
printf '%10s %10s %9s %9s %9s %8s %9s %9s\n' tasks completed rss_mb hwm_mb tasks/s seconds heap_mb arenas_mb
start_s="$(date +%s)"
printf '%10s %10s %9s %9s %9s %8s %9s %9s\n' 0 0 "$(rss VmRSS)" "$(rss VmHWM)" - 0 $(heap) | tee "$work/curve"
taskset -c "$client_cpus" wrk -t2 -c"$connections" -d"${duration}s" -H "x-auth-token: $token" -s "$work/soak.lua" "$base" \
  >"$work/wrk.out" 2>&1 &
loader=$!
bench_pids+=($loader)
next="$every"
last_s="$start_s" last_n=0
while kill -0 "$loader" 2>/dev/null; do
  sleep 5
  # The fake node's record of calls is cleared so that its memory does not limit the run.
  curl -s -o /dev/null -X DELETE "$control/calls"
  if [ "$reads" = 1 ]; then
    n=$(( ($(date +%s) - start_s) * 1000 ))  # the reads' curve by time: 1,000 "tasks" a second
  else
    read -r n done_n < <(bench_query "SELECT COUNT(*), SUM(CASE WHEN status = 'COMPLETED' THEN 1 ELSE 0 END) FROM durable_tasks" | tr '|' ' ')
  fi
  if [ "$n" -ge "$next" ] || [ "$n" -ge "$tasks_goal" ]; then
    now_s="$(date +%s)"
    [ "$reads" = 1 ] && done_n=-
    printf '%10s %10s %9s %9s %9s %8s %9s %9s\n' "$n" "${done_n:-0}" "$(rss VmRSS)" "$(rss VmHWM)" \
      "$(( (n - last_n) / (now_s - last_s > 0 ? now_s - last_s : 1) ))" "$((now_s - start_s))" $(heap) | tee -a "$work/curve"
    last_s="$now_s" last_n="$n"
    while [ "$next" -le "$n" ]; do next=$((next + every)); done
    [ "$n" -ge "$tasks_goal" ] && break
  fi
done
kill "$loader" 2>/dev/null || true
wait "$loader" 2>/dev/null || true
sleep 2
[ "$reads" = 1 ] || echo "not COMPLETED: $(bench_query "SELECT status, COUNT(*) FROM durable_tasks WHERE status <> 'COMPLETED' GROUP BY status" | tr '\n' ' ')"
# From the first sample past 100,000 tasks, or past a tenth of a shorter run (the pools and
# caches fill at first).
awk '{ n[NR] = $1; r[NR] = $3 }
     END {
       last = n[NR]; rl = r[NR]
       t = last / 10 < 100000 ? last / 10 : 100000
       for (i = 2; i <= NR; i++) if (n[i] >= t) { from = n[i]; rf = r[i]; break }
       if (last > from) printf "RSS growth from %d to %d tasks: %.1f MB, %.1f bytes a task\n", from, last, rl - rf, (rl - rf) * 1048576 / (last - from)
     }' "$work/curve"
if [ -n "${KEEP_LOGS:-}" ]; then
  cp "$work/controller.log" "$work/curve" "$work/wrk.out" "$KEEP_LOGS/"
fi
bench_stop_controller
