# A private RabbitMQ node for tests and benchmarks. Source this file, then
#
#   rabbit_start DIR   start a node whose data, logs, config and TLS copies
#                      live in DIR (created), on free loopback ports; waits
#                      until it is ready, adds a second vhost and a user
#                      without permissions; returns non-zero with a message
#                      on stderr when any step fails
#   rabbit_stop        stop it (safe to call twice, or after a failed start)
#
# Exported after a successful rabbit_start:
#   LOGIN_ALERT_AMQP_URL        amqp://guest:guest@localhost:PORT/
#   LOGIN_ALERT_AMQPS_URL       amqps://guest:guest@localhost:SSLPORT/
#   LOGIN_ALERT_AMQP_PORT       the plain AMQP port
#   LOGIN_ALERT_AMQPS_PORT      the TLS AMQP port
#   LOGIN_ALERT_RABBIT_CA       the CA that signed the broker's certificate
#                               (point SSL_CERT_FILE at it for amqps)
#   LOGIN_ALERT_RABBIT_NODE     the node name (la-test-PID@localhost)
#   LOGIN_ALERT_RABBITMQCTL     command prefix: $LOGIN_ALERT_RABBITMQCTL list_queues
#   LOGIN_ALERT_RABBIT_VHOST    a second vhost where guest has full permissions
#   LOGIN_ALERT_RABBIT_NOPERM_USER / LOGIN_ALERT_RABBIT_NOPERM_PASSWORD
#                               a user that may log in but has no vhost access
#
# TLS material comes from $LOGIN_ALERT_PKI (made by scripts/test-pki: ca.pem,
# server.pem, server.key); without it, scripts/test-pki makes a set in DIR.

_rabbit_free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

_rabbit_fail() {
  echo "rabbit_start: $*" >&2
  if [ -n "${_RABBIT_DIR:-}" ] && [ -f "$_RABBIT_DIR/log/startup.log" ]; then
    echo "---- last lines of $_RABBIT_DIR/log/startup.log" >&2
    tail -n 20 "$_RABBIT_DIR/log/startup.log" >&2
  fi
  rabbit_stop
  return 1
}

