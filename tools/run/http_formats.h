// The texts of ordalo-run's HTTP endpoints, made from one live snapshot.
#ifndef ORDALO_TOOLS_RUN_HTTP_FORMATS_H_
#define ORDALO_TOOLS_RUN_HTTP_FORMATS_H_

#include <string>

#include "http_live.h"

namespace ordalo {
namespace run {

// GET /metrics: the Prometheus text exposition format 0.0.4. Every name
// starts with "ordalo_"; times are in seconds; counters end in "_total".
// Families (labels in braces):
//   ordalo_uptime_seconds                                   gauge
//   ordalo_frames_out_total                                 counter: frames that passed every
//   module ordalo_module_frames_{in,out,dropped,failed}_total {module,stream}   counters
//   ordalo_module_queue_depth, ordalo_module_queue_capacity {module}      gauges (not for roots)
//   ordalo_module_process_latency_seconds {module}          histogram (not for roots)
//   ordalo_stream_state {stream,state}                      gauge, 1 for the stream's state
//   ordalo_stream_reconnects_total {stream}                 counter
//   ordalo_module_delivered_total, ordalo_module_lost_total {module,unit}  counters
//   ordalo_module_pending {module,unit}                     gauge
//   ordalo_region_value {module,stream,region,count,label}  gauge
// Module figures come only with profiling on (ordalo-run --http turns it on).
std::string FormatMetrics(const LiveSnapshot& snapshot);

// GET /status: one JSON object: "pipeline", "state", "uptime_seconds",
// "fps", "frames_out", "streams" (id, state, fps, frames_out, reconnects,
// last_error), "modules" (name, class, root, next, parallelism, queue_depth,
// queue_capacity, frames_in, frames_out, frames_dropped, frames_failed, fps,
// latency_avg_ms) and "report": the report of `--json` as it would read now,
// without what only the end of a run says ("stopped_by", "signal",
// "exit_code").
// A rate is null until two snapshots a moment apart exist.
std::string FormatStatus(const LiveSnapshot& snapshot);

// GET /: the page, self-contained (inline script and style, nothing from
// elsewhere). It polls /status once a second, draws the graph as SVG and
// shows each stream's latest picture from /stream/ID.jpg, refreshed
// `picture_fps` times a second.
std::string FormatPage(const std::string& pipeline_name, double picture_fps);

// The text of a Prometheus label value: backslash, double quote and line
// feed escaped.
std::string PrometheusLabelValue(const std::string& value);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_HTTP_FORMATS_H_
