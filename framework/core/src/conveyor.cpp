#include <fcntl.h>
#include <linux/futex.h>
#include <ordalo/ordalo_connector.h>
#include <ordalo/ordalo_logging.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "ordalo_wake_batch.h"

namespace ordalo {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that finds its conveyor empty, or a producer that finds
// it full, may keep looking before it sleeps. When frames follow each other
// faster than this, neither side sleeps, and neither pays for waking the
// other (several microseconds per wake-up, more on a virtual machine).
constexpr std::chrono::microseconds kSpinWindow(50);
// A producer's look counts as a success only when room came within this:
// behind a slow worker room comes, but late, and a producer that kept
// looking would burn a core for every frame it hands on. Counted as a
// failure, such a look soon makes its back-off skip the looking, and the
// producer sleeps until the queue has drained by half.
constexpr std::chrono::microseconds kQuickRoom(30);
// How often the machine's count of runnable threads is read again.
constexpr std::chrono::milliseconds kLoadLookPeriod(10);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How many threads of the process may spin at once: half of the cores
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

// Runnable threads on the whole machine (the fourth field of /proc/loadavg,
// a count taken when it is read); 0 when it cannot be read.
int RunnableThreads() {
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "0.12 0.34 0.56 3/789 12345": skip three fields.
  const char* p = text;
  for (int field = 0; field < 3 && p != nullptr; ++field) {
    p = strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  return p != nullptr ? static_cast<int>(strtol(p, nullptr, 10)) : 0;
}

// Whether the machine has a core that nobody wants: fewer runnable threads
// than cores. Under a competing load a spinning thread takes its time slice
// from the thread it waits for, so then nobody spins. Read at most every
// kLoadLookPeriod by whichever thread finds the last look stale.
bool MachineHasSpareCore(Clock::time_point now) {
  static const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  static std::atomic<Clock::rep> next_look{0};
  static std::atomic<bool> spare{true};
  const Clock::rep t = now.time_since_epoch().count();
  Clock::rep due = next_look.load(std::memory_order_relaxed);
  if (t >= due && next_look.compare_exchange_strong(
                      due, t + std::chrono::duration_cast<Clock::duration>(kLoadLookPeriod).count(),
                      std::memory_order_relaxed)) {
    spare.store(RunnableThreads() < cores, std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

std::atomic<int> s_spinners{0};

// Polls `ready` for up to kSpinWindow, if the spin budget has room and the
// machine a spare core. Returns the time it took to become ready, or a
// negative duration when the window passed (-1 ns) or it did not spin
// (-2 ns). It yields now and then, so that it never keeps the thread it
// waits for off the processor for long.
constexpr Clock::duration kNotReady = -std::chrono::nanoseconds(1);
constexpr Clock::duration kDidNotSpin = -std::chrono::nanoseconds(2);

template <typename Ready>
Clock::duration MaySpinFor(Clock::time_point now, Ready ready) {
  const int budget = SpinBudget();
  if (budget == 0 || !MachineHasSpareCore(now)) return kDidNotSpin;
  if (s_spinners.fetch_add(1, std::memory_order_relaxed) >= budget) {
    s_spinners.fetch_sub(1, std::memory_order_relaxed);
    return kDidNotSpin;
  }
  Clock::duration result = kNotReady;
  const Clock::time_point until = now + kSpinWindow;
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      result = Clock::now() - now;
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

constexpr int kEveryone = INT_MAX;
constexpr uint64_t kOneWoken = uint64_t{1} << 32;

// Sleeps while the word holds `seen`, until `deadline` at the latest;
// returns at once when the word has changed already. Spurious returns are
// fine: the callers look again.
template <typename SleepWord>
void SleepOn(SleepWord& sleep, uint32_t seen, Clock::time_point deadline) {
  const Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec relative;
  relative.tv_sec = static_cast<time_t>(ns / 1000000000);
  relative.tv_nsec = static_cast<long>(ns % 1000000000);
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is 32 bits");
  // Counted before the kernel compares the word: a waker that changed the
  // word without seeing the count has changed it before that comparison.
  sleep.sleepers.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sleep.word), FUTEX_WAIT_PRIVATE, seen, &relative,
          nullptr, 0);
  // Leaving takes one wake-up with it if there is one, whether or not it
  // was meant for this thread (it may have timed out): the counts stay
  // within one another, and a sleeper left without its wake-up is woken by
  // the next waker.
  uint64_t state = sleep.sleepers.load();
  while (true) {
    const uint64_t woken = state >> 32;
    const uint64_t next = ((woken > 0 ? woken - 1 : 0) << 32) | ((state & 0xffffffffu) - 1);
    if (sleep.sleepers.compare_exchange_weak(state, next)) break;
  }
}

// Changes the word and wakes up to `count` threads asleep on it, of those
// that no other waker has woken yet; no system call when there are none.
template <typename SleepWord>
void WakeOn(SleepWord& sleep, int count) {
  sleep.word.fetch_add(1);
  uint64_t state = sleep.sleepers.load();
  while (true) {
    const uint64_t asleep = state & 0xffffffffu;
    const uint64_t woken = state >> 32;
    if (asleep <= woken) return;
    const uint64_t next = count == kEveryone ? (asleep << 32) | asleep : state + kOneWoken;
    if (sleep.sleepers.compare_exchange_weak(state, next)) break;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sleep.word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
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
  if (max_size_ > 0) low_water_ = max_size_ <= 4 ? max_size_ - 1 : max_size_ / 2;
  owe_below_ = max_size_ / 2;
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

// A thread about to sleep reads its side's word, raises its flag (or
// count), then looks at the queue once more before it sleeps on the word;
// the other side changes the queue, then reads the flag. Both orders are
// sequentially consistent, so at least one of the two sees the other: either
// the sleeper finds the change, or the waker finds the flag and changes the
// word, which ends the sleep or keeps it from starting. A clear flag costs
// the waker nothing. The worker's flag is cleared by the push that claims
// its wake-up, so of the pushes made while the woken worker is still getting
// back onto a core only the first pays for a wake-up.
void Conveyor::WakeWaitingConsumer() {
  if (!consumer_asleep_.load() || !consumer_asleep_.exchange(false)) return;
  WakeOn(frame_sleep_, kEveryone);
}

void Conveyor::WakeWaitingProducers(bool draining) {
  if (waiting_producers_.load() == 0) return;
  // Producers refused by a full queue are woken once it has drained to half
  // its capacity (at once for a capacity of up to 4), one per frame taken
  // from then on, so that a woken producer finds room for several frames
  // and its wake-up serves more than one of them, while the worker still
  // has half a queue to work on until the producer is back.
  if (!draining && GetBufferSize() > low_water_) return;
  WakeOn(room_sleep_, draining ? kEveryone : 1);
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
  if (consumer_asleep_.load()) {
    internal::WakeBatch* batch = internal::WakeBatch::Current();
    if (batch == nullptr || GetBufferSize() >= owe_below_ || !batch->Owe(this)) {
      WakeWaitingConsumer();
    }
  }
  return true;
}

std::shared_ptr<ODFrameInfo> Conveyor::PopDataBuffer() { return PopDataBuffer(s_never); }

std::shared_ptr<ODFrameInfo> Conveyor::PopDataBuffer(const std::atomic<bool>& stop) {
  std::shared_ptr<ODFrameInfo> data;
  if (!TryPop(&data)) {
    // Nobody downstream may sleep on a wake-up this thread owes while it waits.
    if (internal::WakeBatch* batch = internal::WakeBatch::Current()) batch->Pay();
    if (stop.load()) return nullptr;
    // The clock is read only when there may be a wait: the usual pop under
    // load finds a frame at once.
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = now + rel_time_;
    if (pop_spin_.ShouldSpin()) {
      const Clock::duration spun = MaySpinFor(now, [&] { return HasFrame() || stop.load(); });
      if (spun != kDidNotSpin) pop_spin_.Record(spun != kNotReady);
    }
    while (!TryPop(&data)) {
      const uint32_t seen = frame_sleep_.word.load();
      consumer_asleep_.store(true);
      if (TryPop(&data) || stop.load() || Clock::now() >= deadline) break;
      SleepOn(frame_sleep_, seen, deadline);
    }
    consumer_asleep_.store(false);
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
  if (internal::WakeBatch* batch = internal::WakeBatch::Current()) batch->Pay();
  if (stop.load()) return false;
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline = now + timeout;
  if (push_spin_.ShouldSpin()) {
    const Clock::duration spun = MaySpinFor(now, [&] { return HasRoom() || stop.load(); });
    if (spun != kDidNotSpin) push_spin_.Record(spun != kNotReady && spun <= kQuickRoom);
  }
  waiting_producers_.fetch_add(1);
  while (true) {
    const uint32_t seen = room_sleep_.word.load();
    if (HasRoom() || stop.load() || Clock::now() >= deadline) break;
    SleepOn(room_sleep_, seen, deadline);
  }
  waiting_producers_.fetch_sub(1);
  return HasRoom();
}

void Conveyor::WakeProducers() { WakeOn(room_sleep_, kEveryone); }

void Conveyor::WakeConsumers() { WakeOn(frame_sleep_, kEveryone); }

namespace internal {

namespace {
thread_local WakeBatch* t_batch = nullptr;
}  // namespace

constexpr std::chrono::microseconds WakeBatch::kSlowFrame;
constexpr int WakeBatch::kMaxOwedFrames;
constexpr size_t WakeBatch::kMaxOwed;

WakeBatch::WakeBatch() { t_batch = this; }

WakeBatch::~WakeBatch() {
  Pay();
  t_batch = nullptr;
}

WakeBatch* WakeBatch::Current() { return t_batch; }

bool WakeBatch::Owe(Conveyor* conveyor) {
  for (size_t i = 0; i < owed_count_; ++i) {
    if (owed_[i] == conveyor) return true;
  }
  if (owed_count_ == kMaxOwed) return false;
  owed_[owed_count_++] = conveyor;
  return true;
}

void WakeBatch::Pay() {
  for (size_t i = 0; i < owed_count_; ++i) owed_[i]->WakeWaitingConsumer();
  owed_count_ = 0;
  frames_owing_ = 0;
}

void WakeBatch::BeforeFrame(std::chrono::steady_clock::time_point now) {
  if (owed_count_ != 0 && now - last_start_ > kSlowFrame) Pay();
  last_start_ = now;
}

void WakeBatch::AfterFrame() {
  if (owed_count_ != 0 && ++frames_owing_ >= kMaxOwedFrames) Pay();
}

}  // namespace internal

}  // namespace ordalo
