#include "bench_common.h"

namespace ordalo {
namespace bench {

RunSizes& Sizes() {
  static RunSizes sizes;
  return sizes;
}

double SlowModuleCapacity() {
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
  std::unique_lock<std::mutex> lk(mutex_);
  job_ = &job;
  pending_ = size();
  ++round_;
  start_cond_.notify_all();
  done_cond_.wait(lk, [this] { return pending_ == 0; });
  job_ = nullptr;
}

void Crew::Loop(int index) {
  uint64_t seen = 0;
  while (true) {
    const std::function<void(int)>* job;
    {
      std::unique_lock<std::mutex> lk(mutex_);
      start_cond_.wait(lk, [&] { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
      job = job_;
    }
    (*job)(index);
    std::lock_guard<std::mutex> lk(mutex_);
    if (--pending_ == 0) done_cond_.notify_one();
  }
}

void ReportLatency(benchmark::State& state, std::vector<int64_t>* samples_ns) {
  if (samples_ns->empty()) return;
  std::sort(samples_ns->begin(), samples_ns->end());
  auto at = [&](double q) {
    const size_t i = std::min(samples_ns->size() - 1, static_cast<size_t>(q * samples_ns->size()));
    return static_cast<double>((*samples_ns)[i]) / 1000.0;
  };
  state.counters[kP50] = at(0.50);
  state.counters[kP99] = at(0.99);
}

}  // namespace bench
}  // namespace ordalo
