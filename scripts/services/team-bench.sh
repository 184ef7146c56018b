#!/usr/bin/env bash
# A benchmark (prints figures, asserts nothing): CLIENTS `vt` clients, each its own account,
# upload FILES small files each at once through HAProxy (health checks on /readyz) to 1, 2 and 4
# vantor-server processes over PostgreSQL and Ceph (BlueStore) started here on 127.0.0.1, then
# download them all at once; files per second both ways, and how many clients did not finish.
# Usage: scripts/services/team-bench.sh BUILD_DIR
# Env: VT_TEAM_PROCESSES ("1 2 4"), VT_TEAM_CLIENTS (8), VT_TEAM_FILES (250), VT_TEAM_FILE_KIB
#      (largest file, 64), VT_TEAM_SERVER_ARGS (more flags for every service), OBJECTSTORE
#      (bluestore), VT_TEST_PG_PORT / VT_TEST_RGW_PORT / VT_TEST_MON_PORT, VT_TEAM_STATEMENTS=1
#      (PostgreSQL counts its statements: the statements per uploaded file, and the most called),
#      VT_TEAM_S3_LOAD=1 (first, the store's own requests per second: s3-load.py, 16 connections or
#      VT_TEAM_S3_LOAD_WORKERS), OSD_COUNT / RGW_COUNT / PG_NUM (a bigger store: ceph-up.sh's;
#      with RGW_COUNT > 1 an HAProxy in TCP mode, least connections, spreads the services' and the
#      clients' store connections over the radosgw daemons behind one endpoint, as presigned URLs
#      are signed for one host), VT_TEAM_TRANSFERS (files each client moves at once, `--transfers`;
#      default the settings' 5: 8 clients keep 40 files in flight, so files/s = 40 / a file's time).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=haproxy-config.sh
. "$HERE/haproxy-config.sh"
BUILD_DIR="$(cd "$1" && pwd)"
PROCESSES="${VT_TEAM_PROCESSES:-1 2 4}"
CLIENTS="${VT_TEAM_CLIENTS:-8}"
FILES="${VT_TEAM_FILES:-250}"
FILE_KIB="${VT_TEAM_FILE_KIB:-64}"
TRANSFERS=()
[ -n "${VT_TEAM_TRANSFERS:-}" ] && TRANSFERS=(--transfers "$VT_TEAM_TRANSFERS")
BASE="$(mktemp -d /tmp/vt-team-XXXXXX)"
chmod 755 "$BASE"
export OBJECTSTORE="${OBJECTSTORE:-bluestore}"
# Fixed ports below the kernel's ephemeral range (32768 on), which a busy machine's outgoing
# connections may hold.
export PG_BASE="$BASE/pg" PG_PORT="${VT_TEST_PG_PORT:-25394}"
export CEPH_BASE="$BASE/ceph" RGW_PORT="${VT_TEST_RGW_PORT:-7494}" MON_PORT="${VT_TEST_MON_PORT:-6794}"
export S3_ACCESS_KEY="VTTEAM$RANDOM$RANDOM" S3_SECRET_KEY="vt-team-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"

PIDS=()
STORE_LB_PID=""
stop_all() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}
cleanup() {
  stop_all
  if [ -n "$STORE_LB_PID" ]; then
    kill "$STORE_LB_PID" 2>/dev/null || true
    wait "$STORE_LB_PID" 2>/dev/null || true
  fi
  bash "$HERE/ceph-down.sh" >/dev/null 2>&1 || true
  bash "$HERE/pg-down.sh" >/dev/null 2>&1 || true
  rm -rf "$BASE"
}
trap cleanup EXIT

free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
PY
}

STATEMENTS="${VT_TEAM_STATEMENTS:-0}"
[ "$STATEMENTS" = 1 ] && export PG_EXTRA_OPTS="-c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.max=1000"
DB_URL=$(bash "$HERE/pg-up.sh" | sed -n 's/^DATABASE_URL=//p')
psql_app() { psql -X -q -At "$DB_URL" -c "$1"; }

