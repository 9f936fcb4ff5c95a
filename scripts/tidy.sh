#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) over every source file of src/, using the
# compile database of a configured build (default: build/, the default preset).
# Usage: scripts/tidy.sh [BUILD_DIR] [FILE...]; exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
# The release of the clang the fuzz build uses: clang 14 cannot parse all of our C++23.
tidy=clang-tidy-15
if ! command -v "$tidy" >/dev/null; then
  echo "tidy.sh: $tidy is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy.sh: no $build/compile_commands.json; configure first (cmake --preset default)" >&2
  exit 2
fi

if (($# == 0)); then
  mapfile -t files < <(git ls-files 'src/*.cpp')
else
  files=("$@")
fi

# The database holds g++'s flags: clang knows C++23 as c++2b, and libstdc++ 12
# shows std::expected to clang only past this concepts level (as in the fuzz build).
# The compiler's own warnings are g++'s business (-Werror there), hence -w.
args=(-p "$build" --quiet
  --extra-arg=-std=c++2b
  --extra-arg=-D__cpp_concepts=202002L
  --extra-arg=-w)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "${TIDY_JOBS:-$(nproc)}" "$tidy" "${args[@]}" >"$log" 2>&1 || status=$?
# clang-tidy prints its per-file suppression counts on stderr; keep the findings.
grep -v -e '^[0-9]* warnings\? generated' -e '^Suppressed ' -e '^Use -header-filter' "$log" || true
if ((status != 0)); then
  echo "tidy.sh: findings above" >&2
  exit 1
fi
echo "tidy.sh: ${#files[@]} files clean"
