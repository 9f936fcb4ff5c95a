#!/usr/bin/env bash
# The run command end to end on a scratch data directory: cluster, role,
# database, directory and configuration made once and reused, passwords kept
# out of output, logs and configuration, migrate run, then both daemons in
# the foreground: the web daemon answering its health probe and signing the
# generated operator in against the private directory, the milter port
# taking connections, one daemon's failure stopping the other, Ctrl-C
# stopping both cleanly while the database and the directory keep running
# until the stop command.
#   run_script_test.sh <quorvane binary> [STATE_FILE]
#   run_script_test.sh --cleanup STATE_FILE
# STATE_FILE names the scratch directory while a run is on. A run that is
# killed outright (a test timeout kills with SIGKILL) cleans nothing up
# itself; --cleanup then stops the database and the directory it left
# running and removes its scratch directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)

# Stops what the run command started for the scratch directory $1 and removes it.
remove_scratch() {
  QV_DATA_DIR=$1/.data QV_BIN=/bin/true "$root/scripts/run.sh" stop >/dev/null 2>&1 || true
  rm -rf "$1"
}

if [ "${1:-}" = --cleanup ]; then
  state=${2:?usage: $0 --cleanup STATE_FILE}
  if [ -f "$state" ]; then
    left=$(cat "$state")
    case "$left" in
      /tmp/qv-run-test.*) [ -d "$left" ] && remove_scratch "$left" ;;
    esac
    rm -f "$state"
  fi
  exit 0
fi

