// Scenario h: appending trace events from 1, 4 and 8 threads, as the process
// profilers do, to the tracer's store (a block of each thread's own), against
// the ring with one shared write index that the tracer used before and a
// ring of the same size behind one mutex, all three holding the same records.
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
  void push_back(const TraceRecord& record) {
    std::lock_guard<std::mutex> lk(mutex_);
    slots_[next_ % slots_.size()] = record;
    ++next_;
  }

 private:
  std::mutex mutex_;
  std::vector<TraceRecord> slots_ ORDALO_GUARDED_BY(mutex_);
  size_t next_ ORDALO_GUARDED_BY(mutex_) = 0;
};

// The default trace_event_capacity of a pipeline.
constexpr size_t kCapacity = 100000;

PipelineTracer& SharedTracer() {
  static auto* tracer = [] {
    auto* made = new PipelineTracer(kCapacity);
    made->Enable();
    return made;
  }();
  return *tracer;
}

detail::CircularBuffer<TraceRecord>& SharedRing() {
  static auto* ring =
      new detail::CircularBuffer<TraceRecord>(kCapacity, PipelineTracer::kSpareFraction);
  return *ring;
}

MutexRing& SharedMutexRing() {
  static auto* ring =
      new MutexRing(static_cast<size_t>(kCapacity * (1 + PipelineTracer::kSpareFraction)));
  return *ring;
}

// What a process profiler records: every thread appends events of its own
// module and stream, their names interned once.
TraceRecord RecordOfThread(int thread) {
  PipelineTracer& tracer = SharedTracer();
  TraceRecord record;
  record.stream = tracer.InternName("stream-" + std::to_string(thread));
  record.module = tracer.InternName("module-" + std::to_string(thread));
  record.process = tracer.InternName("PROCESS");
  record.time = std::chrono::steady_clock::now();
  record.level = TraceEvent::MODULE;
  record.type = TraceEvent::START;
  return record;
}

template <typename Append>
void RunAppends(benchmark::State& state, Append append) {
  TraceRecord record = RecordOfThread(state.thread_index());
  for (auto _ : state) {
    ++record.timestamp;
    append(record);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Tracer(benchmark::State& state) {
  PipelineTracer& tracer = SharedTracer();
  uint64_t process_order = 0;  // each thread records its own process
  RunAppends(state, [&](const TraceRecord& record) {
    tracer.Write(tracer.Reserve(record.time, &process_order), record);
  });
}
void BM_Ring(benchmark::State& state) {
  auto& ring = SharedRing();
  RunAppends(state, [&](const TraceRecord& record) { ring.push_back(record); });
}
void BM_MutexRing(benchmark::State& state) {
  MutexRing& ring = SharedMutexRing();
  RunAppends(state, [&](const TraceRecord& record) { ring.push_back(record); });
}

}  // namespace

void RegisterRingBenchmarks(char letter) {
  if (letter != 'h') return;
  // Built before any timed thread starts.
  SharedTracer();
  SharedRing();
  SharedMutexRing();
  for (int threads : {1, 4, 8}) {
    benchmark::RegisterBenchmark("h_ring_append/ordalo", BM_Tracer)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("h_ring_append/one_index", BM_Ring)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("h_ring_append/mutex", BM_MutexRing)
        ->Threads(threads)
        ->UseRealTime();
  }
}

}  // namespace bench
}  // namespace ordalo
