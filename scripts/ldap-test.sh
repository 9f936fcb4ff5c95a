#!/usr/bin/env bash
# Private OpenLDAP slapd on loopback for the operator sign-in tests.
#
#   scripts/ldap-test.sh start [ENV_FILE]   make a directory, start slapd, write ENV_FILE
#   scripts/ldap-test.sh stop  [ENV_FILE]   stop the slapd named in ENV_FILE, remove it
#
# Contract with the tests: ENV_FILE (default $QV_LDAP_TEST_ENV, else
# ./ldap-test.env) holds KEY=VALUE lines:
#   QV_TEST_LDAP_URL=ldap://127.0.0.1:<port>    plain LDAP
#   QV_TEST_LDAPS_PORT=<port>                   ldaps on 127.0.0.1 and 127.0.0.2, with a
#                                               certificate for the address 127.0.0.1 only
#   QV_TEST_LDAP_CA=<file>                      the test CA that signed it
#   QV_TEST_LDAP_BASE=dc=example,dc=test
#   QV_TEST_LDAP_USERS=ou=people,dc=example,dc=test
#   QV_TEST_LDAP_ADMINS=cn=quorvane-admins,ou=groups,dc=example,dc=test
#   QV_TEST_LDAP_BIND_DN=cn=svc,dc=example,dc=test   QV_TEST_LDAP_BIND_PW=<password>
#   QV_TEST_LDAP_LOG=<file>                     slapd's log (stats level: one line per bind)
#   QV_TEST_LDAP_DIR=<dir>
# People (uid / password): alice / alice-pw and carol / carol-pw are members
# of the admin group (carol has no mail), and so is dave / dave-pw, who
# has a second user name, dmitri; bob / bob-pw is not; a group
# "al*" exists nowhere, so a filter that widened would find alice.
# Settings: QV_LDAP_TEST_PORT (first of two ports; default: the first pair in
# 13890-13909 slapd can bind). Runs as root (slapd drops to openldap) or as a user
# who may run slapd.
set -euo pipefail
. "$(dirname "$0")/slapd-lib.sh"

cmd=${1:-}
ENV_FILE=${2:-${QV_LDAP_TEST_ENV:-$PWD/ldap-test.env}}
SUFFIX="dc=example,dc=test"

stop_dir() {
  slapd_stop "$1" || true
  case "$1" in
    /tmp/qv-ldap.*) rm -rf "$1" ;;
  esac
}

