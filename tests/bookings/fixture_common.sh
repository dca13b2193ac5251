# Shared by the database server fixtures (sourced). The script sets $state (its STATE_DIR),
# $server_user (the account the server runs as when started by root) and defines
# `stop_server DATA`, which stops the server whose data lies in the folder DATA.

# The server user may not be allowed into the build folder: work from a neutral one.
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u "$server_user" -- "$@"); else "$@"; fi
}

stop() {
  if [ -f "$state/datadir" ]; then
    local data
    data=$(cat "$state/datadir")
    stop_server "$data"
    rm -rf "$data"
  fi
  rm -f "$state/port" "$state/datadir"
}

free_port() {
  perl -MSocket -e 'socket(S, PF_INET, SOCK_STREAM, 0) or die; bind(S, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die; print((unpack_sockaddr_in(getsockname(S)))[0]);'
}

# Stops what an earlier start left, and makes a fresh private data folder in $data (named after $1),
# noted in STATE_DIR/datadir and owned by the server user.
new_data_folder() {
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  stop
  data=$(mktemp -d "/tmp/tidoran-$1.XXXXXX")
  echo "$data" > "$state/datadir"
  if [ "$(id -u)" -eq 0 ]; then chown "$server_user" "$data"; fi
}
