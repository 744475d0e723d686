#include <linux/futex.h>
#include <ordalo/detail/spin_mutex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace ordalo {
namespace detail {

namespace {

// Looks before sleeping, each after a pause (about 30 ns on the machines we
// measured): about a microsecond, enough to outlast a holder that is running
// (the profilers hold the lock for a few hundred nanoseconds at most), short
// enough that a holder taken off its core costs little beside the sleep.
constexpr int kSpinLooks = 32;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The futex word is the atomic's int: std::atomic<int> is lock-free and has
// the size and alignment of an int on this platform.
int* FutexWord(std::atomic<int>* state) { return reinterpret_cast<int*>(state); }

}  // namespace

void SpinMutex::LockContended() {
  for (int look = 0; look < kSpinLooks; ++look) {
    int expected = state_.load(std::memory_order_relaxed);
    if (expected == kFree &&
        state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    CpuRelax();
  }
  // From here on the lock is taken as "held with sleepers", so that the
  // unlock that frees it wakes the next sleeper.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, FutexWord(&state_), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr,
            0);
  }
}

void SpinMutex::WakeOne() {
  syscall(SYS_futex, FutexWord(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace detail
}  // namespace ordalo
