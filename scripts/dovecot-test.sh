#!/usr/bin/env bash
# Private Dovecot IMAP server on loopback for the integration tests and the
# training benchmark: plain IMAP and implicit TLS, with a certificate from a
# test CA made for this instance only.
#
#   scripts/dovecot-test.sh start ENV_FILE [FIXTURE_DIR]
#   scripts/dovecot-test.sh stop  ENV_FILE
#
# FIXTURE_DIR holds one folder per mailbox, named as the mailbox is stored in
# Maildir++ ("INBOX", "Junk", "Archive.Spam", "Spam-Gepr&APw-ft" in modified
# UTF-7); every file in a folder becomes one unread message. A parent such as
# "Archive" of "Archive.Spam" that has no folder of its own lists as \Noselect.
# QV_IMAP_BULK_MESSAGES=N adds N generated messages to each of "Bulk.Spam"
# and "Bulk.Ham" (the benchmark's corpus). QV_IMAP_LARGE_MESSAGES=N adds N
# plain-text messages of QV_IMAP_LARGE_MIB MiB each (default 32) to
# "Large.Spam" (the benchmark of a pass's memory).
#
# Contract with the tests: ENV_FILE holds shell-style KEY=VALUE lines:
#   QV_TEST_IMAP_HOST=127.0.0.1  QV_TEST_IMAP_PORT=<plain>  QV_TEST_IMAPS_PORT=<tls>
#   QV_TEST_IMAP_USER=trainer    QV_TEST_IMAP_PASSWORD=<password>
#   QV_TEST_IMAP_CA=<CA certificate, PEM>  (the server's certificate names
#     localhost and 127.0.0.1; the server also listens on 127.0.0.2, which the
#     certificate does not name)
#   QV_TEST_IMAP_MAILDIR=<the user's Maildir>  QV_TEST_IMAP_DIR=<instance dir>
# Ports: QV_IMAP_TEST_PORT (plain; TLS is the next one); without it the first
# pair in 14300-14399 dovecot can bind is taken. Runs as root or as an ordinary user.
set -euo pipefail

cmd=${1:-}
ENV_FILE=${2:-}
FIXTURES=${3:-}
[ -n "$ENV_FILE" ] || { echo "usage: $0 start|stop ENV_FILE [FIXTURE_DIR]" >&2; exit 2; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_dir() {
  local d=$1
  if [ -f "$d/run/master.pid" ]; then
    local pid
    pid=$(cat "$d/run/master.pid")
    kill -TERM "$pid" 2>/dev/null || true
    # Gone, or a zombie left for a parent that does not reap.
    for _ in $(seq 100); do
      state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
      [ -z "$state" ] || [ "$state" = Z ] && break
      sleep 0.05
    done
  fi
  case "$d" in
    /tmp/qvimap.*) rm -rf "$d" ;;
  esac
}

