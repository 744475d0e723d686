// Getting started with libordalo_core: a module written in code, a pipeline
// built from a JSON string, one stream added at run time, its end-of-stream
// message, and the profile of the run.
//
// A stream needs a source module to come from, so there are two small classes:
// Counter, a source whose stream carries the numbers 0 to 99, and Summer, the
// module that adds them up.
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>
#include <ordalo/profiler/pipeline_profiler.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The module: Process runs on the pipeline's worker threads, one frame at a time per stream.
class Summer : public ordalo::Module {
 public:
  explicit Summer(const std::string& name) : Module(name) {}
  bool Open(ordalo::ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
    sum_ += frame->collection.Get<int>("number");
    return 0;  // hand the frame on
  }
  long sum() const { return sum_; }

 private:
  std::atomic<long> sum_{0};
};
ORDALO_REGISTER_MODULE(Summer, "Summer");

// One stream: a thread of its own that sends 100 frames and the end of the stream.
class NumberStream : public ordalo::SourceHandler {
 public:
  using SourceHandler::SourceHandler;
  ~NumberStream() override { Close(); }
  bool Open() override {
    thread_ = std::thread([this] {
      for (int i = 0; i < 100; ++i) {
        auto frame = CreateFrameInfo();
        frame->timestamp = i;
        frame->collection.Add("number", i);
        SendData(frame);
      }
      SendData(CreateFrameInfo(/*eos=*/true));
    });
    return true;
  }
  void Close() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class Counter : public ordalo::SourceModule {
 public:
  using SourceModule::SourceModule;
  bool Open(ordalo::ModuleParamSet) override { return true; }
  void Close() override { RemoveSources(); }
};
ORDALO_REGISTER_MODULE(Counter, "Counter");

// Stream messages arrive on the pipeline's own thread.
class EosWaiter : public ordalo::StreamMsgObserver {
 public:
  void Update(const ordalo::StreamMsg& msg) override {
    if (msg.type != ordalo::EOS_MSG) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return ended_; });
  }

 private:
  std::mutex mutex_;  // guards ended_
  std::condition_variable cv_;
  bool ended_ = false;
};

const char* const kGraph = R"({
  "profiler_config": {"enable_profiling": true},
  "counter": {"class_name": "Counter", "next_modules": ["summer"]},
  "summer": {"class_name": "Summer"}
})";

// The pipeline lives inside this function, so that it is gone before logging
// is shut down in main().
int RunHello() {
  ordalo::ODGraphConfig config;
  if (!config.ParseByJSONStr(kGraph)) return 1;

  EosWaiter waiter;  // outlives the pipeline that calls it
  ordalo::Pipeline pipeline("hello");
  pipeline.SetStreamMsgObserver(&waiter);
  if (!pipeline.BuildPipeline(config) || !pipeline.Start()) return 1;

  auto* counter = dynamic_cast<ordalo::SourceModule*>(pipeline.GetModule("counter"));
  counter->AddSource(std::make_shared<NumberStream>(counter, "numbers"));
  const bool ended = waiter.Wait(std::chrono::seconds(60));
  pipeline.Stop();

  const long sum = dynamic_cast<Summer*>(pipeline.GetModule("summer"))->sum();
  std::printf("stream ended: %s, sum of 0..99: %ld\n", ended ? "yes" : "no", sum);
  const ordalo::PipelineProfile profile = pipeline.GetProfiler()->GetProfile();
  for (const auto& module : profile.module_profiles) {
    for (const auto& process : module.process_profiles) {
      char latency[32] = "-";  // a source's frames start inside it: no latency there
      if (process.latency_avg >= 0)
        std::snprintf(latency, sizeof(latency), "%.3f", process.latency_avg);
      std::printf("%-14s %-12s %4llu frames  latency avg %s ms\n", module.module_name.c_str(),
                  process.process_name.c_str(), static_cast<unsigned long long>(process.completed),
                  latency);
    }
  }
  std::printf("%-14s %-12s %4llu frames out\n", "hello", "OVERALL",
              static_cast<unsigned long long>(profile.overall_profile.completed));
  return ended && sum == 4950 ? 0 : 1;
}

int main() {
  ordalo::InitOrdaloLogging(nullptr);
  const int result = RunHello();
  ordalo::ShutdownOrdaloLogging();
  return result;
}
