#!/usr/bin/env bash
# Two vantor-server processes behind HAProxy (health checks on /readyz) over PostgreSQL and a Ceph
# RADOS Gateway, all started here on 127.0.0.1 and stopped at the end; `vt` uploads a tree through
# the balancer three times while one fault lands mid-upload each time (one service SIGKILLed and
# restarted, PostgreSQL restarted, radosgw stopped for VT_BALANCER_STORE_STOP seconds), then
# downloads each task, one while PostgreSQL restarts and one while radosgw is stopped, and
# compares every tree with what was sent; any failed file fails the run. Last, with the bucket's
# quota used up, an upload must fail within seconds as 存储空间不足.
# Usage: scripts/services/balancer-test.sh BUILD_DIR
# Env: VT_BALANCER_FILES (default 240), VT_BALANCER_STORE_STOP (seconds, default 20),
#      VT_TEST_PG_PORT / VT_TEST_RGW_PORT / VT_TEST_MON_PORT for the back ends' ports.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=haproxy-config.sh
. "$HERE/haproxy-config.sh"
BUILD_DIR="$(cd "$1" && pwd)"
FILES="${VT_BALANCER_FILES:-240}"
STORE_STOP="${VT_BALANCER_STORE_STOP:-20}"
BASE="$(mktemp -d /tmp/vt-balancer-XXXXXX)"
chmod 755 "$BASE"
# Fixed ports below the kernel's ephemeral range (32768 on), which a busy machine's outgoing
# connections may hold.
export PG_BASE="$BASE/pg" PG_PORT="${VT_TEST_PG_PORT:-25393}"
export CEPH_BASE="$BASE/ceph" RGW_PORT="${VT_TEST_RGW_PORT:-7493}" MON_PORT="${VT_TEST_MON_PORT:-6793}"
export S3_ACCESS_KEY="VTBALANCER$RANDOM$RANDOM" S3_SECRET_KEY="vt-balancer-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
PGBIN=/usr/lib/postgresql/15/bin

# Free loopback ports for the balancer and the two services.
read -r LB_PORT SVC_A_PORT SVC_B_PORT < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
PY
)

declare -A SVC_PID=()
HAPROXY_PID=""
cleanup() {
  for p in "${SVC_PID[@]}"; do kill "$p" 2>/dev/null || true; done
  # A service restarted inside a command substitution is known only by its pid file.
  for f in "$BASE"/svc-*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  [ -n "$HAPROXY_PID" ] && kill "$HAPROXY_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  OBJECTSTORE=memstore bash "$HERE/ceph-down.sh" >/dev/null 2>&1 || true
  bash "$HERE/pg-down.sh" >/dev/null 2>&1 || true
  if [ "${VT_BALANCER_KEEP:-0}" != 1 ]; then rm -rf "$BASE"; else echo "balancer: kept $BASE"; fi
}
trap cleanup EXIT
say() { echo "balancer: $*"; }
fail() {
  echo "balancer: FAILED: $*" >&2
  for f in "$BASE"/svc-*.log; do echo "--- $f" >&2; tail -n 15 "$f" >&2 || true; done
  exit 1
}

DB_URL=$(bash "$HERE/pg-up.sh" | sed -n 's/^DATABASE_URL=//p')
OBJECTSTORE=memstore bash "$HERE/ceph-up.sh" >"$BASE/ceph-up.log" 2>&1 || { tail -n 20 "$BASE/ceph-up.log" >&2; fail "Ceph did not come up"; }
say "PostgreSQL $DB_URL, radosgw http://127.0.0.1:$RGW_PORT"
RGW_PIDFILE="$CEPH_BASE/run/client.rgw.a.pid"

