#!/usr/bin/env bash
# Private Postfix instance on loopback for the end-to-end milter tests.
#
#   scripts/postfix-test.sh start [ENV_FILE]   create and start an instance, write ENV_FILE
#   scripts/postfix-test.sh stop  [ENV_FILE]   stop the instance named in ENV_FILE, remove it
#
# Settings (environment):
#   QV_POSTFIX_SMTP_PORT  SMTP listener on 127.0.0.1 (default 2525)
#   QV_MILTER_PORT        the milter under test, inet:127.0.0.1:<port> (default 19500)
#   QV_POSTFIX_MILTER_TIMEOUT  connect/command/content timeouts (default 5s)
#   QV_POSTFIX_RELAY_PORT  when set, mail for other hosts is delivered over SMTP
#                          to 127.0.0.1:<port> (a sink of the test's own)
#                          instead of staying deferred in the queue
#
# Contract with the tests: ENV_FILE (default $QV_POSTFIX_TEST_ENV, else
# ./postfix-test.env) holds shell-style KEY=VALUE lines:
#   QV_POSTFIX_CONFIG=<config dir>   pass as `postqueue -c`, `postcat -c`, or
#                                    MAIL_CONFIG=<dir> for Postfix's sendmail
#   QV_POSTFIX_SMTP_PORT=<port>      SMTP on 127.0.0.1
#   QV_POSTFIX_MILTER_PORT=<port>    where Postfix looks for the milter
#   QV_POSTFIX_LOG=<file>            the instance's mail log
#   QV_POSTFIX_DIR=<instance dir>    config/, queue/, data/, maillog
#
# The instance:
#   - listens on 127.0.0.1 only and accepts mail for any domain and delivers nothing:
#     every transport is deferred, so accepted mail stays in the queue for
#     inspection (`postqueue -c DIR -j`, `postcat -c DIR -q ID`); a quarantined
#     message sits in the hold queue; with QV_POSTFIX_RELAY_PORT it delivers
#     everything but held mail to that loopback port;
#   - consults the milter on inet:127.0.0.1:$QV_MILTER_PORT (protocol 6) for
#     SMTP mail and for mail submitted with its sendmail, and answers 4xx when
#     the milter cannot be reached (milter_default_action = tempfail);
#   - trusts XCLIENT from 127.0.0.1, so `swaks --xclient-addr 192.0.2.7`
#     presents another client address without leaving the machine.
# Must run as root (Postfix's master and queue ownership need it).
set -euo pipefail

cmd=${1:-}
ENV_FILE=${2:-${QV_POSTFIX_TEST_ENV:-$PWD/postfix-test.env}}
SMTP_PORT=${QV_POSTFIX_SMTP_PORT:-2525}
MILTER_PORT=${QV_MILTER_PORT:-19500}
TIMEOUT=${QV_POSTFIX_MILTER_TIMEOUT:-5s}
RELAY_PORT=${QV_POSTFIX_RELAY_PORT:-}
if [ -n "$RELAY_PORT" ]; then
  DEFERRED="local, virtual, lmtp"
else
  DEFERRED="smtp, relay, local, virtual, lmtp"
fi

stop_dir() {
  local d=$1
  if [ -f "$d/config/main.cf" ]; then
    postfix -c "$d/config" stop >/dev/null 2>&1 || true
    # master exits shortly after stop; wait for it so the ports are free.
    for _ in $(seq 1 50); do
      [ -f "$d/queue/pid/master.pid" ] || break
      pid=$(tr -d ' ' <"$d/queue/pid/master.pid" 2>/dev/null || true)
      { [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; } || break
      sleep 0.1
    done
  fi
  case "$d" in
    /tmp/qv-postfix.*) rm -rf "$d" ;;
  esac
}

