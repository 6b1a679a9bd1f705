#!/bin/sh
# A private Exim 4 for tests, from the tree scripts/unpack-exim leaves
# (EXIM_ROOT, default /opt/login-alert-test/exim): "exim.sh start DIR PORT"
# writes DIR/exim.conf, listens on 127.0.0.1:PORT and delivers every mail for
# example.com into the maildir DIR/mail/inbox/ (with an Envelope-to line);
# "exim.sh stop DIR" stops it. Needs root; its log is DIR/log/mainlog.
set -eu
command=$1
dir=$2
root=${EXIM_ROOT:-/opt/login-alert-test/exim}
lib=$root/usr/lib/x86_64-linux-gnu
case $command in
start)
    port=$3
    [ -x "$root/usr/sbin/exim4" ] || { echo "no Exim under $root (scripts/unpack-exim)" >&2; exit 1; }
    mkdir -p "$dir/spool" "$dir/log" "$dir/mail"
    chmod 755 "$dir"
    chown 65534:65534 "$dir/spool" "$dir/log" "$dir/mail"
    # The user Exim was built for, as the wrapper library shows it.
    { cat /etc/passwd; echo "Debian-exim:x:65534:65534:Exim:/nonexistent:/usr/sbin/nologin"; } > "$dir/passwd"
    { cat /etc/group; echo "Debian-exim:x:65534:"; } > "$dir/group"
    cat > "$dir/exim.conf" <<CONF
keep_environment = LD_LIBRARY_PATH : LD_PRELOAD : NSS_WRAPPER_PASSWD : NSS_WRAPPER_GROUP
exim_path = $root/usr/sbin/exim4
exim_user = Debian-exim
exim_group = Debian-exim
deliver_drop_privilege = true
spool_directory = $dir/spool
log_file_path = $dir/log/%slog
pid_file_path = $dir/exim.pid
daemon_smtp_ports = $port
local_interfaces = 127.0.0.1
primary_hostname = mta.test
tls_advertise_hosts =
domainlist local_domains = example.com
acl_smtp_rcpt = acl_rcpt
begin acl
acl_rcpt:
  accept domains = +local_domains
  deny
begin routers
inbox:
  driver = accept
  domains = +local_domains
  transport = maildir
begin transports
maildir:
  driver = appendfile
  directory = $dir/mail/inbox
  maildir_format
  create_directory
  envelope_to_add
  user = Debian-exim
  group = Debian-exim
CONF
    LD_LIBRARY_PATH=$lib LD_PRELOAD=$lib/libnss_wrapper.so NSS_WRAPPER_PASSWD=$dir/passwd NSS_WRAPPER_GROUP=$dir/group \
        "$root/usr/sbin/exim4" -C "$dir/exim.conf" -bd -q5m
    # Ready once it listens.
    for _ in $(seq 100); do
        [ -s "$dir/exim.pid" ] && grep -q "listening for SMTP" "$dir/log/mainlog" 2>/dev/null && exit 0
        sleep 0.1
    done
    echo "exim did not start" >&2
    exit 1
    ;;
stop)
    [ -s "$dir/exim.pid" ] && kill "$(cat "$dir/exim.pid")"
    ;;
*)
    echo "usage: exim.sh start DIR PORT | stop DIR" >&2
    exit 2
    ;;
esac
