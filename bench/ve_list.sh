#!/usr/bin/env bash
# VE list benchmark, run by hand: 100,000 ves rows over 10 nodes in a scratch database on the
# PostgreSQL server named by QUELM_TEST_PG_URL; the Release controller (pool of POOL
# connections) behind the token check with a warm cache; wrk (keep-alive, CONNECTIONS
# connections, DURATION s) on GET /v1/ves?limit=50 and on one page from the middle of the
# table (its cursor), against pgbench (-M prepared, POOL clients, DURATION s) running the
# SELECT texts the controller logged for the same two requests, with their values. Runs
# without and with the index on ves (uuid, node_id); prints requests/s, p99 and the ratio.
# The controller runs on four cores, one per worker thread (SERVER_CPUS), the load on two
# (CLIENT_CPUS), a private PostgreSQL server on two more (PG_CPUS). REFERENCE names another
# controller program (an earlier build), measured on the same database and cores in turn with
# the build's, ROUNDS times over (each round: reference, then the build's), with the ratio to
# it; INDEX=on (or off) runs only the pass with (without) the index. PROFILE=1 records each
# controller with perf for 5 s of its first-page run in the first round and prints the share of
# each stage of a request (bench/list_stages.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
pool="${POOL:-4}"
connections="${CONNECTIONS:-16}"
server_cpus="${SERVER_CPUS:-2-5}"
client_cpus="${CLIENT_CPUS:-6-7}"
pg_cpus="${PG_CPUS:-0-1}"
rows="${ROWS:-100000}"
reference="${REFERENCE:-}"
rounds="${ROUNDS:-1}"
passes="${INDEX:-off on}"

source "$root/bench/lib.sh"
bench_build quelm-controller quelm-fake-identity
bench_database "quelm_bench_ve_list_$$"
bench_configure "$pool"
start_controller() { bench_start_controller "$@"; }
stop_controller() { bench_stop_controller; }
get() { bench_get "$1"; }
work="$bench_work"

# The first start migrates the database; then the rows. The JSON columns hold the compact
# text the controller itself stores (JSON_FORM=spaced: hand-written text with its own key
# order and spacing, which the controller reads and writes again).
if [ "${JSON_FORM:-stored}" = spaced ]; then
  disks=\''[{"id": "disk0", "mode": "IMAGE", "path": "/vz/private/harddisk.hdd", "size": 68719476736, "bus": "VIRTIO", "index": 0}]'\'
  ifaces=\''[{"id": "net0", "mode": "BRIDGED", "network_id": "Bridged", "mac": "00:1C:42:AB:CD:EF", "ips": ["10.0.0.12/24"]}]'\'
else
  disks=\''[{"bus":"VIRTIO","id":"disk0","index":0,"mode":"IMAGE","path":"/vz/private/harddisk.hdd","size":68719476736}]'\'
  ifaces=\''[{"id":"net0","ips":["10.0.0.12/24"],"mac":"00:1C:42:AB:CD:EF","mode":"BRIDGED","network_id":"Bridged"}]'\'
fi
start_controller info
stop_controller
psql -q "$url" <<EOF >/dev/null
INSERT INTO ves (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, is_template, hostname,
                 description, os_distro, extra, created_at, updated_at)
SELECT 'node-' || (g % 10), gen_random_uuid()::text, 've-' || g, CASE WHEN g % 3 = 0 THEN 'CT' ELSE 'VM' END,
       'RUNNING', 1 + g % 16, 1073741824::bigint * (1 + g % 8),
       $disks, '[]', $ifaces,
       false, 'host-' || g, 'bench VE', 'ubuntu', '{"autostart":"ENABLED","cpu_hotplug":true}', now(), now()
FROM generate_series(1, $rows) g;
ANALYZE ves;
EOF
read -r mid_uuid mid_node < <(psql -qAt -F ' ' "$url" -c "SELECT uuid, node_id FROM ves ORDER BY uuid, node_id OFFSET $((rows / 2)) LIMIT 1")
first_path="/v1/ves?limit=50"
mid_path="/v1/ves?limit=50&after=$mid_uuid&after=$mid_node"

# One run with the statement log gives the SELECT texts of the two pages.
start_controller "info,quelm_controller::db::connection=debug"
get "$first_path" >/dev/null
get "$mid_path" >/dev/null
stop_controller
mapfile -t selects < <(grep -o 'quelm_controller::db::connection: SELECT .* FROM ves .*; parameters: [0-9]*' "$work/controller.log" |
                       sed -e 's/^quelm_controller::db::connection: //' -e 's/; parameters: [0-9]*$//')
