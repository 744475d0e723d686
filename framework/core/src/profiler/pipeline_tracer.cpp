#include <ordalo/ordalo_logging.h>
#include <ordalo/profiler/pipeline_tracer.h>

#include <new>
#include <stdexcept>
#include <utility>

namespace ordalo {

PipelineTracer::PipelineTracer(size_t capacity) {
  // The capacity comes from the graph file: a value too large to allocate
  // must not throw out of pipeline construction.
  try {
    buffer_.reset(new CircularBuffer<TraceEvent>(capacity, kSpareFraction));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (!buffer_) {
    LOGF(PROFILER) << "Allocate trace buffer failed, trace_event_capacity [" << capacity << "]";
    buffer_.reset(new CircularBuffer<TraceEvent>(1, kSpareFraction));
  }
}

PipelineTracer::~PipelineTracer() = default;

void PipelineTracer::RecordEvent(const TraceEvent& event) { buffer_->push_back(event); }

void PipelineTracer::RecordEvent(TraceEvent&& event) { buffer_->push_back(std::move(event)); }

PipelineTrace PipelineTracer::GetTrace(const TimePoint& start, const TimePoint& end) const {
  PipelineTrace trace;
  if (end <= start) return trace;
  // End first: a begin() read afterwards can only be later, so the window
  // never spans more than the capacity while writers go on appending.
  const auto last = buffer_->end();
  for (auto it = buffer_->begin(); it < last; ++it) {
    const TraceEvent event = *it;
    if (!(start < event.time && event.time <= end)) continue;
    switch (event.level) {
      case TraceEvent::PIPELINE:
        trace.pipeline_events[event.process_name].emplace_back(event);
        break;
      case TraceEvent::MODULE:
        trace.module_events[event.module_name][event.process_name].emplace_back(event);
        break;
      default:
        break;
    }
  }
  return trace;
}

size_t PipelineTracer::GetCapacity() const { return buffer_->capacity(); }

size_t PipelineTracer::GetSlotCount() const { return buffer_->size(); }

}  // namespace ordalo
