#!/usr/bin/env bash
# The whole test run: set-up, the layout of the C++ files, the release build
# with every test (unit and against real peers on loopback), then the sanitizer builds: AddressSanitizer
# with the unit tests, ThreadSanitizer with the tests of concurrent code.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --no-build

# The layout first: it takes seconds and needs no build.
scripts/format-check.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
# clang-tidy over src/ with the release build's compile database (about a
# minute and a half of 8 cores).
TIDY_JOBS=$jobs scripts/tidy.sh build
ctest --preset default -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# ThreadSanitizer over the tests of concurrent code (qv_test ... TSAN): the
# database pool, contexts and their timer, the milter and HTTP servers, the
# directory check cut short from the timer thread, sign-in mail sent from its
# own thread, metrics. The
# 27 MB body test is left out there: it checks a size cap, not threads, and
# takes tens of seconds under TSan's instrumentation.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

# Short bounded fuzzing runs of the parsers that face outside input.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
