#!/bin/sh
# A private Postfix instance for tests: "postfix.sh start DIR PORT" makes
# DIR/etc (main.cf, master.cf), DIR/queue, DIR/data and DIR/mail, listens on
# 127.0.0.1:PORT and delivers every mail for example.com into the maildir
# DIR/mail/inbox/; "postfix.sh stop DIR" stops it. Needs root, as Postfix
# does; its log is DIR/postfix.log.
set -eu
command=$1
dir=$2
case $command in
start)
    port=$3
    mkdir -p "$dir/etc" "$dir/queue" "$dir/data" "$dir/mail"
    chmod 755 "$dir" "$dir/etc" "$dir/queue"
    chown postfix "$dir/data"
    chown 65534:65534 "$dir/mail"
    cat > "$dir/etc/main.cf" <<CONF
compatibility_level = 3.6
config_directory = $dir/etc
queue_directory = $dir/queue
data_directory = $dir/data
maillog_file = $dir/postfix.log
maillog_file_prefixes = $dir
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = mta.test
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
virtual_mailbox_domains = example.com
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = static:inbox/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
message_size_limit = 0
virtual_mailbox_limit = 0
CONF
    # Debian's service table, nothing chrooted, smtpd on our own port.
    sed -e 's/^\([a-z][a-z-]* *[a-z-]* *[-n] *[-n] *\)y /\1n /' \
        -e "s/^smtp      inet /127.0.0.1:$port inet /" /usr/share/postfix/master.cf.dist > "$dir/etc/master.cf"
    /usr/sbin/postfix -c "$dir/etc" start
    ;;
stop)
    /usr/sbin/postfix -c "$dir/etc" stop
    ;;
*)
    echo "usage: postfix.sh start DIR PORT | stop DIR" >&2
    exit 2
    ;;
esac
