// Extra measurements behind the changes listed in README.md, outside the
// scenario letters: the per-frame question "is this stream being removed?"
// that every module asks, from one thread and from four at once; and one
// profiled frame at one module (a start and an end record of a process),
// reached through the module's profiler by name as the pipeline used to, or
// through the process profiler the pipeline now keeps for the node; and the
// records of an input queue, whose starts and ends come from two threads.
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/process_profiler.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace ordalo {
namespace bench {
namespace {

void BM_RemovedLookup(benchmark::State& state) {
  const std::string stream = "stream-" + std::to_string(state.thread_index());
  bool removed = false;
  for (auto _ : state) {
    removed |= IsStreamRemoved(stream);
    benchmark::DoNotOptimize(removed);
  }
  state.SetItemsProcessed(state.iterations());
}

// A built pipeline with profiling and tracing on, for its module "m1".
class ProfiledModule {
 public:
  ProfiledModule() : pipeline_("micro") {
    ODGraphConfig config;
    ok_ = config.ParseByJSONStr(R"({
      "profiler_config": {"enable_profiling": true, "enable_tracing": true},
      "src": {"class_name": "BenchSource", "next_modules": ["m1"]},
      "m1": {"class_name": "BenchPass"}
    })") &&
          pipeline_.BuildPipeline(config);
    module_ = ok_ ? pipeline_.GetModule("m1") : nullptr;
    ok_ = module_ != nullptr && module_->GetProfiler() != nullptr;
  }
  bool ok() const { return ok_; }
  Module* module() { return module_; }
  // m1's profiler of `process`, or null when the pipeline did not build.
  ProcessProfiler* process(const char* process) {
    return ok_ ? module_->GetProfiler()->GetProcessProfiler(process) : nullptr;
  }

 private:
  Pipeline pipeline_;
  Module* module_ = nullptr;
  bool ok_ = false;
};

void BM_RecordByName(benchmark::State& state) {
  ProfiledModule rig;
  if (!rig.ok()) {
    state.SkipWithError("pipeline did not build");
    return;
  }
  FrameKey key("stream-0", 0);
  for (auto _ : state) {
    ++key.second;
    rig.module()->GetProfiler()->RecordProcessStart(kPROCESS_PROFILER_NAME, key);
    rig.module()->GetProfiler()->RecordProcessEnd(kPROCESS_PROFILER_NAME, key);
  }
}

void BM_RecordKept(benchmark::State& state) {
  ProfiledModule rig;
  ProcessProfiler* process = rig.process(kPROCESS_PROFILER_NAME);
  if (process == nullptr) {
    state.SkipWithError("pipeline did not build");
    return;
  }
  FrameKey key("stream-0", 0);
  for (auto _ : state) {
    ++key.second;
    process->RecordStart(key);
    process->RecordEnd(key);
  }
}

// The same for frames of `streams` streams in turn, as a module that many
// cameras feed sees them, with the stream index the pipeline passes.
void BM_RecordStreams(benchmark::State& state, int streams) {
  ProfiledModule rig;
  ProcessProfiler* process = rig.process(kPROCESS_PROFILER_NAME);
  if (process == nullptr) {
    state.SkipWithError("pipeline did not build");
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < streams; ++i) names.push_back("stream-" + std::to_string(i));
  int64_t timestamp = 0;
  for (auto _ : state) {
    const int i = static_cast<int>(timestamp % streams);
    // The stream index the pipeline hands on with every record.
    process->RecordStart(names[i], timestamp, static_cast<uint32_t>(i));
    process->RecordEnd(names[i], timestamp, static_cast<uint32_t>(i));
    ++timestamp;
  }
}

// One frame through m1's input queue per iteration: this thread records its
// start, as an upstream worker does, and a second thread its end, as m1's
// worker does, at most kAhead frames behind. Both poll while they wait
// (yielding now and then, so that a thread taken off its core does not hold
// the other up for a whole time slice): the figure is the cost of the two
// records and of passing the process's state between two cores.
void BM_InputQueueTwoThreads(benchmark::State& state) {
  constexpr int64_t kAhead = 4;
  constexpr int kPollsPerYield = 4096;
  ProfiledModule rig;
  ProcessProfiler* queue = rig.process(kINPUT_PROFILER_NAME);
  if (queue == nullptr) {
    state.SkipWithError("pipeline did not build");
    return;
  }
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> ended{0};
  std::atomic<bool> done{false};
  std::thread ender([&] {
    const std::string stream = "stream-0";
    for (int64_t ts = 0;; ++ts) {
      for (int polls = 1; started.load(std::memory_order_acquire) <= ts; ++polls) {
        // `done` is set after the last start, so `started` is final once it is seen.
        if (done.load(std::memory_order_acquire) && started.load() <= ts) return;
        if (polls % kPollsPerYield == 0) std::this_thread::yield();
      }
      queue->RecordEnd(stream, ts);
      ended.store(ts + 1, std::memory_order_release);
    }
  });
  const std::string stream = "stream-0";
  int64_t ts = 0;
  for (auto _ : state) {
    for (int polls = 1; ts - ended.load(std::memory_order_acquire) >= kAhead; ++polls) {
      if (polls % kPollsPerYield == 0) std::this_thread::yield();
    }
    queue->RecordStart(stream, ts);
    started.store(++ts, std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  ender.join();
}

}  // namespace

void RegisterMicroBenchmarks(char letter) {
  if (letter != 'x') return;
  // Streams that were added once leave an entry holding false behind, as
  // AddSource does; none is marked.
  for (int i = 0; i < 8; ++i) SetStreamRemoved("stream-" + std::to_string(i), false);
  for (int threads : {1, 4}) {
    benchmark::RegisterBenchmark("x_removed_lookup/ordalo", BM_RemovedLookup)
        ->Threads(threads)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("x_profiled_frame_at_a_module/ordalo", BM_RecordKept)->UseRealTime();
  benchmark::RegisterBenchmark("x_profiled_frame_at_a_module/by_name", BM_RecordByName)
      ->UseRealTime();
  for (int streams : {8, 128}) {
    benchmark::RegisterBenchmark(
        ("x_profiled_frame_at_a_module_" + std::to_string(streams) + "_streams/ordalo").c_str(),
        BM_RecordStreams, streams)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("x_input_queue_two_threads/ordalo", BM_InputQueueTwoThreads)
      ->UseRealTime();
}

}  // namespace bench
}  // namespace ordalo
