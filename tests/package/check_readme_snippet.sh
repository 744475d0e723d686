#!/bin/sh
# The README's module snippet and examples/readme/threshold.cpp, which the
# build compiles with -Wall -Wextra -Werror, must stay the same text: fails
# with the difference when one was edited without the other.
#
#   check_readme_snippet.sh README.md examples/readme/threshold.cpp
set -eu
readme=$1
file=$2
# The ```cpp block that registers Threshold, without its fences.
block=$(awk '
  /^```cpp$/ { inside = 1; text = ""; next }
  /^```$/ && inside {
    inside = 0
    if (text ~ /ORDALO_REGISTER_MODULE\(Threshold,/) { printf "%s", text; exit }
    next
  }
  inside { text = text $0 "\n" }
' "$readme")
if [ -z "$block" ]; then
  echo "FAIL: no cpp block registering Threshold in $readme"
  exit 1
fi
if ! printf '%s\n' "$block" | diff -u "$file" -; then
  echo "FAIL: the snippet in $readme and $file differ"
  exit 1
fi
echo "the README snippet is $file"
