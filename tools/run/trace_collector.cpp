/*
 * Reads the tracer in back-to-back windows: both public calls pick only the end, and CollectUpTo
 * hands one trace to each output, then moves the mark.
 */
#include "trace_collector.h"

namespace ordalo {
namespace run {

TraceCollector::TraceCollector(const PipelineTracer* tracer, TimePoint start,
                               std::chrono::milliseconds lag)
    : tracer_(tracer), lag_(lag), collected_until_(start) {}

void TraceCollector::Collect(TimePoint now) { CollectUpTo(now - lag_); }

void TraceCollector::CollectAll(TimePoint end) { CollectUpTo(end); }

void TraceCollector::CollectUpTo(TimePoint end) {
  // Early in a run `now` - lag may precede the start; nothing is read then.
  if (tracer_ == nullptr || end <= collected_until_) return;
  const PipelineTrace trace = tracer_->GetTrace(collected_until_, end);
  if (keep_document_) document_.Serialize(trace);
  if (view_ != nullptr) view_->Add(trace);
  collected_until_ = end;
}

}  // namespace run
}  // namespace ordalo
