#!/usr/bin/env bash
# A node's state events under API load, run by hand (release build). One fake node agent
# (its own process) completes every operation 50 ms after the call and reports it on its
# event stream; 1,000 VEs on that node; wrk drives a mixed load through the controller:
# 50% GET /v1/ves?limit=50, 35% GET of one VE, 15% POST .../start of a random VE. The checker
# keeps its default period (30 s), so only the node's report completes a task quickly.
# Meanwhile a probe pushes a VE state event through the same stream every 100 ms; its apply lag
# is the time from the push to the row's updated_at.
#
# STARTS=0 leaves the starts out (a control: the same reads without the tasks' work).
#
# Per case (CONNECTIONS, default "64 2"; DURATION s each, default 30) it prints requests/s,
# the non-2xx answers (a start of a VE whose last task still runs is refused), the tasks
# created and COMPLETED, the created -> COMPLETED median and p99, the probes' apply lag, and the
# "database is locked" failures (controller log lines and task results), and the controller's CPU
# time per request beside the CPU time other processes took on the controller's CPUs meanwhile (on
# a shared host, a case whose CPUs others used is not comparable to one whose CPUs they left alone).
# After the load it waits (up to DRAIN s) for the unfinished tasks before it counts them.
#
# On SQLite the disk sets a floor: every commit of a rollback journal waits for its writes to
# reach the disk. Before the cases, a bare sqlite3 loop of one-row write transactions on the same
# file system gives the floor's commits/s; each case then counts its commits (the file's change
# counter, rollback journal only) and prints them per task and per second beside the floor, with
# the share of the floor's commit rate the controller reached.
#
#   bench/ingest_under_load.sh                        PostgreSQL, then a SQLite file database
#   BACKENDS=sqlite bench/ingest_under_load.sh        one backend
#   BUILD=build/bench REF_BUILD=build/bench-before bench/ingest_under_load.sh
#       every case also on the reference build, in turns, with the ratios of the two
#   REF_BUILD="build/a build/b"                       several references, each case on every one in turns
#   SQLITE_JOURNAL=wal                                the SQLite file in that journal mode (default: the
#                                                     controller's, a rollback journal)
#   KEEP_LOGS=dir                                     keeps each case's controller log, task times, the
#                                                     tasks not COMPLETED and the probe times there
#
# Layout: the controller on SERVER_CPUS (4 cores), a private PostgreSQL server on PG_CPUS (2),
# wrk, the fake node, the fake identity service and the probe on CLIENT_CPUS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-30}"
pool="${POOL:-16}"
cases="${CONNECTIONS:-64 2}"
backends="${BACKENDS:-postgres sqlite}"
server_cpus="${SERVER_CPUS:-0-3}"
pg_cpus="${PG_CPUS:-4-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
drain="${DRAIN:-120}"
starts="${STARTS:-15}"  # percent of the requests that start a VE; the reads of one VE make up the rest of 50%
log_filter="${LOG:-warn,quelm_controller=info}"
ves=1000
probes=$((duration * 10 + 50))
# A server named by QUELM_TEST_PG_URL would run unpinned: only PG_URL picks one on purpose.
unset QUELM_TEST_PG_URL

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity quelm-fake-node
builds=("$build")
if [ -n "${REF_BUILD:-}" ]; then read -ra refs <<<"$REF_BUILD"; builds+=("${refs[@]}"); fi
work="$bench_work"
command -v python3 >/dev/null || { echo "python3 is needed for the figures" >&2; exit 1; }

# The fake node agent: completes every operation after 50 ms.
bench_fake_node 50

# The SQL of the VE rows (the load's VEs and the probes), for both backends.
ve_rows_sql() {
  local now="$1" i
  echo "BEGIN;"
  bench_ve_inserts "$now" "$ves"
  for ((i = 0; i < probes; i++)); do
    echo "INSERT INTO ves (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, is_template, hostname, description, os_distro, extra, created_at, updated_at) VALUES ('n1', 'probe-$i', 'probe-$i', 'VM', 'STOPPED', 1, 1073741824, '[]', '[]', '[]', false, 'probe-$i', 'apply lag probe', 'ubuntu', '{}', '$now', '$now');"
  done
  echo "COMMIT;"
}

