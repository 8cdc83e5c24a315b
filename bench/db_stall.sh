#!/usr/bin/env bash
# How long API callers wait while the database stalls, run by hand (release build). 16
# clients, each one request at a time with a 120 s client time-out: half GET /v1/ves?limit=20,
# half start or stop a VE of their own on a fake node that completes every operation after
# 50 ms. After WARMUP s of load the database stalls:
#   sqlite    another connection holds the file with BEGIN EXCLUSIVE for SQLITE_LOCK s (40)
#   postgres  the private server's processes are stopped (SIGSTOP) for PG_STALL s (60)
# and the load goes on for AFTER s once the stall is over. The controller's pool:
# POOL connections (4), acquire_timeout_secs ACQUIRE (5). With SHARED_VE=1 two of the clients
# that start and stop VEs (clients 1 and 3) take turns on the same VE, so that the second one's
# busy check waits behind the first one's task creation; their figures are printed apart too.
#
# It prints, for the requests under way while the stall lasted: the longest wait, the waits'
# p50 and p99, the requests unanswered 40 s after they were asked, the answers by status;
# the same for the requests asked from 1 s after the stall.
#
#   bench/db_stall.sh                      both backends
#   BACKENDS=sqlite bench/db_stall.sh      one
#   SHARED_VE=1 BACKENDS=sqlite bench/db_stall.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
backends="${BACKENDS:-sqlite postgres}"
pool="${POOL:-4}"
acquire="${ACQUIRE:-5}"
warmup="${WARMUP:-10}"
after="${AFTER:-20}"
sqlite_lock="${SQLITE_LOCK:-40}"
pg_stall="${PG_STALL:-60}"
server_cpus="${SERVER_CPUS:-0-3}"
pg_cpus="${PG_CPUS:-4-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
shared_ve="${SHARED_VE:-0}"
ves=16
# Only a private server may be stopped.
unset QUELM_TEST_PG_URL PG_URL

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity quelm-fake-node
work="$bench_work"

taskset -c "$client_cpus" "$build/testing/fake-node/quelm-fake-node" --node-id n1 --auto-complete-ms 50 \
  >"$work/fake-node.out" 2>&1 &
bench_pids+=($!)
for _ in $(seq 100); do grep -q control_port "$work/fake-node.out" && break; sleep 0.1; done
grpc_port="$(sed -n 's/.*grpc_port=\([0-9]*\).*/\1/p' "$work/fake-node.out")"

# The clients: writes one line a request, "asked_at waited status client" (status 0: no answer).
cat >"$work/clients.py" <<'PY'
import http.client, sys, threading, time
host, port, token, seconds, ves, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
shared = sys.argv[7] == "1"
lines, lock, end = [], threading.Lock(), time.time() + seconds
def client(k):
    ve = 2 if shared and k == 3 else k + 1
    uuid = "%08x-0000-4000-8000-%012x" % (ve, ve)
    verb = ["start", "stop"]
    n = 0
    while time.time() < end:
        c = http.client.HTTPConnection(host, port, timeout=120)
        asked = time.time()
        try:
            if k % 2 == 0:
                c.request("GET", "/v1/ves?limit=20", headers={"x-auth-token": token})
            else:
                c.request("POST", "/v1/nodes/n1/ves/%s/%s" % (uuid, verb[n % 2]), body="{}",
                          headers={"x-auth-token": token, "Content-Type": "application/json"})
                n += 1
            status = c.getresponse().status
        except Exception:
            status = 0
        with lock:
            lines.append("%.3f %.3f %d %d" % (asked, time.time() - asked, status, k))
        c.close()
        if k % 2 == 1:
            time.sleep(0.05)
threads = [threading.Thread(target=client, args=(k,)) for k in range(16)]
for t in threads: t.start()
for t in threads: t.join()
with open(out, "w") as f:
    f.write("\n".join(lines) + "\n")
PY

