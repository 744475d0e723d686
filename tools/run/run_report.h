// The report ordalo-run prints when a run is over, as an aligned table or as JSON.
#ifndef ORDALO_TOOLS_RUN_RUN_REPORT_H_
#define ORDALO_TOOLS_RUN_RUN_REPORT_H_

#include <ordalo/frames/module_status.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/profile.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frame_latency.h"
#include "run_monitor.h"

namespace ordalo {
namespace run {

enum class StopReason {
  kStreamsEnded,  // every stream that started has ended
  kDuration,      // --duration passed
  kInterrupted,   // Ctrl-C (SIGINT) or SIGTERM
};

// What one module (full name) delivered out of the pipeline.
struct ModuleDeliveries {
  std::string module;
  frames::Deliveries deliveries;
};

// The streams of one module that keeps stream health (full name).
struct ModuleStreamHealth {
  std::string module;
  std::vector<frames::StreamHealth> streams;
};

// The running counts of one module that keeps them (full name), as
// frames::ModuleStatus::GetCounts gives them.
struct ModuleCounts {
  std::string module;
  std::vector<frames::Count> counts;
};

struct RunSummary {
  std::string graph_path;
  std::string pipeline_name;
  StopReason stop_reason = StopReason::kStreamsEnded;
  double elapsed_seconds = 0;  // from Start to the end of Stop
  RunMonitor::Snapshot counts;
  std::vector<StreamMsg> errors;  // one per module and stream
  // The latest reason given with a STREAM_ERR_MSG, per (module, stream).
  std::map<std::pair<std::string, std::string>, std::string> stream_error_reasons;
  // Failed frames per (module, stream), for the errors that have a count.
  std::map<std::pair<std::string, std::string>, uint64_t> failures;
  bool profiling = false;  // whether `profile` holds figures
  PipelineProfile profile;
  // Full module names in the order the rows should follow; modules of the
  // profile that are not listed come after them, sorted.
  std::vector<std::string> module_order;
  std::string trace_path;       // the trace document written, or empty
  std::string trace_view_path;  // the --trace-view file written, or empty
  // Each frame's latency from entering the pipeline (a root hands it on) to
  // leaving it, over all streams and per stream; shown in the OVERALL rows.
  LatencyFigures end_to_end;
  std::map<std::string, LatencyFigures> end_to_end_streams;
  bool output_failed = false;  // a trace file could not be written
  // The first SIGINT or SIGTERM, when one came before the run was over
  // (also while it was stopping), or 0.
  int stop_signal = 0;
  // False when a signal ended the run before the pipeline had started.
  bool pipeline_started = true;
  // From the modules that implement frames::ModuleStatus, in graph order.
  std::vector<ModuleDeliveries> deliveries;
  std::vector<ModuleStreamHealth> stream_health;
  std::vector<ModuleCounts> module_counts;
  // With --cluster: this worker, the cameras it ran when it left (sorted)
  // and the live workers it last saw, itself included.
  struct Cluster {
    bool on = false;
    std::string worker_id;
    std::vector<std::string> cameras;
    size_t workers = 0;
  } cluster;
  int exit_code = 0;
};

// Reads what the modules that implement frames::ModuleStatus tell: their
// deliveries, the health of their streams and their counts, when they keep
// them. After the
// pipeline has stopped, so that the final figures are in.
void ReadModuleStatus(const std::vector<const Module*>& modules, RunSummary* summary);

// "402 messages lost by [g/mqtt], 5 lines lost by [g/results]"; empty when
// no module lost anything.
std::string LossText(const RunSummary& summary);

// The exit code of the run: 128 + the signal's number when a stop signal came
// (130 for SIGINT, 143 for SIGTERM); else 1 when a module reported an error,
// a stream of a source that keeps no stream health reported one, a stream
// ended failed or was still reconnecting at the end, a trace file could not be
// written, or, with `fail_on_loss`, a module lost something; else 0. A stream
// error of a module that keeps stream health counts through that stream's
// final state only: a stream that recovered is no error.
int ExitCodeOf(const RunSummary& summary, bool fail_on_loss);

// Human-readable report: what stopped the run, frames and streams, losses,
// errors, what each module delivered, the health of each stream of the
// modules that keep it, the counts of the modules that count (one row per
// module, stream, region, count and label; "-" for every label), and a table with one row per
// module and process (INPUT_QUEUE, PROCESS, then any process a module registered itself) and the
// pipeline's OVERALL row: handled, completed, dropped, latency average / minimum / maximum / 99th
// percentile (ms) and throughput (frames per second). The OVERALL latencies are those of
// `end_to_end`; the library keeps no percentile, so the other rows show "-" there. With
// `per_stream`, each row is followed by one row per stream, in natural order. Ends with a newline.
std::string FormatReport(const RunSummary& summary, bool per_stream);

// The same report as one JSON object; latencies and throughputs that do not
// exist (no sample, no busy time) are null. Ends with a newline.
std::string FormatReportJson(const RunSummary& summary, bool per_stream);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_RUN_REPORT_H_
