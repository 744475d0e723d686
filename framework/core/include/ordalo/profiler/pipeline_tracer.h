// The pipeline's tracer and what its trace ring (detail/circular_buffer.h)
// holds.
#ifndef ORDALO_PROFILER_PIPELINE_TRACER_H_
#define ORDALO_PROFILER_PIPELINE_TRACER_H_

#include <ordalo/detail/circular_buffer.h>
#include <ordalo/ordalo_common.h>
#include <ordalo/profiler/trace.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ordalo {

// What the ring holds for one event: the event with its module, process and
// stream names replaced by ids the tracer interned, so that recording copies
// no string. Resolved back to names only when a trace is read.
struct TraceRecord {
  int64_t timestamp = 0;  // the key's timestamp
  TimePoint time{};
  uint32_t stream = 0;   // id of the key's stream name
  uint32_t module = 0;   // id of the module name (0: the empty name)
  uint32_t process = 0;  // id of the process name
  TraceEvent::Level level = TraceEvent::PIPELINE;
  TraceEvent::Type type = TraceEvent::START;
};

// The one tracer of a pipeline, owned by its PipelineProfiler. RecordEvent
// is called by the process profilers on the worker threads, GetTrace by
// application threads, concurrently.
//
// The ring is made when tracing is first used (Enable, or the first
// RecordEvent), not by the constructor: a pipeline with tracing off pays
// nothing for it. Names are interned into ids for the life of the tracer.
class PipelineTracer : public NonCopyable {
 public:
  // The spare slots beyond the capacity, as a fraction of it.
  static constexpr double kSpareFraction = 0.2;
  // The id of the empty name.
  static constexpr uint32_t kEmptyNameId = 0;

  // A tracer whose ring will show the `capacity` most recent events (0 is
  // raised to 1) in capacity × 1.2 slots. Allocates no slot yet; a capacity
  // whose slots could never be allocated logs FATAL, PROFILER and, if the
  // process goes on, leaves a ring of one slot.
  explicit PipelineTracer(size_t capacity);
  ~PipelineTracer();

  // Makes the ring now, if it does not exist yet, so that the first event
  // recorded does not pay for it. When the slots cannot be allocated it logs
  // FATAL, PROFILER and, if the process goes on, keeps a ring of one slot.
  // Any thread.
  void Enable();
  // Whether the ring has been made.
  bool IsEnabled() const;

  // Appends the event to the ring (making it on first use); never takes a
  // mutex once the event's names are known.
  void RecordEvent(const TraceEvent& event);
  void RecordEvent(TraceEvent&& event);
  // Appends an event whose names were interned with InternName already: the
  // profilers' path, which copies no string.
  void RecordEvent(const TraceRecord& record);

  // RecordEvent(record) in two steps: Reserve fixes the event's place in the
  // ring, which is the order readers see, and Write fills it in. A process
  // profiler reserves while it holds its lock, so that one process's events
  // keep the order of its records, and writes after it has let the lock go.
  // Every reservation must be written exactly once, soon: readers that reach
  // it wait for it. Reserve makes the ring on first use. Any thread.
  class Reservation {
   private:
    friend class PipelineTracer;
    detail::CircularBuffer<TraceRecord>* ring = nullptr;
    size_t index = 0;
  };
  Reservation Reserve();
  void Write(const Reservation& reservation, const TraceRecord& record);

  // The id of `name`, the same for every call with the same text, for the
  // life of the tracer. Any thread; takes the name table's mutex.
  uint32_t InternName(const std::string& name);

  // The visible events with start < time <= end, grouped by level, module and
  // process, each list in recording order. Empty when end <= start or when
  // nothing was ever recorded.
  PipelineTrace GetTrace(const TimePoint& start, const TimePoint& end) const;

  // How many recent events a reader sees, and how many slots the ring has or
  // will have once made.
  size_t GetCapacity() const;
  size_t GetSlotCount() const;

 private:
  using Ring = detail::CircularBuffer<TraceRecord>;

  Ring* GetRing();
  Ring* MakeRing();

  const size_t capacity_;  // as requested
  // Null until tracing is first used; written once, under ring_lock_.
  std::atomic<Ring*> ring_{nullptr};
  std::mutex ring_lock_;  // also held while the ring is made
  std::unique_ptr<Ring> owned_ring_ ORDALO_GUARDED_BY(ring_lock_);
  // Taken to intern a name and, once per GetTrace, to resolve ids; never
  // while a ring slot is held.
  mutable std::mutex names_lock_;
  std::unordered_map<std::string, uint32_t> ids_ ORDALO_GUARDED_BY(names_lock_);
  std::deque<std::string> names_ ORDALO_GUARDED_BY(names_lock_);  // by id
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_PIPELINE_TRACER_H_
