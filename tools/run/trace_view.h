// The trace of a run as a Trace Event Format file for the viewers people
// open today (speedscope, Perfetto's UI).
#ifndef ORDALO_TOOLS_RUN_TRACE_VIEW_H_
#define ORDALO_TOOLS_RUN_TRACE_VIEW_H_

#include <ordalo/profiler/trace.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ordalo {
namespace run {

// Turns the windows of a pipeline's trace, in time order, into one view:
//  - one process track per module (named after it) and one for the pipeline,
//    in graph order (pids and "process_sort_index" metadata);
//  - in a module, one thread track per stream, in natural order, with a
//    complete event ("X") for each frame's PROCESS. Slices are named after
//    the module and the process ("detector PROCESS"), so that a viewer's
//    aggregate views hold one row per module and process; the frame is in
//    the args: module, process, stream, timestamp, frame ("<stream>
//    #<timestamp>") and the frame's wait in the module's INPUT_QUEUE
//    (input_queue_ms);
//  - a counter track ("C") per module with its input queue depth, from the
//    INPUT_QUEUE events;
//  - a PROCESS that only ends (a source's) and the pipeline's OVERALL as
//    instant events ("i"); OVERALL carries the frame's latency through the
//    whole pipeline, and the pipeline's counter the frames in flight;
//  - metadata events ("M") naming and ordering every process and thread track.
// A frame whose start was recorded but not its end is left out, so no event
// ever ends without a begin. Complete events that overlap on one track
// without nesting (a module that hands frames on by itself) go to a second
// track of the same stream. One thread.
class TraceView {
 public:
  // `origin` is the moment shown as 0 in the viewer; `pipeline_name` names the
  // pipeline's own track and is cut from the module names.
  TraceView(const std::string& pipeline_name, TimePoint origin);

  // The modules' full names in graph order: their tracks follow it; modules
  // not listed come after them, by name.
  void SetModuleOrder(const std::vector<std::string>& modules) { module_order_ = modules; }

  void Add(const PipelineTrace& window);

  // The JSON object {"traceEvents": [...], "displayTimeUnit": "ms"}.
  std::string ToJson() const;

 private:
  struct Complete {
    double ts_us;
    double dur_us;
    std::string name;
    FrameKey key;
    std::string process;
    double queue_ms;  // < 0: unknown
  };
  struct Instant {
    double ts_us;
    std::string name;
    FrameKey key;
    std::string process;
    double latency_ms;  // < 0: none
  };
  struct Track {
    std::vector<Complete> completes;
    std::vector<Instant> instants;
  };
  struct ModuleTracks {
    std::map<std::string, Track> streams;             // stream -> its events
    std::vector<std::pair<double, int>> depth_steps;  // (ts, +1 / -1) of its input queue
  };

  double Micros(const TimePoint& t) const;
  void AddModule(const std::string& module, const ProcessEventMap& processes);
  void AddPipeline(const ProcessEventMap& processes);
  std::string Short(const std::string& module) const;

  std::string pipeline_name_;
  TimePoint origin_;
  std::vector<std::string> module_order_;
  std::map<std::string, ModuleTracks> modules_;  // module full name -> tracks
  ModuleTracks pipeline_;
  // Starts not yet matched by an end: (module, process, key) -> time.
  std::map<std::tuple<std::string, std::string, std::string, int64_t>, TimePoint> open_;
  // Input-queue waits not yet claimed by a PROCESS: (module, key) -> ms.
  std::map<std::tuple<std::string, std::string, int64_t>, double> queue_waits_;
  // When each frame entered the pipeline (first event seen), for OVERALL.
  std::map<std::pair<std::string, int64_t>, TimePoint> entered_;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_TRACE_VIEW_H_
