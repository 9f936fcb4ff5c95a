#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster on loopback for the integration tests.
#
#   scripts/pg-test.sh start [ENV_FILE]   create and start a cluster, write ENV_FILE
#   scripts/pg-test.sh stop  [ENV_FILE]   stop the cluster named in ENV_FILE, remove it
#
# Contract with the tests:
#   ENV_FILE (default $QV_PG_TEST_ENV, else ./pg-test.env; the ctest fixture "pg"
#   passes ${CMAKE_BINARY_DIR}/pg-test.env) holds shell-style KEY=VALUE lines:
#     QV_TEST_PG_DSN=postgres://qv:<password>@127.0.0.1:<port>/qv?sslmode=disable
#     QV_TEST_PG_HOST=127.0.0.1  QV_TEST_PG_PORT=<port>  QV_TEST_PG_USER=qv
#     QV_TEST_PG_PASSWORD=<password>  QV_TEST_PG_DB=qv
#     QV_TEST_PG_DIR=<cluster dir>  (data dir, log file server.log, Unix socket)
#   The role qv owns database qv and is no superuser; the vector extension is
#   created in schema public when pgvector is installed (QV_TEST_PG_VECTOR=1).
#   Tests that run in parallel should each work in a schema of their own
#   (connect with options=-csearch_path=<schema>,public).
#
# Settings: QV_PG_TEST_PORT (a fixed port; without it the first port of
# 15432-15449 the server can bind is taken), PG_BIN (default /usr/lib/postgresql/15/bin).
# Runs as root (the server itself runs as postgres through runuser) or as an
# ordinary user that may run initdb itself.
set -euo pipefail

cmd=${1:-}
ENV_FILE=${2:-${QV_PG_TEST_ENV:-$PWD/pg-test.env}}
PORT=${QV_PG_TEST_PORT:-}
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

stop_dir() {
  local d=$1
  if [ -d "$d/data" ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$d/data" -m fast -w -t 30 stop >/dev/null 2>&1 || true
  fi
  case "$d" in
    /tmp/qv.*) rm -rf "$d" ;;
  esac
}

case "$cmd" in
start)
  # A cluster left by an earlier run of the same env file goes first.
  if [ -f "$ENV_FILE" ]; then
    old=$(sed -n 's/^QV_TEST_PG_DIR=//p' "$ENV_FILE")
    [ -n "$old" ] && stop_dir "$old"
    rm -f "$ENV_FILE"
  fi
  if [ ! -x "$PG_BIN/initdb" ]; then
    echo "pg-test: $PG_BIN/initdb not found (install postgresql-15)" >&2
    exit 1
  fi
  # The ports to try in turn: the one asked for, or those of 15432-15449
  # that nothing answers on now. Another build tree may be starting a
  # cluster at the same moment and take the same one first, so a start that
  # fails because the port is taken moves on to the next.
  if [ -n "$PORT" ]; then
    ports=("$PORT")
  else
    ports=()
    for p in $(seq 15432 15449); do
      (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || ports+=("$p")
    done
    if [ ${#ports[@]} -eq 0 ]; then
      echo "pg-test: no free port in 15432-15449 (set QV_PG_TEST_PORT)" >&2
      exit 1
    fi
  fi
  d=$(mktemp -d /tmp/qv.XXXXXX)
  chmod 755 "$d"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$d"
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  pwfile="$d/su.pw"
  head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$pwfile"
  chmod 600 "$pwfile"
  if ! as_pg "$PG_BIN/initdb" -D "$d/data" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=scram-sha-256 --pwfile="$pwfile" --no-sync >"$d/initdb.log" 2>&1; then
    cat "$d/initdb.log" >&2
    rm -rf "$d"
    exit 1
  fi
  rm -f "$pwfile"
  started=0
  for PORT in "${ports[@]}"; do
    seen=0
    [ -f "$d/server.log" ] && seen=$(wc -l <"$d/server.log")
    if as_pg "$PG_BIN/pg_ctl" -D "$d/data" -l "$d/server.log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -p $PORT -k $d -c fsync=off -c full_page_writes=off -c synchronous_commit=off -c max_connections=200" \
        start >/dev/null; then
      started=1
      break
    fi
    # Only a port taken meanwhile is worth another try.
    tail -n +"$((seen + 1))" "$d/server.log" | grep -q "Address already in use" || break
    echo "pg-test: 127.0.0.1:$PORT is taken" >&2
  done
  if [ "$started" != 1 ]; then
    echo "pg-test: server did not start on 127.0.0.1:$PORT; log:" >&2
    tail -n 20 "$d/server.log" >&2 || true
    stop_dir "$d"
    exit 1
  fi
  psql=(as_pg "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$d" -p "$PORT" -U postgres)
  "${psql[@]}" -d postgres <<SQL >/dev/null
CREATE ROLE qv LOGIN PASSWORD '$password';
CREATE DATABASE qv OWNER qv;
SQL
  vector=0
  if [ -e "$("$PG_BIN/pg_config" --sharedir)/extension/vector.control" ]; then
    "${psql[@]}" -d qv -c 'CREATE EXTENSION IF NOT EXISTS vector' >/dev/null
    vector=1
  else
    echo "pg-test: pgvector is not installed (scripts/setup.d/pgvector.sh); similarity tests will fail" >&2
  fi
  umask 077
  cat >"$ENV_FILE" <<ENV
QV_TEST_PG_DSN=postgres://qv:$password@127.0.0.1:$PORT/qv?sslmode=disable
QV_TEST_PG_HOST=127.0.0.1
QV_TEST_PG_PORT=$PORT
QV_TEST_PG_USER=qv
QV_TEST_PG_PASSWORD=$password
QV_TEST_PG_DB=qv
QV_TEST_PG_DIR=$d
QV_TEST_PG_VECTOR=$vector
ENV
  echo "pg-test: PostgreSQL up on 127.0.0.1:$PORT ($d), settings in $ENV_FILE" >&2
  ;;
stop)
  if [ -f "$ENV_FILE" ]; then
    d=$(sed -n 's/^QV_TEST_PG_DIR=//p' "$ENV_FILE")
    [ -n "$d" ] && stop_dir "$d"
    rm -f "$ENV_FILE"
  fi
  ;;
*)
  echo "usage: $0 start|stop [ENV_FILE]" >&2
  exit 2
  ;;
esac
