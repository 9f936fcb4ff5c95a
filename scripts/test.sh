#!/usr/bin/env bash
# The whole test run: set-up, the layout of the C++ files, the release build
# (-O3, warnings as errors) with every test (unit and against real peers on
# loopback), then the sanitizer builds: AddressSanitizer with the unit tests,
# ThreadSanitizer with the tests of concurrent code; last, short fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --no-build

# The layout first: it takes seconds and needs no build.
scripts/format-check.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

# The tests of the release build spend most of their time waiting on their
# peers, so clang-tidy and the sanitizer and fuzz builds run beside them, at
# the lowest priority: the tests keep the processor whenever they want it.
# Their output is shown once they are done (a failure stops the run there).
side_log=$(mktemp)
side() {
  set -e
  # clang-tidy over src/ with the release build's compile database.
  TIDY_JOBS=$jobs scripts/tidy.sh build
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
}
# A session of its own, so that a failed test run stops the whole group.
setsid nice -n 19 bash -c "$(declare -f side); jobs=$jobs; side" >"$side_log" 2>&1 &
side_pid=$!
trap 'kill -- "-$side_pid" 2>/dev/null || true; rm -f "$side_log"' EXIT

ctest --preset default -j "$jobs"

side_status=0
wait "$side_pid" || side_status=$?
cat "$side_log"
if [ "$side_status" -ne 0 ]; then
  echo "test.sh: clang-tidy or a sanitizer or fuzz build failed (above)" >&2
  exit "$side_status"
fi

# AddressSanitizer and UBSan over the unit tests.
ctest --preset asan -j "$jobs"

# ThreadSanitizer over the tests of concurrent code (qv_test ... TSAN): the
# database pool, contexts and their timer, the milter and HTTP servers, the
# directory check cut short from the timer thread, sign-in mail sent from its
# own thread, metrics. The
# 27 MB body test is left out there: it checks a size cap, not threads, and
# takes tens of seconds under TSan's instrumentation.
ctest --preset tsan -j "$jobs"

# Short bounded fuzzing runs of the parsers that face outside input.
ctest --preset fuzz -j "$jobs"