# CPU seconds so far of the given processes and their children that are still running
# (/proc/PID/stat: utime + stime of each, in clock ticks).
cpu_seconds() {
  python3 - "$@" <<'PY2'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
roots = {int(p) for p in sys.argv[1:] if p}
stats = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            f = open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()
            stats[int(d)] = (int(f[1]), int(f[11]) + int(f[12]))
        except (OSError, IndexError, ValueError):
            pass
def under(pid):
    while pid > 1:
        if pid in roots: return True
        pid = stats.get(pid, (0, 0))[0]
    return False
print(round(sum(t for pid, (pp, t) in stats.items() if under(pid)) / tick, 2))
PY2
}
pg_pid() { head -n 1 "$PG_BASE/data/postmaster.pid"; }
rgw_pids() { cat "$CEPH_BASE"/run/client.rgw.*.pid; }
osd_pids() { cat "$CEPH_BASE"/run/osd.*.pid; }
# Requests every radosgw has served so far (their perf counters; 0 for one that cannot be read).
rgw_requests() {
  local total=0 asok n
  for asok in "$CEPH_BASE"/run/client.rgw.*.asok; do
    n=$(ceph --admin-daemon "$asok" perf dump 2>/dev/null |
      python3 -c 'import json, sys; print(json.load(sys.stdin).get("rgw", {}).get("req", 0))' 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}
# CPU seconds so far of the whole machine, every process of every user (/proc/stat: all but
# idle and iowait), to tell a saturated machine from a bound inside the system.
machine_cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '/^cpu / { print ($2 + $3 + $4 + $7 + $8 + $9) / tick }' /proc/stat
}
# CPU seconds so far of the parts: services, PostgreSQL, radosgw, ceph-osd, HAProxy (the
# services' balancer and the store's, when there is one).
# shellcheck disable=SC2046,SC2086
cpu_parts() {
  echo "$(cpu_seconds $svc_pids)" "$(cpu_seconds "$(pg_pid)")" "$(cpu_seconds $(rgw_pids))" \
    "$(cpu_seconds $(osd_pids))" "$(cpu_seconds "$haproxy_pid" $STORE_LB_PID)" "$(machine_cpu_seconds)"
}
[ "$STATEMENTS" = 1 ] && psql_app "CREATE EXTENSION pg_stat_statements"
bash "$HERE/ceph-up.sh" >"$BASE/ceph-up.log" 2>&1 || { tail -n 20 "$BASE/ceph-up.log" >&2; exit 1; }
STORE_ENDPOINT="http://127.0.0.1:$RGW_PORT"
if [ "${RGW_COUNT:-1}" -gt 1 ]; then
  read -r store_lb < <(free_ports 1)
  {
    printf 'global\n  maxconn 8000\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n'
    printf 'frontend store\n  bind 127.0.0.1:%s\n  default_backend radosgw\nbackend radosgw\n  balance leastconn\n' "$store_lb"
    for i in $(seq 0 $((RGW_COUNT - 1))); do echo "  server rgw$i 127.0.0.1:$((RGW_PORT + i))"; done
  } >"$BASE/haproxy-store.cfg"
  haproxy -db -f "$BASE/haproxy-store.cfg" >"$BASE/haproxy-store.log" 2>&1 &
  STORE_LB_PID=$!
  for _ in $(seq 1 50); do curl -fs -o /dev/null "http://127.0.0.1:$store_lb/" && break; sleep 0.1; done
  STORE_ENDPOINT="http://127.0.0.1:$store_lb"
fi
echo "team-bench: PostgreSQL and Ceph ($OBJECTSTORE, ${OSD_COUNT:-1} OSD(s), ${RGW_COUNT:-1} radosgw) up at $STORE_ENDPOINT; $CLIENTS clients x $FILES files (1..$FILE_KIB KiB)"
if [ "${VT_TEAM_S3_LOAD:-0}" = 1 ]; then
  # What the store sustains alone, on the same daemons, before the services run.
  python3 "$HERE/s3-load.py" "$STORE_ENDPOINT" vt-s3-load --workers "${VT_TEAM_S3_LOAD_WORKERS:-16}" \
    --count 200 --size 16384 | sed 's/^/team-bench: /'
fi

