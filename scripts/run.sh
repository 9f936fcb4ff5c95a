#!/usr/bin/env bash
# Runs Quorvane on this machine, from a fresh Debian bookworm install or an
# existing checkout: the milter daemon and the web daemon against a local
# PostgreSQL and, for operator sign-in, a private LDAP directory.
#
#   scripts/run.sh          set up, start the database and the directory,
#                           migrate, run both daemons until Ctrl-C
#   scripts/run.sh stop     stop the database and the directory
#   scripts/run.sh stop-db  stop the database only
#
# Steps (each is skipped when already done, so re-runs are cheap):
#   1. scripts/setup.sh: installs the Debian packages and pgvector, builds the
#      release configuration (build/).
#   2. A PostgreSQL 15 cluster kept in .data/pg/ (durable default settings),
#      listening on 127.0.0.1:$QV_PG_PORT (default 15433, so it never meets the
#      test clusters of scripts/pg-test.sh on 15432; later runs keep the port
#      the cluster was made with unless QV_PG_PORT says otherwise). As root the
#      server runs as the postgres user.
#   3. Role and database "quorvane" and the vector extension. The role's
#      password is generated once and kept in .data/pg.password (mode 0600); it
#      is never printed and never written into the configuration file.
#   4. .data/quorvane.yaml from quorvane.example.yaml (its max_idle_conns equals
#      max_open_conns, so a busy daemon reuses its sessions), written only when
#      it does not exist: edit it freely afterwards, later runs leave it alone.
#      Filled in: postgres.dsn, whose password comes from the environment
#      variable QV_PG_PASSWORD (set here); milter.address, metrics.listen and
#      web.listen on loopback (nothing outside the host may write decisions
#      or read metrics, and the web daemon speaks plain HTTP); web.protected_domains [example.org]; web.ldap
#      pointing at the private directory, the service account's password in
#      the environment variable QV_LDAP_BIND_PASSWORD (set here). Outbound
#      mail goes through the local sendmail (the default).
#   5. The private directory, a slapd kept in .data/ldap/ on
#      127.0.0.1:$QV_LDAP_PORT (default 13389; kept like the database's port),
#      started only while web.ldap.url names it. It holds the service account
#      and one operator, "admin", in the group quorvane-admins. Their passwords
#      are generated once into .data/ldap.password and .data/operator.password
#      (mode 0600), never printed; a lost file gets a new password.
#   6. quorvane migrate, then both daemons in the foreground. Ctrl-C (or
#      SIGTERM) stops both cleanly; when one ends by itself, the other is
#      stopped too, and the exit status is 1 if either failed.
#
# On exit the database and the directory keep running: the next run and the
# other sub-commands reuse them, e.g.
#   QV_PG_PASSWORD=$(cat .data/pg.password) build/src/cmd/quorvane stats -c .data/quorvane.yaml
# Stop them with `scripts/run.sh stop`.
#
# Settings (environment): QV_PG_PORT (15433), QV_LDAP_PORT (13389),
# QV_DATA_DIR (.data under the checkout), QV_SKIP_SETUP=1 skips step 1,
# QV_BIN (build/src/cmd/quorvane).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

DATA=${QV_DATA_DIR:-$root/.data}
PORT=${QV_PG_PORT:-}
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
BIN=${QV_BIN:-$root/build/src/cmd/quorvane}
PGDIR=$DATA/pg
PGDATA=$PGDIR/data
PWFILE=$DATA/pg.password
CONFIG=$DATA/quorvane.yaml
ROLE=quorvane
DB=quorvane
LDAP_DIR=$DATA/ldap
LDAP_PORT=${QV_LDAP_PORT:-}
LDAP_PWFILE=$DATA/ldap.password
OP_PWFILE=$DATA/operator.password
LDAP_SUFFIX="dc=quorvane,dc=local"
OPERATOR=admin
ADMIN_GROUP="cn=quorvane-admins,ou=groups,$LDAP_SUFFIX"

. "$root/scripts/slapd-lib.sh"

log() { echo "run: $*" >&2; }
die() { echo "run: $*" >&2; exit 1; }

is_root() { [ "$(id -u)" -eq 0 ]; }

