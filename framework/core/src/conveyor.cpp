#include <ordalo/ordalo_connector.h>
#include <ordalo/ordalo_logging.h>
#include <sched.h>

#include <cstdint>
#include <new>
#include <thread>

namespace ordalo {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that finds its conveyor empty, or a producer that finds
// it full, may keep looking before it sleeps. When frames follow each other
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

// How many threads of the process may spin at once: a quarter of the cores
// this process may run on, and none below four. On a small or shared
// machine a spinning thread takes the core from the very thread it waits
// for, so there a thread that finds nothing to do sleeps at once.
int SpinBudget() {
  static const int budget = [] {
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      const int allowed = CPU_COUNT(&set);
      if (cpus == 0 || allowed < cpus) cpus = allowed;
    }
    return cpus >= 4 ? cpus / 2 : 0;
  }();
  return budget;
}

std::atomic<int> s_spinners{0};

// Polls `ready` for up to kSpinWindow, if the spin budget has room. Returns
// 1 when it became ready, 0 when the window passed, -1 when it did not spin.
// It yields now and then, so that it never keeps the thread it waits for off
// the processor for long.
template <typename Ready>
int MaySpinFor(Ready ready) {
  const int budget = SpinBudget();
  if (budget == 0) return -1;
  if (s_spinners.fetch_add(1, std::memory_order_relaxed) >= budget) {
    s_spinners.fetch_sub(1, std::memory_order_relaxed);
    return -1;
  }
  int result = 0;
  const Clock::time_point until = Clock::now() + kSpinWindow;
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      result = 1;
      break;
    }
    if (i % 64 != 0) {
      CpuRelax();
      continue;
    }
    if (Clock::now() >= until) break;
    std::this_thread::yield();
  }
  s_spinners.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

// A flag that is never set, for the pop without a stop flag.
const std::atomic<bool> s_never{false};

inline std::ptrdiff_t Diff(size_t a, size_t b) { return static_cast<std::ptrdiff_t>(a - b); }

}  // namespace

Conveyor::Conveyor(size_t max_size) : max_size_(max_size) {
  slots_ = new (std::nothrow) Slot[max_size_ == 0 ? 1 : max_size_];
  if (slots_ == nullptr) {
    LOGE(CORE) << "Conveyor::Conveyor() failed to allocate room for " << max_size_
               << " frames; it refuses every frame.";
    max_size_ = 0;
    return;
  }
  for (size_t i = 0; i < max_size_; ++i) slots_[i].turn.store(2 * i, std::memory_order_relaxed);
  if (max_size_ > 0) low_water_ = max_size_ <= 4 ? max_size_ - 1 : max_size_ - max_size_ / 4;
}

Conveyor::~Conveyor() { delete[] slots_; }

