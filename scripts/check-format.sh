#!/usr/bin/env bash
# Fails when a tracked C++ file drifts from .clang-format or a line passes 100
# columns (clang-format leaves long string literals alone). Run from anywhere;
# `scripts/check-format.sh --fix` formats in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.h' '*.hpp' '*.cpp' '*.cc')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi

status=0
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "format drift: run scripts/check-format.sh --fix" >&2
  status=1
fi
if awk 'length > 100 { print FILENAME ":" FNR ": " length " columns"; bad = 1 } END { exit bad }' \
     "${files[@]}"; then :; else
  echo "lines over 100 columns" >&2
  status=1
fi
exit $status
