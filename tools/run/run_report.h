// The report ordalo-run prints when a run is over, as an aligned table or as JSON.
#ifndef ORDALO_TOOLS_RUN_RUN_REPORT_H_
#define ORDALO_TOOLS_RUN_RUN_REPORT_H_

#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/profile.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "run_monitor.h"

namespace ordalo {
namespace run {

enum class StopReason {
  kStreamsEnded,  // every stream that started has ended
  kDuration,      // --duration passed
  kInterrupted,   // Ctrl-C (SIGINT) or SIGTERM
};

struct RunSummary {
  std::string graph_path;
  std::string pipeline_name;
  StopReason stop_reason = StopReason::kStreamsEnded;
  double elapsed_seconds = 0;  // from Start to the end of Stop
  RunMonitor::Snapshot counts;
  std::vector<StreamMsg> errors;  // one per module and stream
  // Failed frames per (module, stream), for the errors that have a count.
  std::map<std::pair<std::string, std::string>, uint64_t> failures;
  bool profiling = false;  // whether `profile` holds figures
  PipelineProfile profile;
  // Full module names in the order the rows should follow; modules of the
  // profile that are not listed come after them, sorted.
  std::vector<std::string> module_order;
  std::string trace_path;  // the trace document written, or empty
  int exit_code = 0;
};

// Human-readable report: what stopped the run, frames and streams, errors,
// and a table with one row per module and process (INPUT_QUEUE, PROCESS, then
// any process a module registered itself) and the pipeline's OVERALL row:
// handled, completed, dropped, latency average / minimum / maximum (ms) and
// throughput (frames per second). With `per_stream`, each row is followed by
// one row per stream. Ends with a newline.
std::string FormatReport(const RunSummary& summary, bool per_stream);

// The same report as one JSON object; latencies and throughputs that do not
// exist (no sample, no busy time) are null. Ends with a newline.
std::string FormatReportJson(const RunSummary& summary, bool per_stream);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_RUN_REPORT_H_