case "$cmd" in
start)
  if [ "$(id -u)" -ne 0 ]; then
    echo "postfix-test: must run as root" >&2
    exit 1
  fi
  if ! command -v postfix >/dev/null; then
    echo "postfix-test: postfix not found (install postfix)" >&2
    exit 1
  fi
  if [ -f "$ENV_FILE" ]; then
    old=$(sed -n 's/^QV_POSTFIX_DIR=//p' "$ENV_FILE")
    [ -n "$old" ] && stop_dir "$old"
    rm -f "$ENV_FILE"
  fi
  d=$(mktemp -d /tmp/qv-postfix.XXXXXX)
  chmod 755 "$d"
  conf=$d/config
  mkdir -p "$conf" "$d/queue" "$d/data"
  chown postfix: "$d/data"
  : >"$d/maillog"

  # master.cf: the smtp listener on the chosen loopback port, nothing chrooted.
  sed "s/^smtp\(\s\+\)inet\(\s\+\)n\(\s\+\)-\(\s\+\)[yn-]/127.0.0.1:$SMTP_PORT inet n - n/" \
    /etc/postfix/master.cf >"$conf/master.cf"
  if ! grep -q "^127.0.0.1:$SMTP_PORT inet" "$conf/master.cf"; then
    echo "postfix-test: could not rewrite the smtp listener of /etc/postfix/master.cf" >&2
    rm -rf "$d"
    exit 1
  fi
  cat >"$conf/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $d/queue
data_directory = $d/data
maillog_file = $d/maillog
maillog_file_prefixes = $d
syslog_name = qv-postfix-test
myhostname = mx.test.invalid
mydomain = test.invalid
myorigin = \$myhostname
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mydestination =
local_recipient_maps =
mynetworks = 127.0.0.0/8
# Loopback only and nothing is ever delivered: take mail for any recipient
# from any (XCLIENT-presented) client, so the milter alone decides.
relay_domains = static:all
smtpd_relay_restrictions = reject_unauth_destination
smtpd_authorized_xclient_hosts = 127.0.0.1
defer_transports = $DEFERRED
alias_maps =
alias_database =
biff = no
smtputf8_enable = no
smtpd_milters = inet:127.0.0.1:$MILTER_PORT
non_smtpd_milters = inet:127.0.0.1:$MILTER_PORT
milter_protocol = 6
milter_default_action = tempfail
milter_connect_timeout = $TIMEOUT
milter_command_timeout = $TIMEOUT
milter_content_timeout = $TIMEOUT
CF
  if [ -n "$RELAY_PORT" ]; then
    # One connection per message: the sink serves one connection at a time.
    cat >>"$conf/main.cf" <<CF
relayhost = [127.0.0.1]:$RELAY_PORT
smtp_connection_cache_on_demand = no
smtp_tls_security_level = none
CF
  fi
  postconf -c "$conf" -F '*/*/chroot = n' >/dev/null
  # `postfix start` makes the instance's queue directories with their owners
  # (its check creates what is missing); set-permissions, which walks every
  # file of the installation, took seconds of each start under load.
  if ! postfix -c "$conf" start >"$d/start.log" 2>&1; then
    echo "postfix-test: postfix did not start; output and log:" >&2
    cat "$d/start.log" >&2
    tail -n 20 "$d/maillog" >&2 || true
    stop_dir "$d"
    exit 1
  fi
  # Wait until the SMTP listener answers.
  up=0
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$SMTP_PORT") 2>/dev/null; then
      up=1
      break
    fi
    sleep 0.1
  done
  if [ "$up" != 1 ]; then
    echo "postfix-test: SMTP listener 127.0.0.1:$SMTP_PORT did not come up; log:" >&2
    tail -n 20 "$d/maillog" >&2 || true
    stop_dir "$d"
    exit 1
  fi
  umask 077
  cat >"$ENV_FILE" <<ENV
QV_POSTFIX_CONFIG=$conf
QV_POSTFIX_SMTP_PORT=$SMTP_PORT
QV_POSTFIX_MILTER_PORT=$MILTER_PORT
QV_POSTFIX_LOG=$d/maillog
QV_POSTFIX_DIR=$d
ENV
  echo "postfix-test: Postfix up on 127.0.0.1:$SMTP_PORT (milter inet:127.0.0.1:$MILTER_PORT, $d), settings in $ENV_FILE" >&2
  ;;
stop)
  if [ -f "$ENV_FILE" ]; then
    d=$(sed -n 's/^QV_POSTFIX_DIR=//p' "$ENV_FILE")
    [ -n "$d" ] && stop_dir "$d"
    rm -f "$ENV_FILE"
  fi
  ;;
*)
  echo "usage: $0 start|stop [ENV_FILE]" >&2
  exit 2
  ;;
esac
