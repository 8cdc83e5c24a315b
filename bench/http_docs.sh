#!/usr/bin/env bash
# Serving benchmark, run by hand: GET /api-docs/openapi.json with keep-alive and 64
# connections for 10 seconds, against quelm-controller and against nginx serving the same
# bytes on loopback, in one run (wrk, HTTP/1.1); then the same over cleartext HTTP/2 (h2load).
# Both servers get 4 worker threads/processes pinned to the same cores (SERVER_CPUS), the load
# generators run on other cores (CLIENT_CPUS). Prints the figures and the ratio. BUILD names a
# release tree to use as it is; REFERENCE names another controller program (an earlier build)
# that is measured in the same run on the same cores, with the ratio to it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
server_cpus="${SERVER_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-5}"

need=()
for tool in wrk nginx h2load; do command -v "$tool" >/dev/null || need+=("$tool"); done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -q --no-install-recommends wrk nginx-light nghttp2-client >/dev/null
fi

"$root/scripts/setup"
build="${BUILD:-$root/build/bench}"
if [ -z "${BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_TESTS=OFF >/dev/null
  cmake --build "$build" --target quelm-controller --parallel "${JOBS:-3}" >/dev/null
fi
reference="${REFERENCE:-}"

work="$(mktemp -d /tmp/quelm-bench-XXXXXX)"
chmod 755 "$work"  # nginx workers read the document as an unprivileged user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

. "$root/scripts/lib/ports.sh"
port_q="$(free_port)"
port_n="$(free_port)"
port_n2="$(free_port)"
taskset -c "$server_cpus" "$build/controller/quelm-controller" --tcp-address 127.0.0.1 --tcp-port "$port_q" >"$work/controller.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port_q/api-docs/openapi.json" -o /dev/null && break; sleep 0.1; done
if [ -n "$reference" ]; then
  port_r="$(free_port)"
  taskset -c "$server_cpus" "$reference" --tcp-address 127.0.0.1 --tcp-port "$port_r" >"$work/reference.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port_r/api-docs/openapi.json" -o /dev/null && break; sleep 0.1; done
fi

mkdir -p "$work/www/api-docs"
curl -sf "http://127.0.0.1:$port_q/api-docs/openapi.json" -o "$work/www/api-docs/openapi.json"
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$port_n; root $work/www; }
  server { listen 127.0.0.1:$port_n2 http2; root $work/www; }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
sleep 0.5
cmp "$work/www/api-docs/openapi.json" <(curl -sf "http://127.0.0.1:$port_n/api-docs/openapi.json")

rps() { awk '/Requests\/sec/ {print $2}'; }
echo "document: $(stat -c %s "$work/www/api-docs/openapi.json") bytes"
echo "== wrk, HTTP/1.1 keep-alive, 64 connections, ${duration}s"
q=$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$port_q/api-docs/openapi.json" | tee "$work/wrk-q.txt" | rps)
n=$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$port_n/api-docs/openapi.json" | tee "$work/wrk-n.txt" | rps)
grep -E "Latency|Requests/sec" "$work/wrk-q.txt" | sed 's/^/  controller /'
grep -E "Latency|Requests/sec" "$work/wrk-n.txt" | sed 's/^/  nginx      /'
echo "  ratio controller/nginx: $(awk -v a="$q" -v b="$n" 'BEGIN {printf "%.2f", a / b}')"
if [ -n "$reference" ]; then
  r=$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$port_r/api-docs/openapi.json" | tee "$work/wrk-r.txt" | rps)
  grep -E "Latency|Requests/sec" "$work/wrk-r.txt" | sed 's/^/  reference  /'
  echo "  ratio controller/reference: $(awk -v a="$q" -v b="$r" 'BEGIN {printf "%.2f", a / b}')"
fi

echo "== h2load, cleartext HTTP/2 (prior knowledge), 64 clients, 10 streams each"
h2() { taskset -c "$client_cpus" h2load -D "$duration" -c 64 -m 10 -t 2 "$1" 2>/dev/null | awk '/^finished in/ {print $4}' | tr -d ','; }
hq=$(h2 "http://127.0.0.1:$port_q/api-docs/openapi.json")
hn=$(h2 "http://127.0.0.1:$port_n2/api-docs/openapi.json")
echo "  controller: $hq req/s"
echo "  nginx:      $hn req/s"
echo "  ratio controller/nginx: $(awk -v a="$hq" -v b="$hn" 'BEGIN {printf "%.2f", a / b}')"
if [ -n "$reference" ]; then
  hr=$(h2 "http://127.0.0.1:$port_r/api-docs/openapi.json")
  echo "  reference:  $hr req/s"
  echo "  ratio controller/reference: $(awk -v a="$hq" -v b="$hr" 'BEGIN {printf "%.2f", a / b}')"
fi
