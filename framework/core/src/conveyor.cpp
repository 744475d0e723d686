#include <ordalo/ordalo_connector.h>

#include <thread>

namespace ordalo {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that finds its conveyor empty, or a producer that finds
// it full, keeps looking before it sleeps. When frames follow each other
// faster than this, neither side sleeps, and neither pays for waking the
// other (several microseconds per wake-up, more on a virtual machine).
constexpr std::chrono::microseconds kSpinWindow(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `ready` until it holds (true) or kSpinWindow has passed (false). It
// yields now and then, so that on a busy machine it never keeps the thread
// it waits for off the processor.
template <typename Ready>
bool SpinFor(Ready ready) {
  const Clock::time_point until = Clock::now() + kSpinWindow;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 64 != 0) {
      CpuRelax();
      continue;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

}  // namespace

Conveyor::Conveyor(size_t max_size) : max_size_(max_size) {}

bool Conveyor::PushDataBuffer(std::shared_ptr<ODFrameInfo> data) {
  {
    std::lock_guard<std::mutex> lk(data_lock_);
    if (dataq_.size() >= max_size_) {
      ++fail_time_;
      return false;
    }
    dataq_.push(std::move(data));
    queued_.store(dataq_.size(), std::memory_order_relaxed);
    fail_time_ = 0;
  }
  notempty_cond_.notify_one();
  return true;
}

std::shared_ptr<ODFrameInfo> Conveyor::PopDataBuffer() {
  // The clock is read only when there may be a wait: the usual pop under
  // load finds a frame at once.
  Clock::time_point deadline;
  if (queued_.load(std::memory_order_relaxed) == 0) {
    deadline = Clock::now() + rel_time_;
    if (pop_spin_.ShouldSpin()) {
      pop_spin_.Record(SpinFor([this] { return queued_.load(std::memory_order_relaxed) != 0; }));
    }
  }
  std::shared_ptr<ODFrameInfo> data;
  bool wake;
  {
    std::unique_lock<std::mutex> lk(data_lock_);
    if (dataq_.empty()) {
      if (deadline == Clock::time_point()) deadline = Clock::now() + rel_time_;
      if (!notempty_cond_.wait_until(lk, deadline, [this] { return !dataq_.empty(); })) {
        return nullptr;
      }
    }
    data = std::move(dataq_.front());
    dataq_.pop();
    queued_.store(dataq_.size(), std::memory_order_relaxed);
    // A producer that starts waiting after the lock is released sees the room
    // in its predicate, so counting the waiters here loses no wake-up.
    wake = waiting_producers_ > 0;
  }
  if (wake) notfull_cond_.notify_one();
  return data;
}

std::vector<std::shared_ptr<ODFrameInfo>> Conveyor::PopAllDataBuffer() {
  std::vector<std::shared_ptr<ODFrameInfo>> out;
  bool wake;
  {
    std::lock_guard<std::mutex> lk(data_lock_);
    out.reserve(dataq_.size());
    while (!dataq_.empty()) {
      out.push_back(std::move(dataq_.front()));
      dataq_.pop();
    }
    queued_.store(0, std::memory_order_relaxed);
    wake = waiting_producers_ > 0;
  }
  if (wake) notfull_cond_.notify_all();
  return out;
}

uint32_t Conveyor::GetBufferSize() {
  std::lock_guard<std::mutex> lk(data_lock_);
  return static_cast<uint32_t>(dataq_.size());
}

size_t Conveyor::GetFailTime() {
  std::lock_guard<std::mutex> lk(data_lock_);
  return fail_time_;
}

bool Conveyor::WaitForRoom(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  const Clock::time_point deadline = Clock::now() + timeout;
  if (push_spin_.ShouldSpin()) {
    push_spin_.Record(SpinFor(
        [&] { return queued_.load(std::memory_order_relaxed) < max_size_ || stop.load(); }));
  }
  std::unique_lock<std::mutex> lk(data_lock_);
  ++waiting_producers_;
  notfull_cond_.wait_until(lk, deadline, [&] { return dataq_.size() < max_size_ || stop.load(); });
  --waiting_producers_;
  return dataq_.size() < max_size_;
}

void Conveyor::WakeProducers() {
  {
    // A producer between its look at the stop flag and its wait holds the
    // lock; taking it here makes sure that producer is asleep, and so woken.
    std::lock_guard<std::mutex> lk(data_lock_);
  }
  notfull_cond_.notify_all();
}

}  // namespace ordalo
