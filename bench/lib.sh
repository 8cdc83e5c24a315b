# Set-up shared by the HTTP benchmarks, sourced after `set -euo pipefail`: the release build,
# a scratch database on a PostgreSQL server, the fake identity service, the controller, and
# the wrk and pgbench runs with their figures.
#
# Environment: QUELM_TEST_PG_URL (or PG_URL) names a server, else a private one is started;
# BUILD names a build tree to use as it is; JOBS bounds the build. The sourcing script sets
# `server_cpus` and `client_cpus`, where the controller and the load run, and `pg_cpus`, where a
# private server runs (a server named by URL runs where it was started).

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$bench_root/scripts/lib/ports.sh"
bench_work="$(mktemp -d)"
chmod 755 "$bench_work"  # a private server runs as the postgres user
bench_pids=()
bench_db=""
bench_private_pg=""
controller=""

bench_cleanup() {
  for pid in "${bench_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$bench_db" ]; then
    psql -q "$bench_pg_url" -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null 2>&1 || true
  fi
  if [ -n "$bench_private_pg" ]; then "$bench_root/scripts/pg" stop "$bench_work/pg" >/dev/null 2>&1 || true; fi
  rm -rf "$bench_work"
}
trap bench_cleanup EXIT

command -v wrk >/dev/null || "$bench_root/scripts/setup"

# Builds TARGET... in the release benchmark tree (or takes BUILD as it is); sets `build`.
bench_build() {
  if [ -n "${BUILD:-}" ]; then
    build="$BUILD"
    return
  fi
  build="$bench_root/build/bench"
  cmake -S "$bench_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_TESTS=OFF -DQUELM_BENCH=ON >/dev/null
  cmake --build "$build" --target "$@" --parallel "${JOBS:-2}" >/dev/null
}

# Makes the scratch database NAME; sets `url` to it.
bench_database() {
  # A private server started for an earlier database serves the next ones too.
  if [ -z "$bench_private_pg" ]; then bench_pg_url="${QUELM_TEST_PG_URL:-${PG_URL:-}}"; fi
  if [ -z "$bench_pg_url" ]; then
    bench_private_pg=1
    bench_pg_url="$(taskset -c "$pg_cpus" "$bench_root/scripts/pg" start "$bench_work/pg")"
  fi
  bench_db="$1"
  psql -q "$bench_pg_url" -c "CREATE DATABASE $bench_db" >/dev/null
  url="${bench_pg_url%/*}/$bench_db"
}

# Starts the fake identity service with the admin token `token`; writes the controller's
# configuration for `url` with a pool of POOL connections; sets `port` and `base`.
bench_configure() {
  local pool="$1"
  token=bench-admin
  "$build/testing/fake-identity/quelm-fake-identity" --port 0 --admin-token "$token" >"$bench_work/identity.log" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 100); do grep -q "listening on" "$bench_work/identity.log" && break; sleep 0.1; done
  local identity_port
  identity_port="$(awk '/listening on/ {print $3}' "$bench_work/identity.log")"
  port="$(free_port)"
  base="http://127.0.0.1:$port"
  cat >"$bench_work/controller.toml" <<EOF
[listener]
type = "tcp"
address = "127.0.0.1"
port = $port
[database]
url = "$url"
max_connections = $pool
min_connections = $pool
[auth.keystone]
auth_url = "http://127.0.0.1:$identity_port/v3"
[auth.keystone.auth.password]
name = "quelm"
password = "service-password"
[auth.keystone.auth.password.domain]
name = "Default"
[auth.keystone.scope.project]
name = "admin"
[auth.keystone.scope.project.domain]
id = "default"
[auth.connection]
require_https = false
EOF
}

# Starts the controller on `server_cpus` with the log filter $1 (its output in
# $bench_work/controller.log) and waits until it answers; the first start migrates. $2 names
# another controller program to start instead of the build's (a reference build).
bench_start_controller() {
  QUELM_LOG="$1" taskset -c "$server_cpus" "${2:-$build/controller/quelm-controller}" --config "$bench_work/controller.toml" \
    >"$bench_work/controller.log" 2>&1 &
  controller=$!
  bench_pids+=($controller)
  for _ in $(seq 300); do curl -s -o /dev/null "$base/dashboard" && return 0; sleep 0.1; done
  echo "the controller did not start:" >&2
  cat "$bench_work/controller.log" >&2
  exit 1
}
bench_stop_controller() {
  kill -INT "$controller"
  wait "$controller" || true
}

# GET PATH with the token.
bench_get() { curl -sf -H "x-auth-token: $token" "$base$1"; }

# wrk on `client_cpus`: CONNECTIONS DURATION ARG...; sets wrk_out, wrk_rps, wrk_p50, wrk_p99.
bench_wrk() {
  local connections="$1" seconds="$2"
  shift 2
  wrk_out="$(taskset -c "$client_cpus" wrk -t2 -c"$connections" -d"${seconds}s" --latency -H "x-auth-token: $token" "$@")"
  wrk_rps="$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")"
  wrk_p50="$(awk '$1 == "50%" {print $2}' <<<"$wrk_out")"
  wrk_p99="$(awk '$1 == "99%" {print $2}' <<<"$wrk_out")"
}

