#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL server on 127.0.0.1 for the ODBC tests.
#   pg_fixture.sh start STATE_DIR   writes STATE_DIR/port and STATE_DIR/datadir
#   pg_fixture.sh stop STATE_DIR
# The server runs as the postgres user when started by root (the server refuses root), with its
# data in a private temporary folder and on a free port.
set -euo pipefail

cmd=$1
state=$2
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bindir" ] || { echo "pg_fixture: PostgreSQL server binaries not found (run scripts/setup)" >&2; exit 1; }

server_user=postgres
stop_server() {
  if [ -f "$1/pgdata/postmaster.pid" ]; then
    as_server_user "$bindir/pg_ctl" -D "$1/pgdata" -m immediate -w stop >/dev/null 2>&1 || true
  fi
}
. "$(dirname "$0")/fixture_common.sh"

case "$cmd" in
start)
  new_data_folder pg
  as_server_user "$bindir/initdb" -D "$data/pgdata" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync >"$data/initdb.log" 2>&1 ||
    { cat "$data/initdb.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -l "$data/pgdata/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $data/pgdata -c fsync=off -c max_connections=40" start >/dev/null; then
      echo "$port" > "$state/port"
      exit 0
    fi
    tail -n 5 "$data/pgdata/server.log" >&2 || true
  done
  echo "pg_fixture: the server did not start" >&2
  exit 1
  ;;
stop)
  stop
  ;;
*)
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
