// Collects the trace of a whole run from the pipeline's trace ring.
#ifndef ORDALO_TOOLS_RUN_TRACE_COLLECTOR_H_
#define ORDALO_TOOLS_RUN_TRACE_COLLECTOR_H_

#include <ordalo/profiler/pipeline_tracer.h>
#include <ordalo/profiler/trace.h>
#include <ordalo/profiler/trace_serialize_helper.h>

#include <chrono>

#include "trace_view.h"

namespace ordalo {
namespace run {

// The ring keeps only its most recent events, so a long run is read in
// consecutive windows while it goes on: (start, t1], (t1, t2], ... Each
// window ends `lag` before the moment it is read, because an event carries
// the time taken just before it is written to the ring: a window that ended
// at the moment of reading could miss an event stamped inside it and written
// a moment later. The last window, read once every worker has stopped,
// reaches to the end. One thread.
class TraceCollector {
 public:
  // `tracer` (not owned) must outlive the collector; `start` is a moment
  // before the first event of the run.
  TraceCollector(const PipelineTracer* tracer, TimePoint start,
                 std::chrono::milliseconds lag = std::chrono::seconds(1));

  // What each window goes into: the trace document (on by default) and, when
  // `view` (not owned, outliving the collector) is not null, a viewer's file.
  void SetOutputs(bool document, TraceView* view) {
    keep_document_ = document;
    view_ = view;
  }

  // Adds the events up to `now` - lag that have not been added yet.
  void Collect(TimePoint now);
  // Adds every event up to `end`; for when nothing records any more.
  void CollectAll(TimePoint end);

  const TraceSerializeHelper& document() const { return document_; }

 private:
  void CollectUpTo(TimePoint end);

  const PipelineTracer* tracer_;
  std::chrono::milliseconds lag_;
  TimePoint collected_until_;
  TraceSerializeHelper document_;
  bool keep_document_ = true;
  TraceView* view_ = nullptr;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_TRACE_COLLECTOR_H_