start_service() {  # NAME PORT
  "$BUILD_DIR/vantor-server" --listen "127.0.0.1:$2" --data "$BASE/data-$1" --db "$DB_URL" \
    --object-store "s3://vt-balancer?endpoint=http://127.0.0.1:$RGW_PORT" --trusted-proxy 127.0.0.1/32 \
    --shard-size 1 --pbkdf2-iterations 10000 >>"$BASE/svc-$1.log" 2>&1 &
  SVC_PID[$1]=$!
  echo "$!" >"$BASE/svc-$1.pid"
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$2/readyz" && return 0
    sleep 0.1
  done
  fail "service $1 did not become ready"
}
start_service a "$SVC_A_PORT"
start_service b "$SVC_B_PORT"

write_haproxy_config "$BASE/haproxy.cfg" "$LB_PORT" 1s 1000 "$SVC_A_PORT" "$SVC_B_PORT"
haproxy -c -q -f "$BASE/haproxy.cfg" || fail "haproxy refused its configuration"
haproxy -db -f "$BASE/haproxy.cfg" >"$BASE/haproxy.log" 2>&1 &
HAPROXY_PID=$!
for _ in $(seq 1 50); do curl -fs -o /dev/null "http://127.0.0.1:$LB_PORT/" && break; sleep 0.1; done
say "HAProxy on 127.0.0.1:$LB_PORT in front of :$SVC_A_PORT and :$SVC_B_PORT"

export HOME="$BASE/home"
mkdir -p "$HOME/.vt"
printf '{"server":"http://127.0.0.1:%s","backup_server":"http://127.0.0.1:%s"}' "$LB_PORT" "$LB_PORT" >"$HOME/.vt/config"
VT="$BUILD_DIR/vt"

# The tree: mostly small files, every tenth of three shards.
TREE="$BASE/tree"
mkdir -p "$TREE/a" "$TREE/b/c"
for i in $(seq 1 "$FILES"); do
  dir=$TREE/a
  [ $((i % 3)) = 0 ] && dir=$TREE/b/c
  if [ $((i % 10)) = 0 ]; then size=$((2 * 1048576 + i)); else size=$((1000 + (i * 7919) % 60000)); fi
  head -c "$size" /dev/urandom >"$dir/f$i.bin"
done

wait_for_log() {  # FILE PATTERN: until the upload has sent a few files
  for _ in $(seq 1 200); do
    [ "$(grep -c "$2" "$1" 2>/dev/null || true)" -ge 5 ] && return 0
    sleep 0.05
  done
}

pg_restart() { runuser -u postgres -- "$PGBIN/pg_ctl" -D "$PG_BASE/data" -m fast -w -t 60 restart >/dev/null; }
rgw_stop() {
  local p
  p=$(cat "$RGW_PIDFILE")
  kill "$p"
  timeout 30 bash -c "while kill -0 $p 2>/dev/null; do sleep 0.2; done"
}
rgw_start() {
  radosgw -c "$CEPH_BASE/ceph.conf" -n client.rgw.a --keyring "$CEPH_BASE/rgw.a/keyring" --setuser root --setgroup root
  timeout 120 bash -c "until curl -fs -o /dev/null http://127.0.0.1:$RGW_PORT/; do sleep 0.3; done"
}

upload_with() {  # NAME FAULT...: uploads the tree while the fault runs; prints the code
  local name=$1
  shift
  local out="$BASE/upload-$name.out"
  "$VT" upload "$TREE" --transfers 4 >"$out" 2>&1 &
  local vt_pid=$!
  wait_for_log "$out" "f[0-9]*.bin"
  "$@"
  local rc=0
  wait "$vt_pid" || rc=$?
  [ "$rc" = 0 ] || { tail -n 30 "$out" >&2; fail "upload with $name exited $rc"; }
  grep -Eo 'vt download [0-9]{6}' "$out" | tail -n 1 | awk '{print $3}'
}

kill_a() {
  kill -KILL "${SVC_PID[a]}"
  wait "${SVC_PID[a]}" 2>/dev/null || true
  start_service a "$SVC_A_PORT"
}
store_pause() {
  rgw_stop
  sleep "$STORE_STOP"
  rgw_start
}

