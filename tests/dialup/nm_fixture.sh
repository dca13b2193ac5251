#!/usr/bin/env bash
# A real NetworkManager with an OpenVPN server behind it, for the dial-up tests (root only).
#   nm_fixture.sh start STATE_DIR        writes STATE_DIR/fixture.env (NAME=value lines)
#   nm_fixture.sh stop STATE_DIR         stops everything and removes what start made
#   nm_fixture.sh vpn-server stop|start STATE_DIR
#
# Two network namespaces joined by a veth pair: the client one (veth-c, 192.0.2.1) runs a private
# system bus and NetworkManager, the server one (veth-s, 192.0.2.2) an OpenVPN server in TLS mode
# whose tunnel address is 198.51.100.1. The client reaches 198.51.100.0/24 only through the tunnel:
# its ethernet profile marks that network unreachable. Everything else lives in a private folder
# under /tmp, named in STATE_DIR/datadir. Only documentation-range addresses are used.
set -euo pipefail

cmd=${1:?usage: nm_fixture.sh start|stop|vpn-server ... STATE_DIR}
if [ "$cmd" = vpn-server ]; then
  action=${2:?}
  state=${3:?}
else
  state=${2:?}
fi

# Every wait is a poll with a deadline.
wait_for() {  # seconds what command...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      [ -n "$what" ] && echo "nm_fixture: $what did not happen in time" >&2
      return 1
    fi
    sleep 0.05
  done
}

