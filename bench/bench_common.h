// Helpers shared by the benchmark scenarios: run sizes, the simulated module
// work, a completion latch, a crew of feeder threads and the naming scheme the
// ratio table relies on.
//
// Every scenario is registered once per implementation under the name
// "<scenario>/<implementation>": "ordalo" is this library, every other name
// is a peer (or, in f, the same pipeline with profiling off). The reporter in
// bench_main.cpp pairs them up by scenario.
#ifndef ORDALO_BENCH_BENCH_COMMON_H_
#define ORDALO_BENCH_BENCH_COMMON_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ordalo {
namespace bench {

// Sizes of one run. --quick (the CI smoke run) shrinks them so that every
// benchmark finishes in a fraction of a second.
struct RunSizes {
  int frames_per_iteration = 20000;      // throughput scenarios a, b, c, f
  int slow_frames_per_iteration = 2000;  // back-pressure scenario e
  int latency_samples = 2000;            // scenario d
};
RunSizes& Sizes();

// The time one frame costs the slow module of scenario e.
constexpr std::chrono::microseconds kSlowWork(50);
// Queue length between stages: the library's default max_input_queue_size.
constexpr size_t kQueueSize = 20;

// Burns `d` of CPU time on the calling thread (a busy wait, not a sleep: the
// slow module of e stands for real computation).
inline void BusyWork(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Frames per second the slow module manages when nothing else runs, measured
// once per process on one thread.
double SlowModuleCapacity();

// Counts completed frames; Wait() returns once `target` have completed since
// Reset. Complete() is cheap: only the frame that reaches the target takes
// the lock, so it does not serialise the pipeline under test.
class Latch {
 public:
  void Reset(int64_t target) {
    std::lock_guard<std::mutex> lk(mutex_);
    target_ = target;
    count_.store(0);
  }
  void Complete() {
    if (count_.fetch_add(1) + 1 == target_.load()) {
      std::lock_guard<std::mutex> lk(mutex_);
      cond_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mutex_);
    cond_.wait(lk, [this] { return count_.load() >= target_.load(); });
  }
  int64_t count() const { return count_.load(); }

 private:
  std::mutex mutex_;  // pairs with cond_; target_ is written under it
  std::condition_variable cond_;
  std::atomic<int64_t> target_{0};
  std::atomic<int64_t> count_{0};
};

// One completion at a time, with the moment it happened: the latency probe of
// scenario d. The completing thread takes the time before it signals, so the
// waiter's own wake-up is not part of the figure.
class Probe {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lk(mutex_);
    done_ = false;
  }
  void Complete() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mutex_);
    at_ = now;
    done_ = true;
    cond_.notify_one();
  }
  std::chrono::steady_clock::time_point Wait() {
    std::unique_lock<std::mutex> lk(mutex_);
    cond_.wait(lk, [this] { return done_; });
    return at_;
  }

 private:
  std::mutex mutex_;  // guards done_ and at_
  std::condition_variable cond_;
  bool done_ = false;
  std::chrono::steady_clock::time_point at_;
};

// A fixed set of threads that each run one job per round: the feeders of the
// throughput scenarios, kept alive across iterations so that starting threads
// is not part of what is measured. Run() returns when every job has returned.
class Crew {
 public:
  explicit Crew(int size);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Runs job(i) on thread i, for every thread, and waits for all of them.
  void Run(const std::function<void(int)>& job);
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void Loop(int index);

  std::mutex mutex_;  // guards job_, round_, pending_ and quit_
  std::condition_variable start_cond_;
  std::condition_variable done_cond_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t round_ = 0;
  int pending_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// Splits `total` frames over `parts` feeders: the share of feeder `i`.
inline int ShareOf(int total, int parts, int i) {
  return total / parts + (i < total % parts ? 1 : 0);
}

// Median and 99th percentile, in microseconds, of latencies in nanoseconds.
void ReportLatency(benchmark::State& state, std::vector<int64_t>* samples_ns);

// The implementation name of this library; the ratio table divides its
// figures by those of every other implementation of the same scenario.
constexpr char kOurs[] = "ordalo";

// The counters the ratio table reads.
constexpr char kFps[] = "fps";
constexpr char kCapacityShare[] = "capacity";
constexpr char kP50[] = "p50_us";
constexpr char kP99[] = "p99_us";

// Each registers the benchmarks of scenario `letter` that its file holds, if
// any; main() goes through the letters so that the output follows them.
void RegisterPipelineBenchmarks(char letter);     // a-f, ours
void RegisterTbbBenchmarks(char letter);          // a-e, oneTBB flow graph
void RegisterThreadChainBenchmarks(char letter);  // a-e, hand-written threads and queues
void RegisterLoggingBenchmarks(char letter);      // g
void RegisterRingBenchmarks(char letter);         // h
void RegisterGraphBenchmarks(char letter);        // i
void RegisterMicroBenchmarks(char letter);        // x, behind the changes in README.md

}  // namespace bench
}  // namespace ordalo

#endif  // ORDALO_BENCH_BENCH_COMMON_H_
