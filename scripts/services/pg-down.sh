#!/usr/bin/env bash
# Stops the cluster pg-up.sh started and removes its files.
set -euo pipefail
PG_BASE=${PG_BASE:-${TMPDIR:-/tmp}/vt-pg}
PGBIN=/usr/lib/postgresql/15/bin
if [ -d "$PG_BASE/data" ]; then
  runuser -u postgres -- "$PGBIN/pg_ctl" -D "$PG_BASE/data" -m fast -w -t 30 stop >/dev/null 2>&1 || true
fi
rm -rf "$PG_BASE"
