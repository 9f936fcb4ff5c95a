# Private OpenLDAP slapd on loopback: what scripts/ldap-test.sh (the tests'
# throwaway directory) and scripts/run.sh (the run command's directory, kept
# under .data/) share. Sourced, not run.
#
# Layout of a directory DIR: DIR/slapd.conf, DIR/db/ (the mdb database),
# DIR/slapd.pid, DIR/slapd.log. People live under ou=people, groups under
# ou=groups, and the service account cn=svc reads everything; operators are
# found through memberOf, which the memberof overlay keeps.

SLAPD=${SLAPD:-/usr/sbin/slapd}

# slapd_hash: the {SSHA} hash of the secret on standard input, without its
# passing through any command line.
slapd_hash() {
  local f
  f=$(mktemp)
  cat >"$f"
  slappasswd -h '{SSHA}' -T "$f" 2>/dev/null
  rm -f "$f"
}

slapd_new_secret() { head -c 18 /dev/urandom | base64 | tr -d '/+=\n'; }

slapd_port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# slapd_write_conf DIR SUFFIX ROOTPW_HASH [EXTRA_LINE...]
# The extra lines go among the global settings (TLS files, for instance).
slapd_write_conf() {
  local d=$1 suffix=$2 roothash=$3
  shift 3
  {
    cat <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile $d/slapd.pid
argsfile $d/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
CONF
    local line
    for line in "$@"; do echo "$line"; done
    cat <<CONF
database mdb
maxsize 16777216
suffix "$suffix"
rootdn "cn=admin,$suffix"
rootpw $roothash
directory $d/db
overlay memberof
access to attrs=userPassword
  by anonymous auth
  by * none
access to *
  by dn.exact="cn=svc,$suffix" read
  by * none
CONF
  } >"$d/slapd.conf.tmp"
  chmod 600 "$d/slapd.conf.tmp"
  mv "$d/slapd.conf.tmp" "$d/slapd.conf"
}

# slapd_base_ldif SUFFIX SVC_HASH: the suffix, the two subtrees and the
# service account, for slapadd.
slapd_base_ldif() {
  local suffix=$1 svchash=$2 dc=${1%%,*}
  cat <<LDIF
dn: $suffix
objectClass: dcObject
objectClass: organization
o: ${dc#dc=}
dc: ${dc#dc=}

dn: ou=people,$suffix
objectClass: organizationalUnit
ou: people

dn: ou=groups,$suffix
objectClass: organizationalUnit
ou: groups

dn: cn=svc,$suffix
objectClass: person
objectClass: simpleSecurityObject
cn: svc
sn: service
userPassword: $svchash
LDIF
}

# slapd_load DIR < LDIF: loads entries offline (before the first start).
# slapadd bypasses overlays: groups go in online (slapd_modify) so that the
# memberof overlay writes memberOf.
slapd_load() {
  mkdir -p "$1/db"
  slapadd -q -f "$1/slapd.conf" -l /dev/stdin >/dev/null
}

slapd_running() {
  local pid
  [ -f "$1/slapd.pid" ] || return 1
  pid=$(cat "$1/slapd.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# slapd_start DIR FIRST_URL [MORE_URLS]: starts slapd listening on the URLs
# and waits until FIRST_URL answers. As root slapd drops to openldap, which
# then owns DIR. It stays in the foreground at the stats log level (one line
# per connection and bind, never a password) so everything lands in
# DIR/slapd.log whether or not there is a syslog; its own session lets it
# outlive the calling script.
# An answer alone does not tell this slapd from another one already on the
# port (this one then fails to bind and ends): slapd writes DIR/slapd.pid
# only once it has bound every listener, so that file must be there too.
# Fails when slapd ends first; a port taken shows in DIR/slapd.log as
# "Address already in use".
slapd_start() {
  local d=$1 first=$2 run_as=()
  shift
  rm -f "$d/slapd.pid"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R openldap:openldap "$d"
    run_as=(-u openldap -g openldap)
  fi
  setsid "$SLAPD" -d stats -f "$d/slapd.conf" -h "$*" "${run_as[@]}" >>"$d/slapd.log" 2>&1 </dev/null &
  local slapd_pid=$!
  for _ in $(seq 1 100); do
    if [ -s "$d/slapd.pid" ] && kill -0 "$slapd_pid" 2>/dev/null && ldapwhoami -x -H "$first" >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$slapd_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# slapd_stop DIR: stops the slapd that DIR/slapd.pid names and waits for it.
slapd_stop() {
  local d=$1 pid
  [ -f "$d/slapd.pid" ] || return 0
  pid=$(cat "$d/slapd.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# slapd_modify URL SUFFIX ROOTPW [-a] < LDIF: changes (with -a: adds)
# entries online as the directory's root; the password reaches ldapmodify
# through a descriptor, not its command line.
slapd_modify() {
  local url=$1 suffix=$2 pw=$3
  shift 3
  ldapmodify -x -H "$url" -D "cn=admin,$suffix" -y <(printf %s "$pw") "$@" >/dev/null
}