# SQL against the backend's database; rows as "a|b|...".
query() { bench_query "$1"; }
# An expression giving a timestamp column as Unix seconds.
epoch() {
  if [ "$backend" = postgres ]; then echo "extract(epoch FROM $1)"; else echo "(julianday(substr($1, 1, 26)) - 2440587.5) * 86400.0"; fi
}
# A Unix time as the stored timestamp's literal.
stamp() { date -u -d "@$1" '+%Y-%m-%dT%H:%M:%S.%6N+00:00'; }

cat >"$work/mix.lua" <<LUA
$(bench_lua_preamble "$ves")
function request()
  local r = math.random()
  local uuid = uuids[math.random($ves)]
  if r < 0.50 then
    return wrk.format("GET", "/v1/ves?limit=50")
  elseif r < 1.0 - $starts / 100.0 then
    return wrk.format("GET", "/v1/nodes/n1/ves/" .. uuid)
  end
  return wrk.format("POST", "/v1/nodes/n1/ves/" .. uuid .. "/start", post_headers, "{}")
end
LUA

# Pushes probe i every 100 ms until stopped (one kept-alive connection to the fake node's
# control port); each push time goes to $work/probes.
cat >"$work/probe.py" <<'PY'
import http.client, sys, time
host, port, count, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
connection = http.client.HTTPConnection(host, port)
with open(out, "w") as log:
    for i in range(count):
        body = '{"eventType": "ve_state_changed", "veStateUpdate": {"uuid": "probe-%d", "state": "RUNNING"}}' % i
        at = time.time()
        connection.request("POST", "/events", body)
        connection.getresponse().read()
        log.write("probe-%d %.6f\n" % (i, at))
        log.flush()
        time.sleep(max(0.0, at + 0.1 - time.time()))
PY
probe_loop() {
  exec taskset -c "$client_cpus" python3 "$work/probe.py" 127.0.0.1 "${control##*:}" "$probes" "$work/probes"
}

# Median, p99 and maximum of the numbers on standard input (seconds), as "a b c".
percentiles() {
  python3 -c '
import sys
v = sorted(float(x) for x in sys.stdin.read().split())
if not v:
    print("- - -")
else:
    at = lambda q: v[min(len(v) - 1, max(0, int(round(q * len(v))) - 1))]
    print("%.3f %.3f %.3f" % (at(0.5), at(0.99), v[-1]))'
}

wait_connected() {
  for _ in $(seq 300); do
    bench_get /v1/nodes/n1 2>/dev/null | grep -q '"connection_state":"CONNECTED"' && return 0
    sleep 0.1
  done
  echo "the node did not connect" >&2
  cat "$work/controller.log" >&2
  exit 1
}

