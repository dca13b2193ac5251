#!/usr/bin/env bash
# Starts or stops servers nobody here wrote, on 127.0.0.1, for the network tests:
#   the gateway stand-in (tidoran-gateway) behind nginx, once with TLS 1.2 only and once with
#   TLS 1.3 only (Basic authentication, no keep-alive), and squid as a CONNECT proxy with one
#   open port and one that asks for Basic credentials (basic_ncsa_auth).
#   real_servers_fixture.sh start STATE_DIR GATEWAY_PROGRAM   writes STATE_DIR/env (NAME=value lines)
#   real_servers_fixture.sh stop STATE_DIR
# Everything lives in a private temporary folder; every wait is bounded.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"  # nginx and squid live there

cmd=$1
state=$2
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

free_port() {
  perl -MSocket -e 'socket(S, PF_INET, SOCK_STREAM, 0) or die; bind(S, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die; print((unpack_sockaddr_in(getsockname(S)))[0]);'
}

# Waits up to 20 s for something to listen on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 1 200); do
    if perl -MSocket -e 'socket(S, PF_INET, SOCK_STREAM, 0) or exit 1; connect(S, pack_sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or exit 1;' "$1"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

stop() {
  if [ -f "$state/datadir" ]; then
    local data
    data=$(cat "$state/datadir")
    if [ -f "$data/nginx.pid" ]; then kill "$(cat "$data/nginx.pid")" 2>/dev/null || true; fi
    if [ -f "$data/squid/squid.pid" ]; then kill "$(cat "$data/squid/squid.pid")" 2>/dev/null || true; fi
    if [ -f "$data/gateway.pid" ]; then kill "$(cat "$data/gateway.pid")" 2>/dev/null || true; fi
    # Bounded: whatever has not gone after 5 s is killed.
    for _ in $(seq 1 50); do
      alive=0
      for f in "$data/nginx.pid" "$data/squid/squid.pid" "$data/gateway.pid"; do
        [ -f "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null && alive=1
      done
      [ $alive -eq 0 ] && break
      sleep 0.1
    done
    for f in "$data/nginx.pid" "$data/squid/squid.pid" "$data/gateway.pid"; do
      [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null || true
    done
    rm -rf "$data"
  fi
  rm -f "$state/env" "$state/datadir"
}

fail() {
  echo "real_servers_fixture: $1" >&2
  for log in "$data"/*.log "$data"/squid/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

case "$cmd" in
start)
  gateway=$3
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  stop
  command -v nginx >/dev/null || { echo "real_servers_fixture: nginx is missing (run scripts/setup)" >&2; exit 1; }
  command -v squid >/dev/null || { echo "real_servers_fixture: squid is missing (run scripts/setup)" >&2; exit 1; }
  data=$(mktemp -d /tmp/tidoran-realservers.XXXXXX)
  echo "$data" > "$state/datadir"
  # The servers' own users (nginx workers, squid) read what is here.
  chmod 755 "$data"
  "$source_dir/scripts/make-test-ca" "$data/ca" >/dev/null
  chmod 755 "$data/ca"
  chmod 644 "$data"/ca/*

  # The gateway stand-in, its port from the first line it prints.
  setsid "$gateway" --port 0 --cert "$data/ca/server.pem" --key "$data/ca/server.key" --out "$data/gateway-out" \
    >"$data/gateway.out" 2>"$data/gateway.log" < /dev/null &
  echo $! > "$data/gateway.pid"
  for _ in $(seq 1 200); do
    grep -q "listening on" "$data/gateway.out" 2>/dev/null && break
    sleep 0.1
  done
  gw_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$data/gateway.out" | head -n 1)
  [ -n "$gw_port" ] || fail "the gateway stand-in did not start"

  # nginx: the same gateway behind TLS 1.2 only and TLS 1.3 only.
  tls12=$(free_port)
  tls13=$(free_port)
  while [ "$tls13" = "$tls12" ]; do tls13=$(free_port); done
  printf 'Tormundar:%s\n' "$(openssl passwd -apr1 vindlapp)" > "$data/gateway.htpasswd"
  chmod 644 "$data/gateway.htpasswd"
  mkdir -p "$data/nginx-tmp"
  server_block() {
    cat <<NGINX
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $data/ca/server.pem;
    ssl_certificate_key $data/ca/server.key;
    ssl_protocols $2;
    auth_basic "SMS gateway";
    auth_basic_user_file $data/gateway.htpasswd;
    location / {
      proxy_pass https://127.0.0.1:$gw_port;
      proxy_ssl_verify off;
      proxy_read_timeout 30s;
    }
  }
NGINX
  }
  cat > "$data/nginx.conf" <<NGINX
pid $data/nginx.pid;
error_log $data/nginx-error.log;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log $data/nginx-access.log;
  client_body_temp_path $data/nginx-tmp/body;
  proxy_temp_path $data/nginx-tmp/proxy;
  fastcgi_temp_path $data/nginx-tmp/fastcgi;
  uwsgi_temp_path $data/nginx-tmp/uwsgi;
  scgi_temp_path $data/nginx-tmp/scgi;
  keepalive_timeout 0;
$(server_block "$tls12" TLSv1.2)
$(server_block "$tls13" TLSv1.3)
}
NGINX
  nginx -q -p "$data" -c "$data/nginx.conf" -e "$data/nginx-error.log" </dev/null >"$data/nginx-start.log" 2>&1 ||
    fail "nginx did not start"
  wait_port "$tls12" && wait_port "$tls13" || fail "nginx does not listen"

  # squid: one open CONNECT port, one that asks for Basic credentials.
  open_port=$(free_port)
  auth_port=$(free_port)
  while [ "$auth_port" = "$open_port" ]; do auth_port=$(free_port); done
  mkdir -p "$data/squid"
  printf 'proxyuser:%s\n' "$(openssl passwd -apr1 'hemligt ord')" > "$data/squid/proxy.htpasswd"
  ncsa=
  for f in /usr/lib/squid/basic_ncsa_auth /usr/lib/squid3/basic_ncsa_auth; do [ -x "$f" ] && { ncsa=$f; break; }; done
  [ -n "$ncsa" ] || fail "basic_ncsa_auth is missing (squid)"
  squid_user=proxy
  id "$squid_user" >/dev/null 2>&1 || squid_user=nobody
  cat > "$data/squid/squid.conf" <<SQUID
http_port 127.0.0.1:$open_port
http_port 127.0.0.1:$auth_port
pid_filename $data/squid/squid.pid
cache_log $data/squid/cache.log
access_log stdio:$data/squid/access.log
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir $data/squid
cache_effective_user $squid_user
shutdown_lifetime 0 seconds
dns_timeout 5 seconds
auth_param basic program $ncsa $data/squid/proxy.htpasswd
auth_param basic realm tidoran-test-proxy
auth_param basic children 2
acl open_port localport $open_port
acl auth_port localport $auth_port
acl authenticated proxy_auth REQUIRED
acl to_loopback dst 127.0.0.0/8
http_access deny !to_loopback
http_access allow open_port
http_access allow auth_port authenticated
http_access deny all
SQUID
  if [ "$(id -u)" -eq 0 ]; then chown -R "$squid_user" "$data/squid"; fi
  squid -f "$data/squid/squid.conf" </dev/null >"$data/squid/start.log" 2>&1 || fail "squid did not start"
  wait_port "$open_port" && wait_port "$auth_port" || fail "squid does not listen"

  cat > "$state/env" <<ENV
CA=$data/ca/ca.pem
GATEWAY=$gw_port
GATEWAY_OUT=$data/gateway-out
NGINX_TLS12=$tls12
NGINX_TLS13=$tls13
SQUID_OPEN=$open_port
SQUID_AUTH=$auth_port
SQUID_USER=proxyuser
SQUID_PASSWORD=hemligt ord
ENV
  ;;
stop)
  stop
  ;;
*)
  echo "usage: $0 start STATE_DIR GATEWAY_PROGRAM | stop STATE_DIR" >&2
  exit 2
  ;;
esac
