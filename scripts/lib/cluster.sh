# A private three-node RabbitMQ cluster for tests and benchmarks. Source this
# file, then
#
#   cluster_start DIR   start three nodes whose data and logs live in
#                       DIR/n1, DIR/n2, DIR/n3 (created), each on its own free
#                       loopback ports, and join the second and third to the
#                       first; waits until all three are running members;
#                       returns non-zero with a message on stderr when any
#                       step fails (what was started is stopped again)
#   cluster_stop        stop all three (safe to call twice, or after a failed
#                       start)
#
# Exported after a successful cluster_start:
#   LOGIN_ALERT_CLUSTER_URLS    the three nodes' AMQP URIs, blank-separated
#                               (amqp://guest:guest@localhost:PORT/)
#   LOGIN_ALERT_CLUSTER_NODES   the three node names, blank-separated
#                               (la-c1-PID@localhost ...)
#   LOGIN_ALERT_CLUSTER_CTL     rabbitmqctl without a node argument:
#                               $LOGIN_ALERT_CLUSTER_CTL -n NODE cluster_status
#
# The nodes share the Erlang cookie of the rabbitmq user (as root, through
# the Debian wrappers) or DIR/.erlang.cookie (otherwise). Their schedulers do
# not spin while idle, so three nodes cost little CPU between tests.

_cluster_free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

_cluster_fail() {
  local i
  echo "cluster_start: $*" >&2
  for i in 1 2 3; do
    if [ -n "${_CLUSTER_DIR:-}" ] && [ -f "$_CLUSTER_DIR/n$i/log/startup.log" ]; then
      echo "---- last lines of $_CLUSTER_DIR/n$i/log/startup.log" >&2
      tail -n 10 "$_CLUSTER_DIR/n$i/log/startup.log" >&2
    fi
  done
  cluster_stop
  return 1
}

# _cluster_node I: starts node I in the background (its own session).
_cluster_node() {
  local i=$1 d=$_CLUSTER_DIR/n$1 port distport
  port=$(_cluster_free_port) && distport=$(_cluster_free_port) || return 1
  mkdir -p "$d/mnesia" "$d/log" || return 1
  echo '[].' >"$d/enabled_plugins"
  cat >"$d/rabbitmq.conf" <<EOF
disk_free_limit.absolute = 1MB
EOF
  if [ "$(id -u)" = 0 ]; then
    chown -R rabbitmq:rabbitmq "$d"
  fi
  _CLUSTER_PORTS[$i]=$port
  _CLUSTER_PIDFILES[$i]=$d/rabbit.pid
  rm -f "$d/rabbit.pid"
  HOME=$_CLUSTER_HOME \
  RABBITMQ_MNESIA_BASE="$d/mnesia" \
  RABBITMQ_LOG_BASE="$d/log" \
  RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
  RABBITMQ_NODE_PORT=$port \
  RABBITMQ_DIST_PORT=$distport \
  RABBITMQ_NODENAME=${_CLUSTER_NODES[$i]} \
  RABBITMQ_ENABLED_PLUGINS_FILE="$d/enabled_plugins" \
  RABBITMQ_CONFIG_FILE="$d/rabbitmq" \
  RABBITMQ_PID_FILE="$d/rabbit.pid" \
  RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="+sbwt none +sbwtdcpu none +sbwtdio none" \
    setsid $_CLUSTER_RUNNER >"$d/log/startup.log" 2>&1 </dev/null &
  _CLUSTER_LAUNCHERS[$i]=$!
}

# _cluster_wait I: waits until node I runs.
_cluster_wait() {
  local i=$1 n
  for ((n = 0; n < 300; n++)); do
    [ -s "${_CLUSTER_PIDFILES[$i]}" ] && break
    kill -0 "${_CLUSTER_LAUNCHERS[$i]}" 2>/dev/null || return 1
    sleep 0.2
  done
  [ -s "${_CLUSTER_PIDFILES[$i]}" ] || return 1
  $_CLUSTER_CTL -n "${_CLUSTER_NODES[$i]}" wait "${_CLUSTER_PIDFILES[$i]}" --timeout 90 >/dev/null 2>&1
}

