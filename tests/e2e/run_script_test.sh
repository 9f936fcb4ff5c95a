#!/usr/bin/env bash
# The run command end to end on a scratch data directory: cluster, role,
# database and configuration made once and reused, the password kept out of
# output and configuration, migrate run, then the milter daemon in the
# foreground ending cleanly on SIGTERM.
#   run_script_test.sh <quorvane binary>
set -euo pipefail

BIN=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
PORT=${QV_RUN_TEST_PG_PORT:-15440}
data=$(mktemp -d /tmp/qv-run-test.XXXXXX)
chmod 755 "$data"
export QV_DATA_DIR=$data/.data QV_SKIP_SETUP=1 QV_PG_PORT=$PORT
Fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  QV_BIN=/bin/true "$root/scripts/run.sh" stop-db >/dev/null 2>&1 || true
  rm -rf "$data"
}
trap cleanup EXIT

# A stand-in for the executable records how it is called.
cat >"$data/fake" <<'FAKE'
#!/bin/sh
echo "$*" >>"$QV_DATA_DIR/../calls"
FAKE
chmod +x "$data/fake"

for round in 1 2; do
  QV_BIN=$data/fake "$root/scripts/run.sh" >"$data/out$round" 2>"$data/err$round" || {
    cat "$data/err$round" >&2
    fail "run $round failed"
  }
done
password=$(cat "$QV_DATA_DIR/pg.password")
[ -n "$password" ] || fail "no password kept"
[ "$(stat -c %a "$QV_DATA_DIR/pg.password")" = 600 ] || fail "password file mode"
[ "$(stat -c %a "$QV_DATA_DIR/quorvane.yaml")" = 600 ] || fail "config file mode"
if grep -qF "$password" "$data"/out* "$data"/err* "$QV_DATA_DIR/quorvane.yaml"; then fail "password shown or stored in the config"; fi
grep -q "creating role quorvane" "$data/err1" || fail "role not created on the first run"
if grep -q "creating" "$data/err2"; then fail "second run created things again"; fi
grep -qF "dsn: \"postgres://quorvane:\${QV_PG_PASSWORD}@127.0.0.1:$PORT/quorvane?sslmode=disable\"" "$QV_DATA_DIR/quorvane.yaml" ||
  fail "dsn not filled in"
expected="migrate -c $QV_DATA_DIR/quorvane.yaml
milter -c $QV_DATA_DIR/quorvane.yaml"
[ "$(cat "$data/calls")" = "$expected
$expected" ] || fail "unexpected calls: $(cat "$data/calls")"

# The real daemon on loopback ports of its own.
sed -i 's|address: ":8893"|address: "127.0.0.1:0"|; s|listen: ":9090"|listen: "127.0.0.1:0"|' "$QV_DATA_DIR/quorvane.yaml"
QV_BIN=$BIN "$root/scripts/run.sh" >"$data/out3" 2>"$data/err3" &
pid=$!
for _ in $(seq 1 200); do
  grep -q "milter: listening on" "$data/err3" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
grep -q "migrate: done" "$data/err3" || { cat "$data/err3" >&2; fail "migrate did not run"; }
grep -q "milter: listening on" "$data/err3" || { cat "$data/err3" >&2; fail "daemon did not start"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || { cat "$data/err3" >&2; fail "daemon ended with $status"; }
grep -q "milter: shut down cleanly" "$data/err3" || fail "no clean shutdown"
if grep -q "initial reload" "$data/err3"; then cat "$data/err3" >&2; fail "daemon could not read the database"; fi
[ ! -s "$data/out3" ] || fail "output on stdout"
echo "PASS run script"