# Figures of the requests in $work/requests that were under way at some time in [from, to),
# of the clients CLIENTS (comma-separated; all when none).
figures() {  # from to label [clients]
  python3 - "$work/requests" "$1" "$2" "$3" "${4:-}" <<'PY'
import sys
path, lo, hi, label = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
only = set(int(k) for k in sys.argv[5].split(",")) if sys.argv[5] else None
rows = [tuple(map(float, l.split())) for l in open(path) if l.strip()]
rows = [r for r in rows if r[0] < hi and r[0] + r[1] >= lo and (only is None or int(r[3]) in only)]
if not rows:
    print("  %-34s no requests" % label); sys.exit()
w = sorted(r[1] for r in rows)
at = lambda q: w[min(len(w) - 1, max(0, int(round(q * len(w))) - 1))]
statuses = {}
for r in rows: statuses[int(r[2])] = statuses.get(int(r[2]), 0) + 1
late = sum(1 for r in rows if r[1] > 40 or r[2] == 0)
over = sum(1 for r in rows if r[1] > 12 or r[2] == 0)
print("  %-34s %4d requests  longest wait %6.1f s  p50 %5.2f s  p99 %5.1f s  unanswered after 40 s: %d  after 12 s: %d  statuses %s" %
      (label, len(rows), w[-1], at(0.5), at(0.99), late, over, " ".join("%d:%d" % kv for kv in sorted(statuses.items()))))
PY
}

for backend in $backends; do
  if [ "$backend" = postgres ]; then
    bench_database "quelm_bench_stall_$$"
  else
    sqlite_file="$work/quelm.db"
    rm -f "$sqlite_file"
    url="sqlite://$sqlite_file?mode=rwc"
  fi
  bench_configure "$pool"
  sed -i "s/^min_connections = .*/&\nacquire_timeout_secs = $acquire/" "$work/controller.toml"
  bench_start_controller "warn,quelm_controller=info"
  curl -sf -o /dev/null -H "x-auth-token: $token" -H 'Content-Type: application/json' \
    -d "{\"id\": \"n1\", \"name\": \"n1\", \"url\": \"http://127.0.0.1:$grpc_port\"}" "$base/v1/nodes"
  bench_stop_controller
  if [ "$backend" = postgres ]; then
    bench_ve_rows_sql "$ves" | psql -q -v ON_ERROR_STOP=1 "$url" >/dev/null
    stall=$pg_stall
  else
    bench_ve_rows_sql "$ves" | sqlite3 -cmd ".timeout 10000" "$sqlite_file"
    stall=$sqlite_lock
  fi
  bench_start_controller "warn,quelm_controller=info"
  bench_get "/v1/ves?limit=20" >/dev/null  # the token cache
  taskset -c "$client_cpus" python3 "$work/clients.py" 127.0.0.1 "$port" "$token" $((warmup + stall + after)) "$ves" \
    "$work/requests" "$shared_ve" &
  clients=$!
  sleep "$warmup"
  began="$(date +%s.%N)"
  if [ "$backend" = postgres ]; then
    server_pids="$(head -n 1 "$bench_work/pg/data/postmaster.pid")"
    server_pids="$server_pids $(pgrep -P "$server_pids" | tr '\n' ' ')"
    kill -STOP $server_pids
    sleep "$stall"
    kill -CONT $server_pids
  else
    python3 -c '
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
c.execute("BEGIN EXCLUSIVE")
time.sleep(float(sys.argv[2]))
c.execute("ROLLBACK")' "$sqlite_file" "$stall"
  fi
  ended="$(date +%s.%N)"
  wait "$clients"
  echo "== $backend: pool $pool, acquire_timeout_secs $acquire, a ${stall} s stall ($( [ "$backend" = postgres ] && echo "server stopped" || echo "BEGIN EXCLUSIVE elsewhere"))$( [ "$shared_ve" = 1 ] && echo ", clients 1 and 3 on one VE")"
  figures "$began" "$ended" "under way during the stall"
  if [ "$shared_ve" = 1 ]; then
    figures "$began" "$ended" "  of them the two on one VE" 1,3
    figures "$began" "$ended" "  of them the other writers" 5,7,9,11,13,15
  fi
  figures "$(python3 -c "print($ended + 1)")" 1e12 "asked from 1 s after it"
  echo "  statement time-out warnings: $(grep -c "had no answer within" "$work/controller.log" || true)"
  bench_stop_controller
  if [ "$backend" = postgres ]; then
    psql -q "$bench_pg_url" -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null 2>&1 || true
    bench_db=""
  fi
done