case "$cmd" in
start)
  if [ -f "$ENV_FILE" ]; then
    old=$(sed -n 's/^QV_TEST_LDAP_DIR=//p' "$ENV_FILE")
    [ -n "$old" ] && stop_dir "$old"
    rm -f "$ENV_FILE"
  fi
  if [ ! -x "$SLAPD" ]; then
    echo "ldap-test: $SLAPD not found (install slapd ldap-utils)" >&2
    exit 1
  fi
  # The port pairs to try in turn: the one asked for, or those of
  # 13890-13909 that nothing answers on now. Another build tree may be
  # starting its directory at the same moment and bind the same pair first,
  # so a start that fails because a port is taken moves on to the next pair.
  if [ -n "${QV_LDAP_TEST_PORT:-}" ]; then
    pairs=("$QV_LDAP_TEST_PORT")
  else
    pairs=()
    for p in $(seq 13890 2 13908); do
      if slapd_port_free "$p" && slapd_port_free $((p + 1)); then pairs+=("$p"); fi
    done
  fi
  if [ ${#pairs[@]} -eq 0 ]; then
    echo "ldap-test: no free port pair in 13890-13909 (set QV_LDAP_TEST_PORT)" >&2
    exit 1
  fi
  d=$(mktemp -d /tmp/qv-ldap.XXXXXX)
  trap 'stop_dir "$d"' EXIT
  chmod 755 "$d"
  mkdir "$d/db"

  # A test CA and a server certificate for the address 127.0.0.1 only, so the
  # same server reached as 127.0.0.2 presents a certificate for another name.
  # ("localhost" is no use: libldap checks it as the machine's host name.)
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quorvane Test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Quorvane Test Directory" -keyout "$d/server.key" \
    -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null

  rootpw=$(slapd_new_secret)
  svcpw=$(slapd_new_secret)
  hash() { printf %s "$1" | slapd_hash; }

  slapd_write_conf "$d" "$SUFFIX" "$(hash "$rootpw")" \
    "TLSCACertificateFile $d/ca.pem" "TLSCertificateFile $d/server.pem" "TLSCertificateKeyFile $d/server.key"

  {
    slapd_base_ldif "$SUFFIX" "$(hash "$svcpw")"
    cat <<LDIF

dn: uid=alice,ou=people,$SUFFIX
objectClass: inetOrgPerson
uid: alice
cn: Alice Admin
sn: Admin
displayName: Alice Admin
mail: alice@example.test
userPassword: $(hash alice-pw)

dn: uid=carol,ou=people,$SUFFIX
objectClass: inetOrgPerson
uid: carol
cn: Carol
sn: Carol
userPassword: $(hash carol-pw)

dn: uid=dave,ou=people,$SUFFIX
objectClass: inetOrgPerson
uid: dave
uid: dmitri
cn: Dave Two Names
sn: Names
userPassword: $(hash dave-pw)

dn: uid=bob,ou=people,$SUFFIX
objectClass: inetOrgPerson
uid: bob
cn: Bob User
sn: User
displayName: Bob User
mail: bob@example.test
userPassword: $(hash bob-pw)
LDIF
  } | slapd_load "$d"
  started=0
  for PORT in "${pairs[@]}"; do
    TLS_PORT=$((PORT + 1))
    seen=0
    [ -f "$d/slapd.log" ] && seen=$(wc -l <"$d/slapd.log")
    if slapd_start "$d" "ldap://127.0.0.1:$PORT/" "ldaps://127.0.0.1:$TLS_PORT/" "ldaps://127.0.0.2:$TLS_PORT/"; then
      started=1
      break
    fi
    slapd_stop "$d" || true
    # Only a port taken meanwhile is worth another try.
    tail -n +"$((seen + 1))" "$d/slapd.log" | grep -q "Address already in use" || break
    echo "ldap-test: port $PORT or $TLS_PORT is taken" >&2
  done
  if [ "$started" != 1 ]; then
    tail -n 20 "$d/slapd.log" >&2 || true
    echo "ldap-test: slapd did not start on 127.0.0.1:$PORT" >&2
    exit 1
  fi
  # Groups go in online so the memberof overlay writes memberOf.
  slapd_modify "ldap://127.0.0.1:$PORT" "$SUFFIX" "$rootpw" -a <<LDIF
dn: cn=quorvane-admins,ou=groups,$SUFFIX
objectClass: groupOfNames
cn: quorvane-admins
member: uid=alice,ou=people,$SUFFIX
member: uid=carol,ou=people,$SUFFIX
member: uid=dave,ou=people,$SUFFIX

dn: cn=staff,ou=groups,$SUFFIX
objectClass: groupOfNames
cn: staff
member: uid=bob,ou=people,$SUFFIX
LDIF

  tmp="$ENV_FILE.tmp"
  cat >"$tmp" <<ENV
QV_TEST_LDAP_URL=ldap://127.0.0.1:$PORT
QV_TEST_LDAPS_PORT=$TLS_PORT
QV_TEST_LDAP_CA=$d/ca.pem
QV_TEST_LDAP_BASE=$SUFFIX
QV_TEST_LDAP_USERS=ou=people,$SUFFIX
QV_TEST_LDAP_ADMINS=cn=quorvane-admins,ou=groups,$SUFFIX
QV_TEST_LDAP_BIND_DN=cn=svc,$SUFFIX
QV_TEST_LDAP_BIND_PW=$svcpw
QV_TEST_LDAP_LOG=$d/slapd.log
QV_TEST_LDAP_DIR=$d
ENV
  mv "$tmp" "$ENV_FILE"
  trap - EXIT
  ;;
stop)
  if [ -f "$ENV_FILE" ]; then
    d=$(sed -n 's/^QV_TEST_LDAP_DIR=//p' "$ENV_FILE")
    [ -n "$d" ] && stop_dir "$d"
    rm -f "$ENV_FILE"
  fi
  ;;
*)
  echo "usage: $0 start|stop [ENV_FILE]" >&2
  exit 2
  ;;
esac
