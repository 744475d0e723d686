#!/usr/bin/env bash
# The whole series of ordalo_vision_people: once on the wide set of cores,
# once on two, each under taskset, with the machine's load before each and
# how long each took. Runs in BENCH_DIR (where the binary keeps its clip);
# VIDEO (vtest.avi) is fetched first if it is not there.
#
#   bench/vision_people.sh BENCH_DIR VIDEO [ARGS...]
#
# ARGS go to ordalo_vision_people (e.g. --rounds 7, --quick). The cores come
# from VISION_WIDE_CPUS (default: every core of the machine) and
# VISION_NARROW_CPUS (default 0,1).
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: vision_people.sh BENCH_DIR VIDEO [ARGS...]" >&2; exit 2; }
bench_dir=$1
video=$(realpath -m "$2")
shift 2
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/fetch-vtest.sh" "$video"

wide=${VISION_WIDE_CPUS:-0-$(($(nproc --all) - 1))}
narrow=${VISION_NARROW_CPUS:-0,1}
cd "$bench_dir"
for cpus in "$wide" "$narrow"; do
  echo "== cores $cpus ($(taskset -c "$cpus" nproc) of $(nproc --all)), load average" \
    "$(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
  start=$(date +%s)
  taskset -c "$cpus" bench/ordalo_vision_people --video "$video" "$@"
  echo "== $(($(date +%s) - start)) s"
done