# initdb, pg_ctl and postgres refuse root: run them as postgres, from a
# directory that user can read.
as_pg() {
  if is_root; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

pg_running() {
  [ -f "$PGDATA/PG_VERSION" ] && as_pg "$PG_BIN/pg_ctl" -D "$PGDATA" status >/dev/null 2>&1
}

# Line 4 of postmaster.pid is the port, line 5 the socket directory.
pid_line() { sed -n "${1}p" "$PGDATA/postmaster.pid"; }

stop_db() {
  if pg_running; then
    as_pg "$PG_BIN/pg_ctl" -D "$PGDATA" -m fast -w -t 60 stop >/dev/null
    log "PostgreSQL stopped"
  else
    log "PostgreSQL is not running"
  fi
}

stop_directory() {
  if slapd_running "$LDAP_DIR"; then
    slapd_stop "$LDAP_DIR" || die "the directory (slapd) did not stop"
    log "directory stopped"
  else
    log "the directory is not running"
  fi
}

case "${1:-}" in
"") ;;
stop) stop_db; stop_directory; exit 0 ;;
stop-db) stop_db; exit 0 ;;
*) echo "usage: $0 [stop|stop-db]" >&2; exit 2 ;;
esac

# 1. Packages and build.
if [ "${QV_SKIP_SETUP:-}" != 1 ]; then
  scripts/setup.sh
fi
[ -x "$BIN" ] || die "$BIN not found (build failed?)"
[ -x "$PG_BIN/initdb" ] || die "$PG_BIN/initdb not found (install postgresql-15)"

# 2. The cluster. .data/ itself holds the secrets (mode 0700 for its owner);
# as root it stays traversable so the postgres user reaches .data/pg/ only.
umask 077
mkdir -p "$DATA" "$PGDIR"
if is_root; then
  chmod 711 "$DATA"
  chown postgres: "$PGDIR"
  chmod 700 "$PGDIR"
  runuser -u postgres -- test -w "$PGDIR" ||
    die "$PGDIR is not reachable by the postgres user (every parent directory needs o+x)"
else
  chmod 700 "$DATA" "$PGDIR"
fi

if [ ! -f "$PGDATA/PG_VERSION" ]; then
  log "creating the PostgreSQL cluster in $PGDATA"
  rm -rf "$PGDATA"
  if ! as_pg "$PG_BIN/initdb" -D "$PGDATA" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=scram-sha-256 >"$PGDIR/initdb.log" 2>&1; then
    cat "$PGDIR/initdb.log" >&2
    rm -rf "$PGDATA"
    die "initdb failed"
  fi
fi

# The port the cluster was made with, unless one is asked for.
if [ -z "$PORT" ]; then
  PORT=$(cat "$PGDIR/port" 2>/dev/null || true)
  PORT=${PORT:-15433}
fi
echo "$PORT" >"$PGDIR/port"

if pg_running; then
  running_port=$(pid_line 4)
  if [ "$running_port" != "$PORT" ]; then
    log "PostgreSQL already runs on port $running_port; using it (QV_PG_PORT=$PORT ignored)"
    PORT=$running_port
  fi