load() {
  [ -f "$state/datadir" ] || return 1
  data=$(cat "$state/datadir")
  id=${data##*.}
  client=tnm-$id-c
  server=tnm-$id-s
}

# Whether the process runs (a process that has ended but is not reaped yet does not).
alive() { [ -n "$1" ] && [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" != Z ]; }

namespace_empty() { [ -z "$(ip netns pids "$1" 2>/dev/null)" ]; }

# Sends TERM to every process in the namespace, and KILL to what is left after `grace` seconds.
empty_namespace() {  # namespace grace
  local ns=$1 grace=$2 pids
  [ -e "/run/netns/$ns" ] || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -z "$pids" ] && return 0
  kill -TERM $pids 2>/dev/null || true
  if ! wait_for "$grace" "" namespace_empty "$ns"; then
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    wait_for 5 "the end of the killed processes in $ns" namespace_empty "$ns" || return 1
  fi
}

stop_all() {
  load || return 0
  # NetworkManager first, so that it takes its VPN plugin and the tunnel down itself.
  if [ -f "$data/nm.pid" ]; then
    local nm
    nm=$(cat "$data/nm.pid")
    if alive "$nm"; then
      kill -TERM "$nm" 2>/dev/null || true
      wait_for 5 "the end of NetworkManager" not_alive "$nm" || true
    fi
  fi
  empty_namespace "$client" 5 || true
  # The throw-away OpenVPN server may take seconds to say goodbye to its clients: no need.
  empty_namespace "$server" 0 || true
  ip netns delete "$client" 2>/dev/null || true
  ip netns delete "$server" 2>/dev/null || true
  rm -rf "$data"
  rm -f "$state/datadir" "$state/fixture.env"
}

pki() {
  local dir=$data/pki
  mkdir -m 0700 "$dir"
  (
    cd "$dir"
    export OPENSSL_CONF=/dev/null
    quiet() { "$@" >/dev/null 2>&1 || { echo "nm_fixture: failed: $*" >&2; "$@"; exit 1; }; }
    quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
      -days 2 -subj "/CN=Tidoran dial-up test CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
    # OpenVPN's peers time out without these key usages.
    leaf() {  # name common-name extended-key-usage subject-alt-names
      quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
      {
        echo "basicConstraints=CA:FALSE"
        echo "keyUsage=critical,digitalSignature,keyAgreement"
        echo "extendedKeyUsage=$3"
        [ -n "${4:-}" ] && echo "subjectAltName=$4"
      } > "$1.ext"
      quiet openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext"
    }
    leaf vpn-server "vpn server" serverAuth
    leaf vpn-client "vpn client" clientAuth
    leaf gateway "198.51.100.1" serverAuth "IP:198.51.100.1"
    rm -f ./*.csr ./*.ext ca.srl
    chmod 600 ./*.key
  )
}

start_vpn_server() {
  ip netns exec "$server" setsid openvpn --mode server --tls-server --proto udp4 --local 192.0.2.2 --port 1194 \
    --dev tun0 --dev-type tun --topology subnet --server 198.51.100.0 255.255.255.0 \
    --ca "$data/pki/ca.pem" --cert "$data/pki/vpn-server.pem" --key "$data/pki/vpn-server.key" --dh none \
    --keepalive 2 10 --verb 3 </dev/null >>"$data/openvpn-server.log" 2>&1 &
  echo $! > "$data/openvpn-server.pid"
  if ! wait_for 10 "the OpenVPN server's tunnel" sh -c "ip -n '$server' -4 addr show dev tun0 | grep -q 198.51.100.1"; then
    tail -n 20 "$data/openvpn-server.log" >&2
    return 1
  fi
}

not_alive() { ! alive "$1"; }
server_gone() { ! alive "$1" && ! ip -n "$server" link show dev tun0 >/dev/null 2>&1; }

stop_vpn_server() {
  local pid
  pid=$(cat "$data/openvpn-server.pid" 2>/dev/null || true)
  # As a crash would: its clients hear nothing more.
  alive "$pid" && kill -KILL "$pid"
  wait_for 10 "the end of the OpenVPN server" server_gone "$pid" || return 1
  rm -f "$data/openvpn-server.pid"
}

# A keyfile profile; NetworkManager reads only files of its owner with mode 0600.
profile() {  # file text
  printf '%s\n' "$2" > "$data/nm/profiles/$1.nmconnection"
  chmod 600 "$data/nm/profiles/$1.nmconnection"
}

vpn_profile() {  # file name uuid remote key
  profile "$1" "[connection]
id=$2
uuid=$3
type=vpn
autoconnect=false

[vpn]
service-type=org.freedesktop.NetworkManager.openvpn
connection-type=tls
remote=$4
ca=$data/pki/ca.pem
cert=$data/pki/vpn-client.pem
key=$5
cert-pass-flags=4
remote-cert-tls=server

[ipv4]
method=auto
never-default=true

[ipv6]
method=disabled"
}

start_all() {
  if [ "$(id -u)" -ne 0 ]; then
    # The tests skip themselves, saying why.
    echo "nm_fixture: not root, nothing started" >&2
    return 0
  fi
  for tool in NetworkManager nmcli openvpn dbus-daemon ip; do
    command -v "$tool" >/dev/null || { echo "nm_fixture: $tool is missing (run scripts/setup)" >&2; return 1; }
  done
  [ -f /usr/lib/NetworkManager/VPN/nm-openvpn-service.name ] ||
    { echo "nm_fixture: NetworkManager's OpenVPN plugin is missing (run scripts/setup)" >&2; return 1; }

  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  stop_all
  data=$(mktemp -d /tmp/tidoran-nm.XXXXXX)
  echo "$data" > "$state/datadir"
  load
  trap 'echo "nm_fixture: start failed, cleaning up" >&2; stop_all' ERR

  pki

  ip netns add "$client"
  ip netns add "$server"
  ip -n "$client" link set lo up
  ip -n "$server" link set lo up
  ip link add veth-c netns "$client" type veth peer name veth-s netns "$server"
  ip -n "$server" addr add 192.0.2.2/24 dev veth-s
  ip -n "$server" link set veth-s up

  start_vpn_server

  # The private system bus, reachable through its socket from any namespace.
  mkdir "$data/bus"
  cat > "$data/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$data/bus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
  ip netns exec "$client" setsid dbus-daemon --config-file="$data/bus.conf" --nofork --nopidfile \
    </dev/null >"$data/dbus.log" 2>&1 &
  echo $! > "$data/dbus.pid"
  wait_for 10 "the system bus" test -S "$data/bus/system_bus_socket"

  mkdir -p "$data/nm/profiles" "$data/nm/conf.d"
  cat > "$data/nm/NetworkManager.conf" <<CONF
[main]
plugins=keyfile
auth-polkit=false
dns=none
rc-manager=unmanaged
systemd-resolved=false
no-auto-default=*
hostname-mode=none

[keyfile]
path=$data/nm/profiles
unmanaged-devices=except:interface-name:veth-c

[connectivity]
enabled=false
CONF
  profile ethernet "[connection]
id=Tidoran ethernet
uuid=6d1c1d7e-5a43-4a0e-9d2e-2f3f4a3f0001
type=ethernet
interface-name=veth-c
autoconnect=false

[ipv4]
method=manual
address1=192.0.2.1/24,192.0.2.2
route1=198.51.100.0/24
route1_options=type=unreachable

[ipv6]
method=disabled"
  vpn_profile vpn "Tidoran VPN" 6d1c1d7e-5a43-4a0e-9d2e-2f3f4a3f0002 192.0.2.2:1194 "$data/pki/vpn-client.key"
  vpn_profile vpn-no-key "Tidoran VPN utan nyckel" 6d1c1d7e-5a43-4a0e-9d2e-2f3f4a3f0003 192.0.2.2:1194 "$data/pki/missing.key"
  vpn_profile vpn-no-server "Tidoran VPN utan server" 6d1c1d7e-5a43-4a0e-9d2e-2f3f4a3f0004 192.0.2.2:1195 "$data/pki/vpn-client.key"

  # Its own mount namespace (ip netns exec makes one): a read-only /sys, so that it does not wait for
  # udev; a private /run holding the bus folder where OpenVPN's helper, started with a cleared
  # environment, looks for the system bus; and a state folder of its own.
  ip netns exec "$client" setsid bash -c '
    set -e
    mount -o remount,ro /sys
    mount -t tmpfs -o mode=0755 tidoran-nm-run /run
    mkdir /run/dbus
    mount --bind "$1/bus" /run/dbus
    mount -t tmpfs -o mode=0700 tidoran-nm-lib /var/lib/NetworkManager
    exec NetworkManager --no-daemon --debug --log-level=INFO --config="$1/nm/NetworkManager.conf" \
      --config-dir="$1/nm/conf.d" --state-file="$1/nm/NetworkManager.state"' nm "$data" \
    </dev/null >"$data/nm.log" 2>&1 &
  echo $! > "$data/nm.pid"

  local bus="unix:path=$data/bus/system_bus_socket"
  if ! wait_for 15 "NetworkManager's start" env DBUS_SYSTEM_BUS_ADDRESS="$bus" nmcli -t -f RUNNING general ||
     ! DBUS_SYSTEM_BUS_ADDRESS="$bus" nmcli --wait 15 connection up id "Tidoran ethernet" >"$data/eth-up.log" 2>&1; then
    cat "$data/eth-up.log" >&2 2>/dev/null || true
    tail -n 30 "$data/nm.log" >&2
    return 1
  fi

  # Profiles of the other kinds, for the listing only: this machine has none of their devices. The
  # names carry what nmcli's terse output escapes (":" and "\\") and what a shell would run.
  local add=(env DBUS_SYSTEM_BUS_ADDRESS="$bus" nmcli connection add autoconnect no)
  {
    "${add[@]}" type gsm con-name "Telia \"Mobil\" \$(touch pwned) 'x'" ifname '*' gsm.apn online.telia.se
    "${add[@]}" type pppoe con-name 'Hem:PPPoE\1' ifname veth-c pppoe.username hem pppoe.password hem
    "${add[@]}" type cdma con-name Verizon ifname '*'
    "${add[@]}" type wireguard con-name Tunnel ifname wg9
    "${add[@]}" type bluetooth con-name 'Telefon DUN' bt-type dun bluetooth.bdaddr 02:00:00:00:00:01 gsm.apn x
    "${add[@]}" type bluetooth con-name 'Hörlurar' bt-type panu bluetooth.bdaddr 02:00:00:00:00:02
    "${add[@]}" type wifi con-name Kontor ifname '*' ssid Kontor
  } >"$data/profiles.log" 2>&1 || { cat "$data/profiles.log" >&2; return 1; }

  cat > "$state/fixture.env.new" <<ENV
BUS=$bus
CLIENT_NS=$client
SERVER_NS=$server
DATA=$data
CA=$data/pki/ca.pem
GATEWAY_CERT=$data/pki/gateway.pem
GATEWAY_KEY=$data/pki/gateway.key
GATEWAY_ADDRESS=198.51.100.1
VPN=Tidoran VPN
VPN_NO_KEY=Tidoran VPN utan nyckel
VPN_NO_SERVER=Tidoran VPN utan server
ETHERNET=Tidoran ethernet
GSM=Telia "Mobil" \$(touch pwned) 'x'
ENV
  mv "$state/fixture.env.new" "$state/fixture.env"
  trap - ERR
}

case "$cmd" in
start) start_all ;;
stop) stop_all ;;
vpn-server)
  load || { echo "nm_fixture: not started" >&2; exit 1; }
  case "$action" in
  stop) stop_vpn_server ;;
  start) start_vpn_server ;;
  *) echo "usage: $0 vpn-server stop|start STATE_DIR" >&2; exit 2 ;;
  esac
  ;;
*)
  echo "usage: $0 start|stop|vpn-server stop|start STATE_DIR" >&2
  exit 2
  ;;
esac
