#!/bin/bash
# Profiling and tracing against the plain chain, for two builds in turn:
#
#   bench/frame_path_pairs.sh A_BIN B_BIN ROUNDS FRAMES STREAMS [PARALLELISM]
#
# A_BIN and B_BIN are ordalo_frame_path binaries (say, before and after a
# change). Each round runs, one after the other, A chain, A profiled pt,
# B chain, B profiled pt, so that both sides of each ratio share the same
# minute of the machine. Prints every run, then per build the median of the
# per-round ratios profiled / chain of frames/s and of CPU seconds per
# million frames, with [lowest, highest]. Pin it with taskset, e.g.
#   taskset -c 9,10 bench/frame_path_pairs.sh A B 5 400000 1
set -euo pipefail
if [ $# -lt 5 ]; then
  echo "usage: $0 A_BIN B_BIN ROUNDS FRAMES STREAMS [PARALLELISM]" >&2
  exit 2
fi
a=$1 b=$2 rounds=$3 frames=$4 streams=$5 parallelism=${6:-1}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for round in $(seq 1 "$rounds"); do
  for side in A B; do
    bin=$a
    [ "$side" = B ] && bin=$b
    chain=$("$bin" chain "$streams" "$frames" "$parallelism" 2>/dev/null)
    traced=$("$bin" profiled "$streams" "$frames" pt "$parallelism" 2>/dev/null)
    echo "$round $side $chain | $traced" | tee -a "$out"
  done
done
awk '
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function field(name,   i) {
    for (i = 1; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
  }
  {
    side = $2; split($0, halves, "|")
    $0 = halves[1]; cf = field("frames/s"); cc = field("cpu_s_per_million_frames")
    $0 = halves[2]; pf = field("frames/s"); pc = field("cpu_s_per_million_frames")
    k = ++n[side]
    rate[side, k] = pf / cf; cpu[side, k] = pc / cc; chain_cpu[side, k] = cc; traced_cpu[side, k] = pc
  }
  END {
    for (s = 1; s <= 2; s++) {
      side = s == 1 ? "A" : "B"
      m = n[side]; lo = 1e9; hi = 0; clo = 1e9; chi = 0
      for (k = 1; k <= m; k++) {
        r[k] = rate[side, k]; c[k] = cpu[side, k]; x[k] = chain_cpu[side, k]; y[k] = traced_cpu[side, k]
        if (r[k] < lo) lo = r[k]; if (r[k] > hi) hi = r[k]
        if (c[k] < clo) clo = c[k]; if (c[k] > chi) chi = c[k]
      }
      printf "%s: frames/s profiled/chain %.3f [%.3f, %.3f]; CPU s/M frames chain %.2f, profiled %.2f, ratio %.3f [%.3f, %.3f]\n",
        side, median(r, m), lo, hi, median(x, m), median(y, m), median(c, m), clo, chi
    }
  }' "$out"
