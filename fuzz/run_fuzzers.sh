#!/usr/bin/env bash
# Runs every fuzz target for a set time and fails on the first finding.
#   fuzz/run_fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
# Each target starts from its seeds (fuzz/seeds/<target>) and our own graph
# files; what it learns goes to BUILD_DIR/fuzz-corpus/<target>, a crashing
# input to BUILD_DIR/fuzz-artifacts/. BUILD_DIR/fuzz-summary.txt lists the
# executions per target.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: run_fuzzers.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(graph_config module_config subgraph_config
                                     profiler_config trace_loader log_filter)

summary=$build/fuzz-summary.txt
mkdir -p "$build/fuzz-artifacts"
: > "$summary"
status=0
for t in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$t
  [ -x "$exe" ] || { echo "run_fuzzers.sh: $exe is missing (build the 'fuzzers' target)" >&2; exit 2; }
  corpus=$build/fuzz-corpus/$t
  mkdir -p "$corpus"
  dirs=("$corpus" "fuzz/seeds/$t")
  dict=fuzz/json.dict
  if [ "$t" = log_filter ]; then
    dict=fuzz/log_filter.dict
  else
    dirs+=(framework/core/tests/data examples/graphs)
  fi
  log=$build/fuzz-$t.log
  echo "== fuzz_$t for ${seconds}s"
  # close_fd_mask=1: the filter parser reports bad levels on standard output.
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
       -dict="$dict" -close_fd_mask=1 -print_final_stats=1 \
       -artifact_prefix="$build/fuzz-artifacts/$t-" "${dirs[@]}" > "$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 60 "$log" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o "cov: [0-9]*" "$log" | tail -n 1 | cut -d" " -f2 || true)
  printf '%-16s %-6s executions %-10s coverage %-6s corpus %s\n' "$t" "$result" \
    "${execs:-?}" "${cov:-?}" "$(ls "$corpus" | wc -l)" | tee -a "$summary"
  [ $status -eq 0 ] || break
done
exit $status
