#!/usr/bin/env bash
# A throw-away PostgreSQL 15 cluster for tests: owned by the unprivileged 'postgres' user
# (initdb refuses root), on 127.0.0.1 only, durability off. Prints DATABASE_URL=... on success.
# Env: PG_BASE (default ${TMPDIR:-/tmp}/vt-pg), PG_PORT (default 54329), PG_EXTRA_OPTS (more
# server options, e.g. "-c shared_preload_libraries=pg_stat_statements").
set -euo pipefail
PG_BASE=${PG_BASE:-${TMPDIR:-/tmp}/vt-pg}
PG_PORT=${PG_PORT:-54329}
PGBIN=/usr/lib/postgresql/15/bin
[ -x "$PGBIN/initdb" ] || { echo "pg-up: $PGBIN/initdb missing (install postgresql-15)" >&2; exit 1; }
[ -e "$PG_BASE" ] && { echo "pg-up: $PG_BASE exists; run pg-down.sh first" >&2; exit 1; }
id postgres >/dev/null 2>&1 || useradd --system --home-dir /nonexistent --shell /usr/sbin/nologin postgres
mkdir -p "$PG_BASE"
chown postgres: "$PG_BASE"
chmod 700 "$PG_BASE"
as_pg() { runuser -u postgres -- "$@"; }
as_pg "$PGBIN/initdb" -D "$PG_BASE/data" -U postgres --auth=trust --no-sync -E UTF8 --locale=C.UTF-8 >"$PG_BASE/initdb.log"
as_pg "$PGBIN/pg_ctl" -D "$PG_BASE/data" -l "$PG_BASE/server.log" -w -t 60 start -o \
  "-c listen_addresses=127.0.0.1 -p $PG_PORT -c unix_socket_directories=$PG_BASE \
   -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300 ${PG_EXTRA_OPTS:-}" >/dev/null
as_pg "$PGBIN/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres app
echo "DATABASE_URL=postgresql://postgres@127.0.0.1:$PG_PORT/app"