# pgbench -M prepared on `client_cpus`: CLIENTS THREADS DURATION SCRIPT against `url`; sets
# pg_out, pg_tps and pg_p50 / pg_p99 (ms, from a 10% sample of the per-transaction log) for
# comparing the latency at the same concurrency.
bench_pgbench() {
  local clients="$1" threads="$2" seconds="$3" script="$4"
  rm -f "$bench_work"/pgbench_log*
  pg_out="$(cd "$bench_work" && taskset -c "$client_cpus" pgbench -n -M prepared -c "$clients" -j "$threads" -T "$seconds" \
            -l --sampling-rate=0.1 --log-prefix=pgbench_log -f "$script" "$url" 2>&1)"
  pg_tps="$(awk '/^tps = / {print $3}' <<<"$pg_out")"
  read -r pg_p50 pg_p99 < <(cat "$bench_work"/pgbench_log* | awk '{print $3}' | sort -n | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "- -"; exit }
      m = int(NR * 0.50); if (m < 1) m = 1
      n = int(NR * 0.99); if (n < 1) n = 1
      printf "%.2fms %.2fms\n", v[m] / 1000, v[n] / 1000
    }')
  rm -f "$bench_work"/pgbench_log*
}

# The task benchmarks' node: a fake node agent "n1" on `client_cpus` that completes every
# operation AUTO_MS ms after the call; sets `grpc_port` and `control` (its control URL).
bench_fake_node() {
  taskset -c "$client_cpus" "$build/testing/fake-node/quelm-fake-node" --node-id n1 --auto-complete-ms "$1" \
    >"$bench_work/fake-node.out" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 100); do grep -q control_port "$bench_work/fake-node.out" && break; sleep 0.1; done
  grpc_port="$(sed -n 's/.*grpc_port=\([0-9]*\).*/\1/p' "$bench_work/fake-node.out")"
  control="http://127.0.0.1:$(sed -n 's/.*control_port=\([0-9]*\).*/\1/p' "$bench_work/fake-node.out")"
}

# The uuid of the task benchmarks' VE number N.
bench_ve_uuid() { printf '%08x-0000-4000-8000-%012x' "$1" "$1"; }

# The INSERTs of COUNT stopped VEs ve-1... on n1, created at the stored timestamp NOW.
bench_ve_inserts() {
  local now="$1" count="$2" i
  for ((i = 1; i <= count; i++)); do
    echo "INSERT INTO ves (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, is_template, hostname, description, os_distro, extra, created_at, updated_at) VALUES ('n1', '$(bench_ve_uuid "$i")', 've-$i', 'VM', 'STOPPED', 2, 2147483648, '[]', '[]', '[]', false, 'host-$i', 'bench VE', 'ubuntu', '{}', '$now', '$now');"
  done
}

# One transaction of COUNT such VEs, created now.
bench_ve_rows_sql() {
  echo "BEGIN;"
  bench_ve_inserts "$(date -u '+%Y-%m-%dT%H:%M:%S.%6N+00:00')" "$1"
  echo "COMMIT;"
}

# SQL against `backend`'s database (`url` or `sqlite_file`); rows as "a|b|...".
bench_query() {
  if [ "$backend" = postgres ]; then psql -qAt -F '|' "$url" -c "$1"; else sqlite3 -cmd ".timeout 10000" -separator '|' "$sqlite_file" "$1"; fi
}

# The start of a wrk script for COUNT VEs: their uuids, a seed per thread and `post_headers`
# (the token's headers and a JSON body's type).
bench_lua_preamble() {
  cat <<LUA
local uuids = {}
for i = 1, $1 do uuids[i] = string.format("%08x-0000-4000-8000-%012x", i, i) end
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end
local post_headers
function init(args)
  math.randomseed(os.time() * 100 + id)
  post_headers = { ["Content-Type"] = "application/json" }
  for k, v in pairs(wrk.headers) do post_headers[k] = v end
end
LUA
}

# For `backend` (postgres or sqlite): the scratch database NAME (or a SQLite file in the
# work directory), the controller's configuration with a pool of POOL connections, the schema
# (the controller's first start migrates, with the log filter LOG), node n1 registered through
# the API at `grpc_port`, and the SQL of the file ROWS run against the database.
bench_node_database() {
  local name="$1" pool="$2" log="$3" rows="$4"
  if [ "$backend" = postgres ]; then
    bench_database "$name"
  else
    sqlite_file="$bench_work/quelm.db"
    url="sqlite://$sqlite_file?mode=rwc"
  fi
  bench_configure "$pool"
  bench_start_controller "$log"
  curl -sf -o /dev/null -H "x-auth-token: $token" -H 'Content-Type: application/json' \
    -d "{\"id\": \"n1\", \"name\": \"n1\", \"url\": \"http://127.0.0.1:$grpc_port\"}" "$base/v1/nodes"
  bench_stop_controller
  if [ "$backend" = postgres ]; then psql -q -v ON_ERROR_STOP=1 "$url" -f "$rows" >/dev/null; else sqlite3 -cmd ".timeout 10000" "$sqlite_file" <"$rows"; fi
}
