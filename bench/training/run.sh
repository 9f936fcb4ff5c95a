#!/usr/bin/env bash
# Starts a private Dovecot holding 500 spam and 500 ham messages and a
# throwaway PostgreSQL cluster, runs training_pass against them, stops both.
# With "large", the Dovecot holds 20 plain-text messages of 32 MiB instead
# (QV_IMAP_LARGE_MESSAGES and QV_IMAP_LARGE_MIB change that); with "headers",
# one message of 20 MiB of short header fields (QV_IMAP_HEADER_MESSAGES and
# QV_IMAP_HEADER_MIB).
#   bench/training/run.sh [BUILD_DIR] [large|headers]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target training_pass >/dev/null
imap_env=$(mktemp /tmp/qv-train-bench.XXXXXX.imap.env)
pg_env=$(mktemp /tmp/qv-train-bench.XXXXXX.pg.env)
rm -f "$imap_env" "$pg_env"
trap 'scripts/dovecot-test.sh stop "$imap_env"; scripts/pg-test.sh stop "$pg_env"' EXIT
if [ "${2:-}" = large ]; then
  QV_IMAP_LARGE_MESSAGES=${QV_IMAP_LARGE_MESSAGES:-20} scripts/dovecot-test.sh start "$imap_env"
elif [ "${2:-}" = headers ]; then
  QV_IMAP_HEADER_MESSAGES=${QV_IMAP_HEADER_MESSAGES:-1} scripts/dovecot-test.sh start "$imap_env"
else
  QV_IMAP_BULK_MESSAGES=500 scripts/dovecot-test.sh start "$imap_env"
fi
scripts/pg-test.sh start "$pg_env"
"$build"/bench/training/training_pass "$imap_env" "$pg_env" ${2:-}
