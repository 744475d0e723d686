/*
 * Turns one LiveSnapshot into two texts: Prometheus exposition text, appended piece by piece to a
 * string, and a JSON object, written as a run of rapidjson events. Neither takes a lock or keeps
 * state between calls, so both depend on the snapshot staying unchanged while they read it. In the
 * metrics text a family's header has to come before its samples and the samples have to stay
 * together, which is why the module loops run once per family. The JSON ends with the run report,
 * which is produced as text, parsed, trimmed and replayed into the same writer.
 */
#include "http_formats.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace ordalo {
namespace run {

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// Writes the families of the exposition format, one HELP and TYPE each.
class MetricsText {
 public:
  // Call this once per metric name, before its samples. The help text goes in unescaped, so it
  // must hold no backslash or line feed.
  void Family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }

  // Label names are written as given and label values are escaped. Module "sink" with unit "files"
  // and value 3 gives ordalo_module_pending{module="sink",unit="files"} 3. With no labels the
  // braces are left out.
  void Sample(const std::string& name, const Labels& labels, double value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) text_ += ',';
        text_ += labels[i].first;
        text_ += "=\"";
        text_ += PrometheusLabelValue(labels[i].second);
        text_ += '"';
      }
      text_ += '}';
    }
    text_ += ' ';
    text_ += Number(value);
    text_ += '\n';
  }

  // A double holds integers exactly up to 2^53; a larger count is rounded to the nearest double.
  void Sample(const std::string& name, const Labels& labels, uint64_t value) {
    Sample(name, labels, static_cast<double>(value));
  }

  // 1000 gives "1000" and 0.25 gives "0.25". The sum 0.1 + 0.2 prints as 0.3 with 15 digits, which
  // reads back as another number, so it is written again as 0.30000000000000004.
  static std::string Number(double value) {
    // These two cases come first because printf spells them "nan" and "inf", while the exposition
    // format writes NaN, +Inf and -Inf.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    // Integers as integers; the rest with every digit a double holds.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
      std::snprintf(buffer, sizeof(buffer), "%.0f", value);
    } else {
      // The shortest of 15 or 17 digits that reads back as the same number.
      std::snprintf(buffer, sizeof(buffer), "%.15g", value);
      if (std::strtod(buffer, nullptr) != value) {
        std::snprintf(buffer, sizeof(buffer), "%.17g", value);
      }
    }
    return buffer;
  }

  // Moves the text out, so this is the last call on the object.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// A negative rate means that no earlier sample existed to compare with, and becomes null. A
// measured 0 stays 0. Other rates keep two decimals: 24.987 becomes 24.99.
void Rate(Writer* w, double fps) {
  if (fps < 0) {
    w->Null();
  } else {
    w->Double(std::round(fps * 100) / 100);
  }
}

}  // namespace

