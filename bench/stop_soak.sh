#!/usr/bin/env bash
# Graceful stops under load, each followed by an immediate start, run by hand (release build).
# One fake node agent completes every operation AUTO_MS ms (default 300) after the call; VES
# VEs (default 100) on it. A round: CLIENTS clients (default 8) start and stop VEs picked at
# random for LOAD s (default 3), then the controller gets SIGINT or SIGTERM and is started again
# at once; the next round begins once it answers. ROUNDS rounds (default 20) per signal of
# SIGNALS (default "INT TERM"). With OUTAGE=1 on PostgreSQL (a private server), every other
# round ends with an outage of the server (OUTAGE_S s, default 2, under the load) and the stop
# comes right after it is back. After the last round every task answered 202 is followed to
# its end (up to DRAIN s, default 300); printed per backend and signal: the stops and their
# exit statuses, the tasks answered 202 and their states, the results of those not COMPLETED,
# and the sub-task ids the node was sent more than once, split by what was stored when a later
# process sent them: a step recorded (read from the database after each stop) and sent again
# is a fault; one never recorded is sent again under the same id, as it should be, also when
# the stopping process saw the call answered but gave up the step's write.
#
#   bench/stop_soak.sh                           a SQLite file, then PostgreSQL
#   BACKENDS=postgres OUTAGE=1 bench/stop_soak.sh
#   KEEP_LOGS=dir                                keeps the controller logs there
#
# Layout: the controller on SERVER_CPUS (4 cores), a private PostgreSQL server on PG_CPUS (2),
# the clients, the fake node and the fake identity service on CLIENT_CPUS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ves="${VES:-100}"
rounds="${ROUNDS:-20}"
signals="${SIGNALS:-INT TERM}"
clients="${CLIENTS:-8}"
load="${LOAD:-3}"
auto_ms="${AUTO_MS:-300}"
outage="${OUTAGE:-0}"
outage_s="${OUTAGE_S:-2}"
drain="${DRAIN:-300}"
pool="${POOL:-8}"
backends="${BACKENDS:-sqlite postgres}"
server_cpus="${SERVER_CPUS:-0-3}"
pg_cpus="${PG_CPUS:-4-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
log_filter="${LOG:-warn,quelm_controller=info}"
if [ "$outage" = 1 ]; then unset QUELM_TEST_PG_URL PG_URL; fi  # only a private server goes down

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity quelm-fake-node
work="$bench_work"
bench_fake_node "$auto_ms"
bench_ve_rows_sql "$ves" >"$work/ves.sql"

# The clients: one line per answer, "status task_id" (task_id "-" without one).
cat >"$work/clients.py" <<'PY'
import http.client, json, random, sys, threading, time
port, token, seconds, ves, clients, out = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
lines, lock, end = [], threading.Lock(), time.time() + seconds
def client(k):
    rnd = random.Random(k * 7919 + int(time.time()))
    while time.time() < end:
        i = rnd.randint(1, ves)
        uuid = "%08x-0000-4000-8000-%012x" % (i, i)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            c.request("POST", "/v1/nodes/n1/ves/%s/%s" % (uuid, rnd.choice(["start", "stop"])), body="{}",
                      headers={"x-auth-token": token, "Content-Type": "application/json"})
            r = c.getresponse()
            body = r.read()
            task = json.loads(body).get("task_id", "-") if r.status == 202 else "-"
            line = "%d %s" % (r.status, task)
        except Exception:
            line = "0 -"
            time.sleep(0.05)
        with lock:
            lines.append(line)
        c.close()
threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
with open(out, "a") as f:
    f.write("".join(l + "\n" for l in lines))
PY

pg_outage() {
  local data="$bench_work/pg/data" port
  port="${bench_pg_url##*:}"
  port="${port%%/*}"
  runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$data" -m fast -w stop >/dev/null
  sleep "$outage_s"
  runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$data" -l "$bench_work/pg/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$bench_work/pg -c fsync=off -c max_connections=300" \
    start >/dev/null
}

# A sub-task's call is the step after the one that recorded the sub-task.
recorded_sql="SELECT d.task_uuid FROM durable_delegated_tasks d JOIN durable_task_steps s
  ON s.parent_instance_uuid = d.parent_instance_uuid AND s.step_index = d.step_index + 1"

