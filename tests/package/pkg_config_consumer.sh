#!/bin/sh
# Builds the package consumer with nothing but the flags pkg-config gives for
# the installed ordalo_core.pc, and runs it. Fails when the file does not
# name the prefix the package was installed in.
#
#   pkg_config_consumer.sh PREFIX OUT_DIR [CXX]
set -eu
prefix=$1
out=$2
cxx=${3:-c++}
here=$(dirname "$0")

pc=$(find "$prefix" -name ordalo_core.pc -path '*/pkgconfig/*' | head -n 1)
if [ -z "$pc" ]; then
  echo "FAIL: no ordalo_core.pc installed under $prefix"
  exit 1
fi
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH

pc_prefix=$(pkg-config --variable=prefix ordalo_core)
if [ "$pc_prefix" != "$prefix" ]; then
  echo "FAIL: $pc says prefix=$pc_prefix, installed in $prefix"
  exit 1
fi
flags=$(pkg-config --cflags --libs ordalo_core)
case " $flags " in
  *" -I$prefix/include "*) ;;
  *) echo "FAIL: pkg-config --cflags --libs ordalo_core gives '$flags'"; exit 1 ;;
esac

mkdir -p "$out"
# shellcheck disable=SC2086  # the flags are several words
"$cxx" -std=c++17 -Wall -Wextra -Werror "$here/main.cpp" -o "$out/pkg_config_consumer" $flags \
  -Wl,-rpath,"$(pkg-config --variable=libdir ordalo_core)"
"$out/pkg_config_consumer"