# One case on the controller of `build`: CONNECTIONS; sets the figures r_*.
run_case() {
  local connections="$1"
  curl -s -o /dev/null -X DELETE "$control/calls"
  bench_start_controller "$log_filter"
  wait_connected
  bench_get "/v1/ves?limit=50" >/dev/null  # the token cache
  local load_before marker commits_before
  load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
  commits_before="$(commit_counter)"
  marker="$(date +%s.%N)"
  : >"$work/probes"
  probe_loop &
  local prober=$!
  local cpu_before
  cpu_before="$(cpu_ticks)"
  bench_wrk "$connections" "$duration" -s "$work/mix.lua" "$base"
  r_cpu="$(cpu_figures "$cpu_before" "$(cpu_ticks)")"
  kill "$prober" 2>/dev/null || true
  wait "$prober" 2>/dev/null || true
  r_load="$load_before / $(cut -d' ' -f1-3 /proc/loadavg)"
  local since
  if [ "$backend" = postgres ]; then since="created_at >= to_timestamp($marker)"; else since="created_at >= '$(stamp "$marker")'"; fi
  # The tasks still unfinished get DRAIN s to finish; the last probe is awaited too.
  local waited=0 last_probe
  last_probe="$(tail -n 1 "$work/probes" | cut -d' ' -f1)"
  while [ "$waited" -lt $((drain * 10)) ]; do
    local open applied
    open="$(query "SELECT COUNT(*) FROM durable_tasks WHERE $since AND status IN ('PENDING', 'RUNNING')")"
    applied="$(query "SELECT COUNT(*) FROM ves WHERE uuid = '$last_probe' AND state = 'RUNNING'")"
    [ "$open" = 0 ] && [ "$applied" = 1 ] && break
    sleep 0.1
    waited=$((waited + 1))
  done
  r_rps="$wrk_rps"
  r_non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$wrk_out")"
  r_non2xx="${r_non2xx:-0}"
  r_created="$(query "SELECT COUNT(*) FROM durable_tasks WHERE $since")"
  r_completed="$(query "SELECT COUNT(*) FROM durable_tasks WHERE $since AND status = 'COMPLETED'")"
  read -r r_median r_p99 r_max < <(query "SELECT $(epoch completed_at) - $(epoch created_at) FROM durable_tasks WHERE $since AND status = 'COMPLETED'" | percentiles)
  # Probe lag: the row's updated_at (written when the event is applied) minus its push.
  query "SELECT uuid, $(epoch updated_at) FROM ves WHERE uuid LIKE 'probe-%' AND state = 'RUNNING'" | tr '|' ' ' >"$work/applied"
  read -r r_lag50 r_lag99 r_lagmax < <(awk 'NR == FNR { at[$1] = $2; next } ($1 in at) { print at[$1] - $2 }' \
                                        "$work/applied" "$work/probes" | percentiles)
  if [ -n "${KEEP_LOGS:-}" ]; then
    query "SELECT $(epoch created_at), $(epoch completed_at) - $(epoch created_at) FROM durable_tasks WHERE $since AND status = 'COMPLETED' ORDER BY created_at" \
      >"$KEEP_LOGS/tasks-$backend-$connections-$(basename "$build").txt"
    query "SELECT instance_uuid, status, result FROM durable_tasks WHERE $since AND status <> 'COMPLETED'" \
      >"$KEEP_LOGS/unfinished-$backend-$connections-$(basename "$build").txt"
    cp "$work/probes" "$KEEP_LOGS/probes-$backend-$connections-$(basename "$build").txt"
    cp "$work/applied" "$KEEP_LOGS/applied-$backend-$connections-$(basename "$build").txt"
  fi
  r_probes="$(wc -l <"$work/probes")"
  r_probes_applied="$(awk 'NR == FNR { at[$1] = 1; next } ($1 in at) { n++ } END { print n + 0 }' "$work/applied" "$work/probes")"
  # The probes go back to STOPPED for the next case.
  query "UPDATE ves SET state = 'STOPPED' WHERE uuid LIKE 'probe-%'" >/dev/null
  r_warns="$(grep -c 'not found in durable engine or notification failed' "$work/controller.log" || true)"
  r_locked="$(( $(grep -c 'database is locked' "$work/controller.log" || true) + $(query "SELECT COUNT(*) FROM durable_tasks WHERE $since AND CAST(result AS TEXT) LIKE '%database is locked%'") ))"
  r_commits=""
  local commits_after
  commits_after="$(commit_counter)"
  if [ -n "$commits_before" ] && [ -n "$commits_after" ]; then
    r_commits="$(awk -v c="$((commits_after - commits_before))" -v t="$r_created" -v d="$duration" -v f="$floor_cps" \
      'BEGIN { printf "commits %d (%.1f per task, %.0f/s; floor %.0f/s, %.2f of it)", c, (t > 0 ? c / t : 0), c / d, f, (f > 0 ? c / d / f : 0) }')"
  fi
  bench_stop_controller
  if [ -n "${KEEP_LOGS:-}" ]; then cp "$work/controller.log" "$KEEP_LOGS/controller-$backend-$connections-$(basename "$build").log"; fi
}

# The controller's CPU ticks and the busy ticks of its CPUs, as "controller cpus".
cpu_ticks() {
  local own
  own="$(awk '{ print $14 + $15 }' "/proc/$controller/stat")"
  python3 - "$server_cpus" "$own" <<'PY'
import sys
wanted = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    wanted.update(range(int(a), int(b or a) + 1))
busy = 0
for line in open("/proc/stat"):
    f = line.split()
    if f[0].startswith("cpu") and f[0][3:].isdigit() and int(f[0][3:]) in wanted:
        busy += sum(int(x) for x in f[1:4]) + sum(int(x) for x in f[6:9])  # user nice system, irq softirq steal
print(sys.argv[2], busy)
PY
}
# From two cpu_ticks: the controller's CPU per request and per second, and the share of its
# CPUs' busy time that other processes took (a case run beside other work is not comparable).
cpu_figures() {
  local hz
  hz="$(getconf CLK_TCK)"
  awk -v a="$1" -v b="$2" -v hz="$hz" -v rps="$wrk_rps" -v d="$duration" 'BEGIN {
    split(a, x, " "); split(b, y, " "); own = (y[1] - x[1]) / hz; busy = (y[2] - x[2]) / hz
    printf "controller CPU %.2f ms/request, %.2f s/s; others on its CPUs %.2f s/s", (rps > 0 ? own * 1000 / (rps * d) : 0), own / d, (busy - own) / d }'
}

