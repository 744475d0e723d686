// The lock of the process profilers: an internal of the library, installed
// only because <ordalo/profiler/process_profiler.h> holds one. Not an
// interface of the library; it may change in any release.
#ifndef ORDALO_DETAIL_SPIN_MUTEX_H_
#define ORDALO_DETAIL_SPIN_MUTEX_H_

#include <ordalo/detail/thread_annotations.h>

#include <atomic>

namespace ordalo {
namespace detail {

// A mutex for critical sections of a few dozen nanoseconds that several
// threads enter all the time. A thread that finds it held watches it for a
// short while (about a microsecond) before it sleeps in the kernel, and the
// unlock makes a system call only when a thread sleeps. std::mutex makes a
// waiter sleep at once, so two workers that take turns on such a lock paid a
// sleep and a wake-up (several microseconds each) for a few nanoseconds of
// work. Not recursive; lock and unlock from any thread, unlock by the holder.
// Satisfies Lockable, so std::lock_guard works with it.
class ORDALO_CAPABILITY("mutex") SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() ORDALO_ACQUIRE() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockContended();
    }
  }

  // True when the lock was free and is now held by the caller.
  bool try_lock() ORDALO_TRY_ACQUIRE(true) {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() ORDALO_RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WakeOne();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kHeldWithSleepers = 2;

  void LockContended();
  void WakeOne();

  std::atomic<int> state_{kFree};
};

}  // namespace detail
}  // namespace ordalo

#endif  // ORDALO_DETAIL_SPIN_MUTEX_H_
