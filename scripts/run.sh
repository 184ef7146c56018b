#!/usr/bin/env bash
# Sets everything up, builds, starts the local reference service when it is not already running,
# and runs the Vantor window against it (the client's default settings point at it).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VT_BUILD_DIR:-$ROOT/build}"
PORT="${VT_SERVER_PORT:-18620}"
bash "$ROOT/scripts/setup.sh" "$BUILD_DIR"

SERVER_PID=""
XVFB_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

if ! curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/"; then
  DATA="${VT_SERVER_DATA:-$HOME/.vt-server}"
  mkdir -p "$DATA"
  echo "run: starting vantor-server on 127.0.0.1:$PORT (data in $DATA)"
  "$BUILD_DIR/vantor-server" --listen "127.0.0.1:$PORT" --data "$DATA" >>"$DATA/server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 50); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/" && break
    sleep 0.1
  done
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting a virtual one (Xvfb :99)"
  Xvfb :99 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=:99
  sleep 1
fi

"$BUILD_DIR/vantor" "$@"
