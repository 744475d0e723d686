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
#include <ordalo/detail/thread_annotations.h>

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
  int frames_per_iteration = 20000;      // throughput scenarios a, b, c, f, j, k
  int slow_frames_per_iteration = 2000;  // back-pressure scenario e
  int latency_samples = 2000;            // scenario d
  int idle_frames = 100;                 // scenario l, at 100 frames/s
  int stops = 10;                        // scenario m
  int rss_frames = 2000;                 // scenario p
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
    detail::UniqueLock lk(mutex_);
    cond_.wait(lk.native(),
               [this]() ORDALO_REQUIRES(mutex_) { return count_.load() >= target_.load(); });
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
    detail::UniqueLock lk(mutex_);
    cond_.wait(lk.native(), [this]() ORDALO_REQUIRES(mutex_) { return done_; });
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ ORDALO_GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point at_ ORDALO_GUARDED_BY(mutex_);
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

  std::mutex mutex_;
  std::condition_variable start_cond_;
  std::condition_variable done_cond_;
  const std::function<void(int)>* job_ ORDALO_GUARDED_BY(mutex_) = nullptr;
  uint64_t round_ ORDALO_GUARDED_BY(mutex_) = 0;
  int pending_ ORDALO_GUARDED_BY(mutex_) = 0;
  bool quit_ ORDALO_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

// CPU seconds (user + system) that every thread of this process has used so
// far (getrusage RUSAGE_SELF): the idle threads of earlier scenarios add
// nothing, the competing processes of scenario k are not counted.
double ProcessCpuSeconds();

// Wall and CPU time of the measured part of a run, summed over iterations,
// and the frames it moved. Report() sets the counters fps, cpu_s_per_Mf (CPU
// seconds per million frames) and cores (CPU seconds per wall second).
class RunMeter {
 public:
  void Start() {
    wall_start_ = std::chrono::steady_clock::now();
    cpu_start_ = ProcessCpuSeconds();
  }
  void Stop(int64_t frames) {
    seconds_ +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    cpu_seconds_ += ProcessCpuSeconds() - cpu_start_;
    frames_ += frames;
  }
  void Report(benchmark::State& state) const;
  int64_t frames() const { return frames_; }

 private:
  std::chrono::steady_clock::time_point wall_start_;
  double cpu_start_ = 0;
  double seconds_ = 0;
  double cpu_seconds_ = 0;
  int64_t frames_ = 0;
};

// The cores this process may run on (its affinity mask: 2 under taskset -c 0,1).
unsigned UsableCores();

// One busy-looping child process per usable core for the lifetime of the
// object: the "other programs on the machine" of scenario k. The children
// are killed and reaped by the destructor.
class CompetingLoad {
 public:
  CompetingLoad();
  ~CompetingLoad();
  CompetingLoad(const CompetingLoad&) = delete;
  CompetingLoad& operator=(const CompetingLoad&) = delete;

 private:
  std::vector<int> children_;  // pids
};

// Paces a feeder at `per_second` sends: Wait() sleeps until the next slot.
class Pacer {
 public:
  explicit Pacer(int per_second)
      : period_(std::chrono::nanoseconds(1000000000LL / per_second)),
        next_(std::chrono::steady_clock::now()) {}
  void Wait() {
    next_ += period_;
    std::this_thread::sleep_until(next_);
  }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

// Peak resident set size of a child process that runs `probe` (one of
// "ordalo", "traced", "threads", or "empty_process", which runs nothing): this binary started again
// with
// --rss_probe=<probe>. Returns megabytes, or a negative value on failure.
double MeasureChildPeakRss(const std::string& probe);
// The child's side: builds the pipeline of `probe`, runs rss_frames frames
// through it and prints its peak RSS in kilobytes. Returns the exit status.
int RunRssProbe(const std::string& probe);
int RunOrdaloRssProbe(bool traced, int frames);  // bench_pipeline.cpp
int RunThreadsRssProbe(int frames);              // bench_threads.cpp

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
constexpr char kCpuPerMframe[] = "cpu_s_per_Mf";
constexpr char kCores[] = "cores";
constexpr char kStopP50[] = "stop_ms_p50";
constexpr char kStopMax[] = "stop_ms_max";
constexpr char kPeakRss[] = "peak_rss_MB";

// Each registers the benchmarks of scenario `letter` that its file holds, if
// any; main() goes through the letters so that the output follows them.
void RegisterPipelineBenchmarks(char letter);     // a-f, j-m, p, ours
void RegisterTbbBenchmarks(char letter);          // a-e, j-l, oneTBB flow graph
void RegisterThreadChainBenchmarks(char letter);  // a-e, j-l, p, hand-written threads and queues
void RegisterLoggingBenchmarks(char letter);      // g
void RegisterRingBenchmarks(char letter);         // h
void RegisterGraphBenchmarks(char letter);        // i
void RegisterMicroBenchmarks(char letter);        // x, behind the changes in README.md

}  // namespace bench
}  // namespace ordalo

#endif  // ORDALO_BENCH_BENCH_COMMON_H_
