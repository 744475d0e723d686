// ordalo_frame_path: whole-scenario timings of the frame path, wall time and
// CPU time (getrusage) side by side, one scenario per run so that two builds
// can be run in turn:
//   ordalo_frame_path chain STREAMS FRAMES [PARALLELISM]
//                                            a source and 4 pass-through modules
//                                            at parallelism 1 (or PARALLELISM),
//                                            one feeder thread per stream
//   ordalo_frame_path chain-inline STREAMS FRAMES [all]
//                                            the chain with m2 to m4 inline:
//                                            m1's worker runs all four; with
//                                            "all", m1 too: the feeders run
//                                            the whole chain
//   ordalo_frame_path profiled STREAMS FRAMES p|t|pt [PARALLELISM]
//                                            the chain with profiling (p),
//                                            tracing (t) or both (pt) on;
//                                            t alone records nothing, as
//                                            the pipeline makes its records
//                                            only with profiling on
//   ordalo_frame_path slow FRAMES            one module that costs 50 us of CPU
//                                            per frame, fed as fast as it takes
//   ordalo_frame_path idle                   the chain at 100 frames/s for 3 s
//   ordalo_frame_path stop                   Stop of an idle started chain
//   ordalo_frame_path frame                  Create, mask and release a frame
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ordalo {
namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

class PathPass : public Module {
 public:
  explicit PathPass(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override { return 0; }
};

class PathSlow : public Module {
 public:
  explicit PathSlow(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override {
    const auto until = Clock::now() + std::chrono::microseconds(50);
    while (Clock::now() < until) {
    }
    return 0;
  }
};

class PathSource : public SourceModule {
 public:
  explicit PathSource(const std::string& name) : SourceModule(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
};

class PathFeed : public SourceHandler {
 public:
  PathFeed(SourceModule* module, const std::string& stream_id) : SourceHandler(module, stream_id) {}
  bool Open() override { return true; }
  void Close() override {}
  bool Send() {
    auto frame = CreateFrameInfo();
    if (!frame) return false;
    frame->timestamp = next_++;
    return SendData(std::move(frame));
  }

 private:
  int64_t next_ = 0;  // used by the stream's one feeder thread
};

ORDALO_REGISTER_MODULE(PathPass, "FramePathPass");
ORDALO_REGISTER_MODULE(PathSlow, "FramePathSlow");
ORDALO_REGISTER_MODULE(PathSource, "FramePathSource");

std::string ChainJson(int modules, bool slow, bool profiling = false, bool tracing = false,
                      int parallelism = 1, bool inline_tail = false, bool inline_all = false) {
  std::ostringstream os;
  os << "{";
  if (profiling || tracing) {
    os << R"("profiler_config": {"enable_profiling": )" << (profiling ? "true" : "false")
       << R"(, "enable_tracing": )" << (tracing ? "true" : "false") << "}, ";
  }
  os << R"("src": {"class_name": "FramePathSource", "next_modules": ["m1"]})";
  for (int i = 1; i <= modules; ++i) {
    os << ", \"m" << i << "\": {\"class_name\": \""
       << (slow && i == modules ? "FramePathSlow" : "FramePathPass") << "\"";
    const bool is_inline = (inline_tail && i > 1) || inline_all;
    if (is_inline) os << ", \"inline\": true";
    if (parallelism != 1 && !is_inline) os << ", \"parallelism\": " << parallelism;
    if (i < modules) os << ", \"next_modules\": [\"m" << i + 1 << "\"]";
    os << "}";
  }
  os << "}";
  return os.str();
}

// A started pipeline with `streams` fed streams, counting the frames that leave it.
class Rig {
 public:
  Rig(const std::string& json, int streams) : pipeline_("frame-path") {
    ODGraphConfig config;
    pipeline_.SetFrameDoneCallback([this](std::shared_ptr<ODFrameInfo> frame) {
      if (!frame->IsEos()) done_.fetch_add(1, std::memory_order_relaxed);
    });
    if (!config.ParseByJSONStr(json) || !pipeline_.BuildPipeline(config) || !pipeline_.Start()) {
      std::fprintf(stderr, "the pipeline did not build or start\n");
      std::exit(1);
    }
    auto* source = dynamic_cast<SourceModule*>(pipeline_.GetModule("src"));
    for (int i = 0; i < streams; ++i) {
      feeds_.push_back(std::make_shared<PathFeed>(source, "stream-" + std::to_string(i)));
      source->AddSource(feeds_.back());
    }
  }
  ~Rig() { pipeline_.Stop(); }

  Pipeline& pipeline() { return pipeline_; }
  PathFeed* feed(int i) { return feeds_[i].get(); }

  // Sends `frames` frames spread over the streams and waits until all have
  // left; returns wall and CPU seconds.
  std::pair<double, double> Pump(long frames) {
    done_.store(0);
    const int n = static_cast<int>(feeds_.size());
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> feeders;
    for (int i = 0; i < n; ++i) {
      feeders.emplace_back([this, frames, n, i] {
        const long share = frames / n + (i < frames % n ? 1 : 0);
        for (long k = 0; k < share; ++k) feeds_[i]->Send();
      });
    }
    for (std::thread& t : feeders) t.join();
    while (done_.load() < frames) std::this_thread::yield();
    return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds() - cpu};
  }

 private:
  Pipeline pipeline_;
  std::atomic<long> done_{0};
  std::vector<std::shared_ptr<PathFeed>> feeds_;
};

void Throughput(const char* name, Rig* rig, long frames) {
  rig->Pump(frames / 10);  // warm-up
  const auto r = rig->Pump(frames);
  std::printf("%s frames/s=%.0f cpu_s_per_million_frames=%.2f cores=%.2f\n", name, frames / r.first,
              r.second / frames * 1e6, r.second / r.first);
}

int Run(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const int parallelism = [&](int at) {
    return argc > at ? std::max(1, std::atoi(argv[at])) : 1;
  }(what == "chain" ? 4 : 5);
  if (what == "chain" && argc > 3) {
    Rig rig(ChainJson(4, false, false, false, parallelism), std::atoi(argv[2]));
    Throughput(("chain streams=" + std::string(argv[2])).c_str(), &rig, std::atol(argv[3]));
  } else if (what == "chain-inline" && argc > 3) {
    const bool all = argc > 4 && std::string(argv[4]) == "all";
    Rig rig(ChainJson(4, false, false, false, 1, true, all), std::atoi(argv[2]));
    Throughput(("chain-inline" + std::string(all ? " all" : "") + " streams=" + argv[2]).c_str(),
               &rig, std::atol(argv[3]));
  } else if (what == "profiled" && argc > 4) {
    // profiled STREAMS FRAMES p|t|pt: profiling, tracing or both.
    const std::string how = argv[4];
    Rig rig(ChainJson(4, false, how.find('p') != std::string::npos,
                      how.find('t') != std::string::npos, parallelism),
            std::atoi(argv[2]));
    Throughput(("profiled " + how + " streams=" + std::string(argv[2])).c_str(), &rig,
               std::atol(argv[3]));
  } else if (what == "slow" && argc > 2) {
    Rig rig(ChainJson(1, true), 1);
    Throughput("slow", &rig, std::atol(argv[2]));
  } else if (what == "idle") {
    Rig rig(ChainJson(4, false), 1);
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < 300; ++i) {
      rig.feed(0)->Send();
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("idle cpu_ms_per_s=%.2f\n", (CpuSeconds() - cpu) / wall * 1000);
  } else if (what == "stop") {
    std::vector<double> ms;
    for (int i = 0; i < 15; ++i) {
      Rig rig(ChainJson(4, false), 1);
      rig.Pump(100);
      // Long enough for every worker and the event bus to be asleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const auto start = Clock::now();
      rig.pipeline().Stop();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("stop ms median=%.2f min=%.2f max=%.2f\n", ms[ms.size() / 2], ms.front(),
                ms.back());
  } else if (what == "frame") {
    constexpr int kFrames = 2000000;
    std::vector<double> ns;
    for (int r = 0; r < 5; ++r) {
      const auto start = Clock::now();
      for (int i = 0; i < kFrames; ++i) {
        auto frame = ODFrameInfo::Create("stream-0");
        frame->SetModulesMask(48);
        if (frame->GetModulesMask() != 48) return 1;
      }
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                   kFrames);
    }
    std::sort(ns.begin(), ns.end());
    std::printf("frame ns median=%.1f min=%.1f\n", ns[2], ns[0]);
  } else {
    std::fprintf(
        stderr,
        "usage: ordalo_frame_path chain STREAMS FRAMES [PARALLELISM] | chain-inline STREAMS "
        "FRAMES [all] | profiled STREAMS FRAMES p|t|pt [PARALLELISM] | "
        "slow FRAMES | idle | stop | frame\n");
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace ordalo

int main(int argc, char** argv) { return ordalo::Run(argc, argv); }