report() {  # label
  printf '%-30s %7.0f requests/s (non-2xx %s)  tasks %s created, %s COMPLETED  created->COMPLETED median %ss p99 %ss (max %ss)  apply lag median %ss p99 %ss (max %ss, %s/%s probes)  late-report WARNs %s  "database is locked" %s  %s%s  load %s\n' \
    "$1" "$r_rps" "$r_non2xx" "$r_created" "$r_completed" "$r_median" "$r_p99" "$r_max" "$r_lag50" "$r_lag99" \
    "$r_lagmax" "$r_probes_applied" "$r_probes" "$r_warns" "$r_locked" "${r_commits:+$r_commits }" "$r_cpu" "$r_load"
}

# The SQLite file's change counter (its header's bytes 24-27), which every commit of a rollback
# journal advances; nothing for PostgreSQL or a write-ahead log.
commit_counter() {
  [ "$backend" = sqlite ] || return 0
  [ "$(query "PRAGMA journal_mode")" = wal ] && return 0
  od -An -tu1 -j24 -N4 "$sqlite_file" | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }'
}

# The floor: commits/s of a bare sqlite3 loop of one-row write transactions beside the database,
# on the controller's CPUs, in the same journal mode; sets floor_cps.
measure_floor() {
  local file="$work/floor.db" n=1000 start end
  rm -f "$file" "$file-journal" "$file-wal"
  sqlite3 "$file" "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)" >/dev/null
  if [ -n "${SQLITE_JOURNAL:-}" ]; then sqlite3 "$file" "PRAGMA journal_mode = $SQLITE_JOURNAL" >/dev/null; fi
  start="$(date +%s.%N)"
  for ((i = 0; i < n; i++)); do echo "INSERT INTO t (v) VALUES ('row $i');"; done | taskset -c "$server_cpus" sqlite3 "$file"
  end="$(date +%s.%N)"
  floor_cps="$(awk -v n="$n" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }')"
  rm -f "$file" "$file-journal" "$file-wal"
  echo "== SQLite floor: a bare sqlite3 loop of $n one-row write transactions beside the database: $floor_cps commits/s"
}
floor_cps=0

for backend in $backends; do
  # The node is registered through the API, its VEs stored directly.
  ve_rows_sql "$(stamp "$(date +%s)")" >"$work/ves.sql"
  bench_node_database "quelm_bench_ingest_$$" "$pool" "$log_filter" "$work/ves.sql"
  # The file keeps a journal mode set once (SQLITE_JOURNAL=wal: readers no longer hold the writer up).
  if [ "$backend" = sqlite ] && [ -n "${SQLITE_JOURNAL:-}" ]; then
    sqlite3 "$sqlite_file" "PRAGMA journal_mode = $SQLITE_JOURNAL" >/dev/null
  fi
  if [ "$backend" = sqlite ]; then measure_floor; fi
  echo "== $backend: pool $pool, $ves VEs, ${duration}s per case; controller on $server_cpus, PostgreSQL on $pg_cpus, load and fakes on $client_cpus"
  for connections in $cases; do
    declare -A ours=()
    for b in "${builds[@]}"; do
      build="$b"
      run_case "$connections"
      report "$connections connections $(basename "$b")"
      if [ "$b" = "${builds[0]}" ]; then
        ours=([rps]="$r_rps" [median]="$r_median" [p99]="$r_p99" [lag]="$r_lag50")
      else
        awk -v a="${ours[rps]}" -v b="$r_rps" -v m="${ours[median]}" -v n="$r_median" -v p="${ours[p99]}" -v q="$r_p99" \
            -v l="${ours[lag]}" -v k="$r_lag50" \
          'function ratio(x, y) { return (y + 0 > 0) ? sprintf("%.2f", x / y) : "-" }
           BEGIN { printf "%-30s requests/s %s, created->COMPLETED median %s, p99 %s, apply lag median %s\n",
                   "  ratio to the reference", ratio(a, b), ratio(m, n), ratio(p, q), ratio(l, k) }'
      fi
    done
  done
  build="${builds[0]}"
  if [ "$backend" = postgres ]; then
    psql -q "$bench_pg_url" -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null 2>&1 || true
    bench_db=""
  fi
done
