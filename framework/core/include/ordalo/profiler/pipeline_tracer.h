// The pipeline's tracer and what its store of trace events holds.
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

// What the store holds for one event: the event with its module, process and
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

namespace detail {
struct TraceStore;
struct TraceWriter;
}  // namespace detail

// The one tracer of a pipeline, owned by its PipelineProfiler. RecordEvent
// is called by the process profilers on the worker threads, GetTrace by
// application threads, concurrently.
//
// The events live in one store of capacity x 1.2 slots, cut into blocks that
// the recording threads take in turn: each thread appends to a block of its
// own, so that recording shares no counter and no cache line with other
// threads. Every event carries an order (its recording order within a
// thread and within a process, close to the steady clock across threads);
// GetTrace merges the blocks by it into the one order readers see and shows
// the `capacity` latest events. A thread that ends leaves its events in the
// store; its block goes on to the next thread that records.
//
// The store is made when tracing is first used (Enable, or the first
// RecordEvent), not by the constructor: a pipeline with tracing off pays
// nothing for it. Names are interned into ids for the life of the tracer.
class PipelineTracer : public NonCopyable {
 public:
  // The spare slots beyond the capacity, as a fraction of it.
  static constexpr double kSpareFraction = 0.2;
  // The id of the empty name.
  static constexpr uint32_t kEmptyNameId = 0;

  // A tracer that will show the `capacity` most recent events (0 is raised
  // to 1) out of capacity x 1.2 slots. Allocates no slot yet; a capacity
  // whose slots could never be allocated logs FATAL, PROFILER and, if the
  // process goes on, leaves a store of one slot.
  explicit PipelineTracer(size_t capacity);
  ~PipelineTracer();

  // Makes the store now, if it does not exist yet, so that the first event
  // recorded does not pay for it. When the slots cannot be allocated it logs
  // FATAL, PROFILER and, if the process goes on, keeps a store of one slot.
  // Any thread.
  void Enable();
  // Whether the store has been made.
  bool IsEnabled() const;

  // Appends the event (making the store on first use); never takes a mutex
  // once the event's names are known and the thread has recorded before.
  void RecordEvent(const TraceEvent& event);
  void RecordEvent(TraceEvent&& event);
  // Appends an event whose names were interned with InternName already: the
  // profilers' path, which copies no string.
  void RecordEvent(const TraceRecord& record);

  // RecordEvent(record) in two steps: Reserve fixes the event's place in the
  // order readers see and Write fills it in. A process profiler reserves
  // while it holds its lock, so that one process's events keep the order of
  // its records, and writes after it has let the lock go. `now` is the
  // event's time, `*process_order` the order of the process's latest event
  // (0 before the first), which Reserve advances. Every reservation must be
  // written exactly once, soon, by the thread that made it: readers that
  // reach it wait for it. Reserve makes the store on first use.
  class Reservation {
   private:
    friend class PipelineTracer;
    void* slot = nullptr;
    uint64_t stamp = 0;
  };
  Reservation Reserve(const TimePoint& now, uint64_t* process_order);
  void Write(const Reservation& reservation, const TraceRecord& record);

  // The id of `name`, the same for every call with the same text, for the
  // life of the tracer. Any thread; takes the name table's mutex.
  uint32_t InternName(const std::string& name);

  // The visible events with start < time <= end, grouped by level, module and
  // process, each list in recording order. Empty when end <= start or when
  // nothing was ever recorded. What it shows is closed under recording
  // order: an event recorded before a shown one by the same thread, or into
  // the same process, is shown too (unless it is older than the `capacity`
  // latest events).
  PipelineTrace GetTrace(const TimePoint& start, const TimePoint& end) const;

  // How many recent events a reader sees, and how many slots the store has
  // or will have once made.
  size_t GetCapacity() const;
  size_t GetSlotCount() const;

 private:
  detail::TraceStore* GetStore();
  detail::TraceStore* MakeStore();
  // This thread's writer into this tracer, found in a small per-thread cache.
  detail::TraceWriter* ThisThreadWriter();
  // A writer for a thread that has none yet: one that a thread left behind,
  // or a new one.
  std::shared_ptr<detail::TraceWriter> TakeWriter();

  const size_t capacity_;  // as requested
  // Tells this tracer's writers in the per-thread caches from those of a
  // tracer destroyed before it at the same address.
  const uint64_t serial_;
  // Null until tracing is first used; written once, under store_lock_.
  std::atomic<detail::TraceStore*> store_{nullptr};
  std::mutex store_lock_;  // also held while the store is made
  std::unique_ptr<detail::TraceStore> owned_store_ ORDALO_GUARDED_BY(store_lock_);
  // Every writer any thread has used, kept for the tracer's life so that a
  // block's owner can be asked whether its thread has let it go.
  std::mutex writers_lock_;
  std::vector<std::shared_ptr<detail::TraceWriter>> writers_ ORDALO_GUARDED_BY(writers_lock_);
  // Taken to intern a name and, once per GetTrace, to resolve ids; never
  // while a slot is held.
  mutable std::mutex names_lock_;
  std::unordered_map<std::string, uint32_t> ids_ ORDALO_GUARDED_BY(names_lock_);
  std::deque<std::string> names_ ORDALO_GUARDED_BY(names_lock_);  // by id
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_PIPELINE_TRACER_H_
