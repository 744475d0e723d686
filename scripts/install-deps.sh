#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# Does nothing when every package is already present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  rapidjson-dev libgflags-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libmosquitto-dev mosquitto
  libhiredis-dev redis-server
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libopencv-dnn-dev libopencv-objdetect-dev libopencv-video-dev libopencv-imgproc-dev opencv-data
  python3-onnx python3-numpy pybind11-dev python3-dev python3-pytest
  libcpp-httplib-dev
)
# Extra groups a caller may ask for: `install-deps.sh bench` adds the benchmark
# peers, `format` the formatter of scripts/check-format.sh, `soak` the
# sender and subscriber of scripts/soak_live.py, `thread-safety` the
# annotated standard library and the driver of scripts/check-thread-safety.sh,
# `browser` the headless Chromium and the Node that run the test of
# ordalo-run --http's page (skipped without them).
for group in "$@"; do
  case "$group" in
    bench) packages+=(libtbb-dev libspdlog-dev ffmpeg) ;;
    format) packages+=(clang-format) ;;
    thread-safety) packages+=(libc++-14-dev libc++abi-14-dev python3) ;;
    soak) packages+=(ffmpeg mosquitto-clients python3) ;;
    browser) packages+=(chromium nodejs) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps.sh: need root or sudo to install ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
