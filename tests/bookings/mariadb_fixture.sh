#!/usr/bin/env bash
# Starts or stops a throw-away MariaDB server on 127.0.0.1 for the ODBC tests.
#   mariadb_fixture.sh start STATE_DIR   writes STATE_DIR/port and STATE_DIR/datadir
#   mariadb_fixture.sh stop STATE_DIR
# The server runs as the mysql user when started by root, with its data and socket in a private
# temporary folder, on a free port, and accepts root from 127.0.0.1 without a password.
set -euo pipefail

cmd=$1
state=$2
server=$(command -v mariadbd || command -v mysqld || ls /usr/sbin/mariadbd 2>/dev/null || true)
installdb=$(command -v mariadb-install-db || command -v mysql_install_db || true)
[ -n "$server" ] && [ -n "$installdb" ] || { echo "mariadb_fixture: MariaDB server not found (run scripts/setup)" >&2; exit 1; }

server_user=mysql
stop_server() {
  if [ -f "$1/mariadb.pid" ]; then
    local pid
    pid=$(cat "$1/mariadb.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}
. "$(dirname "$0")/fixture_common.sh"

case "$cmd" in
start)
  new_data_folder mariadb
  as_server_user "$installdb" --no-defaults --datadir="$data/db" --auth-root-authentication-method=normal \
      --skip-test-db >"$data/install.log" 2>&1 || { cat "$data/install.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    as_server_user "$server" --no-defaults --datadir="$data/db" --socket="$data/mariadb.sock" \
        --pid-file="$data/mariadb.pid" --bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
        --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=32M --max-connections=60 \
        --log-error="$data/server.log" >/dev/null 2>&1 &
    for _ in $(seq 1 300); do
      if [ -S "$data/mariadb.sock" ] && perl -MSocket -e 'socket(S, PF_INET, SOCK_STREAM, 0) or die; connect(S, pack_sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or exit 1;' "$port" 2>/dev/null; then
        # root may come in over TCP from the loopback address, as the tests do.
        mariadb --no-defaults --socket="$data/mariadb.sock" -uroot -e \
          "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY ''; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;" ||
          { tail -n 5 "$data/server.log" >&2; exit 1; }
        echo "$port" > "$state/port"
        exit 0
      fi
      [ -n "$(jobs -rp)" ] || break  # the server ended (its port taken, say)
      sleep 0.2
    done
    tail -n 5 "$data/server.log" >&2 || true
    [ -f "$data/mariadb.pid" ] && kill "$(cat "$data/mariadb.pid")" 2>/dev/null || true
  done
  echo "mariadb_fixture: the server did not start" >&2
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