rabbit_start() {
  local dir=${1:?usage: rabbit_start DIR}
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$dir" || { echo "rabbit_start: cannot create $dir" >&2; return 1; }
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"
  _RABBIT_DIR=$dir
  _RABBIT_NODE="la-test-$$@localhost"
  _RABBIT_PIDFILE="$dir/rabbit.pid"
  _RABBIT_LAUNCHER=""
  rm -f "$_RABBIT_PIDFILE"

  local ctl runner
  if [ "$(id -u)" = 0 ]; then
    # The Debian wrappers drop to the rabbitmq user (which owns the cookie).
    ctl="/usr/sbin/rabbitmqctl -n $_RABBIT_NODE"
    runner=/usr/sbin/rabbitmq-server
  else
    ctl="env HOME=$dir /usr/lib/rabbitmq/bin/rabbitmqctl -n $_RABBIT_NODE"
    runner=/usr/lib/rabbitmq/bin/rabbitmq-server
  fi
  _RABBIT_CTL=$ctl

  local port sslport distport
  port=$(_rabbit_free_port) && sslport=$(_rabbit_free_port) && distport=$(_rabbit_free_port) ||
    { _rabbit_fail "no free ports"; return 1; }

  # TLS material, readable by the broker's user.
  local pki=${LOGIN_ALERT_PKI:-}
  if [ -z "$pki" ] || [ ! -f "$pki/ca.pem" ] || [ ! -f "$pki/server.pem" ] || [ ! -f "$pki/server.key" ]; then
    pki="$dir/pki"
    bash "$here/scripts/test-pki" "$pki" >/dev/null || { _rabbit_fail "scripts/test-pki failed"; return 1; }
  fi
  mkdir -p "$dir/mnesia" "$dir/log" "$dir/tls"
  cp "$pki/ca.pem" "$pki/server.pem" "$pki/server.key" "$dir/tls/"
  chmod 644 "$dir/tls/"*
  echo '[].' >"$dir/enabled_plugins"
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.ssl.default = $sslport
ssl_options.cacertfile = $dir/tls/ca.pem
ssl_options.certfile = $dir/tls/server.pem
ssl_options.keyfile = $dir/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
disk_free_limit.absolute = 1MB
EOF
  if [ "$(id -u)" = 0 ]; then
    chown -R rabbitmq:rabbitmq "$dir/mnesia" "$dir/log" "$dir/tls" "$dir/enabled_plugins" "$dir/rabbitmq.conf"
    chown rabbitmq:rabbitmq "$dir"
  fi

  # Its own session, so a half-started node can be killed as a group.
  RABBITMQ_MNESIA_BASE="$dir/mnesia" \
  RABBITMQ_LOG_BASE="$dir/log" \
  RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
  RABBITMQ_NODE_PORT=$port \
  RABBITMQ_DIST_PORT=$distport \
  RABBITMQ_NODENAME=$_RABBIT_NODE \
  RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" \
  RABBITMQ_CONFIG_FILE="$dir/rabbitmq" \
  RABBITMQ_PID_FILE="$_RABBIT_PIDFILE" \
    setsid $runner >"$dir/log/startup.log" 2>&1 </dev/null &
  _RABBIT_LAUNCHER=$!

  # Wait for the pid file (the wait command needs it), then for the node.
  local i
  for ((i = 0; i < 300; i++)); do
    [ -s "$_RABBIT_PIDFILE" ] && break
    kill -0 "$_RABBIT_LAUNCHER" 2>/dev/null || { _rabbit_fail "rabbitmq-server exited during start"; return 1; }
    sleep 0.2
  done
  [ -s "$_RABBIT_PIDFILE" ] || { _rabbit_fail "no pid file after 60 s"; return 1; }
  $ctl wait "$_RABBIT_PIDFILE" --timeout 60 >/dev/null 2>&1 ||
    { _rabbit_fail "node $_RABBIT_NODE did not become ready"; return 1; }

  local vhost=la-second user=la-noperm password=la-noperm-secret
  $ctl add_vhost "$vhost" >/dev/null &&
    $ctl set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null &&
    $ctl add_user "$user" "$password" >/dev/null ||
    { _rabbit_fail "could not set up vhosts and users"; return 1; }

  export LOGIN_ALERT_AMQP_URL="amqp://guest:guest@localhost:$port/"
  export LOGIN_ALERT_AMQPS_URL="amqps://guest:guest@localhost:$sslport/"
  export LOGIN_ALERT_AMQP_PORT=$port
  export LOGIN_ALERT_AMQPS_PORT=$sslport
  export LOGIN_ALERT_RABBIT_CA="$dir/tls/ca.pem"
  export LOGIN_ALERT_RABBIT_NODE=$_RABBIT_NODE
  export LOGIN_ALERT_RABBITMQCTL=$ctl
  export LOGIN_ALERT_RABBIT_VHOST=$vhost
  export LOGIN_ALERT_RABBIT_NOPERM_USER=$user
  export LOGIN_ALERT_RABBIT_NOPERM_PASSWORD=$password
}

rabbit_stop() {
  [ -n "${_RABBIT_DIR:-}" ] || return 0
  local pid="" i
  [ -s "${_RABBIT_PIDFILE:-}" ] && pid=$(cat "$_RABBIT_PIDFILE" 2>/dev/null)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    timeout 60 $_RABBIT_CTL stop "$_RABBIT_PIDFILE" >/dev/null 2>&1 || true
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  if [ -n "${_RABBIT_LAUNCHER:-}" ]; then
    # What is left of the session started for the node (launcher, shell, vm).
    kill -TERM -- "-$_RABBIT_LAUNCHER" 2>/dev/null || true
    sleep 0.2
    kill -KILL -- "-$_RABBIT_LAUNCHER" 2>/dev/null || true
    wait "$_RABBIT_LAUNCHER" 2>/dev/null || true
  fi
  unset LOGIN_ALERT_AMQP_URL LOGIN_ALERT_AMQPS_URL LOGIN_ALERT_AMQP_PORT LOGIN_ALERT_AMQPS_PORT \
    LOGIN_ALERT_RABBIT_CA LOGIN_ALERT_RABBIT_NODE LOGIN_ALERT_RABBITMQCTL LOGIN_ALERT_RABBIT_VHOST \
    LOGIN_ALERT_RABBIT_NOPERM_USER LOGIN_ALERT_RABBIT_NOPERM_PASSWORD
  _RABBIT_DIR="" _RABBIT_LAUNCHER="" _RABBIT_PIDFILE=""
}