// Escapes in one pass over the input, so a backslash added for a quote is not escaped again: a"b
// becomes a\"b. Other bytes, UTF-8 sequences among them, pass through unchanged.
std::string PrometheusLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A family whose list is empty still gets its HELP and TYPE lines, just without samples.
std::string FormatMetrics(const LiveSnapshot& s) {
  MetricsText m;
  m.Family("ordalo_uptime_seconds", "gauge", "Seconds since the pipeline started.");
  m.Sample("ordalo_uptime_seconds", {}, s.uptime_seconds);
  m.Family("ordalo_frames_out_total", "counter", "Frames that passed every module.");
  m.Sample("ordalo_frames_out_total", {}, s.summary.counts.frames_out);
  m.Family("ordalo_frames_invalid_total", "counter", "Frames a module marked invalid.");
  m.Sample("ordalo_frames_invalid_total", {}, s.summary.counts.invalid_frames);

  // Without a profiler the in, out and dropped counts stay 0 and would read as measured zeros, so
  // the whole group is left out.
  if (s.profiling) {
    // The member pointer says which LiveFrames counter a family shows, so one loop can write all
    // four families.
    struct Counter {
      const char* name;
      const char* help;
      uint64_t LiveFrames::*field;
    };
    static const Counter kCounters[] = {
        {"ordalo_module_frames_in_total",
         "Frames a module took from its input queue or lost there (a source: produced).",
         &LiveFrames::in},
        {"ordalo_module_frames_out_total", "Frames a module handed on.", &LiveFrames::out},
        {"ordalo_module_frames_dropped_total", "Frames lost in a module's queue or in the module.",
         &LiveFrames::dropped},
        {"ordalo_module_frames_failed_total", "Frames a module failed to process.",
         &LiveFrames::failed},
    };
    // Families are the outer loop, to keep the samples of one name together. Two modules with
    // three streams each give six lines per family.
    for (const Counter& counter : kCounters) {
      m.Family(counter.name, "counter", counter.help);
      for (const LiveModule& module : s.modules) {
        for (const auto& stream : module.streams) {
          m.Sample(counter.name, {{"module", module.display_name}, {"stream", stream.first}},
                   stream.second.*counter.field);
        }
      }
    }
    m.Family("ordalo_module_queue_depth", "gauge",
             "Frames handed to a module and not yet taken up by a worker.");
    // A root has no input queue, so it gets no sample here or in the capacity family instead of a
    // misleading 0.
    for (const LiveModule& module : s.modules) {
      if (!module.root)
        m.Sample("ordalo_module_queue_depth", {{"module", module.display_name}},
                 module.queue_depth);
    }
    m.Family("ordalo_module_queue_capacity", "gauge",
             "Frames a module's input queues hold, over all its workers.");
    for (const LiveModule& module : s.modules) {
      // The cast selects the uint64_t overload. Where size_t is a different type, the call would
      // be ambiguous between that overload and the double one.
      if (!module.root)
        m.Sample("ordalo_module_queue_capacity", {{"module", module.display_name}},
                 static_cast<uint64_t>(module.queue_capacity));
    }
    m.Family("ordalo_module_process_latency_seconds", "histogram",
             "Time from a worker taking a frame up to the module handing it on.");
    for (const LiveModule& module : s.modules) {
      if (!module.has_latency) continue;
      // The snapshot counts each bucket on its own, while a Prometheus bucket includes all smaller
      // ones. Counts of 3, 2 and 1 are written as 3, 5 and 6.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < kLatencyBucketCount; ++i) {
        cumulative += module.latency.counts[i];
        // The last bucket has no upper bound, so the bounds array is not read for it. Bounds are
        // in milliseconds and the label in seconds: a bound of 5 becomes "0.005".
        const std::string le = i + 1 < kLatencyBucketCount
                                   ? MetricsText::Number(kLatencyBucketBoundsMs[i] / 1000.0)
                                   : std::string("+Inf");
        m.Sample("ordalo_module_process_latency_seconds_bucket",
                 {{"module", module.display_name}, {"le", le}}, cumulative);
      }
      m.Sample("ordalo_module_process_latency_seconds_sum", {{"module", module.display_name}},
               module.latency.total_ms / 1000.0);
      // The format wants this to equal the +Inf bucket, so the histogram's sample count and its
      // bucket counts have to agree.
      m.Sample("ordalo_module_process_latency_seconds_count", {{"module", module.display_name}},
               module.latency.samples);
    }
  }

  // These texts must match those LiveView puts into LiveStream::state. A state not in this list
  // would show 0 on all four lines of its stream.
  static const char* const kStates[] = {"running", "reconnecting", "ended", "failed"};
  m.Family("ordalo_stream_state", "gauge", "1 for the state a stream is in, 0 for the others.");
  for (const LiveStream& stream : s.streams) {
    for (const char* state : kStates) {
      m.Sample("ordalo_stream_state", {{"stream", stream.id}, {"state", state}},
               static_cast<uint64_t>(stream.state == state ? 1 : 0));
    }
  }
  m.Family("ordalo_stream_reconnects_total", "counter", "Outages a stream recovered from.");
  for (const LiveStream& stream : s.streams) {
    m.Sample("ordalo_stream_reconnects_total", {{"stream", stream.id}}, stream.reconnects);
  }

  // Deliveries and region counts are looked up by full module name, while the families above use
  // display names. Translating them gives one module the same label throughout.
  std::map<std::string, std::string> display;
  for (const LiveModule& module : s.modules) display[module.name] = module.display_name;
  auto shown = [&display](const std::string& name) {
    auto it = display.find(name);
    // A name that is not in the snapshot's module list is shown as it is.
    return it != display.end() ? it->second : name;
  };
  m.Family("ordalo_module_delivered_total", "counter",
           "What a module delivered out of the pipeline (messages, lines, files).");
  for (const ModuleDeliveries& d : s.summary.deliveries) {
    m.Sample("ordalo_module_delivered_total",
             {{"module", shown(d.module)}, {"unit", d.deliveries.unit}}, d.deliveries.sent);
  }
  m.Family("ordalo_module_lost_total", "counter", "What a module should have delivered and lost.");
  for (const ModuleDeliveries& d : s.summary.deliveries) {
    m.Sample("ordalo_module_lost_total", {{"module", shown(d.module)}, {"unit", d.deliveries.unit}},
             d.deliveries.lost);
  }
  m.Family("ordalo_module_pending", "gauge", "What a module has sent and not yet seen delivered.");
  for (const ModuleDeliveries& d : s.summary.deliveries) {
    m.Sample("ordalo_module_pending", {{"module", shown(d.module)}, {"unit", d.deliveries.unit}},
             d.deliveries.pending);
  }
  m.Family("ordalo_region_value", "gauge",
           "A region's running count: crossings each way, entries, occupancy.");
  // The value is cast to double here, not to uint64_t, so a signed count keeps its sign.
  for (const ModuleCounts& counted : s.summary.module_counts) {
    for (const frames::Count& count : counted.counts) {
      m.Sample("ordalo_region_value",
               {{"module", shown(counted.module)},
                {"stream", count.stream_id},
                {"region", count.region},
                {"count", count.name},
                {"label", count.label}},
               static_cast<double>(count.value));
    }
  }
  return m.Take();
}