else
  # The Unix socket path must stay under 108 bytes; a deep checkout gets a
  # socket directory in /tmp instead.
  sock=$PGDIR
  if [ ${#sock} -gt 80 ]; then
    sock=$(mktemp -d /tmp/qv-pg.XXXXXX)
    chmod 700 "$sock"
    is_root && chown postgres: "$sock"
  fi
  log "starting PostgreSQL on 127.0.0.1:$PORT"
  if ! as_pg "$PG_BIN/pg_ctl" -D "$PGDATA" -l "$PGDIR/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $PORT -k '$sock'" start >/dev/null; then
    tail -n 20 "$PGDIR/server.log" >&2 || true
    die "PostgreSQL did not start on 127.0.0.1:$PORT (port in use? see $PGDIR/server.log)"
  fi
fi
sock=$(pid_line 5)

# 3. Role, database and extension, as the superuser over the Unix socket
# (trust there is safe: the socket directory is reachable by the cluster's
# owner alone).
psql_su() { as_pg env PGOPTIONS="-c client_min_messages=warning" "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$PORT" -U postgres "$@"; }

new_password=0
if [ ! -s "$PWFILE" ]; then
  head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$PWFILE"
  chmod 600 "$PWFILE"
  new_password=1
fi
password=$(cat "$PWFILE")

role_exists=$(psql_su -d postgres -tA -c "SELECT 1 FROM pg_roles WHERE rolname = '$ROLE'")
if [ "$role_exists" != 1 ]; then
  log "creating role $ROLE"
  psql_su -d postgres >/dev/null <<SQL
CREATE ROLE $ROLE LOGIN PASSWORD '$password';
SQL
elif [ "$new_password" = 1 ]; then
  # The password file was lost while the cluster stayed: set the new one.
  log "setting a new password for role $ROLE"
  psql_su -d postgres >/dev/null <<SQL
ALTER ROLE $ROLE PASSWORD '$password';
SQL
fi
db_exists=$(psql_su -d postgres -tA -c "SELECT 1 FROM pg_database WHERE datname = '$DB'")
if [ "$db_exists" != 1 ]; then
  log "creating database $DB"
  psql_su -d postgres -c "CREATE DATABASE $DB OWNER $ROLE" >/dev/null
fi
sharedir=$("$PG_BIN/pg_config" --sharedir 2>/dev/null || echo /usr/share/postgresql/15)
if [ -e "$sharedir/extension/vector.control" ]; then
  psql_su -d "$DB" -c 'CREATE EXTENSION IF NOT EXISTS vector' >/dev/null
else
  log "pgvector is not installed; the embedding component (embed.enabled) cannot be used"
fi


# Keys of the configuration file by dotted path (web.ldap.url), for the block
# mappings that quorvane.example.yaml is made of.
#   yaml_keys set FILE < PATH=VALUE lines: prints FILE with those values put in
#     (each line's comment kept); fails naming a key it did not find.
#   yaml_keys get FILE PATH: prints that key's value, without quotes or comment.
yaml_keys() {
  local mode=$1 file=$2 want=${3:-} pairs=""
  [ "$mode" = get ] || pairs=$(cat)
  PAIRS=$pairs awk -v mode="$mode" -v want="$want" '
    BEGIN {
      n = split(ENVIRON["PAIRS"], lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        eq = index(lines[i], "=")
        val[substr(lines[i], 1, eq - 1)] = substr(lines[i], eq + 1)
      }
    }
    match($0, /^ *[A-Za-z_][A-Za-z0-9_]*:/) {
      end = RLENGTH
      ind = match($0, /[^ ]/) - 1
      name = substr($0, ind + 1, end - ind - 1)
      rest = substr($0, end + 1)
      while (depth > 0 && indent[depth] >= ind) depth--
      depth++; indent[depth] = ind; key[depth] = name
      path = key[1]
      for (i = 2; i <= depth; i++) path = path "." key[i]
      if (mode == "get" && path == want) {
        v = rest
        sub(/[ \t]+#.*$/, "", v); gsub(/^[ \t]+|[ \t]+$/, "", v)
        if (v ~ /^".*"$/ || v ~ /^'\''.*'\''$/) v = substr(v, 2, length(v) - 2)
        print v
        exit
      }
      if (mode == "set" && (path in val)) {
        comment = ""
        if (match(rest, /[ \t]+#.*$/)) comment = substr(rest, RSTART)
        print substr($0, 1, ind) name ": " val[path] comment
        done[path] = 1
        next
      }
    }
    mode == "set" { print }
    END {
      if (mode != "set") exit
      for (p in val) if (!(p in done)) { print "no key " p > "/dev/stderr"; bad = 1 }
      exit bad
    }
  ' "$file"
}

# The directory's port: asked for, else the one it was made with, else 13389.
if [ -z "$LDAP_PORT" ]; then
  LDAP_PORT=$(cat "$LDAP_DIR/port" 2>/dev/null || true)
  LDAP_PORT=${LDAP_PORT:-13389}
fi
if slapd_running "$LDAP_DIR"; then
  running_port=$(cat "$LDAP_DIR/port" 2>/dev/null || true)
  if [ -n "$running_port" ] && [ "$running_port" != "$LDAP_PORT" ]; then
    log "the directory already runs on port $running_port; using it (QV_LDAP_PORT=$LDAP_PORT ignored)"
    LDAP_PORT=$running_port
  fi
fi
LDAP_URL="ldap://127.0.0.1:$LDAP_PORT"

# 4. The configuration file, written once. It holds no secret: passwords
# come from the environment variables it names.
if [ ! -e "$CONFIG" ]; then
  [ -f quorvane.example.yaml ] || die "quorvane.example.yaml not found"
  if ! yaml_keys set quorvane.example.yaml >"$CONFIG.tmp" <<KEYS; then
postgres.dsn="postgres://$ROLE:\${QV_PG_PASSWORD}@127.0.0.1:$PORT/$DB?sslmode=disable"
milter.address="127.0.0.1:8893"
metrics.listen="127.0.0.1:9090"
web.listen="127.0.0.1:8080"
web.ldap.url="$LDAP_URL"
web.ldap.bind_dn="cn=svc,$LDAP_SUFFIX"
web.ldap.bind_pass_env=QV_LDAP_BIND_PASSWORD
web.ldap.user_base_dn="ou=people,$LDAP_SUFFIX"
web.ldap.group_base_dn="ou=groups,$LDAP_SUFFIX"
web.ldap.admin_group="$ADMIN_GROUP"
web.outbound_mailer=sendmail
web.protected_domains=["example.org"]
KEYS
    rm -f "$CONFIG.tmp"
    die "quorvane.example.yaml lacks a key that the run command fills in"
  fi
  chmod 600 "$CONFIG.tmp"
  mv "$CONFIG.tmp" "$CONFIG"
  log "wrote $CONFIG"
fi

if ! grep -q "@127.0.0.1:$PORT/" "$CONFIG"; then
  log "note: postgres.dsn in $CONFIG does not name 127.0.0.1:$PORT, where this cluster listens"
fi

# 5. The private directory, while the configuration signs operators in there.
ldap_url=$(yaml_keys get "$CONFIG" web.ldap.url)
use_directory=0
case "${ldap_url%/}" in
"$LDAP_URL") use_directory=1 ;;
"") log "note: web.ldap.url in $CONFIG is empty: no operator can sign in (see README, the web daemon)" ;;
*) log "web.ldap.url in $CONFIG names $ldap_url; the private directory is not started" ;;
esac

# new_secret_file FILE: a fresh password into FILE (mode 0600), printed
# nowhere else.
new_secret_file() {
  slapd_new_secret >"$1.tmp"
  chmod 600 "$1.tmp"
  mv "$1.tmp" "$1"
}

start_directory() {
  mkdir -p "$LDAP_DIR"
  chmod 700 "$LDAP_DIR"
  if is_root; then
    chown openldap: "$LDAP_DIR"
    runuser -u openldap -- test -w "$LDAP_DIR" ||
      die "$LDAP_DIR is not reachable by the openldap user (every parent directory needs o+x)"
  fi
  local fresh=0 reset_dn=() reset_file=() rootpw=""
  [ -e "$LDAP_DIR/db/data.mdb" ] || fresh=1
  if [ "$fresh" = 0 ] && [ ! -s "$LDAP_PWFILE" ]; then
    reset_dn+=("cn=svc,$LDAP_SUFFIX")
    reset_file+=("$LDAP_PWFILE")
  fi
  if [ "$fresh" = 0 ] && [ ! -s "$OP_PWFILE" ]; then
    reset_dn+=("uid=$OPERATOR,ou=people,$LDAP_SUFFIX")
    reset_file+=("$OP_PWFILE")
  fi
  # Changes go in as the directory's root, whose password is made afresh at
  # every start and kept nowhere: to change anything, restart.
  if slapd_running "$LDAP_DIR" && { [ "$fresh" = 1 ] || [ ${#reset_dn[@]} -gt 0 ]; }; then
    log "restarting the directory to set new passwords"
    slapd_stop "$LDAP_DIR" || die "the directory (slapd) did not stop"
  fi
  if ! slapd_running "$LDAP_DIR"; then
    rootpw=$(slapd_new_secret)
    slapd_write_conf "$LDAP_DIR" "$LDAP_SUFFIX" "$(printf %s "$rootpw" | slapd_hash)"
  fi
  if [ "$fresh" = 1 ]; then
    log "creating the directory in $LDAP_DIR with the operator $OPERATOR"
    rm -rf "$LDAP_DIR/db"
    new_secret_file "$LDAP_PWFILE"
    new_secret_file "$OP_PWFILE"
    {
      slapd_base_ldif "$LDAP_SUFFIX" "$(slapd_hash <"$LDAP_PWFILE")"
      cat <<LDIF

dn: uid=$OPERATOR,ou=people,$LDAP_SUFFIX
objectClass: inetOrgPerson
uid: $OPERATOR
cn: Quorvane operator
sn: Operator
displayName: Quorvane operator
userPassword: $(slapd_hash <"$OP_PWFILE")
LDIF
    } | slapd_load "$LDAP_DIR" || die "slapadd failed"
  fi
  if [ -n "$rootpw" ]; then
    log "starting the directory on 127.0.0.1:$LDAP_PORT"
    echo "$LDAP_PORT" >"$LDAP_DIR/port"
    if ! slapd_start "$LDAP_DIR" "$LDAP_URL/"; then
      tail -n 20 "$LDAP_DIR/slapd.log" >&2 || true
      slapd_stop "$LDAP_DIR" || true
      die "the directory did not start on 127.0.0.1:$LDAP_PORT (port in use? see $LDAP_DIR/slapd.log)"
    fi
  fi
  if [ "$fresh" = 1 ]; then
    # Online, so the memberof overlay writes the operator's memberOf.
    slapd_modify "$LDAP_URL" "$LDAP_SUFFIX" "$rootpw" -a <<LDIF || die "adding the operators' group failed"
dn: $ADMIN_GROUP
objectClass: groupOfNames
cn: quorvane-admins
member: uid=$OPERATOR,ou=people,$LDAP_SUFFIX
LDIF
  fi
  local i dn file
  for i in "${!reset_dn[@]}"; do
    dn=${reset_dn[$i]}
    file=${reset_file[$i]}
    log "setting a new password for $dn"
    new_secret_file "$file"
    slapd_modify "$LDAP_URL" "$LDAP_SUFFIX" "$rootpw" <<LDIF || die "setting the password of $dn failed"
dn: $dn
changetype: modify
replace: userPassword
userPassword: $(slapd_hash <"$file")
LDIF
  done
}

pass_env=""
if [ "$use_directory" = 1 ]; then
  start_directory
  pass_env=$(yaml_keys get "$CONFIG" web.ldap.bind_pass_env)
  if ! [[ "$pass_env" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
    log "note: web.ldap.bind_pass_env in $CONFIG names no variable: the web daemon cannot search the directory"
    pass_env=""
  fi
fi

# 6. Schema, then both daemons. They start in the background of this shell,
# so they ignore the terminal's SIGINT: Ctrl-C reaches this script, which
# stops each with one SIGTERM.
export QV_PG_PASSWORD="$password"
"$BIN" migrate -c "$CONFIG"
log "starting the milter and web daemons (Ctrl-C stops both; the database and the directory keep running: scripts/run.sh stop)"
"$BIN" milter -c "$CONFIG" &
milter_pid=$!
# The service account's password goes to the web daemon alone, through its
# environment (never a command line).
(
  [ -z "$pass_env" ] || export "$pass_env=$(cat "$LDAP_PWFILE")"
  exec "$BIN" web -c "$CONFIG"
) &
web_pid=$!

declare -A names=([$milter_pid]=milter [$web_pid]=web)
live=("$milter_pid" "$web_pid")
stopping=0
stop_daemons() {
  stopping=1
  [ ${#live[@]} -eq 0 ] || kill -TERM "${live[@]}" 2>/dev/null || true
}
trap stop_daemons INT TERM HUP

status=0
while [ ${#live[@]} -gt 0 ]; do
  ended=""
  code=0
  wait -n -p ended "${live[@]}" || code=$?
  # No pid: a signal interrupted the wait and the trap has run.
  [ -n "${ended:-}" ] || continue
  rest=()
  for p in "${live[@]}"; do [ "$p" = "$ended" ] || rest+=("$p"); done
  live=("${rest[@]}")
  # 143 is SIGTERM's: after ours, the end that was asked for.
  if [ "$code" != 0 ] && ! { [ "$stopping" = 1 ] && [ "$code" = 143 ]; }; then
    log "the ${names[$ended]} daemon ended with status $code"
    status=1
  fi
  if [ "$stopping" = 0 ] && [ ${#live[@]} -gt 0 ]; then
    log "the ${names[$ended]} daemon ended; stopping the other"
    stop_daemons
  fi
done
exit "$status"
