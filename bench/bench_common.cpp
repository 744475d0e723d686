/*
 * Measures throughput, CPU time, latency and peak memory for the benchmarks, and supplies the
 * threads and processes that generate load. Feeder threads wait on a round counter under one
 * mutex, and the caller blocks until the last of them reports back. Peak memory is taken by
 * starting this binary again: the parent passes a probe name and frame count, and the child prints
 * one number that the parent reads through a pipe.
 */
#include "bench_common.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ordalo {
namespace bench {

RunSizes& Sizes() {
  static RunSizes sizes;
  return sizes;
}

double SlowModuleCapacity() {
  // The static initialiser runs once. Each call spins for at least 50 us, so the result cannot
  // exceed 20000 frames/s.
  static const double capacity = [] {
    constexpr int kCalls = 2000;
    BusyWork(kSlowWork);  // fault in the clock's code path first
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) BusyWork(kSlowWork);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return kCalls / spent.count();
  }();
  return capacity;
}

Crew::Crew(int size) {
  threads_.reserve(size);
  for (int i = 0; i < size; ++i) threads_.emplace_back(&Crew::Loop, this, i);
}

Crew::~Crew() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    quit_ = true;
  }
  start_cond_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Crew::Run(const std::function<void(int)>& job) {
  detail::UniqueLock lk(mutex_);
  // Only the address is kept. That is enough because Run() does not return until pending_ is back
  // to 0, so the caller's function outlives every use.
  job_ = &job;
  pending_ = size();
  ++round_;
  start_cond_.notify_all();
  done_cond_.wait(lk.native(), [this]() ORDALO_REQUIRES(mutex_) { return pending_ == 0; });
  job_ = nullptr;
}

void Crew::Loop(int index) {
  // Starts equal to round_, so a thread that first gets here after Run() has begun round 1 still
  // sees a new round and takes its job. Updating it afterwards keeps a fast thread from running
  // the same round twice.
  uint64_t seen = 0;
  while (true) {
    const std::function<void(int)>* job;
    {
      detail::UniqueLock lk(mutex_);
      start_cond_.wait(lk.native(),
                       [&]() ORDALO_REQUIRES(mutex_) { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
      job = job_;
    }
    (*job)(index);
    std::lock_guard<std::mutex> lk(mutex_);
    if (--pending_ == 0) done_cond_.notify_one();
  }
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void RunMeter::Report(benchmark::State& state) const {
  if (seconds_ <= 0 || frames_ <= 0) return;
  // For example, 20000 frames in 0.5 s using 1 CPU second give 40000 fps, 50 CPU seconds per
  // million frames and 2 cores.
  state.counters[kFps] = frames_ / seconds_;
  state.counters[kCpuPerMframe] = cpu_seconds_ / frames_ * 1e6;
  state.counters[kCores] = cpu_seconds_ / seconds_;
  state.SetItemsProcessed(frames_);
}

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

CompetingLoad::CompetingLoad() {
  const pid_t parent = getpid();
  for (unsigned i = 0; i < UsableCores(); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Only system calls and a loop: after fork() in a threaded process the
      // child may call nothing that could need a lock another thread held.
      // It dies with the benchmark, even one that is killed mid-run.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before prctl() took effect, in which case no signal would come; a
      // changed parent pid reveals that.
      if (getppid() != parent) _exit(0);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) children_.push_back(pid);
  }
}

CompetingLoad::~CompetingLoad() {
  // Signal all children before reaping, so none keeps spinning while another is waited for.
  for (int pid : children_) kill(pid, SIGKILL);
  for (int pid : children_) waitpid(pid, nullptr, 0);
}

double MeasureChildPeakRss(const std::string& probe) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return -1;
  // readlink() does not terminate the string; the size passed above leaves room for this byte.
  self[n] = '\0';
  const std::string command = std::string("'") + self + "' --rss_probe=" + probe +
                              " --rss_frames=" + std::to_string(Sizes().rss_frames);
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long kilobytes = -1;
  if (std::fscanf(child, "%ld", &kilobytes) != 1) kilobytes = -1;
  // A child that exits with an error voids the figure, even if a number was read.
  if (pclose(child) != 0) return -1;
  return kilobytes < 0 ? -1 : kilobytes / 1024.0;
}

int RunRssProbe(const std::string& probe) {
  int status = probe == "empty_process" ? 0 : 1;
  if (probe == "ordalo") status = RunOrdaloRssProbe(false, Sizes().rss_frames);
  if (probe == "traced") status = RunOrdaloRssProbe(true, Sizes().rss_frames);
  if (probe == "threads") status = RunThreadsRssProbe(Sizes().rss_frames);
  if (status != 0) return status;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

void ReportLatency(benchmark::State& state, std::vector<int64_t>* samples_ns) {
  if (samples_ns->empty()) return;
  std::sort(samples_ns->begin(), samples_ns->end());
  auto at = [&](double q) {
    // With 2000 samples the median is index 1000 and the 99th percentile index 1980; a single
    // sample serves as both.
    const size_t i = std::min(samples_ns->size() - 1, static_cast<size_t>(q * samples_ns->size()));
    return static_cast<double>((*samples_ns)[i]) / 1000.0;
  };
  state.counters[kP50] = at(0.50);
  state.counters[kP99] = at(0.99);
}

}  // namespace bench
}  // namespace ordalo