for n in $PROCESSES; do
  read -r -a ports < <(free_ports $((n + 1)))
  lb=${ports[0]}
  for i in $(seq 1 "$n"); do
    p=${ports[$i]}
    # shellcheck disable=SC2086
    "$BUILD_DIR/vantor-server" --listen "127.0.0.1:$p" --data "$BASE/run$n/data$i" --db "$DB_URL" \
      --object-store "s3://vt-team?endpoint=$STORE_ENDPOINT" --trusted-proxy 127.0.0.1/32 \
      --new-accounts-per-hour 100000 ${VT_TEAM_SERVER_ARGS:-} >"$BASE/run$n-svc$i.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 1 100); do curl -fs -o /dev/null "http://127.0.0.1:$p/readyz" && break; sleep 0.1; done
  done
  write_haproxy_config "$BASE/haproxy-$n.cfg" "$lb" 2s 4000 "${ports[@]:1}"
  haproxy -db -f "$BASE/haproxy-$n.cfg" >"$BASE/haproxy-$n.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 50); do curl -fs -o /dev/null "http://127.0.0.1:$lb/" && break; sleep 0.1; done

  for c in $(seq 1 "$CLIENTS"); do
    home="$BASE/run$n/home$c"
    mkdir -p "$home/.vt" "$home/tree"
    printf '{"server":"http://127.0.0.1:%s","backup_server":"http://127.0.0.1:%s"}' "$lb" "$lb" >"$home/.vt/config"
    for f in $(seq 1 "$FILES"); do head -c $(((f * 7919) % (FILE_KIB * 1024) + 1)) /dev/urandom >"$home/tree/f$f"; done
    # Sign-in before the clock starts.
    HOME="$home" "$BUILD_DIR/vt" whoami >/dev/null 2>&1 || true
  done

  if [ "$STATEMENTS" = 1 ]; then
    psql_app "SELECT pg_stat_statements_reset()" >/dev/null
    commits_before=$(psql_app "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()")
  fi
  svc_pids="${PIDS[*]:0:$n}"
  haproxy_pid=${PIDS[$n]}
  read -r -a cpu_before < <(cpu_parts)
  rgw0=$(rgw_requests)
  t0=$(date +%s.%N)
  cpids=()
  for c in $(seq 1 "$CLIENTS"); do
    home="$BASE/run$n/home$c"
    HOME="$home" "$BUILD_DIR/vt" upload -q "${TRANSFERS[@]}" "$home/tree" >"$home/code" 2>"$home/upload.err" &
    cpids+=($!)
  done
  incomplete=0
  for p in "${cpids[@]}"; do wait "$p" || incomplete=$((incomplete + 1)); done
  t1=$(date +%s.%N)
  read -r -a cpu_after < <(cpu_parts)
  used=""
  for k in 0 1 2 3 4 5; do
    used+=" $(echo "(${cpu_after[$k]} - ${cpu_before[$k]}) / ($t1 - $t0)" | bc -l | xargs printf '%.2f')"
  done
  read -r u_svc u_pg u_rgw u_osd u_lb u_all <<<"$used"
  rgw1=$(rgw_requests)
  echo "team-bench: $n process(es): cores busy while uploading: services $u_svc, PostgreSQL $u_pg, radosgw $u_rgw, ceph-osd $u_osd, HAProxy $u_lb, the machine $u_all of $(nproc); load average $(cut -d' ' -f1-3 /proc/loadavg); radosgw requests per uploaded file $(echo "($rgw1 - $rgw0) / ($CLIENTS * $FILES)" | bc -l | xargs printf '%.2f')"
  # The services' own time per action while the clients uploaded (their request log lines end
  # in the time each request took): what of a file's round trips the service itself spends.
  service_times() {
    python3 - "$1" "$BASE"/run"$n"-svc*.log <<'PY3'
import re, sys
took = {}
for path in sys.argv[2:]:
    lines = open(path, errors="replace").readlines()
    # "upload": the lines so far (kept count in PATH.mark); "download": the lines after them.
    mark = path + ".mark"
    if sys.argv[1] == "upload":
        open(mark, "w").write(str(len(lines)))
    else:
        lines = lines[int(open(mark).read()):]
    for line in lines:
        m = re.search(r" ([0-9.]+)ms action=([a-z_]+)", line)
        if m:
            took.setdefault(m.group(2), []).append(float(m.group(1)))
print(f"team-bench: service time per call while {sys.argv[1]}ing (calls, mean ms): " +
      ", ".join(f"{a} {len(t)} {sum(t) / len(t):.1f}" for a, t in sorted(took.items(), key=lambda kv: -len(kv[1]))))
PY3
  }
  service_times upload
  if [ "$STATEMENTS" = 1 ]; then
    # Every statement of the app database's sessions while the clients uploaded (the checks of
    # /readyz included), per uploaded file.
    app_statements="SELECT calls, query FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())"
    echo "team-bench: $n process(es): $(psql_app "SELECT round(sum(calls)::numeric / $((CLIENTS * FILES)), 1) FROM ($app_statements) s") statements per uploaded file"
    # Explicit transactions (BEGIN ... COMMIT), and every commit of the database (a statement
    # outside a transaction commits on its own), per uploaded file.
    begins=$(psql_app "SELECT coalesce(sum(calls), 0) FROM ($app_statements) s WHERE query ILIKE 'BEGIN%'")
    sleep 1 # the statistics collector lags a little behind the sessions
    commits=$(($(psql_app "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()") - commits_before))
    echo "team-bench: $n process(es): $(echo "$begins / $((CLIENTS * FILES))" | bc -l | xargs printf '%.2f') transactions and $(echo "$commits / $((CLIENTS * FILES))" | bc -l | xargs printf '%.2f') commits per uploaded file"
    echo "team-bench: $n process(es): $(psql_app "SELECT round((sum(total_exec_time) / $((CLIENTS * FILES)))::numeric, 3) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())") ms of statement execution per uploaded file; the most called (calls|mean ms|statement):"
    psql_app "SELECT calls, round((total_exec_time / calls)::numeric, 3), left(regexp_replace(query, '\s+', ' ', 'g'), 100) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) ORDER BY calls DESC LIMIT 25" | sed 's/^/  /'
  fi
  read -r -a dcpu_before < <(cpu_parts)
  td=$(date +%s.%N)
  cpids=()
  for c in $(seq 1 "$CLIENTS"); do
    home="$BASE/run$n/home$c"
    mkdir -p "$home/down"
    HOME="$home" "$BUILD_DIR/vt" download "${TRANSFERS[@]}" "$(tail -n 1 "$home/code")" "$home/down" >/dev/null 2>"$home/download.err" &
    cpids+=($!)
  done
  failed=0
  for p in "${cpids[@]}"; do wait "$p" || failed=$((failed + 1)); done
  t2=$(date +%s.%N)
  read -r -a dcpu_after < <(cpu_parts)
  used=""
  for k in 0 1 2 3 4 5; do
    used+=" $(echo "(${dcpu_after[$k]} - ${dcpu_before[$k]}) / ($t2 - $td)" | bc -l | xargs printf '%.2f')"
  done
  read -r u_svc u_pg u_rgw u_osd u_lb u_all <<<"$used"
  echo "team-bench: $n process(es): cores busy while downloading: services $u_svc, PostgreSQL $u_pg, radosgw $u_rgw, ceph-osd $u_osd, HAProxy $u_lb, the machine $u_all of $(nproc)"
  service_times download
  rgw2=$(rgw_requests)
  echo "team-bench: $n process(es): radosgw requests per downloaded file $(echo "($rgw2 - $rgw1) / ($CLIENTS * $FILES)" | bc -l | xargs printf '%.2f'); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  differ=0
  for c in $(seq 1 "$CLIENTS"); do
    home="$BASE/run$n/home$c"
    diff -r "$home/tree" "$home/down/tree" >/dev/null 2>&1 || differ=$((differ + 1))
  done
  total=$((CLIENTS * FILES))
  printf 'team-bench: %d process(es): upload %d files in %.2f s = %.0f files/s (%d clients incomplete); download %.2f s = %.0f files/s (%d failed, %d trees differ)\n' \
    "$n" "$total" "$(echo "$t1 - $t0" | bc)" "$(echo "$total / ($t1 - $t0)" | bc -l)" "$incomplete" \
    "$(echo "$t2 - $td" | bc)" "$(echo "$total / ($t2 - $td)" | bc -l)" "$failed" "$differ"
  stop_all
done
