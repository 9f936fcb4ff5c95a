#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/, bench/ or fuzz/ is not as clang-format
# (the .clang-format at the root) would write it; names the files and lines.
# Usage: scripts/format-check.sh [FILE...]   (default: every tracked one)
set -euo pipefail
cd "$(dirname "$0")/.."

# The same release as the fuzz build and clang-tidy: layout differs between releases.
fmt=clang-format-15
if ! command -v "$fmt" >/dev/null; then
  echo "format-check.sh: $fmt is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

if (($# == 0)); then
  mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
    'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
else
  files=("$@")
fi

if ! printf '%s\0' "${files[@]}" | xargs -0 "$fmt" --dry-run --Werror; then
  echo "format-check.sh: run $fmt -i on the files above" >&2
  exit 1
fi