case "$cmd" in
start)
  if [ -f "$ENV_FILE" ]; then
    old=$(sed -n 's/^QV_TEST_IMAP_DIR=//p' "$ENV_FILE")
    [ -n "$old" ] && stop_dir "$old"
    rm -f "$ENV_FILE"
  fi
  command -v dovecot >/dev/null || { echo "dovecot-test: dovecot not found (install dovecot-imapd)" >&2; exit 1; }
  # The port pairs to try in turn: the one asked for, or those of
  # 14300-14399 that nothing answers on now. Another build tree may be
  # starting its instance at the same moment and bind the same pair first,
  # so a start that fails because a port is taken moves on to the next pair.
  if [ -n "${QV_IMAP_TEST_PORT:-}" ]; then
    pairs=("$QV_IMAP_TEST_PORT")
  else
    pairs=()
    for p in $(seq 14300 2 14398); do
      if port_free "$p" && port_free $((p + 1)); then pairs+=("$p"); fi
    done
    [ ${#pairs[@]} -gt 0 ] || { echo "dovecot-test: no free port pair in 14300-14399" >&2; exit 1; }
  fi
  PORT=${pairs[0]}
  TLS_PORT=$((PORT + 1))

  d=$(mktemp -d /tmp/qvimap.XXXXXX)
  chmod 755 "$d"
  mkdir -p "$d/run" "$d/state" "$d/home/trainer" "$d/tls"

  # Test CA and a server certificate signed by it, made for this instance.
  (
    cd "$d/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quorvane test CA" \
      -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile ext.cnf -out server.pem 2>/dev/null
    chmod 644 ca.pem server.pem
    chmod 600 server.key ca.key
  )

  if [ "$(id -u)" -eq 0 ]; then
    mail_user=nobody
    mail_group=$(id -gn nobody)
    login_user=dovenull
    internal_user=dovecot
  else
    mail_user=$(id -un)
    mail_group=$(id -gn)
    login_user=$mail_user
    internal_user=$mail_user
  fi
  uid=$(id -u "$mail_user")
  gid=$(getent group "$mail_group" | cut -d: -f3)

  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  cat >"$d/dovecot.conf" <<CONF
protocols = imap
listen = 127.0.0.1, 127.0.0.2
base_dir = $d/run
state_dir = $d/state
instance_name = qvimap-$(basename "$d")
log_path = $d/dovecot.log
info_log_path = $d/dovecot.log
ssl = yes
ssl_cert = <$d/tls/server.pem
ssl_key = <$d/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
default_login_user = $login_user
default_internal_user = $internal_user
mail_location = maildir:~/Maildir
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=SHA512-CRYPT $d/users
}
userdb {
  driver = passwd-file
  args = $d/users
}
service imap-login {
  inet_listener imap {
    port = $PORT
  }
  inet_listener imaps {
    port = $TLS_PORT
    ssl = yes
  }
}
service anvil {
  chroot =
}
service imap-login {
  chroot =
}
CONF
  : >"$d/users"
  hash=$(doveadm -c "$d/dovecot.conf" pw -s SHA512-CRYPT -p "$password")
  if [ -z "$hash" ]; then
    echo "dovecot-test: doveadm pw gave no hash (configuration error?)" >&2
    stop_dir "$d"
    exit 1
  fi
  echo "trainer:$hash:$uid:$gid::$d/home/trainer::" >"$d/users"

  maildir=$d/home/trainer/Maildir
  mkdir -p "$maildir"/{cur,new,tmp}
  n=0
  put() {  # put FOLDER_DIR FILE: one unread message
    n=$((n + 1))
    cp "$2" "$1/cur/$(date +%s).$n.qvfixture:2,"
  }
  if [ -n "$FIXTURES" ]; then
    for f in "$FIXTURES"/*/; do
      name=$(basename "$f")
      if [ "$name" = INBOX ]; then dir=$maildir; else dir=$maildir/.$name; fi
      mkdir -p "$dir"/{cur,new,tmp}
      for m in "$f"*; do
        [ -f "$m" ] && put "$dir" "$m"
      done
    done
  fi
  bulk=${QV_IMAP_BULK_MESSAGES:-0}
  if [ "$bulk" -gt 0 ]; then
    mkdir -p "$maildir"/.Bulk.Spam/{cur,new,tmp} "$maildir"/.Bulk.Ham/{cur,new,tmp}
    for i in $(seq "$bulk"); do
      for kind in Spam Ham; do
        printf 'From: sender%d@bulk.example\r\nTo: user@example.test\r\nSubject: %s message %d\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s.%d@bulk.example>\r\nAuthentication-Results: mx.example.test; spf=pass smtp.mailfrom=bulk.example; dkim=none\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary="b%d"\r\n\r\n--b%d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello, this is %s number %d. Visit https://bulk.example/offer/%d today.\r\nRegards\r\n--b%d\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello, this is <b>%s</b> number %d. <a href="https://bulk.example/offer/%d">Offer</a></p>\r\n--b%d--\r\n' \
          "$i" "$kind" "$i" "$kind" "$i" "$i" "$i" "$kind" "$i" "$i" "$i" "$kind" "$i" "$i" "$i" \
          >"$maildir/.Bulk.$kind/cur/$i.$kind.qvbulk:2,"
      done
    done
  fi
  large=${QV_IMAP_LARGE_MESSAGES:-0}
  if [ "$large" -gt 0 ]; then
    mkdir -p "$maildir"/.Large.Spam/{cur,new,tmp}
    size=$(( ${QV_IMAP_LARGE_MIB:-32} * 1024 * 1024 ))
    for i in $(seq "$large"); do
      {
        printf 'From: sender%d@large.example\r\nTo: user@example.test\r\nSubject: large offer %d\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <large.%d@large.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n' "$i" "$i" "$i"
        yes $'Limited offer: cheap watches and more, reply to sales@large.example or call 070-123 45 67.\r' | head -c "$size" || true
      } >"$maildir/.Large.Spam/cur/$i.large.qvbulk:2,"
    done
  fi
  headers=${QV_IMAP_HEADER_MESSAGES:-0}
  if [ "$headers" -gt 0 ]; then
    mkdir -p "$maildir"/.Headers.Spam/{cur,new,tmp}
    size=$(( ${QV_IMAP_HEADER_MIB:-20} * 1024 * 1024 ))
    for i in $(seq "$headers"); do
      {
        printf 'From: sender%d@headers.example\r\nTo: user@example.test\r\nSubject: header offer %d\r\n' "$i" "$i"
        yes $'X: a\r' | head -c "$size" || true
        printf '\r\nCheap watches, reply to sales@headers.example.\r\n'
      } >"$maildir/.Headers.Spam/cur/$i.headers.qvbulk:2,"
    done
  fi
  chown -R "$mail_user:$mail_group" "$d/home"

  # The master binds every listener before it returns.
  started=0
  for p in "${pairs[@]}"; do
    sed -i "s/^    port = $PORT\$/    port = $p/; s/^    port = $TLS_PORT\$/    port = $((p + 1))/" "$d/dovecot.conf"
    PORT=$p
    TLS_PORT=$((p + 1))
    if dovecot -c "$d/dovecot.conf" 2>"$d/start.err"; then
      started=1
      break
    fi
    # Only a port taken meanwhile is worth another try.
    grep -q "Address already in use" "$d/start.err" || break
    echo "dovecot-test: port $PORT or $TLS_PORT is taken" >&2
  done
  if [ "$started" != 1 ]; then
    echo "dovecot-test: dovecot did not start:" >&2
    cat "$d/start.err" "$d/dovecot.log" >&2 2>/dev/null || true
    stop_dir "$d"
    exit 1
  fi
  for _ in $(seq 100); do
    if ! port_free "$PORT" && ! port_free "$TLS_PORT"; then break; fi
    sleep 0.1
  done
  if port_free "$PORT"; then
    echo "dovecot-test: dovecot is not listening on 127.0.0.1:$PORT; log:" >&2
    tail -n 20 "$d/dovecot.log" >&2 || true
    stop_dir "$d"
    exit 1
  fi
  umask 077
  cat >"$ENV_FILE" <<ENV
QV_TEST_IMAP_HOST=127.0.0.1
QV_TEST_IMAP_PORT=$PORT
QV_TEST_IMAPS_PORT=$TLS_PORT
QV_TEST_IMAP_USER=trainer
QV_TEST_IMAP_PASSWORD=$password
QV_TEST_IMAP_CA=$d/tls/ca.pem
QV_TEST_IMAP_MAILDIR=$maildir
QV_TEST_IMAP_DIR=$d
ENV
  echo "dovecot-test: IMAP on 127.0.0.1:$PORT, IMAPS on :$TLS_PORT ($d), settings in $ENV_FILE" >&2
  ;;
stop)
  if [ -f "$ENV_FILE" ]; then
    d=$(sed -n 's/^QV_TEST_IMAP_DIR=//p' "$ENV_FILE")
    [ -n "$d" ] && stop_dir "$d"
    rm -f "$ENV_FILE"
  fi
  ;;
*)
  echo "usage: $0 start|stop ENV_FILE [FIXTURE_DIR]" >&2
  exit 2
  ;;
esac
