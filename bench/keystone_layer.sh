#!/usr/bin/env bash
# Token-check benchmark, run by hand: GET /v1/ping through the "/v1" stack with wrk
# (keep-alive, 64 connections, 10 s each, one run), with the identity-service client and a
# warm token cache, with the cache off, and with an authentication step that attaches a
# fixed admin token. Prints requests per second, the ratio of the cached run to the layer-off
# run, and the identity-service checks of each run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
server_cpus="${SERVER_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-5}"
command -v wrk >/dev/null || "$root/scripts/setup"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_TESTS=OFF -DQUELM_BENCH=ON >/dev/null
cmake --build "$build" --target bench_keystone_layer --parallel "${JOBS:-3}" >/dev/null

. "$root/scripts/lib/ports.sh"
port="$(free_port)"
declare -A rate checks
for mode in off cached nocache; do
  log="$(mktemp)"
  taskset -c "$server_cpus" "$build/bench/bench_keystone_layer" "$mode" "$port" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$log" && break; sleep 0.1; done
  # The warm-up request fills the cache.
  curl -sf -H "x-auth-token: bench-admin" "http://127.0.0.1:$port/v1/ping" -o /dev/null
  out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${duration}s" -H "x-auth-token: bench-admin" \
         "http://127.0.0.1:$port/v1/ping")"
  kill -TERM "$pid"
  wait "$pid" || true
  rate[$mode]="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  checks[$mode]="$(awk -F': ' '/identity-service user checks/ {print $2}' "$log")"
  echo "$mode: ${rate[$mode]} requests/s, identity-service user checks ${checks[$mode]}"
  echo "$out" | grep -E "Latency|Non-2xx" || true
  rm -f "$log"
done
awk -v c="${rate[cached]}" -v o="${rate[off]}" 'BEGIN { printf "cached / layer off: %.3f\n", c / o }'
