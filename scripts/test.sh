#!/usr/bin/env bash
# The whole test run: set-up, the release build with every test (unit and
# against real peers on loopback), then the sanitizer build with the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --no-build

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# Short bounded fuzzing runs of the parsers that face outside input.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
