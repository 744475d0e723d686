// Trace events: what a process profiler emits for every frame entering or
// leaving a process, and the events of one time window grouped for replay
// and serialization.
#ifndef ORDALO_PROFILER_TRACE_H_
#define ORDALO_PROFILER_TRACE_H_

#include <ordalo/ordalo_common.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

namespace ordalo {

// A steady-clock instant with nanosecond resolution: the time of every record
// in the profilers and the tracer.
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// One recorded event. Built in one chained expression:
//   TraceEvent(key).SetProcessName("PROCESS").SetTime(now).SetType(TraceEvent::END)
struct TraceEvent {
  enum Level : int {
    PIPELINE = 0,  // an event of a pipeline-wide process
    MODULE = 1,    // an event of a process inside a module
  };
  enum Type : int {
    START = 1,  // a frame enters a process
    END = 2,    // a frame leaves it
  };

  FrameKey key{"", 0};
  std::string module_name;  // empty for pipeline-wide processes
  std::string process_name;
  TimePoint time{};  // the clock's epoch
  Level level = PIPELINE;
  Type type = START;

  TraceEvent() = default;
  explicit TraceEvent(const FrameKey& frame_key) : key(frame_key) {}

  TraceEvent& SetModuleName(const std::string& name) {
    module_name = name;
    return *this;
  }
  TraceEvent& SetProcessName(const std::string& name) {
    process_name = name;
    return *this;
  }
  TraceEvent& SetTime(const TimePoint& t) {
    time = t;
    return *this;
  }
  TraceEvent& SetLevel(const Level& l) {
    level = l;
    return *this;
  }
  TraceEvent& SetType(const Type& t) {
    type = t;
    return *this;
  }
};

// The part of an event that survives into a trace.
struct TraceElem {
  FrameKey key;
  TimePoint time;
  TraceEvent::Type type;

  explicit TraceElem(const TraceEvent& event)
      : key(event.key), time(event.time), type(event.type) {}
};

// Process name to its elements, in recording order.
using ProcessEventMap = std::unordered_map<std::string, std::vector<TraceElem>>;

// The events of one time window.
struct PipelineTrace {
  ProcessEventMap pipeline_events;                                 // level PIPELINE
  std::unordered_map<std::string, ProcessEventMap> module_events;  // module name -> level MODULE
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_TRACE_H_