[ "${#selects[@]}" -eq 2 ] || { echo "expected two VE selects in the statement log" >&2; cat "$work/controller.log" >&2; exit 1; }
# The keyset condition of the middle page: uuid >= $1 AND (uuid > $2 OR (uuid = $3 AND node_id > $4)).
bind() {  # SQL VALUE...: $1, $2, ... replaced by the values
  local sql="$1"; shift
  local values=("$@")
  for ((i = ${#values[@]}; i >= 1; i--)); do sql="${sql//\$$i/${values[i-1]}}"; done
  echo "$sql"
}
first_sql="${selects[0]}"
mid_sql="$(bind "${selects[1]}" "'$mid_uuid'" "'$mid_uuid'" "'$mid_uuid'" "'$mid_node'")"
if grep -q '\$[0-9]' <<<"$first_sql$mid_sql"; then echo "unbound placeholders left: $mid_sql" >&2; exit 1; fi
echo "first page: $first_sql"
echo "middle page: $mid_sql"

# The pgbench figures of a page, taken once a round.
declare -A pg_tps_of pg_p99_of
set_index() {  # on | off
  # The index of the migrations, taken away for the run without it.
  if [ "$1" = on ]; then
    psql -q "$url" -c "CREATE INDEX IF NOT EXISTS idx_ves_uuid_node_id ON ves (uuid, node_id); ANALYZE ves" >/dev/null
  else
    psql -q "$url" -c "DROP INDEX IF EXISTS idx_ves_uuid_node_id; ANALYZE ves" >/dev/null
  fi
}
declare -A rps_of
measure() {  # label index program(empty: the build's) name
  local label="$1" index="$2" program="$3" name="$4"
  start_controller "warn,quelm_controller=info" ${program:+"$program"}
  get "$first_path" >/dev/null  # fills the token cache
  for page in first mid; do
    local path sql
    if [ "$page" = first ]; then path="$first_path"; sql="$first_sql"; else path="$mid_path"; sql="$mid_sql"; fi
    local perf_pid=""
    if [ -n "${PROFILE:-}" ] && [ "$page" = first ] && [ "$round" = 1 ]; then
      (sleep 2; perf record -q --call-graph dwarf,16384 -F 1999 -p "$controller" -o "$work/perf.data" -- sleep 5 \
         >/dev/null 2>&1) &
      perf_pid=$!
    fi
    bench_wrk "$connections" "$duration" "$base$path"
    if [ -n "$perf_pid" ]; then
      wait "$perf_pid" || true
      echo "stages of a first-page request, $name:"
      perf script -i "$work/perf.data" --no-inline -F ip,sym 2>/dev/null | python3 "$root/bench/list_stages.py" "$wrk_rps" 5 1999
      rm -f "$work/perf.data"
    fi
    if [ -z "${pg_tps_of[$index$page$round]:-}" ]; then
      echo "$sql;" >"$work/page.sql"
      bench_pgbench "$pool" "$pool" "$duration" "$work/page.sql"
      pg_tps_of[$index$page$round]="$pg_tps"
      pg_p99_of[$index$page$round]="$pg_p99"
    fi
    local versus=""
    if [ "$name" = build ] && [ -n "$reference" ]; then
      versus="$(awk -v a="$wrk_rps" -v b="${rps_of[$index$page]}" 'BEGIN { printf "  %.2fx the reference", a / b }')"
    fi
    rps_of[$index$page]="$wrk_rps"
    awk -v l="$label" -v n="$name" -v p="$page" -v r="$wrk_rps" -v t="${pg_tps_of[$index$page$round]}" -v q="$wrk_p99" \
        -v pq="${pg_p99_of[$index$page$round]}" -v e="$(grep -c 'Non-2xx' <<<"$wrk_out" || true)" -v vs="$versus" \
      'BEGIN { printf "%-14s %-9s %-6s controller %8.0f requests/s (p99 %s)  pgbench %8.0f tps (p99 %s)  ratio %.2f (target >= 0.8)%s%s\n",
               l, n, p, r, q, t, pq, r / t, vs, (e > 0 ? "  NON-2XX ANSWERS" : "") }'
  done
  stop_controller
}
for index in $passes; do
  set_index "$index"
  if [ "$index" = on ]; then label="with index"; else label="without index"; fi
  for ((round = 1; round <= rounds; round++)); do
    if [ -n "$reference" ]; then measure "$label" "$index" "$reference" reference; fi
    measure "$label" "$index" "" build
  done
done
