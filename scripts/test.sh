#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ suites (CTest), the front end's
# unit tests (Vitest) and the end-to-end suite in a real window under Xvfb.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VT_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh" "$BUILD_DIR"

# Each part's header says how long the run has taken so far (set-up and build come first), so
# that a slow run shows where its time went.
phase() { echo "== $1 [${SECONDS}s]"; }

XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Window tests need a display: start our own Xvfb when there is none. Xvfb picks a free number
# itself and writes it once it accepts clients (two runs on one machine never share a display).
if [ -z "${DISPLAY:-}" ]; then
  XVFB_NUMBER="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$XVFB_NUMBER" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 300); do
    if grep -q '^[0-9]' "$XVFB_NUMBER"; then break; fi
    if ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if ! grep -q '^[0-9]' "$XVFB_NUMBER"; then
    echo "test: Xvfb did not report a display" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$XVFB_NUMBER" | tr -d ' ')"
  rm -f "$XVFB_NUMBER"
fi

phase "layering"
bash "$ROOT/scripts/check_layers.sh"

phase "clang-tidy"
bash "$ROOT/scripts/check_tidy.sh" "$BUILD_DIR"

phase "C++ tests"
(cd "$BUILD_DIR" && ctest --output-on-failure -j 2 --timeout 900)

# The service over PostgreSQL and an S3 store (Ceph RGW), started for the run and stopped after.
phase "service against PostgreSQL and S3"
bash "$ROOT/scripts/services/backends-test.sh" "$BUILD_DIR"

# Two services behind HAProxy over PostgreSQL and Ceph: a SIGKILL, a database restart and a store
# stop mid-transfer, every tree whole, and a full bucket (about 2 minutes). VT_BALANCER_TEST=0
# skips it.
if [ "${VT_BALANCER_TEST:-1}" != "0" ]; then
  phase "two services behind a balancer"
  bash "$ROOT/scripts/services/balancer-test.sh" "$BUILD_DIR"
fi

if [ -f "$ROOT/frontend/package.json" ]; then
  phase "front-end unit tests"
  (cd "$ROOT/frontend" && npm test --silent)
fi

if [ -f "$ROOT/tests/e2e/package.json" ]; then
  phase "end-to-end tests"
  (cd "$ROOT/tests/e2e" && VT_BUILD_DIR="$BUILD_DIR" npm test --silent)
fi
echo "== all tests passed [${SECONDS}s]"
