#!/usr/bin/env bash
# Runs Quorvane's milter daemon on this machine, from a fresh Debian bookworm
# install or an existing checkout:
#
#   scripts/run.sh          set up, start the database, migrate, run the milter
#                           daemon in the foreground until Ctrl-C
#   scripts/run.sh stop-db  stop the local PostgreSQL cluster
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
#      max_open_conns, so a busy daemon reuses its sessions) with postgres.dsn filled
#      in, written only when it does not exist: edit it freely afterwards,
#      later runs leave it alone. The DSN takes the password from the
#      environment variable QV_PG_PASSWORD, which this script sets.
#   5. quorvane migrate, then the milter daemon replaces this shell (exec), so
#      Ctrl-C or SIGTERM reaches the daemon directly and it shuts down cleanly.
#
# On exit the database cluster keeps running: the next run and the other
# sub-commands reuse it, e.g.
#   QV_PG_PASSWORD=$(cat .data/pg.password) build/src/cmd/quorvane stats -c .data/quorvane.yaml
# Stop it with `scripts/run.sh stop-db`.
#
# Settings (environment): QV_PG_PORT (15433), QV_DATA_DIR (.data under the
# checkout), QV_SKIP_SETUP=1 skips step 1, QV_BIN (build/src/cmd/quorvane).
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

case "${1:-}" in
"") ;;
stop-db) stop_db; exit 0 ;;
*) echo "usage: $0 [stop-db]" >&2; exit 2 ;;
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

# 4. The configuration file, written once.
if [ ! -e "$CONFIG" ]; then
  [ -f quorvane.example.yaml ] || die "quorvane.example.yaml not found"
  dsn="postgres://$ROLE:\${QV_PG_PASSWORD}@127.0.0.1:$PORT/$DB?sslmode=disable"
  # Replace the dsn key of the postgres section, or add it when missing.
  DSN="$dsn" awk '
    function put() { printf "%sdsn: \"%s\"\n", ind, ENVIRON["DSN"]; done = 1 }
    /^[^ #][^:]*:/ {
      if (insec && !done) put()
      insec = ($0 ~ /^postgres:/)
      print
      next
    }
    insec && /^[ ]+#?[ ]*dsn:/ && !done {
      match($0, /^[ ]+/); ind = substr($0, 1, RLENGTH); put(); next
    }
    insec && ind == "" && /^[ ]+[a-z_]+:/ { match($0, /^[ ]+/); ind = substr($0, 1, RLENGTH) }
    { print }
    END {
      if (insec && !done) put()
      if (!done) { print "postgres:"; ind = "  "; put() }
    }
  ' quorvane.example.yaml >"$CONFIG.tmp"
  chmod 600 "$CONFIG.tmp"
  mv "$CONFIG.tmp" "$CONFIG"
  log "wrote $CONFIG"
fi

if ! grep -q "@127.0.0.1:$PORT/" "$CONFIG"; then
  log "note: postgres.dsn in $CONFIG does not name 127.0.0.1:$PORT, where this cluster listens"
fi

# 5. Schema, then the daemon in the foreground.
export QV_PG_PASSWORD="$password"
"$BIN" migrate -c "$CONFIG"
log "starting the milter daemon (Ctrl-C stops it; the database keeps running: scripts/run.sh stop-db)"
exec "$BIN" milter -c "$CONFIG"