// The writer expects a value after each key, so optional figures are written as null instead of
// being skipped. The page's script reads these keys by name; renaming one breaks it.
std::string FormatStatus(const LiveSnapshot& s) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("pipeline");
  w.String(s.pipeline.c_str());
  w.Key("state");
  w.String(s.state.c_str());
  w.Key("uptime_seconds");
  // Rounded to milliseconds: 12.34567 becomes 12.346.
  w.Double(std::round(s.uptime_seconds * 1000) / 1000);
  w.Key("fps");
  Rate(&w, s.fps);
  w.Key("frames_out");
  w.Uint64(s.summary.counts.frames_out);
  w.Key("previews");
  w.Bool(s.previews);
  w.Key("streams");
  w.StartArray();
  for (const LiveStream& stream : s.streams) {
    w.StartObject();
    w.Key("id");
    w.String(stream.id.c_str());
    w.Key("state");
    w.String(stream.state.c_str());
    w.Key("fps");
    Rate(&w, stream.fps);
    w.Key("frames_out");
    w.Uint64(stream.frames_out);
    w.Key("reconnects");
    w.Uint64(stream.reconnects);
    w.Key("last_error");
    if (stream.last_error.empty()) {
      w.Null();
    } else {
      w.String(stream.last_error.c_str());
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("modules");
  w.StartArray();
  for (const LiveModule& module : s.modules) {
    w.StartObject();
    w.Key("name");
    w.String(module.display_name.c_str());
    w.Key("class");
    w.String(module.class_name.c_str());
    w.Key("root");
    w.Bool(module.root);
    w.Key("next");
    w.StartArray();
    // These are display names, like "name" above, so a reader can match an edge to its target
    // module.
    for (const std::string& next : module.next) w.String(next.c_str());
    w.EndArray();
    w.Key("parallelism");
    w.Uint64(module.parallelism);
    w.Key("queue_depth");
    w.Uint64(module.queue_depth);
    w.Key("queue_capacity");
    w.Uint64(module.queue_capacity);
    w.Key("frames_in");
    w.Uint64(module.frames.in);
    w.Key("frames_out");
    w.Uint64(module.frames.out);
    w.Key("frames_dropped");
    w.Uint64(module.frames.dropped);
    w.Key("frames_failed");
    w.Uint64(module.frames.failed);
    w.Key("fps");
    Rate(&w, module.fps);
    w.Key("latency_avg_ms");
    // The sample check prevents 0 / 0, whose NaN is not a JSON number. A total of 50 ms over 4
    // samples gives 12.5.
    if (module.has_latency && module.latency.samples > 0) {
      w.Double(module.latency.total_ms / static_cast<double>(module.latency.samples));
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("report");
  // The report as it would read now, less what only the end of a run says.
  rapidjson::Document report;
  // Parsed instead of being pasted in as text, so that members can be removed before it is
  // written.
  report.Parse(FormatReportJson(s.summary, true).c_str());
  for (const char* ending : {"stopped_by", "signal", "exit_code"}) {
    // RemoveMember requires an object, and a failed parse does not leave one. Removing a name that
    // is absent changes nothing.
    if (report.IsObject()) report.RemoveMember(ending);
  }
  if (report.IsObject()) {
    // Replays the parsed report as events into the open writer, which makes it the value of the
    // "report" key.
    report.Accept(w);
  } else {
    w.Null();
  }
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace run
}  // namespace ordalo
