#!/bin/sh
# Installs the build tree into a scratch prefix and compiles every installed
# header alone in a fresh translation unit, with nothing but that prefix on
# the include path, as an application would. Fails when one does not compile
# by itself (-Wall -Wextra -Werror), includes a header that is not installed,
# or leaves behind the macros of the logging facility, gflags or RapidJSON.
#
#   check_headers.sh BUILD_DIR SCRATCH_DIR CXX
set -u
build_dir=$1
scratch=$2
cxx=$3

rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
if ! cmake --install "$build_dir" --prefix "$prefix" > "$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: cmake --install into $prefix"
  exit 1
fi
include_dir=$prefix/include
headers=$(cd "$include_dir" && find ordalo -name '*.h' | sort)
if [ -z "$headers" ]; then
  echo "FAIL: no header installed under $include_dir/ordalo"
  exit 1
fi

failures=0
for header in $headers; do
  # Private headers are reached with quotes; installed ones never use them.
  if grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$include_dir/$header"; then
    echo "FAIL: $header includes a header by quotes (not an installed <ordalo/...> one)"
    failures=$((failures + 1))
  fi
  tu=$scratch/$(echo "$header" | tr '/.' '__').cpp
  {
    echo "#include <$header>"
    # The logging API defines its macros; no other header may bring them.
    if [ "$header" != ordalo/ordalo_logging.h ]; then
      for macro in LOGF LOGE LOGW LOGI LOGD LOGT ORDALO_LOG_; do
        echo "#ifdef $macro"
        echo "#error \"$header defines the logging macro $macro\""
        echo "#endif"
      done
    fi
    # Only the flags header declares gflags flags, and nothing defines them.
    if [ "$header" != ordalo/ordalo_logging_flags.h ]; then
      for macro in GFLAGS_DECLARE_H_ DECLARE_int32; do
        echo "#ifdef $macro"
        echo "#error \"$header brings in gflags ($macro)\""
        echo "#endif"
      done
    fi
    for macro in DEFINE_int32 RAPIDJSON_VERSION_STRING RAPIDJSON_NAMESPACE; do
      echo "#ifdef $macro"
      echo "#error \"$header defines $macro\""
      echo "#endif"
    done
  } > "$tu"
  if ! "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$include_dir" "$tu" \
      > "$tu.log" 2>&1; then
    cat "$tu.log"
    echo "FAIL: $header does not compile alone"
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "FAIL: $failures problem(s) in the installed headers"
  exit 1
fi
echo "every installed header compiles alone and leaks no macro"
