// Scenario h: appending trace events to the tracer's lock-free ring from 1, 4
// and 8 threads, against a ring of the same size behind one mutex.
#include <ordalo/profiler/pipeline_tracer.h>

#include <mutex>
#include <vector>

#include "bench_common.h"

namespace ordalo {
namespace bench {
namespace {

// The straightforward alternative: one lock around a vector used as a ring.
class MutexRing {
 public:
  explicit MutexRing(size_t slots) : slots_(slots) {}
  void push_back(const TraceEvent& event) {
    std::lock_guard<std::mutex> lk(mutex_);
    slots_[next_ % slots_.size()] = event;
    ++next_;
  }

 private:
  std::mutex mutex_;
  std::vector<TraceEvent> slots_ ORDALO_GUARDED_BY(mutex_);
  size_t next_ ORDALO_GUARDED_BY(mutex_) = 0;
};

// The default trace_event_capacity of a pipeline.
constexpr size_t kCapacity = 100000;

detail::CircularBuffer<TraceEvent>& SharedRing() {
  static auto* ring =
      new detail::CircularBuffer<TraceEvent>(kCapacity, PipelineTracer::kSpareFraction);
  return *ring;
}

MutexRing& SharedMutexRing() {
  static auto* ring =
      new MutexRing(static_cast<size_t>(kCapacity * (1 + PipelineTracer::kSpareFraction)));
  return *ring;
}

// What a process profiler records: every thread appends events of its own
// module, with the strings such an event carries.
TraceEvent EventOfThread(int thread) {
  return TraceEvent(FrameKey("stream-" + std::to_string(thread), 0))
      .SetModuleName("module-" + std::to_string(thread))
      .SetProcessName("PROCESS")
      .SetTime(std::chrono::steady_clock::now())
      .SetLevel(TraceEvent::MODULE)
      .SetType(TraceEvent::START);
}

template <typename Ring>
void RunAppends(benchmark::State& state, Ring& ring) {
  TraceEvent event = EventOfThread(state.thread_index());
  int64_t timestamp = 0;
  for (auto _ : state) {
    event.key.second = timestamp++;
    ring.push_back(event);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ring(benchmark::State& state) { RunAppends(state, SharedRing()); }
void BM_MutexRing(benchmark::State& state) { RunAppends(state, SharedMutexRing()); }

}  // namespace

void RegisterRingBenchmarks(char letter) {
  if (letter != 'h') return;
  // Built before any timed thread starts.
  SharedRing();
  SharedMutexRing();
  for (int threads : {1, 4, 8}) {
    benchmark::RegisterBenchmark("h_ring_append/ordalo", BM_Ring)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("h_ring_append/mutex", BM_MutexRing)
        ->Threads(threads)
        ->UseRealTime();
  }
}

}  // namespace bench
}  // namespace ordalo
