#!/bin/sh
# Builds the package consumer with nothing but the flags pkg-config gives for
# the installed ordalo_frames.pc (which requires ordalo_core.pc), and runs it.
# Fails when a file does not name the prefix the package was installed in, or
# when a C++14 compile of the same program fails with anything but the
# headers' plain "requires C++17".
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

for package in ordalo_core ordalo_frames; do
  pc_prefix=$(pkg-config --variable=prefix $package)
  if [ "$pc_prefix" != "$prefix" ]; then
    echo "FAIL: $package.pc says prefix=$pc_prefix, installed in $prefix"
    exit 1
  fi
done
flags=$(pkg-config --cflags --libs ordalo_frames)
for flag in "-I$prefix/include" -lordalo_frames -lordalo_core; do
  case " $flags " in
    *" $flag "*) ;;
    *) echo "FAIL: pkg-config --cflags --libs ordalo_frames gives '$flags'"; exit 1 ;;
  esac
done

mkdir -p "$out"
# shellcheck disable=SC2086  # the flags are several words
"$cxx" -std=c++17 -Wall -Wextra -Werror "$here/main.cpp" -o "$out/pkg_config_consumer" $flags \
  -Wl,-rpath,"$(pkg-config --variable=libdir ordalo_frames)"
"$out/pkg_config_consumer"

# Without CMake nothing raises the standard: the first error must say why.
# shellcheck disable=SC2086
if "$cxx" -std=c++14 -fsyntax-only "$here/main.cpp" $(pkg-config --cflags ordalo_frames) \
    > "$out/cxx14.log" 2>&1; then
  echo "FAIL: the consumer compiled as C++14"
  exit 1
fi
first_error=$(grep -m 1 'error' "$out/cxx14.log" || true)
case "$first_error" in
  *"ordalo requires C++17"*) ;;
  *)
    cat "$out/cxx14.log"
    echo "FAIL: a C++14 compile does not say that C++17 is required"
    exit 1
    ;;
esac
