#!/usr/bin/env bash
# Attacks on the front door of both programs, run by hand: bench_http_attacks against a
# running quelm-controller (SQLite, the fake identity service for the token) and against
# quelm-vnc-proxy (the same configuration), loopback only, one after the other at once: each
# program and its attacker pinned to cores of their own. ATTACKS picks the cases (default: all
# of hpack heads held noread late upload); BUILD names a release tree with -DQUELM_BENCH=ON.
set -euo pipefail
server_cpus="${SERVER_CPUS:-0-3}"
proxy_cpus="${PROXY_CPUS:-4-7}"
client_cpus="${CLIENT_CPUS:-8-10}"
proxy_client_cpus="${PROXY_CLIENT_CPUS:-11-13}"
pg_cpus="$client_cpus"
. "$(dirname "$0")/lib.sh"
attacks=(${ATTACKS:-hpack heads held noread late upload})

# Each of the 2,000 connections of the hpack case is a descriptor on both ends.
ulimit -n "$(ulimit -Hn)"
bench_build quelm-controller quelm-vnc-proxy quelm-fake-identity bench_http_attacks
sqlite_file="$bench_work/quelm.db"
url="sqlite://$sqlite_file?mode=rwc"
bench_configure 4
bench_start_controller warn

# The proxy takes its listening socket on descriptor 0: bound to loopback here.
proxy_port="$(free_port)"
QUELM_LOG=warn taskset -c "$proxy_cpus" python3 -c '
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1024)
os.dup2(s.fileno(), 0)
os.execv(sys.argv[2], sys.argv[2:])
' "$proxy_port" "$build/controller/quelm-vnc-proxy" --config "$bench_work/controller.toml" >"$bench_work/proxy.log" 2>&1 &
proxy=$!
bench_pids+=($proxy)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$proxy_port/vnc_lite.html" && break; sleep 0.1; done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
taskset -c "$client_cpus" "$build/bench/bench_http_attacks" --port "$port" --pid "$controller" --token "$token" \
  --get /v1/nodes --post /v1/nodes --big /api-docs/openapi.json "${attacks[@]}" >"$bench_work/controller.out" 2>&1 &
c_run=$!
taskset -c "$proxy_client_cpus" "$build/bench/bench_http_attacks" --port "$proxy_port" --pid "$proxy" --token "$token" \
  --get /vnc_lite.html --post /v1/nodes/n1/ves/v1/vnc --big /vnc/core/rfb.js "${attacks[@]}" >"$bench_work/proxy.out" 2>&1 &
p_run=$!
status=0
wait "$c_run" || status=1
wait "$p_run" || status=1
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== quelm-controller"
cat "$bench_work/controller.out"
echo "== quelm-vnc-proxy"
cat "$bench_work/proxy.out"
exit $status