status=0
for backend in $backends; do
  for signal in $signals; do
    rm -f "$work/quelm.db"
    bench_node_database "quelm_bench_stop_$$_${signal,,}" "$pool" "$log_filter" "$work/ves.sql"
    printf '[durable_tasks]\ndelegated_task_check_interval_secs = 2\n' >>"$work/controller.toml"
    curl -s -o /dev/null -X DELETE "$control/calls"
    : >"$work/answers"
    rm -rf "$work/logs" "$work/recorded"
    mkdir "$work/logs" "$work/recorded"
    exits=""
    outages=0
    bench_start_controller "$log_filter"
    for round in $(seq 1 "$rounds"); do
      taskset -c "$client_cpus" python3 "$work/clients.py" "$port" "$token" "$load" "$ves" "$clients" "$work/answers" &
      load_pid=$!
      if [ "$outage" = 1 ] && [ "$backend" = postgres ] && [ $((round % 2)) = 0 ]; then
        sleep 0.5
        pg_outage
        outages=$((outages + 1))
      fi
      wait "$load_pid" || true
      kill -"$signal" "$controller"
      code=0
      wait "$controller" || code=$?
      exits+=" $code"
      cp "$work/controller.log" "$work/logs/$(printf '%03d' "$round").log"
      # The sub-tasks whose call step is stored once this process has ended.
      bench_query "$recorded_sql" >"$work/recorded/$(printf '%03d' "$round")"
      bench_start_controller "$log_filter"
    done
    for _ in $(seq "$drain"); do
      [ "$(bench_query "SELECT COUNT(*) FROM durable_tasks WHERE status IN ('RUNNING', 'PENDING')")" = 0 ] && break
      sleep 1
    done
    bench_stop_controller
    cp "$work/controller.log" "$work/logs/$(printf '%03d' $((rounds + 1))).log"
    curl -s "$control/calls" >"$work/calls.json"
    awk '$1 == 202 {print $2}' "$work/answers" | sort >"$work/accepted"

    echo "== $backend, SIG$signal: $rounds rounds of $clients clients for ${load}s on $ves VEs, node completes after ${auto_ms} ms$([ "$outages" -gt 0 ] && echo ", $outages PostgreSQL outages of ${outage_s}s")"
    echo "exit statuses: $(tr ' ' '\n' <<<"$exits" | grep -v '^$' | sort | uniq -c | awk '{printf "%s x %s, ", $1, $2}')"
    echo "aborted (a signal or a sanitizer in the log): $(grep -l -E 'Aborted|AddressSanitizer|terminate called|runtime error' "$work"/logs/*.log 2>/dev/null | wc -l)"
    echo "answers: $(awk '{print $1}' "$work/answers" | sort | uniq -c | awk '{printf "%s x %s, ", $1, $2}')"
    bench_query "SELECT instance_uuid, status, COALESCE(CAST(result AS TEXT), '') FROM durable_tasks WHERE task_name NOT LIKE '%Cleanup%'" \
      | sort >"$work/states"
    python3 - "$work/accepted" "$work/states" "$work/calls.json" "$work/logs" "$work/recorded" <<'PY' || status=1
import glob, json, re, sys
from collections import Counter, defaultdict
accepted = set(l.strip() for l in open(sys.argv[1]) if l.strip() and l.strip() != "-")
states = {}
for line in open(sys.argv[2]):
    parts = line.rstrip("\n").split("|", 2)
    if len(parts) == 3: states[parts[0]] = (parts[1], parts[2])
counts = Counter(states.get(t, ("MISSING", ""))[0] for t in accepted)
print("tasks answered 202: %d; states: %s" % (len(accepted), ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
bad = Counter(states[t][1] for t in accepted if t in states and states[t][0] != "COMPLETED")
for text, n in bad.most_common(5): print("  not COMPLETED x%d: %s" % (n, text[:160]))
sent = Counter(c["metadata"].get("x-task-id") for c in json.load(open(sys.argv[3]))["calls"] if c["method"] in ("StartVe", "StopVe"))
# Per process (log k, k = 1 for the first), the sub-task ids it sent and those it saw answered.
sent_in, answered_in = defaultdict(set), defaultdict(set)
span = re.compile(r'task_id=Some\("([0-9a-f-]{36})"\)')
for path in sorted(glob.glob(sys.argv[4] + "/*.log")):
    k = int(path.rsplit("/", 1)[1].split(".")[0])
    for line in open(path, errors="replace"):
        into = sent_in if "Initiating gRPC req" in line else answered_in if "Successfully initiated" in line else None
        m = span.search(line) if into is not None else None
        if m: into[m.group(1)].add(k)
# Per sub-task, the first stop after which its call step was found stored (process k ended).
recorded_by = {}
for path in sorted(glob.glob(sys.argv[5] + "/*")):
    k = int(path.rsplit("/", 1)[1])
    for line in open(path):
        recorded_by.setdefault(line.strip(), k)
again = [i for i, n in sent.items() if n > 1]
recorded_again = [i for i in again if i in recorded_by and any(k > recorded_by[i] for k in sent_in.get(i, ()))]
answered_again = [i for i in again if i not in recorded_again and len(answered_in.get(i, ())) > 0
                  and min(answered_in[i]) < max(sent_in.get(i, {0}))]
print("node: %d start/stop calls; sub-task ids sent again: %d; of them with their step recorded before: %d"
      " (answered before a stop, step not recorded, sent again: %d)"
      % (sum(sent.values()), len(again), len(recorded_again), len(answered_again)))
for i in recorded_again[:5]:
    print("  recorded step sent again: %s (recorded by the end of process %d, sent by %s)"
          % (i, recorded_by[i], sorted(sent_in.get(i, ()))))
sys.exit(1 if counts.get("FAILED") or recorded_again else 0)
PY
    for code in $exits; do [ "$code" = 0 ] || status=1; done
    if [ -n "${KEEP_LOGS:-}" ]; then cp -r "$work/logs" "$KEEP_LOGS/logs-$backend-$signal"; fi
    if [ "$backend" = postgres ]; then
      psql -q "$bench_pg_url" -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null 2>&1 || true
      bench_db=""
    fi
  done
done
exit $status
