// Scenarios a to f on this library: pipelines of pass-through modules built
// from graph text, fed by one feeder thread per stream through a source module.
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace ordalo {
namespace bench {
namespace {

// Hands every frame on untouched.
class PassModule : public Module {
 public:
  explicit PassModule(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override { return 0; }
};

// Spends kSlowWork of CPU time on every frame.
class SlowModule : public Module {
 public:
  explicit SlowModule(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override {
    BusyWork(kSlowWork);
    return 0;
  }
};

class FeedSource : public SourceModule {
 public:
  explicit FeedSource(const std::string& name) : SourceModule(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
};

// A stream fed by the benchmark's own threads rather than a thread of its own.
class FeedHandler : public SourceHandler {
 public:
  FeedHandler(SourceModule* module, const std::string& stream_id)
      : SourceHandler(module, stream_id) {}
  bool Open() override { return true; }
  void Close() override {}
  // One data frame with the next time stamp of this stream.
  bool Send() {
    std::shared_ptr<ODFrameInfo> frame = CreateFrameInfo();
    if (!frame) return false;
    frame->timestamp = next_timestamp_++;
    return SendData(std::move(frame));
  }

 private:
  int64_t next_timestamp_ = 0;  // only the stream's one feeder thread uses it
};

ORDALO_REGISTER_MODULE(PassModule, "BenchPass");
ORDALO_REGISTER_MODULE(SlowModule, "BenchSlow");
ORDALO_REGISTER_MODULE(FeedSource, "BenchSource");

std::string ProfilerConfigJson(bool profiling) {
  return profiling ? R"("profiler_config": {"enable_profiling": true, "enable_tracing": true},)"
                   : "";
}

// src -> m1 -> ... -> m<modules>, every module with `parallelism` workers;
// with `slow`, the last module is the 50 microsecond one. With `inline_tail`,
// every module after m1 is inline: m1's workers run the whole chain.
std::string ChainJson(int modules, int parallelism, bool profiling, bool slow = false,
                      bool inline_tail = false) {
  std::ostringstream os;
  os << "{" << ProfilerConfigJson(profiling);
  os << R"("src": {"class_name": "BenchSource", "next_modules": ["m1"]})";
  for (int i = 1; i <= modules; ++i) {
    const bool last = i == modules;
    os << ", \"m" << i << "\": {\"class_name\": \"" << (slow && last ? "BenchSlow" : "BenchPass")
       << "\"";
    if (inline_tail && i > 1) {
      os << ", \"inline\": true";
    } else {
      os << ", \"parallelism\": " << parallelism;
    }
    if (!last) os << ", \"next_modules\": [\"m" << i + 1 << "\"]";
    os << "}";
  }
  os << "}";
  return os.str();
}

// src -> a -> {b1, b2, b3} -> join.
std::string FanOutJson() {
  return R"({
    "src": {"class_name": "BenchSource", "next_modules": ["a"]},
    "a": {"class_name": "BenchPass", "next_modules": ["b1", "b2", "b3"]},
    "b1": {"class_name": "BenchPass", "next_modules": ["join"]},
    "b2": {"class_name": "BenchPass", "next_modules": ["join"]},
    "b3": {"class_name": "BenchPass", "next_modules": ["join"]},
    "join": {"class_name": "BenchPass"}
  })";
}

// A started pipeline with `streams` fed streams; frames that leave it count
// on the latch (or the probe).
class Rig {
 public:
  Rig(const std::string& json, int streams) : pipeline_("bench") {
    ODGraphConfig config;
    ok_ = config.ParseByJSONStr(json);
    pipeline_.SetFrameDoneCallback([this](std::shared_ptr<ODFrameInfo> frame) {
      if (frame->IsEos()) return;
      if (probing_) {
        probe_.Complete();
      } else {
        latch_.Complete();
      }
    });
    ok_ = ok_ && pipeline_.BuildPipeline(config) && pipeline_.Start();
    auto* source = ok_ ? dynamic_cast<SourceModule*>(pipeline_.GetModule("src")) : nullptr;
    ok_ = source != nullptr;
    for (int i = 0; ok_ && i < streams; ++i) {
      auto handler = std::make_shared<FeedHandler>(source, "stream-" + std::to_string(i));
      ok_ = source->AddSource(handler) == 0;
      handlers_.push_back(handler.get());
    }
  }
  ~Rig() { pipeline_.Stop(); }

  bool ok() const { return ok_; }

  // Sends `frames` frames spread over the streams, one feeder thread per
  // stream, and returns once every one of them has left the pipeline.
  void Pump(Crew* crew, int frames) {
    latch_.Reset(frames);
    const int streams = static_cast<int>(handlers_.size());
    crew->Run([&](int i) {
      FeedHandler* handler = handlers_[i];
      for (int n = ShareOf(frames, streams, i); n > 0; --n) handler->Send();
    });
    latch_.Wait();
  }

  // Sends `frames` frames on stream 0 from the calling thread, `per_second`
  // of them a second, and returns once every one of them has left.
  void PumpPaced(int frames, int per_second) {
    latch_.Reset(frames);
    Pacer pacer(per_second);
    for (int n = 0; n < frames; ++n) {
      pacer.Wait();
      handlers_[0]->Send();
    }
    latch_.Wait();
  }

  // Sends one frame on stream 0 and returns how long it took to leave.
  int64_t TimeOneFrame() {
    probing_ = true;
    probe_.Arm();
    const auto start = std::chrono::steady_clock::now();
    handlers_[0]->Send();
    const auto end = probe_.Wait();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  }

 private:
  Pipeline pipeline_;
  bool ok_ = false;
  std::vector<FeedHandler*> handlers_;  // owned by the source module
  Latch latch_;
  Probe probe_;
  std::atomic<bool> probing_{false};
};

// Frames per second and CPU through `json` with `streams` streams; with
// `loaded`, while a busy process runs on every core.
void RunThroughput(benchmark::State& state, const std::string& json, int streams, int frames,
                   bool loaded = false) {
  Rig rig(json, streams);
  if (!rig.ok()) {
    state.SkipWithError("pipeline did not build or start");
    return;
  }
  Crew crew(streams);
  std::unique_ptr<CompetingLoad> load(loaded ? new CompetingLoad() : nullptr);
  RunMeter meter;
  for (auto _ : state) {
    meter.Start();
    rig.Pump(&crew, frames);
    meter.Stop(frames);
  }
  meter.Report(state);
}

void BM_Chain(benchmark::State& state, bool profiling, bool inline_tail) {
  RunThroughput(state, ChainJson(4, 1, profiling, false, inline_tail), 1,
                Sizes().frames_per_iteration);
}

void BM_ChainParallel(benchmark::State& state, bool profiling) {
  RunThroughput(state, ChainJson(4, 4, profiling), 8, Sizes().frames_per_iteration);
}

void BM_FanOut(benchmark::State& state) {
  RunThroughput(state, FanOutJson(), 1, Sizes().frames_per_iteration);
}

void BM_Latency(benchmark::State& state) {
  Rig rig(ChainJson(4, 1, false), 1);
  if (!rig.ok()) {
    state.SkipWithError("pipeline did not build or start");
    return;
  }
  std::vector<int64_t> samples;
  for (auto _ : state) samples.push_back(rig.TimeOneFrame());
  ReportLatency(state, &samples);
}

void BM_BackPressure(benchmark::State& state) {
  RunThroughput(state, ChainJson(1, 1, false, true), 1, Sizes().slow_frames_per_iteration);
  if (state.counters.count(kFps) != 0) {
    state.counters[kCapacityShare] = state.counters[kFps] / SlowModuleCapacity();
  }
}

void BM_Streams(benchmark::State& state, int streams, bool inline_tail) {
  RunThroughput(state, ChainJson(4, 1, false, false, inline_tail), streams,
                Sizes().frames_per_iteration);
}

void BM_Loaded(benchmark::State& state, bool inline_tail) {
  RunThroughput(state, ChainJson(4, 1, false, false, inline_tail), 1, Sizes().frames_per_iteration,
                true);
}

// A nearly idle pipeline: what it costs to be there for 100 frames a second.
void BM_Idle(benchmark::State& state) {
  Rig rig(ChainJson(4, 1, false), 1);
  if (!rig.ok()) {
    state.SkipWithError("pipeline did not build or start");
    return;
  }
  RunMeter meter;
  for (auto _ : state) {
    meter.Start();
    rig.PumpPaced(Sizes().idle_frames, 100);
    meter.Stop(Sizes().idle_frames);
  }
  meter.Report(state);
}

// Stop of a started pipeline through which nothing flows.
void BM_Stop(benchmark::State& state) {
  ODGraphConfig config;
  if (!config.ParseByJSONStr(ChainJson(4, 1, false))) {
    state.SkipWithError("graph did not parse");
    return;
  }
  std::vector<int64_t> samples;
  for (auto _ : state) {
    Pipeline pipeline("stop");
    if (!pipeline.BuildPipeline(config) || !pipeline.Start()) {
      state.SkipWithError("pipeline did not build or start");
      return;
    }
    // Long enough for every thread to have gone to sleep in its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = std::chrono::steady_clock::now();
    pipeline.Stop();
    const auto spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters[kStopP50] = samples[samples.size() / 2] / 1e6;
  state.counters[kStopMax] = samples.back() / 1e6;
}

void BM_Rss(benchmark::State& state, const char* probe) {
  double megabytes = -1;
  for (auto _ : state) megabytes = MeasureChildPeakRss(probe);
  if (megabytes < 0) {
    state.SkipWithError("the probe process failed");
    return;
  }
  state.counters[kPeakRss] = megabytes;
}

}  // namespace

int RunOrdaloRssProbe(bool traced, int frames) {
  Rig rig(ChainJson(4, 1, traced), 1);
  if (!rig.ok()) return 1;
  Crew crew(1);
  rig.Pump(&crew, frames);
  return 0;
}

void RegisterPipelineBenchmarks(char letter) {
  auto throughput = [](const char* name, auto fn, auto... args) {
    benchmark::RegisterBenchmark(name, fn, args...)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  switch (letter) {
    case 'a':
      // Beside the default chain, the same chain with m2 to m4 inline.
      throughput("a_chain4_1stream/ordalo", BM_Chain, false, false);
      throughput("a_chain4_1stream/ordalo_inline", BM_Chain, false, true);
      break;
    case 'b':
      throughput("b_chain4_8streams_par4/ordalo", BM_ChainParallel, false);
      break;
    case 'c':
      throughput("c_fanout3_join/ordalo", BM_FanOut);
      break;
    case 'd':
      benchmark::RegisterBenchmark("d_latency_4hops/ordalo", BM_Latency)
          ->UseRealTime()
          ->Iterations(Sizes().latency_samples)
          ->Unit(benchmark::kMicrosecond);
      break;
    case 'e':
      throughput("e_backpressure_50us/ordalo", BM_BackPressure);
      break;
    case 'j':
      for (int streams : {1, 4, 32, 128}) {
        for (bool inline_tail : {false, true}) {
          const std::string name = std::string("j_chain4_par1/") +
                                   (inline_tail ? "ordalo_inline" : "ordalo") +
                                   "/streams:" + std::to_string(streams);
          throughput(name.c_str(), BM_Streams, streams, inline_tail);
        }
      }
      break;
    case 'k':
      throughput("k_chain4_loaded/ordalo", BM_Loaded, false);
      throughput("k_chain4_loaded/ordalo_inline", BM_Loaded, true);
      break;
    case 'l':
      benchmark::RegisterBenchmark("l_idle_100fps/ordalo", BM_Idle)
          ->UseRealTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      break;
    case 'm':
      benchmark::RegisterBenchmark("m_stop_idle/ordalo", BM_Stop)
          ->UseManualTime()
          ->Iterations(Sizes().stops)
          ->Unit(benchmark::kMillisecond);
      break;
    case 'p':
      for (const char* probe : {"ordalo", "traced", "empty_process"}) {
        const std::string name = std::string("p_rss_chain4/") + probe;
        benchmark::RegisterBenchmark(name.c_str(), BM_Rss, probe)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
      break;
    case 'f':
      // Beside each profiled run, the same pipeline with profiling off, so
      // that both figures come from the same minute of the machine.
      throughput("f_chain4_1stream_profiled/ordalo", BM_Chain, true, false);
      throughput("f_chain4_1stream_profiled/unprofiled", BM_Chain, false, false);
      throughput("f_chain4_8streams_par4_profiled/ordalo", BM_ChainParallel, true);
      throughput("f_chain4_8streams_par4_profiled/unprofiled", BM_ChainParallel, false);
      break;
    default:
      break;
  }
}

}  // namespace bench
}  // namespace ordalo
