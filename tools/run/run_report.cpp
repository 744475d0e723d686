/*
 * Turns the summary of a run into a text report, a JSON document and a process exit code.
 * ReadModuleStatus comes first: it asks the modules for deliveries, stream health and counts and
 * appends them to the summary, which the other functions only read. FormatReport builds rows of
 * strings and aligns them into tables, while FormatReportJson writes the same facts through a
 * rapidjson writer. Both take their errors, module order and latencies from the same helpers, and
 * ExitCodeOf uses the same error rules, so the two outputs and the exit code agree on what counts
 * as a failure.
 */
#include "run_report.h"

#include <ordalo/ordalo_version.h>
#include <ordalo/profiler/module_profiler.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "natural_order.h"
#include "run_options.h"
#include "stop_signals.h"

namespace ordalo {
namespace run {

namespace {

// Cuts the pipeline name off a module's full name: with name "pipe", "pipe/det" becomes "det". The
// slash is part of the prefix, so "pipe2/det" is returned whole, as is a name shorter than the
// prefix.
std::string Relative(const std::string& full, const std::string& name) {
  const std::string prefix = name + "/";
  if (full.compare(0, prefix.size(), prefix) == 0) return full.substr(prefix.size());
  return full;
}

// Rounds to a fixed number of decimals, so Fixed(12.3456, 1) gives "12.3". snprintf bounds the
// write, and a text longer than 63 characters would be cut.
std::string Fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
  return buffer;
}

// These words are the values of "stopped_by" in the JSON document, so changing one changes what
// its readers see.
const char* StopText(StopReason reason) {
  switch (reason) {
    case StopReason::kStreamsEnded:
      return "streams_ended";
    case StopReason::kDuration:
      return "duration";
    case StopReason::kInterrupted:
      return "interrupt";
  }
  // Reached only with a value outside the enumerators above. Without a default label, a compiler
  // can warn when a new enumerator has no case.
  return "";
}

// INPUT_QUEUE before PROCESS (the order a frame meets them), then the
// processes a module registered itself, by name.
int ProcessRank(const std::string& name) {
  if (name == "INPUT_QUEUE") return 0;
  if (name == "PROCESS") return 1;
  return 2;
}

// Works on its own copy, so the profile in the summary keeps its order. Processes named DECODE,
// PROCESS and INPUT_QUEUE come out as INPUT_QUEUE, PROCESS, DECODE.
std::vector<ProcessProfile> SortedProcesses(std::vector<ProcessProfile> processes) {
  std::sort(processes.begin(), processes.end(),
            [](const ProcessProfile& a, const ProcessProfile& b) {
              const int ra = ProcessRank(a.process_name), rb = ProcessRank(b.process_name);
              // The rank decides first and the name only breaks ties, which in practice means
              // among the processes of rank 2.
              return ra != rb ? ra < rb : a.process_name < b.process_name;
            });
  for (ProcessProfile& p : processes) {
    std::sort(p.stream_profiles.begin(), p.stream_profiles.end(),
              [](const StreamProfile& a, const StreamProfile& b) {
                return NaturalLess(a.stream_name, b.stream_name);
              });
  }
  return processes;
}

// The profile's modules in report order.
std::vector<ModuleProfile> OrderedModules(const RunSummary& s) {
  // Indexed by name so that each lookup below is direct. If two profiles had the same name, the
  // later one would replace the earlier.
  std::map<std::string, ModuleProfile> by_name;
  for (const ModuleProfile& m : s.profile.module_profiles) by_name[m.module_name] = m;
  std::vector<ModuleProfile> ordered;
  for (const std::string& name : s.module_order) {
    auto found = by_name.find(name);
    // A module in the order list may have no profile; it is left out rather than shown with empty
    // figures.
    if (found == by_name.end()) continue;
    ordered.push_back(found->second);
    // Erasing what has been placed leaves only the unlisted modules for the next loop, and keeps a
    // name that is listed twice from being reported twice.
    by_name.erase(found);
  }
  // Modules absent from module_order follow in name order, the order of the map. With the order b,
  // a and profiles for a, b and c, the result is b, a, c.
  for (auto& rest : by_name) ordered.push_back(rest.second);
  for (ModuleProfile& m : ordered) m.process_profiles = SortedProcesses(m.process_profiles);
  return ordered;
}

using Row = std::vector<std::string>;

// A row's latencies: the profile's, or the measure through the whole
// pipeline when there is one (`end_to_end` not null).
struct Latencies {
  // When false, the three values below mean nothing and are shown as "-" in the table or null in
  // JSON.
  bool present = false;
  double avg = 0, min = 0, max = 0;
  // Set only from end-to-end figures; the library's profile gives no p99 here.
  bool has_p99 = false;
  double p99 = 0;
};

// Serves both process and stream profiles, which share the field names read here. A non-null
// `end_to_end` replaces the profile's latencies entirely, even when it holds no frames.
template <typename Profile>
Latencies LatenciesOf(const Profile& p, const LatencyFigures* end_to_end) {
  Latencies l;
  if (end_to_end != nullptr) {
    // With zero frames the figures have nothing behind them, so both flags are false and no
    // latency is shown.
    l.present = l.has_p99 = end_to_end->frames > 0;
    l.avg = end_to_end->avg_ms;
    l.min = end_to_end->min_ms;
    l.max = end_to_end->max_ms;
    l.p99 = end_to_end->p99_ms;
    return l;
  }
  // No latency sample: the library reports -1 as the average and 0 for the bounds.
  l.present = p.latency_avg >= 0;
  l.avg = p.latency_avg;
  l.min = p.latency_min;
  l.max = p.latency_max;
  return l;
}

// Builds the ten cells of a profile row. Their order must match the header row in FormatReport,
// because Table aligns by position alone.
template <typename Profile>
Row FiguresRow(const std::string& module, const std::string& process, const Profile& p,
               const LatencyFigures* end_to_end) {
  const Latencies l = LatenciesOf(p, end_to_end);
  return {module,
          process,
          std::to_string(p.handled),
          std::to_string(p.completed),
          std::to_string(p.dropped),
          l.present ? Fixed(l.avg, 3) : "-",
          l.present ? Fixed(l.min, 3) : "-",
          l.present ? Fixed(l.max, 3) : "-",
          l.has_p99 ? Fixed(l.p99, 3) : "-",
          p.throughput >= 0 ? Fixed(p.throughput, 1) : "-"};
}

// Null means the stream has no entry. Otherwise the pointer refers into the map, so it is good
// only while that map is alive and the entry stays in it.
const LatencyFigures* FindLatency(const std::map<std::string, LatencyFigures>& streams,
                                  const std::string& stream) {
  auto found = streams.find(stream);
  return found == streams.end() ? nullptr : &found->second;
}

// With `end_to_end` (the OVERALL rows), the latencies come from the summary's
// own measure, per stream from `end_to_end_streams`; a stream it has no
// figures for shows "-".
void AddProcessRows(const std::string& module, const ProcessProfile& p, bool per_stream,
                    const RunSummary* end_to_end, std::vector<Row>* rows) {
  rows->push_back(
      FiguresRow(module, p.process_name, p, end_to_end ? &end_to_end->end_to_end : nullptr));
  if (!per_stream) return;
  // Passed instead of null for a stream without end-to-end figures. Null would make LatenciesOf
  // fall back to the profile's own latencies and mix two different measures in the OVERALL rows.
  static const LatencyFigures kNone;
  for (const StreamProfile& sp : p.stream_profiles) {
    const LatencyFigures* figures = nullptr;
    if (end_to_end != nullptr) {
      figures = FindLatency(end_to_end->end_to_end_streams, sp.stream_name);
      if (figures == nullptr) figures = &kNone;
    }
    // The empty module cell and the two leading spaces set the stream rows visibly under their
    // process row.
    rows->push_back(FiguresRow("", "  " + sp.stream_name, sp, figures));
  }
}

// Columns whose index is in `left` are aligned to the left, the others to
// the right.
std::string Table(const std::vector<Row>& rows, const std::set<size_t>& left = {0, 1},
                  const std::string& indent = "") {
  // The first pass finds the widest cell of each column, the second pads to it. With column 0 to
  // the left, the rows (a, 10) and (bcd, 5) become "a    10" and "bcd   5".
  std::vector<size_t> widths;
  for (const Row& row : rows) {
    // Rows may differ in length; the list of widths grows to the longest and never shrinks.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string pad(widths[i] - row[i].size(), ' ');
      if (i > 0) line += "  ";
      // Names to the left, figures to the right.
      line += left.count(i) != 0 ? row[i] + pad : pad + row[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += indent + line + "\n";
  }
  return out;
}

// Failures are counted per module and stream pair. 0 is returned both for messages of another type
// and for a pair without an entry, and ErrorLine then leaves the count out.
uint64_t FailuresOf(const RunSummary& s, const StreamMsg& msg) {
  if (msg.type != ERROR_MSG) return 0;
  auto found = s.failures.find(std::make_pair(msg.module_name, msg.stream_id));
  return found == s.failures.end() ? 0 : found->second;
}

// The counterpart of FailuresOf for stream errors: an empty text means another message type or no
// recorded reason.
std::string ReasonOf(const RunSummary& s, const StreamMsg& msg) {
  if (msg.type != STREAM_ERR_MSG) return "";
  auto found = s.stream_error_reasons.find(std::make_pair(msg.module_name, msg.stream_id));
  return found == s.stream_error_reasons.end() ? "" : found->second;
}

// A module error can carry a count and a stream error a reason, never both. Three failures give
// "module error: module [pipe/det], stream [cam0], 3 frames failed".
std::string ErrorLine(const RunSummary& s, const StreamMsg& msg) {
  const std::string what = msg.type == ERROR_MSG ? "module error" : "stream error";
  std::string line = what + ": module [" + msg.module_name + "], stream [" + msg.stream_id + "]";
  const uint64_t failures = FailuresOf(s, msg);
  if (failures > 0) {
    line += ", " + std::to_string(failures) + (failures == 1 ? " frame failed" : " frames failed");
  }
  const std::string reason = ReasonOf(s, msg);
  if (!reason.empty()) line += ": " + reason;
  return line;
}

// Modules that keep stream health: their stream errors are judged by the
// streams' final states instead.
std::set<std::string> HealthKeepers(const RunSummary& s) {
  std::set<std::string> names;
  for (const ModuleStreamHealth& m : s.stream_health) {
    // A module with an empty stream list has no final states to be judged by, so it is not a
    // keeper and its stream errors still count.
    if (!m.streams.empty()) names.insert(m.module);
  }
  return names;
}

// The errors that make the run fail, in arrival order.
std::vector<StreamMsg> CountedErrors(const RunSummary& s) {
  const std::set<std::string> keepers = HealthKeepers(s);
  std::vector<StreamMsg> counted;
  for (const StreamMsg& msg : s.errors) {
    // Only stream errors are skipped. An ERROR_MSG from a health keeper still counts, since the
    // state of a stream says nothing about a failure of the module itself.
    if (msg.type == STREAM_ERR_MSG && keepers.count(msg.module_name) != 0) continue;
    counted.push_back(msg);
  }
  return counted;
}

using State = frames::StreamHealth::State;

// Used by both the text table and the "state" field in JSON.
const char* StateText(State state) {
  switch (state) {
    case State::kRunning:
      return "running";
    case State::kReconnecting:
      return "reconnecting";
    case State::kEnded:
      return "ended";
    case State::kFailed:
      return "failed";
  }
  return "";
}

// A stream that ended in error, or that had not come back when the run ended.
bool Unhealthy(const frames::StreamHealth& h) {
  return h.state == State::kFailed || h.state == State::kReconnecting;
}

// Expects a stream for which Unhealthy is true: a state other than kFailed is worded as not
// recovered.
std::string HealthErrorLine(const std::string& module, const frames::StreamHealth& h) {
  std::string line = h.state == State::kFailed ? "stream failed" : "stream not recovered";
  line += ": module [" + module + "], stream [" + h.stream_id + "]";
  if (h.state == State::kReconnecting) line += ", still reconnecting at the end";
  if (!h.last_error.empty()) line += ": " + h.last_error;
  return line;
}

// Looks at lost items only; items still pending do not count as a loss.
bool LostAnything(const RunSummary& s) {
  for (const ModuleDeliveries& m : s.deliveries) {
    if (m.deliveries.lost > 0) return true;
  }
  return false;
}

// "2 of 2 streams ended", "64 of 64 streams stopped", "3 of 64 streams
// ended, 61 stopped".
std::string StreamsText(const RunMonitor::Snapshot& c) {
  // Handled first so that the report does not say "0 of 0 streams ended".
  if (c.streams_started == 0) return "no stream started";
  const std::string of = " of " + std::to_string(c.streams_started) + " streams ";
  // Also covers the case where nothing has ended or stopped yet, which reads "0 of 4 streams
  // ended".
  if (c.streams_stopped == 0) return std::to_string(c.streams_ended) + of + "ended";
  if (c.streams_ended == 0) return std::to_string(c.streams_stopped) + of + "stopped";
  return std::to_string(c.streams_ended) + of + "ended, " + std::to_string(c.streams_stopped) +
         " stopped";
}

std::string StoppedLine(const RunSummary& s) {
  const std::string streams =
      std::to_string(s.counts.streams_ended) + " of " + std::to_string(s.counts.streams_started);
  // Falls back to a general word when the run was interrupted but no signal number was recorded.
  const std::string signal = s.stop_signal != 0 ? SignalName(s.stop_signal) : "a signal";
  // Returns before stop_reason, the stream counts and the elapsed time are used, as they describe
  // a pipeline that ran.
  if (!s.pipeline_started)
    return "stopped: interrupted (" + signal + ") before the pipeline started";
  std::string out;
  switch (s.stop_reason) {
    case StopReason::kStreamsEnded:
      out = "stopped: every stream ended (" + streams + ")";
      break;
    case StopReason::kDuration:
      out = "stopped: --duration passed; " + StreamsText(s.counts);
      break;
    case StopReason::kInterrupted:
      out = "stopped: interrupted (" + signal + "); " + StreamsText(s.counts);
      break;
  }
  out += ", after " + Fixed(s.elapsed_seconds, 2) + " s";
  // A signal can arrive after the run had begun to stop for another reason. The line keeps that
  // first reason and adds the signal, which explains why the exit code is still the signal's.
  if (s.stop_signal != 0 && s.stop_reason != StopReason::kInterrupted) {
    out += "; " + signal + " came while it stopped";
  }
  return out;
}

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// The key is written even without a value, so readers find the same fields each time and the
// library's -1 for "no sample" does not appear as a figure.
void WriteOptionalDouble(Writer* w, const char* key, bool present, double value) {
  w->Key(key);
  if (present) {
    w->Double(value);
  } else {
    w->Null();
  }
}

// Passing the length keeps a text with a zero byte inside whole; the overload without a length
// would stop there.
void WriteText(Writer* w, const std::string& text) {
  w->String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// With `end_to_end` (the overall process), the latencies are its figures and
// "latency_p99_ms" follows them.
template <typename Profile>
void WriteFigures(Writer* w, const Profile& p, const LatencyFigures* end_to_end) {
  const Latencies l = LatenciesOf(p, end_to_end);
  w->Key("handled");
  w->Uint64(p.handled);
  w->Key("completed");
  w->Uint64(p.completed);
  w->Key("dropped");
  w->Uint64(p.dropped);
  WriteOptionalDouble(w, "latency_avg_ms", l.present, l.avg);
  WriteOptionalDouble(w, "latency_min_ms", l.present, l.min);
  WriteOptionalDouble(w, "latency_max_ms", l.present, l.max);
  // The key depends on the process, its value on the frames: module processes have no
  // "latency_p99_ms", while the overall process has it, as null when no frame was measured.
  if (end_to_end != nullptr) WriteOptionalDouble(w, "latency_p99_ms", l.has_p99, l.p99);
  WriteOptionalDouble(w, "throughput_fps", p.throughput >= 0, p.throughput);
}

// Writes one complete object, so the writer must be at a place where a value is expected, such as
// inside an array or after a key.
void WriteProcess(Writer* w, const ProcessProfile& p, bool per_stream,
                  const RunSummary* end_to_end = nullptr) {
  w->StartObject();
  w->Key("name");
  w->String(p.process_name.c_str());
  WriteFigures(w, p, end_to_end ? &end_to_end->end_to_end : nullptr);
  w->Key("ongoing");
  w->Uint64(p.ongoing);
  if (per_stream) {
    static const LatencyFigures kNone;
    w->Key("streams");
    w->StartArray();
    for (const StreamProfile& sp : p.stream_profiles) {
      const LatencyFigures* figures = nullptr;
      if (end_to_end != nullptr) {
        figures = FindLatency(end_to_end->end_to_end_streams, sp.stream_name);
        // As in AddProcessRows, empty figures rather than null keep the profile's latencies out of
        // the overall streams.
        if (figures == nullptr) figures = &kNone;
      }
      w->StartObject();
      w->Key("name");
      w->String(sp.stream_name.c_str());
      WriteFigures(w, sp, figures);
      w->EndObject();
    }
    w->EndArray();
  }
  w->EndObject();
}

}  // namespace

// Appends to the three lists without clearing them, so a second call with the same summary would
// repeat the entries.
void ReadModuleStatus(const std::vector<const Module*>& modules, RunSummary* summary) {
  for (const Module* module : modules) {
    // Status reporting is an optional interface found at run time. Modules without it give null
    // here and are skipped.
    const auto* status = dynamic_cast<const frames::ModuleStatus*>(module);
    if (status == nullptr) continue;
    ModuleDeliveries delivered;
    delivered.module = module->GetName();
    // The return value decides whether the module is listed, not the numbers: one that reports
    // zero sent and zero lost still gets a row.
    if (status->GetDeliveries(&delivered.deliveries)) {
      summary->deliveries.push_back(std::move(delivered));
    }
    ModuleStreamHealth health;
    health.module = module->GetName();
    health.streams = status->GetStreamHealth();
    if (!health.streams.empty()) summary->stream_health.push_back(std::move(health));
    ModuleCounts counted;
    counted.module = module->GetName();
    counted.counts = status->GetCounts();
    if (!counted.counts.empty()) summary->module_counts.push_back(std::move(counted));
  }
}

// Joins the modules that lost something, as in "3 messages lost by [pipe/sink]", with the unit as
// the module gives it. The result is empty when nothing was lost, and FormatReport then omits the
// line.
std::string LossText(const RunSummary& s) {
  std::string text;
  for (const ModuleDeliveries& m : s.deliveries) {
    if (m.deliveries.lost == 0) continue;
    if (!text.empty()) text += ", ";
    text +=
        std::to_string(m.deliveries.lost) + " " + m.deliveries.unit + " lost by [" + m.module + "]";
  }
  return text;
}

int ExitCodeOf(const RunSummary& s, bool fail_on_loss) {
  // A signal takes precedence over errors: a run stopped by SIGINT exits with 130 even if modules
  // failed.
  if (s.stop_signal != 0) return ExitCodeForSignal(s.stop_signal);
  // Losses fail the run only on request, while a failed output or a counted error does so in any
  // case.
  bool failed = s.output_failed || !CountedErrors(s).empty() || (fail_on_loss && LostAnything(s));
  for (const ModuleStreamHealth& m : s.stream_health) {
    for (const frames::StreamHealth& h : m.streams) failed = failed || Unhealthy(h);
  }
  return failed ? kExitModuleError : kExitOk;
}

// "cluster: worker w1, 2 cameras (cam0, cam4), 3 workers".
static std::string ClusterLine(const RunSummary::Cluster& c) {
  std::string line = "cluster: worker " + c.worker_id + ", " + std::to_string(c.cameras.size()) +
                     (c.cameras.size() == 1 ? " camera" : " cameras");
  // The first camera opens the parenthesis and the line below closes it under the matching
  // condition. Without cameras the text is "cluster: worker w1, 0 cameras, 1 worker".
  for (size_t i = 0; i < c.cameras.size(); ++i) line += (i == 0 ? " (" : ", ") + c.cameras[i];
  if (!c.cameras.empty()) line += ")";
  return line + ", " + std::to_string(c.workers) + (c.workers == 1 ? " worker" : " workers");
}

std::string FormatReport(const RunSummary& s, bool per_stream) {
  std::string out = "== ordalo-run report: pipeline " + s.pipeline_name + " (" + s.graph_path +
                    "), ordalo " + ordalo::VersionString() + " ==\n";
  out += StoppedLine(s) + "\n";
  // A pipeline that never started has no figures, so the report ends after the heading and the
  // stop line.
  if (!s.pipeline_started) return out;
  // The test avoids a division by zero. 300 frames in 12 seconds give 25.0 per second.
  const double fps =
      s.elapsed_seconds > 0 ? static_cast<double>(s.counts.frames_out) / s.elapsed_seconds : 0;
  out +=
      "frames: " + std::to_string(s.counts.frames_out) + " out, " + Fixed(fps, 1) + " per second";
  if (s.counts.invalid_frames > 0) {
    out += ", " + std::to_string(s.counts.invalid_frames) + " dropped as invalid";
  }
  out += "\n";
  if (s.cluster.on) out += ClusterLine(s.cluster) + "\n";
  const std::string losses = LossText(s);
  if (!losses.empty()) out += "losses: " + losses + "\n";
  if (!s.trace_path.empty()) out += "trace: " + s.trace_path + "\n";
  if (!s.trace_view_path.empty()) out += "trace view: " + s.trace_view_path + "\n";
  for (const StreamMsg& msg : CountedErrors(s)) out += ErrorLine(s, msg) + "\n";
  for (const ModuleStreamHealth& m : s.stream_health) {
    for (const frames::StreamHealth& h : m.streams) {
      if (Unhealthy(h)) out += HealthErrorLine(m.module, h) + "\n";
    }
  }
  if (!s.deliveries.empty()) {
    bool pending = false;
    // One module with pending items is enough to show the column for all of them; otherwise it is
    // left out.
    for (const ModuleDeliveries& m : s.deliveries) pending = pending || m.deliveries.pending > 0;
    std::vector<Row> rows;
    rows.push_back({"MODULE", "UNIT", "SENT", "LOST"});
    // The header is still the last row at this point. Header and data rows test the same flag, so
    // their cells stay under each other.
    if (pending) rows.back().push_back("PENDING");
    for (const ModuleDeliveries& m : s.deliveries) {
      rows.push_back({Relative(m.module, s.pipeline_name), m.deliveries.unit,
                      std::to_string(m.deliveries.sent), std::to_string(m.deliveries.lost)});
      if (pending) rows.back().push_back(std::to_string(m.deliveries.pending));
    }
    out += "deliveries:\n" + Table(rows, {0, 1}, "  ");
  }
  // Rows are collected first and the header is put in front only if there are any, so an empty
  // table prints nothing.
  std::vector<Row> health;
  for (const ModuleStreamHealth& m : s.stream_health) {
    for (const frames::StreamHealth& h : m.streams) {
      health.push_back({Relative(m.module, s.pipeline_name), h.stream_id, StateText(h.state),
                        std::to_string(h.reconnects), h.last_error.empty() ? "-" : h.last_error});
    }
  }
  if (!health.empty()) {
    health.insert(health.begin(), {"MODULE", "STREAM", "STATE", "RECONNECTS", "LAST ERROR"});
    // Column 3, the number of reconnects, is the only one aligned to the right.
    out += "stream health:\n" + Table(health, {0, 1, 2, 4}, "  ");
  }
  std::vector<Row> counts;
  for (const ModuleCounts& m : s.module_counts) {
    for (const frames::Count& c : m.counts) {
      counts.push_back({Relative(m.module, s.pipeline_name), c.stream_id, c.region, c.name,
                        c.label.empty() ? "-" : c.label, std::to_string(c.value)});
    }
  }
  if (!counts.empty()) {
    counts.insert(counts.begin(), {"MODULE", "STREAM", "REGION", "COUNT", "LABEL", "VALUE"});
    out += "counts:\n" + Table(counts, {0, 1, 2, 3, 4}, "  ");
  }

  if (!s.profiling) {
    out += "profiling is off: run with --profile for per-module figures\n";
    return out;
  }
  std::vector<Row> rows;
  rows.push_back({"MODULE", "PROCESS", "HANDLED", "COMPLETED", "DROPPED", "LAT AVG ms",
                  "LAT MIN ms", "LAT MAX ms", "LAT P99 ms", "FPS"});
  for (const ModuleProfile& m : OrderedModules(s)) {
    const std::string name = Relative(m.module_name, s.pipeline_name);
    // The module name appears on its first process row only; the rows below it leave the cell
    // empty.
    bool first = true;
    for (const ProcessProfile& p : m.process_profiles) {
      AddProcessRows(first ? name : "", p, per_stream, nullptr, &rows);
      first = false;
    }
  }
  // Wrapped in a list of one to reuse the stream sorting, so element 0 is always there. The copy
  // can then be renamed without touching the summary.
  ProcessProfile overall = SortedProcesses({s.profile.overall_profile})[0];
  overall.process_name = "OVERALL";
  // Passing the summary switches these rows to the end-to-end latencies, the only rows with a p99
  // figure.
  AddProcessRows("(pipeline)", overall, per_stream, &s, &rows);
  out += "\n" + Table(rows);
  return out;
}

// Unlike the text report, this writes the whole document even when the pipeline never started.
// Absent values are mostly null, but "cluster" is left out without a cluster, and "modules" and
// "overall" without profiling. Each Start call needs its End call, or the JSON is incomplete.
std::string FormatReportJson(const RunSummary& s, bool per_stream) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("graph");
  w.String(s.graph_path.c_str());
  w.Key("pipeline");
  w.String(s.pipeline_name.c_str());
  w.Key("stopped_by");
  w.String(StopText(s.stop_reason));
  w.Key("signal");
  if (s.stop_signal != 0) {
    w.String(SignalName(s.stop_signal));
  } else {
    w.Null();
  }
  w.Key("pipeline_started");
  w.Bool(s.pipeline_started);
  w.Key("elapsed_seconds");
  w.Double(s.elapsed_seconds);
  w.Key("frames_out");
  w.Uint64(s.counts.frames_out);
  w.Key("frames_per_second");
  w.Double(s.elapsed_seconds > 0 ? static_cast<double>(s.counts.frames_out) / s.elapsed_seconds
                                 : 0.0);
  w.Key("invalid_frames");
  w.Uint64(s.counts.invalid_frames);
  w.Key("streams");
  w.StartObject();
  w.Key("started");
  w.Uint64(s.counts.streams_started);
  w.Key("ended");
  w.Uint64(s.counts.streams_ended);
  w.Key("stopped");
  w.Uint64(s.counts.streams_stopped);
  w.EndObject();
  w.Key("errors");
  w.StartArray();
  // The "errors" array has two sources: first the counted messages, then the unhealthy streams of
  // the modules that keep health. Readers tell them apart by "type".
  for (const StreamMsg& msg : CountedErrors(s)) {
    w.StartObject();
    w.Key("type");
    w.String(msg.type == ERROR_MSG ? "ERROR_MSG" : "STREAM_ERR_MSG");
    w.Key("module");
    w.String(msg.module_name.c_str());
    w.Key("stream");
    w.String(msg.stream_id.c_str());
    // The fields differ by type: module errors have "failed_frames", which may be 0, and stream
    // errors have "reason", which may be an empty string.
    if (msg.type == ERROR_MSG) {
      w.Key("failed_frames");
      w.Uint64(FailuresOf(s, msg));
    } else {
      const std::string reason = ReasonOf(s, msg);
      w.Key("reason");
      w.String(reason.c_str(), static_cast<rapidjson::SizeType>(reason.size()));
    }
    w.EndObject();
  }
  for (const ModuleStreamHealth& m : s.stream_health) {
    for (const frames::StreamHealth& h : m.streams) {
      if (!Unhealthy(h)) continue;
      w.StartObject();
      w.Key("type");
      w.String(h.state == State::kFailed ? "STREAM_FAILED" : "STREAM_NOT_RECOVERED");
      w.Key("module");
      w.String(m.module.c_str());
      w.Key("stream");
      w.String(h.stream_id.c_str(), static_cast<rapidjson::SizeType>(h.stream_id.size()));
      // An unknown reason is an empty string here, whereas "last_error" under "stream_health" is
      // null in that case.
      w.Key("reason");
      w.String(h.last_error.c_str(), static_cast<rapidjson::SizeType>(h.last_error.size()));
      w.EndObject();
    }
  }
  w.EndArray();
  w.Key("deliveries");
  w.StartArray();
  for (const ModuleDeliveries& m : s.deliveries) {
    w.StartObject();
    w.Key("module");
    w.String(Relative(m.module, s.pipeline_name).c_str());
    // The "errors" entries name modules in full, so this field, not the shortened "module", is the
    // one to match them with.
    w.Key("full_name");
    w.String(m.module.c_str());
    w.Key("unit");
    w.String(m.deliveries.unit.c_str());
    w.Key("sent");
    w.Uint64(m.deliveries.sent);
    w.Key("lost");
    w.Uint64(m.deliveries.lost);
    w.Key("pending");
    w.Uint64(m.deliveries.pending);
    w.EndObject();
  }
  w.EndArray();
  w.Key("stream_health");
  w.StartArray();
  for (const ModuleStreamHealth& m : s.stream_health) {
    // Lists every stream, healthy ones included, while "errors" above repeats only the unhealthy
    // ones.
    for (const frames::StreamHealth& h : m.streams) {
      w.StartObject();
      w.Key("module");
      w.String(Relative(m.module, s.pipeline_name).c_str());
      w.Key("full_name");
      w.String(m.module.c_str());
      w.Key("stream");
      w.String(h.stream_id.c_str(), static_cast<rapidjson::SizeType>(h.stream_id.size()));
      w.Key("state");
      w.String(StateText(h.state));
      w.Key("reconnects");
      w.Uint64(h.reconnects);
      w.Key("last_error");
      if (h.last_error.empty()) {
        w.Null();
      } else {
        w.String(h.last_error.c_str(), static_cast<rapidjson::SizeType>(h.last_error.size()));
      }
      w.EndObject();
    }
  }
  w.EndArray();
  w.Key("counts");
  w.StartArray();
  for (const ModuleCounts& m : s.module_counts) {
    for (const frames::Count& c : m.counts) {
      w.StartObject();
      w.Key("module");
      w.String(Relative(m.module, s.pipeline_name).c_str());
      w.Key("full_name");
      w.String(m.module.c_str());
      w.Key("stream");
      WriteText(&w, c.stream_id);
      w.Key("region");
      WriteText(&w, c.region);
      w.Key("name");
      WriteText(&w, c.name);
      w.Key("label");
      // Null marks a count without a label, shown as "-" in the text table.
      if (c.label.empty()) {
        w.Null();
      } else {
        WriteText(&w, c.label);
      }
      w.Key("value");
      w.Int64(c.value);
      w.EndObject();
    }
  }
  w.EndArray();
  w.Key("trace_file");
  if (s.trace_path.empty()) {
    w.Null();
  } else {
    w.String(s.trace_path.c_str());
  }
  w.Key("trace_view_file");
  if (s.trace_view_path.empty()) {
    w.Null();
  } else {
    WriteText(&w, s.trace_view_path);
  }
  if (s.cluster.on) {
    w.Key("cluster");
    w.StartObject();
    w.Key("worker");
    WriteText(&w, s.cluster.worker_id);
    w.Key("cameras");
    w.StartArray();
    for (const std::string& camera : s.cluster.cameras) WriteText(&w, camera);
    w.EndArray();
    w.Key("workers");
    w.Uint64(s.cluster.workers);
    w.EndObject();
  }
  w.Key("exit_code");
  // Copied from the summary, not worked out here, so the caller has to store the exit code before
  // asking for the document.
  w.Int(s.exit_code);
  w.Key("profiling");
  w.Bool(s.profiling);
  if (s.profiling) {
    w.Key("modules");
    w.StartArray();
    for (const ModuleProfile& m : OrderedModules(s)) {
      w.StartObject();
      w.Key("name");
      w.String(Relative(m.module_name, s.pipeline_name).c_str());
      w.Key("full_name");
      w.String(m.module_name.c_str());
      w.Key("processes");
      w.StartArray();
      for (const ProcessProfile& p : m.process_profiles) WriteProcess(&w, p, per_stream);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.Key("overall");
    // Same preparation as in FormatReport: sorted streams and a fixed name on a copy.
    ProcessProfile overall = SortedProcesses({s.profile.overall_profile})[0];
    overall.process_name = "OVERALL";
    WriteProcess(&w, overall, per_stream, &s);
  }
  w.EndObject();
  // Built with the buffer's size, and ended by a newline so that the document is a complete last
  // line when printed.
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace run
}  // namespace ordalo