BIN=$1
state=${2:-}
data=$(mktemp -d /tmp/qv-run-test.XXXXXX)
chmod 755 "$data"
[ -z "$state" ] || echo "$data" >"$state"
export QV_DATA_DIR=$data/.data QV_SKIP_SETUP=1
CONFIG=$QV_DATA_DIR/quorvane.yaml
run_pid=""
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  if [ -n "$run_pid" ]; then kill -TERM -- "-$run_pid" 2>/dev/null || true; fi
  remove_scratch "$data"
  [ -z "$state" ] || rm -f "$state"
}
trap cleanup EXIT
# A signal ends the run through the exit trap, so the cleanup runs then too.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Four free ports of this test's own range: directory, milter, metrics, web.
ports=()
for p in $(seq 14440 14459); do
  port_free "$p" && ports+=("$p")
  [ ${#ports[@]} -lt 4 ] || break
done
[ ${#ports[@]} -eq 4 ] || fail "no four free ports in 14440-14459"
# The database's port lies outside the range the other database fixtures
# take theirs from, so a run beside them never meets one of their clusters.
PORT=${QV_RUN_TEST_PG_PORT:-}
if [ -z "$PORT" ]; then
  for p in $(seq 14460 14479); do
    if port_free "$p"; then PORT=$p; break; fi
  done
  [ -n "$PORT" ] || fail "no free port in 14460-14479"
fi
export QV_LDAP_PORT=${ports[0]} QV_PG_PORT=$PORT
MILTER_PORT=${ports[1]} METRICS_PORT=${ports[2]} WEB_PORT=${ports[3]}

# A stand-in for the executable records how it is called, and a digest of
# the directory's service password when that reached it. A daemon stand-in
# ends once both daemons have recorded their call (the run command stops the
# other when one ends).
cat >"$data/fake" <<'FAKE'
#!/bin/sh
calls=$QV_DATA_DIR/../calls
pw=""
[ -z "${QV_LDAP_BIND_PASSWORD:-}" ] || pw=" bind:$(printf %s "$QV_LDAP_BIND_PASSWORD" | sha256sum | cut -c1-16)"
echo "$*$pw" >>"$calls"
[ "$1" = milter ] || [ "$1" = web ] || exit 0
for _ in $(seq 1 100); do
  [ "$(grep -c '^milter' "$calls")" != "$(grep -c '^web' "$calls")" ] || exit 0
  sleep 0.1
done
FAKE
chmod +x "$data/fake"

for round in 1 2; do
  QV_BIN=$data/fake "$root/scripts/run.sh" >"$data/out$round" 2>"$data/err$round" || {
    cat "$data/err$round" >&2
    fail "run $round failed"
  }
  cp "$QV_DATA_DIR/operator.password" "$data/operator$round"
done
for f in pg.password ldap.password operator.password quorvane.yaml; do
  [ -s "$QV_DATA_DIR/$f" ] || fail "$f missing or empty"
  [ "$(stat -c %a "$QV_DATA_DIR/$f")" = 600 ] || fail "$f mode $(stat -c %a "$QV_DATA_DIR/$f")"
done
cmp -s "$data/operator1" "$data/operator2" || fail "the second run changed the operator's password"
grep -q "creating role quorvane" "$data/err1" || fail "role not created on the first run"
grep -q "creating the directory" "$data/err1" || fail "directory not created on the first run"
if grep -q "creating\|new password" "$data/err2"; then fail "second run created things again"; fi

# The configuration: the database, the private directory, a protected
# domain, every listener on loopback, and no secret.
want_lines=(
  "address: \"127.0.0.1:8893\""
  "listen: \"127.0.0.1:9090\""
  "dsn: \"postgres://quorvane:\${QV_PG_PASSWORD}@127.0.0.1:$PORT/quorvane?sslmode=disable\""
  "listen: \"127.0.0.1:8080\""
  "url: \"ldap://127.0.0.1:$QV_LDAP_PORT\""
  "bind_dn: \"cn=svc,dc=quorvane,dc=local\""
  "bind_pass_env: QV_LDAP_BIND_PASSWORD"
  "user_base_dn: \"ou=people,dc=quorvane,dc=local\""
  "admin_group: \"cn=quorvane-admins,ou=groups,dc=quorvane,dc=local\""
  "outbound_mailer: sendmail"
  "protected_domains: [\"example.org\"]"
)
for l in "${want_lines[@]}"; do
  grep -qF "$l" "$CONFIG" || fail "config lacks: $l"
done

svc_digest=$(printf %s "$(cat "$QV_DATA_DIR/ldap.password")" | sha256sum | cut -c1-16)
expected="migrate -c $CONFIG
milter -c $CONFIG
web -c $CONFIG bind:$svc_digest"
for round in 1 2; do
  got=$(sed -n "$((3 * round - 2)),$((3 * round))p" "$data/calls")
  [ "$(head -n1 <<<"$got")" = "migrate -c $CONFIG" ] || fail "migrate not first: $got"
  [ "$(sort <<<"$got")" = "$expected" ] || fail "unexpected calls in round $round: $got"
done

# The real daemons on loopback ports of their own. First a web listener on
# the directory's port, which is taken: the web daemon fails, and the milter
# daemon is stopped with it.
sed -i "s|address: \"127.0.0.1:8893\"|address: \"127.0.0.1:$MILTER_PORT\"|; s|listen: \"127.0.0.1:9090\"|listen: \"127.0.0.1:$METRICS_PORT\"|;
  s|listen: \"127.0.0.1:8080\"|listen: \"127.0.0.1:$QV_LDAP_PORT\"|" "$CONFIG"
status=0
timeout 60 env QV_BIN="$BIN" "$root/scripts/run.sh" >"$data/out3" 2>"$data/err3" || status=$?
[ "$status" = 1 ] || { cat "$data/err3" >&2; fail "a failed web daemon gave status $status"; }
grep -q "the web daemon ended with status 1" "$data/err3" || { cat "$data/err3" >&2; fail "failure not reported"; }
grep -q "the web daemon ended; stopping the other" "$data/err3" || { cat "$data/err3" >&2; fail "milter not stopped with the web daemon"; }
# The milter daemon may still be opening the database when the web daemon
# fails, and a SIGTERM before its signal watch starts ends it at once; once
# it listens, the stop must be a clean shutdown.
if grep -q "milter: listening" "$data/err3"; then
  grep -q "milter: shut down cleanly" "$data/err3" || { cat "$data/err3" >&2; fail "milter not shut down cleanly"; }
fi

sed -i "s|listen: \"127.0.0.1:$QV_LDAP_PORT\"|listen: \"127.0.0.1:$WEB_PORT\"|" "$CONFIG"
# Its own process group, as a terminal's foreground job: Ctrl-C is SIGINT to
# the whole group.
set -m
QV_BIN=$BIN "$root/scripts/run.sh" >"$data/out4" 2>"$data/err4" &
run_pid=$!
set +m
for _ in $(seq 1 600); do
  grep -q "milter: listening on" "$data/err4" && grep -q "web: listening on" "$data/err4" && break
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "migrate: done" "$data/err4" || { cat "$data/err4" >&2; fail "migrate did not run"; }
grep -q "milter: listening on" "$data/err4" || { cat "$data/err4" >&2; fail "milter daemon did not start"; }
grep -q "web: listening on" "$data/err4" || { cat "$data/err4" >&2; fail "web daemon did not start"; }

# The web daemon announces its address just before binding it.
health=""
for _ in $(seq 1 100); do
  health=$(curl -s -m 5 "http://127.0.0.1:$WEB_PORT/health" 2>/dev/null) && break
  sleep 0.1
done
[ "$health" = '{"status":"ok"}' ] || fail "health: $health"
accepts "$MILTER_PORT" || fail "milter port $MILTER_PORT does not accept"

# The generated operator signs in against the private directory; a wrong
# password does not. The password goes to curl on its standard input.
who=$(printf 'user = "admin:%s"\n' "$(cat "$QV_DATA_DIR/operator.password")" |
  curl -s -m 20 -K - -w ' %{http_code}' "http://127.0.0.1:$WEB_PORT/api/operator/whoami")
[[ "$who" == *'"UID":"admin"'*'"IsAdmin":true'*' 200' ]] || fail "operator sign-in: $who"
code=$(curl -s -m 20 -o /dev/null -w '%{http_code}' -u admin:wrong "http://127.0.0.1:$WEB_PORT/api/operator/whoami")
[ "$code" = 401 ] || fail "wrong password answered $code"

kill -INT -- "-$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=""
[ "$status" = 0 ] || { cat "$data/err4" >&2; fail "run command ended with $status after Ctrl-C"; }
grep -q "milter: shut down cleanly" "$data/err4" || { cat "$data/err4" >&2; fail "milter: no clean shutdown"; }
grep -q "web: shut down cleanly" "$data/err4" || { cat "$data/err4" >&2; fail "web: no clean shutdown"; }
if grep -q "initial reload" "$data/err4"; then cat "$data/err4" >&2; fail "daemon could not read the database"; fi
if accepts "$WEB_PORT" || accepts "$MILTER_PORT"; then fail "a daemon still listens after Ctrl-C"; fi
for f in "$data"/out*; do [ ! -s "$f" ] || fail "output on stdout ($f)"; done

# The database and the directory outlive the daemons, until the stop command.
accepts "$PORT" || fail "database stopped with the daemons"
accepts "$QV_LDAP_PORT" || fail "directory stopped with the daemons"

# No password in any output, log or the configuration.
for f in pg.password ldap.password operator.password; do
  secret=$(cat "$QV_DATA_DIR/$f")
  if grep -rqF "$secret" "$data"/out* "$data"/err* "$CONFIG" "$QV_DATA_DIR/ldap/slapd.log" \
      "$QV_DATA_DIR/pg/server.log"; then
    fail "the password of $f appears in output, a log or the configuration"
  fi
done

"$root/scripts/run.sh" stop >"$data/out5" 2>"$data/err5" || fail "stop failed"
if accepts "$PORT" || accepts "$QV_LDAP_PORT"; then fail "stop left the database or the directory running"; fi
echo "PASS run script"
