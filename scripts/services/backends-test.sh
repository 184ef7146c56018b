#!/usr/bin/env bash
# Runs the service's contract and round-trip suites against PostgreSQL and a Ceph RADOS Gateway
# (S3), both started here on 127.0.0.1 and stopped at the end. Tests that look at the SQLite file,
# the data directory's objects or the service's own storage endpoints (fault switches included)
# are about the embedded back ends and are left out here; they run in the main pass.
# Usage: scripts/services/backends-test.sh BUILD_DIR
# Env: VT_TEST_CEPH=0 skips the object store (PostgreSQL + local files only).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD_DIR="$1"
BASE="$(mktemp -d /tmp/vt-backends-XXXXXX)"
chmod 755 "$BASE"
# Fixed ports below the kernel's ephemeral range (32768 on), which a busy machine's outgoing
# connections may hold.
export PG_BASE="$BASE/pg" PG_PORT="${VT_TEST_PG_PORT:-25391}"
export CEPH_BASE="$BASE/ceph" RGW_PORT="${VT_TEST_RGW_PORT:-7491}" MON_PORT="${VT_TEST_MON_PORT:-6791}"
export S3_ACCESS_KEY="VTTESTACCESS$RANDOM$RANDOM" S3_SECRET_KEY="vt-test-secret-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
# Upload URLs are signed by a second user that the test buckets' policy lets only put objects.
export S3_UPLOAD_ACCESS_KEY="VTTESTUPLOAD$RANDOM$RANDOM" S3_UPLOAD_SECRET_KEY="vt-test-upload-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
export S3_UPLOAD_USER=vt-uploader VT_TEST_S3_UPLOAD_USER=vt-uploader VT_TEST_S3_OWNER_USER=test

cleanup() {
  OBJECTSTORE=memstore bash "$HERE/ceph-down.sh" >/dev/null 2>&1 || true
  bash "$HERE/pg-down.sh" >/dev/null 2>&1 || true
  rm -rf "$BASE"
}
trap cleanup EXIT

t0=$(date +%s)
url=$(bash "$HERE/pg-up.sh" | sed -n 's/^DATABASE_URL=//p')
echo "backends: PostgreSQL up in $(( $(date +%s) - t0 ))s ($url)"
export VT_TEST_PG_URL="$url"
# For the fault tests: pg_ctl restarts with the options it was started with.
export VT_TEST_PG_RESTART="runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D $PG_BASE/data -m fast -w -t 60 restart >/dev/null"

# Tests about the SQLite file itself.
server_skip="ReferenceServerFixture.StartsAnswersAndStopsCleanly:ApiContract.LoginCreatesThenChecksAndKeepsOnlyHashes"
upload_skip=""
if [ "${VT_TEST_CEPH:-1}" != 0 ]; then
  t0=$(date +%s)
  if OBJECTSTORE=memstore bash "$HERE/ceph-up.sh" >"$BASE/ceph-up.log" 2>&1; then
    echo "backends: Ceph RGW up in $(( $(date +%s) - t0 ))s (http://127.0.0.1:$RGW_PORT)"
    export VT_TEST_S3_ENDPOINT="http://127.0.0.1:$RGW_PORT"
    rgw_pid="$CEPH_BASE/run/client.rgw.a.pid"
    export VT_TEST_S3_STOP="p=\$(cat $rgw_pid) && kill \$p && timeout 30 bash -c 'while kill -0 '\$p' 2>/dev/null; do sleep 0.2; done'"
    export VT_TEST_S3_START="radosgw -c $CEPH_BASE/ceph.conf -n client.rgw.a --keyring $CEPH_BASE/rgw.a/keyring --setuser root --setgroup root && timeout 120 bash -c 'until curl -fs -o /dev/null http://127.0.0.1:$RGW_PORT/; do sleep 0.3; done'"
    # Tests of the service's own storage endpoints, forms, switches and data directory.
    server_skip="$server_skip:ServerSmoke.*:ApiContract.UploadInstructions*:ApiContract.DownloadInstructions*"
    server_skip="$server_skip:Storage.*:StorageLarge.*:ServerLifecycle.DeletingATaskKeepsObjectsAnotherTaskStillUses"
    server_skip="$server_skip:ServerLifecycle.ExpiredTasksVanishWithTheirObjects:ServerLifecycle.ManyClientsAtOnce"
    # The whole-file digest kept while shards reach the service's own storage endpoint.
    server_skip="$server_skip:FileDigest.*:FileDigestNoReadBack.*:FileDigestAtOnce.*"
    # Objects registered on receipt, which only the service's own store does.
    server_skip="$server_skip:ServerLifecycle.AFileOfOneShardPreparedWithItsObjectHoldsItOnce"
    upload_skip="ServiceUpload.StorageRefusalFailsOneEntryAndResetsAreRetried"
  else
    echo "backends: WARNING: Ceph did not come up; PostgreSQL suites run with local objects" >&2
    tail -n 20 "$BASE/ceph-up.log" >&2 || true
  fi
fi

echo "backends: server suite"
"$BUILD_DIR/tests/server/server_tests" --gtest_brief=1 --gtest_filter="*-$server_skip"
echo "backends: upload round trips"
"$BUILD_DIR/tests/upload/upload_tests" --gtest_brief=1 --gtest_filter="*-$upload_skip"
echo "backends: passed"