t0=$(date +%s)
code_kill=$(upload_with kill kill_a)
say "upload, one service SIGKILLed and restarted mid-upload: task $code_kill"
code_pg=$(upload_with pg pg_restart)
say "upload, PostgreSQL restarted mid-upload: task $code_pg"
code_store=$(upload_with store store_pause)
say "upload, radosgw stopped ${STORE_STOP}s mid-upload: task $code_store"

check_download() {  # CODE NAME [FAULT...]
  local code=$1 name=$2
  shift 2
  local dest="$BASE/down-$name" out="$BASE/download-$name.out"
  mkdir -p "$dest"
  "$VT" download "$code" "$dest" >"$out" 2>&1 &
  local vt_pid=$!
  if [ $# -gt 0 ]; then
    wait_for_log "$out" "f[0-9]*.bin"
    "$@"
  fi
  local rc=0
  wait "$vt_pid" || rc=$?
  [ "$rc" = 0 ] || { tail -n 30 "$out" >&2; fail "download of $code ($name) exited $rc"; }
  diff -r "$TREE" "$dest/tree" >/dev/null || fail "the tree of $code ($name) differs from what was sent"
}
check_download "$code_kill" kill pg_restart
check_download "$code_pg" pg
# radosgw goes away first, so the download meets the outage whatever its speed.
store_pause_around() {  # starts the download while radosgw is stopped
  rgw_stop
  local started
  started=$(date +%s)
  "$@" &
  local dl=$!
  sleep "$STORE_STOP"
  rgw_start
  wait "$dl"
  say "download started with radosgw stopped: done $(( $(date +%s) - started ))s later"
}
store_pause_around check_download "$code_store" store
say "every tree downloaded identical (one while PostgreSQL restarted, one while radosgw was stopped ${STORE_STOP}s), $FILES files each, in $(( $(date +%s) - t0 ))s"

# The database and the store agree after all of it.
"$BUILD_DIR/vantor-server" check --data "$BASE/data-a" --db "$DB_URL" \
  --object-store "s3://vt-balancer?endpoint=http://127.0.0.1:$RGW_PORT" >"$BASE/check.out" 2>&1 || {
  cat "$BASE/check.out" >&2
  grep -q '^missing' "$BASE/check.out" && fail "objects the database names are missing from the store"
}
say "$(tail -n 1 "$BASE/check.out")"

# A full store: with the bucket's quota used up, an upload of new content fails within seconds
# with "存储空间不足" (the store's refusal, never retried), while the service stays up.
# The quota is what the bucket holds now: the service's empty probe still fits, any object not.
used=$(radosgw-admin -c "$CEPH_BASE/ceph.conf" bucket stats --bucket=vt-balancer 2>/dev/null |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["usage"]["rgw.main"]["size"])')
radosgw-admin -c "$CEPH_BASE/ceph.conf" quota set --quota-scope=bucket --bucket=vt-balancer --max-size="$used" >/dev/null 2>&1
radosgw-admin -c "$CEPH_BASE/ceph.conf" quota enable --quota-scope=bucket --bucket=vt-balancer >/dev/null 2>&1
FULL_TREE="$BASE/full-tree"
mkdir -p "$FULL_TREE"
for i in 1 2 3 4 5 6 7 8; do head -c $((20000 + i)) /dev/urandom >"$FULL_TREE/n$i.bin"; done
t_full=$(date +%s)
rc=0
timeout 120 "$VT" upload "$FULL_TREE" >"$BASE/upload-full.out" 2>&1 || rc=$?
took=$(( $(date +%s) - t_full ))
[ "$rc" != 0 ] || fail "an upload into a full bucket succeeded"
grep -q "存储空间不足" "$BASE/upload-full.out" || { tail -n 20 "$BASE/upload-full.out" >&2; fail "a full bucket was not told as 存储空间不足"; }
[ "$took" -le 30 ] || fail "the upload into a full bucket took ${took}s to fail"
say "full bucket: the upload failed in ${took}s with 存储空间不足 (/readyz $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$SVC_A_PORT/readyz"))"
say "passed"