cluster_start() {
  local dir=${1:?usage: cluster_start DIR} i
  mkdir -p "$dir" || { echo "cluster_start: cannot create $dir" >&2; return 1; }
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"
  _CLUSTER_DIR=$dir
  _CLUSTER_NODES=("" "la-c1-$$@localhost" "la-c2-$$@localhost" "la-c3-$$@localhost")
  _CLUSTER_PORTS=("" "" "" "")
  _CLUSTER_PIDFILES=("" "" "" "")
  _CLUSTER_LAUNCHERS=("" "" "" "")
  if [ "$(id -u)" = 0 ]; then
    # The Debian wrappers drop to the rabbitmq user, whose cookie all share.
    _CLUSTER_HOME=${HOME:-/root}
    _CLUSTER_CTL=/usr/sbin/rabbitmqctl
    _CLUSTER_RUNNER=/usr/sbin/rabbitmq-server
  else
    _CLUSTER_HOME=$dir
    [ -s "$dir/.erlang.cookie" ] || {
      (umask 077 && /usr/bin/python3 -c 'import secrets; print(secrets.token_hex(20).upper(), end="")' \
        >"$dir/.erlang.cookie")
    }
    _CLUSTER_CTL="env HOME=$dir /usr/lib/rabbitmq/bin/rabbitmqctl"
    _CLUSTER_RUNNER=/usr/lib/rabbitmq/bin/rabbitmq-server
  fi

  for i in 1 2 3; do
    _cluster_node "$i" || { _cluster_fail "could not prepare node $i"; return 1; }
  done
  for i in 1 2 3; do
    _cluster_wait "$i" || { _cluster_fail "node ${_CLUSTER_NODES[$i]} did not become ready"; return 1; }
  done
  for i in 2 3; do
    $_CLUSTER_CTL -n "${_CLUSTER_NODES[$i]}" stop_app >/dev/null 2>&1 &&
      $_CLUSTER_CTL -n "${_CLUSTER_NODES[$i]}" join_cluster "${_CLUSTER_NODES[1]}" >/dev/null 2>&1 &&
      $_CLUSTER_CTL -n "${_CLUSTER_NODES[$i]}" start_app >/dev/null 2>&1 ||
      { _cluster_fail "node ${_CLUSTER_NODES[$i]} could not join ${_CLUSTER_NODES[1]}"; return 1; }
  done
  local running
  running=$($_CLUSTER_CTL -n "${_CLUSTER_NODES[1]}" -q cluster_status --formatter json 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["running_nodes"]))' 2>/dev/null)
  [ "$running" = 3 ] || { _cluster_fail "the cluster has ${running:-no} running nodes, not 3"; return 1; }

  export LOGIN_ALERT_CLUSTER_URLS="amqp://guest:guest@localhost:${_CLUSTER_PORTS[1]}/ amqp://guest:guest@localhost:${_CLUSTER_PORTS[2]}/ amqp://guest:guest@localhost:${_CLUSTER_PORTS[3]}/"
  export LOGIN_ALERT_CLUSTER_NODES="${_CLUSTER_NODES[1]} ${_CLUSTER_NODES[2]} ${_CLUSTER_NODES[3]}"
  export LOGIN_ALERT_CLUSTER_CTL=$_CLUSTER_CTL
}

cluster_stop() {
  [ -n "${_CLUSTER_DIR:-}" ] || return 0
  local i pid n
  # Stop the joined nodes first, the one they joined last.
  for i in 3 2 1; do
    pid=""
    [ -s "${_CLUSTER_PIDFILES[$i]:-}" ] && pid=$(cat "${_CLUSTER_PIDFILES[$i]}" 2>/dev/null)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      timeout 60 $_CLUSTER_CTL -n "${_CLUSTER_NODES[$i]}" stop "${_CLUSTER_PIDFILES[$i]}" >/dev/null 2>&1 || true
      for ((n = 0; n < 50; n++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
      done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    fi
  done
  for i in 1 2 3; do
    if [ -n "${_CLUSTER_LAUNCHERS[$i]:-}" ]; then
      # What is left of the session started for the node (launcher, shell, vm).
      kill -TERM -- "-${_CLUSTER_LAUNCHERS[$i]}" 2>/dev/null || true
    fi
  done
  sleep 0.2
  for i in 1 2 3; do
    if [ -n "${_CLUSTER_LAUNCHERS[$i]:-}" ]; then
      kill -KILL -- "-${_CLUSTER_LAUNCHERS[$i]}" 2>/dev/null || true
      wait "${_CLUSTER_LAUNCHERS[$i]}" 2>/dev/null || true
    fi
  done
  unset LOGIN_ALERT_CLUSTER_URLS LOGIN_ALERT_CLUSTER_NODES LOGIN_ALERT_CLUSTER_CTL
  _CLUSTER_DIR="" _CLUSTER_LAUNCHERS=("" "" "" "") _CLUSTER_PIDFILES=("" "" "" "")
}
