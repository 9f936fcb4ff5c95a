#!/usr/bin/env bash
# Starts a private slapd, runs api_load against it, stops the directory.
#   bench/api/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target api_load >/dev/null
env_file=$(mktemp /tmp/qv-api-bench.XXXXXX.env)
trap 'scripts/ldap-test.sh stop "$env_file"; rm -f "$env_file"' EXIT
scripts/ldap-test.sh start "$env_file"
"$build"/bench/api/api_load "$env_file"
