/*
 * Turns windows of profiler events into a JSON trace for a timeline viewer. Add pairs each START
 * with its END, and the unpaired starts, queue waits and entry times live in members, so a frame
 * may begin in one window and finish in a later one. Windows must therefore be added in time
 * order. ToJson then lays the gathered tracks out as one viewer process for the pipeline and one
 * per module, with a thread per stream and a counter for depth.
 */
#include "trace_view.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

#include "natural_order.h"

namespace ordalo {
namespace run {

namespace {

constexpr const char* kInputQueue = "INPUT_QUEUE";
constexpr const char* kOverall = "OVERALL";

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Leaves the JSON object open so that the caller can add fields of its own; each caller must close
// it with EndObject.
void Begin(Writer* w, const char* ph, const std::string& name, int pid, int tid, double ts) {
  w->StartObject();
  w->Key("name");
  w->String(name.c_str());
  w->Key("ph");
  w->String(ph);
  w->Key("ts");
  w->Double(ts);
  w->Key("pid");
  w->Int(pid);
  w->Key("tid");
  w->Int(tid);
}

// An "M" event draws nothing: it labels a process or thread, and the label goes into args, not
// into the event's own name.
void Metadata(Writer* w, const char* what, int pid, int tid, const std::string& name) {
  Begin(w, "M", what, pid, tid, 0);
  w->Key("args");
  w->StartObject();
  w->Key("name");
  w->String(name.c_str());
  w->EndObject();
  w->EndObject();
}

// The value is the level from this moment on, not a change, so callers pass a running sum.
void Counter(Writer* w, const std::string& name, const char* series, int pid, double ts,
             int value) {
  Begin(w, "C", name, pid, 0, ts);
  w->Key("args");
  w->StartObject();
  w->Key(series);
  w->Int(value);
  w->EndObject();
  w->EndObject();
}

void SortIndex(Writer* w, const char* what, int pid, int tid, int index) {
  Begin(w, "M", what, pid, tid, 0);
  w->Key("args");
  w->StartObject();
  w->Key("sort_index");
  w->Int(index);
  w->EndObject();
  w->EndObject();
}

// Writes keys only, so the caller must have opened the args object and closes it afterwards.
void FrameArgs(Writer* w, const std::string& module, const std::string& process,
               const FrameKey& key) {
  w->Key("module");
  w->String(module.c_str());
  w->Key("process");
  w->String(process.c_str());
  w->Key("stream");
  w->String(key.first.c_str());
  w->Key("timestamp");
  w->Int64(key.second);
  const std::string frame = key.first + " #" + std::to_string(key.second);
  w->Key("frame");
  w->String(frame.c_str());
}

// Complete events of one track split into lanes in which each event either
// follows the one before or lies inside it, so that every lane nests.
std::vector<std::vector<size_t>> Lanes(const std::vector<double>& starts,
                                       const std::vector<double>& ends) {
  std::vector<size_t> order(starts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Of two events with the same start, the longer comes first, so that the shorter one can nest
  // inside it.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return starts[a] != starts[b] ? starts[a] < starts[b] : ends[a] > ends[b];
  });
  std::vector<std::vector<size_t>> lanes;
  std::vector<std::vector<double>> open_ends;  // per lane, the ends of its enclosing events
  for (size_t i : order) {
    size_t lane = 0;
    // Takes the first lane that fits. With events 0-10, 2-5, 6-12 and 10-11, the second nests in
    // the first. The third outlasts the 10 that is still open, so it opens lane 1. The fourth
    // finds lane 0 free again, because an end equal to the start counts as closed. Dropping closed
    // ends for good is correct only because starts never decrease here.
    for (; lane < lanes.size(); ++lane) {
      std::vector<double>& stack = open_ends[lane];
      while (!stack.empty() && stack.back() <= starts[i]) stack.pop_back();
      if (stack.empty() || ends[i] <= stack.back()) break;
    }
    if (lane == lanes.size()) {
      lanes.emplace_back();
      open_ends.emplace_back();
    }
    lanes[lane].push_back(i);
    open_ends[lane].push_back(ends[i]);
  }
  return lanes;
}

}  // namespace

TraceView::TraceView(const std::string& pipeline_name, TimePoint origin)
    : pipeline_name_(pipeline_name), origin_(origin) {}

double TraceView::Micros(const TimePoint& t) const {
  return std::chrono::duration<double, std::micro>(t - origin_).count();
}

// In a pipeline named "g", "g/mqtt" becomes "mqtt"; a name without that prefix stays whole.
std::string TraceView::Short(const std::string& module) const {
  const std::string prefix = pipeline_name_ + "/";
  return module.compare(0, prefix.size(), prefix) == 0 ? module.substr(prefix.size()) : module;
}

void TraceView::Add(const PipelineTrace& window) {
  // Modules go before the pipeline: AddPipeline computes latency from the entry times that
  // AddModule records, and a frame may enter and leave within one window.
  for (const auto& module : window.module_events) AddModule(module.first, module.second);
  AddPipeline(window.pipeline_events);
}

void TraceView::AddModule(const std::string& module, const ProcessEventMap& processes) {
  ModuleTracks& tracks = modules_[module];
  // The queue first: a frame's wait there is an argument of its PROCESS event.
  std::vector<const ProcessEventMap::value_type*> ordered;
  for (const auto& p : processes) {
    if (p.first == kInputQueue)
      ordered.insert(ordered.begin(), &p);
    else
      ordered.push_back(&p);
  }
  for (const auto* p : ordered) {
    const std::string& process = p->first;
    const bool queue = process == kInputQueue;
    for (const TraceElem& e : p->second) {
      const auto frame = std::make_pair(e.key.first, e.key.second);
      // The earliest event of a frame in any module marks its entry into the pipeline. Modules are
      // not visited in graph order, so a later one may be read first and the time has to be
      // lowered afterwards.
      auto entered = entered_.find(frame);
      if (entered == entered_.end()) {
        entered_.emplace(frame, e.time);
      } else if (e.time < entered->second) {
        entered->second = e.time;
      }
      const auto id = std::make_tuple(module, process, e.key.first, e.key.second);
      if (e.type == TraceEvent::START) {
        // Stays here until the matching END comes, possibly in a later window.
        open_[id] = e.time;
        if (queue) tracks.depth_steps.emplace_back(Micros(e.time), 1);
        continue;
      }
      auto start = open_.find(id);
      if (queue) {
        // Without a known START no +1 was counted, so a -1 here would pull the depth below its
        // true level.
        if (start == open_.end()) continue;
        tracks.depth_steps.emplace_back(Micros(e.time), -1);
        // Kept in milliseconds until the same frame's PROCESS event ends in this module, which
        // takes it over and erases it.
        queue_waits_[std::make_tuple(module, e.key.first, e.key.second)] =
            std::chrono::duration<double, std::milli>(e.time - start->second).count();
        open_.erase(start);
        continue;
      }
      Track& track = tracks.streams[e.key.first];
      if (start == open_.end()) {
        // A source's frames begin inside it: their PROCESS only ends.
        track.instants.push_back(
            {Micros(e.time), Short(module) + " " + process, e.key, process, -1});
        continue;
      }
      // A negative wait means that none is known; ToJson then leaves input_queue_ms out.
      double wait = -1;
      auto waited = queue_waits_.find(std::make_tuple(module, e.key.first, e.key.second));
      if (waited != queue_waits_.end() && process == "PROCESS") {
        wait = waited->second;
        queue_waits_.erase(waited);
      }
      const double ts = Micros(start->second);
      track.completes.push_back(
          {ts, Micros(e.time) - ts, Short(module) + " " + process, e.key, process, wait});
      open_.erase(start);
    }
  }
}

void TraceView::AddPipeline(const ProcessEventMap& processes) {
  for (const auto& p : processes) {
    for (const TraceElem& e : p.second) {
      // Only frames that are done matter here, since their start comes from entered_ and not from
      // the pipeline's own START events.
      if (e.type != TraceEvent::END) continue;
      const auto frame = std::make_pair(e.key.first, e.key.second);
      double latency = -1;
      auto entered = entered_.find(frame);
      if (entered != entered_.end()) {
        latency = std::chrono::duration<double, std::milli>(e.time - entered->second).count();
        // Both steps are added once the frame has ended, so a frame still inside the pipeline does
        // not show in the counter yet.
        pipeline_.depth_steps.emplace_back(Micros(entered->second), 1);
        pipeline_.depth_steps.emplace_back(Micros(e.time), -1);
        // Other processes of the pipeline leave the entry in place, so that OVERALL can still
        // measure from it.
        if (p.first == kOverall) entered_.erase(entered);
      }
      pipeline_.streams[e.key.first].instants.push_back(
          {Micros(e.time), p.first, e.key, p.first, latency});
    }
  }
}

// Reads the gathered state without changing it, so more windows can be added after a call and a
// later call gives the fuller trace.
std::string TraceView::ToJson() const {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("traceEvents");
  w.StartArray();

  // Stream tracks keep one tid across every process, so a stream lines up;
  // tids follow the streams' natural order, which viewers keep.
  std::set<std::string> streams;
  for (const auto& m : modules_) {
    for (const auto& s : m.second.streams) streams.insert(s.first);
  }
  for (const auto& s : pipeline_.streams) streams.insert(s.first);
  std::vector<std::string> ordered_streams(streams.begin(), streams.end());
  std::stable_sort(ordered_streams.begin(), ordered_streams.end(), NaturalLess);
  std::map<std::string, int> stream_tids;
  for (const std::string& stream : ordered_streams) {
    // Numbering starts at 1 because tid 0 carries the counter. With three streams the tids are 1
    // to 3, and extra lanes start at 4.
    stream_tids.emplace(stream, static_cast<int>(stream_tids.size()) + 1);
  }
  auto tid_of = [&stream_tids](const std::string& stream) { return stream_tids.at(stream); };
  // Lanes beyond the first of a stream get tids after every stream's first.
  int next_extra_tid = static_cast<int>(stream_tids.size()) + 1;

  auto write_tracks = [&](int pid, const std::string& module, const ModuleTracks& tracks,
                          const char* counter, const char* series) {
    if (!tracks.depth_steps.empty()) {
      Metadata(&w, "thread_name", pid, 0, counter);
      // Steps were stored in the order events were read, not by time, and the running sum below
      // needs them sorted. The copy leaves the stored track as it is.
      std::vector<std::pair<double, int>> steps = tracks.depth_steps;
      // At one instant, a frame leaving goes before one arriving.
      std::stable_sort(steps.begin(), steps.end());
      int depth = 0;
      for (const auto& step : steps) {
        depth += step.second;
        Counter(&w, counter, series, pid, step.first, depth);
      }
    }
    for (const auto& s : tracks.streams) {
      const int tid = tid_of(s.first);
      Metadata(&w, "thread_name", pid, tid, s.first);
      SortIndex(&w, "thread_sort_index", pid, tid, tid);
      std::vector<double> starts, ends;
      for (const Complete& c : s.second.completes) {
        starts.push_back(c.ts_us);
        ends.push_back(c.ts_us + c.dur_us);
      }
      const std::vector<std::vector<size_t>> lanes = Lanes(starts, ends);
      for (size_t lane = 0; lane < lanes.size(); ++lane) {
        int lane_tid = tid;
        if (lane > 0) {
          // The number is shared by all processes and never reused, so an extra lane cannot land
          // on a stream's own tid. The second lane of "cam" is labelled "cam (2)".
          lane_tid = next_extra_tid++;
          Metadata(&w, "thread_name", pid, lane_tid,
                   s.first + " (" + std::to_string(lane + 1) + ")");
          SortIndex(&w, "thread_sort_index", pid, lane_tid, lane_tid);
        }
        for (size_t i : lanes[lane]) {
          const Complete& c = s.second.completes[i];
          // An "X" event holds start and duration together, so no separate end event is written.
          // The viewer nests such events by time, which is why overlapping ones were split into
          // lanes.
          Begin(&w, "X", c.name, pid, lane_tid, c.ts_us);
          w.Key("dur");
          w.Double(c.dur_us);
          w.Key("args");
          w.StartObject();
          FrameArgs(&w, module, c.process, c.key);
          if (c.queue_ms >= 0) {
            w.Key("input_queue_ms");
            w.Double(c.queue_ms);
          }
          w.EndObject();
          w.EndObject();
        }
      }
      for (const Instant& i : s.second.instants) {
        // An instant has no length and cannot break the nesting, so it stays on the stream's first
        // lane; scope "t" ties the mark to that thread.
        Begin(&w, "i", i.name, pid, tid, i.ts_us);
        w.Key("s");
        w.String("t");
        w.Key("args");
        w.StartObject();
        FrameArgs(&w, module, i.process, i.key);
        if (i.latency_ms >= 0) {
          w.Key("latency_ms");
          w.Double(i.latency_ms);
        }
        w.EndObject();
        w.EndObject();
      }
    }
  };

  // The pipeline first, then the modules in graph order.
  std::vector<const std::pair<const std::string, ModuleTracks>*> ordered;
  std::set<std::string> placed;
  for (const std::string& name : module_order_) {
    auto found = modules_.find(name);
    // Skips a listed module that has no tracks, and a name listed twice, which would otherwise be
    // written as two processes.
    if (found == modules_.end() || !placed.insert(name).second) continue;
    ordered.push_back(&*found);
  }
  // Modules missing from the given order still appear, after the others and sorted by name.
  for (const auto& m : modules_) {
    if (placed.count(m.first) == 0) ordered.push_back(&m);
  }
  int pid = 1;
  Metadata(&w, "process_name", pid, 0, pipeline_name_ + " (pipeline)");
  SortIndex(&w, "process_sort_index", pid, 0, pid);
  write_tracks(pid, pipeline_name_, pipeline_, "frames in flight", "frames");
  for (const auto* m : ordered) {
    ++pid;
    Metadata(&w, "process_name", pid, 0, Short(m->first));
    SortIndex(&w, "process_sort_index", pid, 0, pid);
    write_tracks(pid, m->first, m->second, "input queue", "depth");
  }
  w.EndArray();
  w.Key("displayTimeUnit");
  w.String("ms");
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace run
}  // namespace ordalo