// Slot i % max_size_ takes push ticket i when its turn equals 2 i, and pop
// ticket i when its turn equals 2 i + 1; the pop then hands it to push ticket
// i + max_size_ (turn 2 (i + max_size_)). Doubling keeps "holds ticket i" and
// "free for the next ticket" apart even for a single slot. A ticket is
// claimed by advancing tail_ or head_ with a compare-and-swap, so a slot is
// written by one thread at a time and the queue never holds more than
// max_size_ frames. The turn is read and written sequentially consistent: it
// pairs with the sleeper counts (see below).
bool Conveyor::TryPush(std::shared_ptr<ODFrameInfo>& data) {
  if (max_size_ == 0) return false;
  size_t pos = tail_.load(std::memory_order_relaxed);
  while (true) {
    Slot& slot = slots_[pos % max_size_];
    const std::ptrdiff_t diff = Diff(slot.turn.load(), 2 * pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot.data = std::move(data);
        slot.turn.store(2 * pos + 1);
        return true;
      }
    } else if (diff < 0) {
      return false;  // the slot still holds the frame of max_size_ pushes ago
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

bool Conveyor::TryPop(std::shared_ptr<ODFrameInfo>* out) {
  if (max_size_ == 0) return false;
  size_t pos = head_.load(std::memory_order_relaxed);
  while (true) {
    Slot& slot = slots_[pos % max_size_];
    const std::ptrdiff_t diff = Diff(slot.turn.load(), 2 * pos + 1);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        *out = std::move(slot.data);
        slot.turn.store(2 * (pos + max_size_));
        return true;
      }
    } else if (diff < 0) {
      return false;  // nothing pushed there yet (or its push not finished)
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

bool Conveyor::HasFrame() const {
  if (max_size_ == 0) return false;
  const size_t pos = head_.load(std::memory_order_relaxed);
  return Diff(slots_[pos % max_size_].turn.load(), 2 * pos + 1) >= 0;
}

bool Conveyor::HasRoom() const {
  if (max_size_ == 0) return false;
  const size_t pos = tail_.load(std::memory_order_relaxed);
  return Diff(slots_[pos % max_size_].turn.load(), 2 * pos) >= 0;
}

// A thread about to sleep raises its side's flag (or count), then looks at
// the queue once more under data_lock_ before it waits; the other side
// changes the queue, then reads the flag. Both orders are sequentially
// consistent, so at least one of the two sees the other: either the sleeper
// finds the change, or the waker finds the flag and takes data_lock_, which
// it gets only once the sleeper waits. A clear flag costs the waker nothing.
// The worker's flag is cleared by the push that claims its wake-up, so of the
// pushes made while the woken worker is still getting back onto a core only
// the first pays for a wake-up.
void Conveyor::WakeWaitingConsumer() {
  if (!consumer_asleep_.load() || !consumer_asleep_.exchange(false)) return;
  { std::lock_guard<std::mutex> lk(data_lock_); }
  notempty_cond_.notify_all();
}

void Conveyor::WakeWaitingProducers(bool draining) {
  if (waiting_producers_.load() == 0) return;
  // Producers refused by a full queue are woken once it has drained by a
  // quarter of its capacity (at once for a capacity of up to 4), one per
  // frame taken from then on, so that a woken producer finds room for
  // several frames and its wake-up serves more than one of them.
  if (!draining && GetBufferSize() > low_water_) return;
  { std::lock_guard<std::mutex> lk(data_lock_); }
  if (draining) {
    notfull_cond_.notify_all();
  } else {
    notfull_cond_.notify_one();
  }
}

bool Conveyor::PushDataBuffer(std::shared_ptr<ODFrameInfo> data) {
  if (!TryPush(data)) {
    fail_time_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Written only when it changes: the line stays shared while pushes succeed.
  if (fail_time_.load(std::memory_order_relaxed) != 0) {
    fail_time_.store(0, std::memory_order_relaxed);
  }
  WakeWaitingConsumer();
  return true;
}

std::shared_ptr<ODFrameInfo> Conveyor::PopDataBuffer() { return PopDataBuffer(s_never); }

std::shared_ptr<ODFrameInfo> Conveyor::PopDataBuffer(const std::atomic<bool>& stop) {
  std::shared_ptr<ODFrameInfo> data;
  if (!TryPop(&data)) {
    if (stop.load()) return nullptr;
    // The clock is read only when there may be a wait: the usual pop under
    // load finds a frame at once.
    const Clock::time_point deadline = Clock::now() + rel_time_;
    if (pop_spin_.ShouldSpin()) {
      const int spun = MaySpinFor([&] { return HasFrame() || stop.load(); });
      if (spun >= 0) pop_spin_.Record(spun == 1);
    }
    if (!TryPop(&data)) {
      std::unique_lock<std::mutex> lk(data_lock_);
      while (true) {
        consumer_asleep_.store(true);
        if (TryPop(&data) || stop.load()) break;
        if (notempty_cond_.wait_until(lk, deadline) == std::cv_status::timeout) {
          TryPop(&data);
          break;
        }
      }
      consumer_asleep_.store(false);
    }
    if (!data) return nullptr;
  }
  WakeWaitingProducers(false);
  return data;
}

std::vector<std::shared_ptr<ODFrameInfo>> Conveyor::PopAllDataBuffer() {
  std::vector<std::shared_ptr<ODFrameInfo>> out;
  std::shared_ptr<ODFrameInfo> data;
  while (TryPop(&data)) out.push_back(std::move(data));
  WakeWaitingProducers(true);
  return out;
}

uint32_t Conveyor::GetBufferSize() {
  // head_ first: tail_ only grows, so the difference never goes below 0.
  const size_t head = head_.load();
  const size_t tail = tail_.load();
  const size_t size = tail - head;
  return static_cast<uint32_t>(size < max_size_ ? size : max_size_);
}

size_t Conveyor::GetFailTime() { return fail_time_.load(std::memory_order_relaxed); }

bool Conveyor::WaitForRoom(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  if (HasRoom()) return true;
  if (stop.load()) return false;
  const Clock::time_point deadline = Clock::now() + timeout;
  if (push_spin_.ShouldSpin()) {
    const int spun = MaySpinFor([&] { return HasRoom() || stop.load(); });
    if (spun >= 0) push_spin_.Record(spun == 1);
  }
  std::unique_lock<std::mutex> lk(data_lock_);
  waiting_producers_.fetch_add(1);
  notfull_cond_.wait_until(lk, deadline, [&] { return HasRoom() || stop.load(); });
  waiting_producers_.fetch_sub(1);
  return HasRoom();
}

void Conveyor::WakeProducers() {
  {
    // A producer between its look at the stop flag and its wait holds the
    // lock; taking it here makes sure that producer is asleep, and so woken.
    std::lock_guard<std::mutex> lk(data_lock_);
  }
  notfull_cond_.notify_all();
}

void Conveyor::WakeConsumers() {
  { std::lock_guard<std::mutex> lk(data_lock_); }
  notempty_cond_.notify_all();
}

}  // namespace ordalo
