// Lock annotations that clang's -Wthread-safety checks at compile time: which
// mutex guards a member, which functions need a lock held or must not hold
// it. Under any other compiler they expand to nothing, so the annotations
// cost nothing and change no behaviour. `make thread-safety` runs the check.
//
// std::mutex and std::lock_guard carry the attributes only in libc++ built
// with _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS (which is how the check
// compiles); std::unique_lock carries none, so code that waits on a condition
// variable holds its mutex through ordalo::detail::UniqueLock below.
#ifndef ORDALO_DETAIL_THREAD_ANNOTATIONS_H_
#define ORDALO_DETAIL_THREAD_ANNOTATIONS_H_

#include <mutex>

#if defined(__clang__)
#define ORDALO_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ORDALO_THREAD_ANNOTATION_(x)
#endif

// On a class: its objects are locks (`x` names the kind in messages).
#define ORDALO_CAPABILITY(x) ORDALO_THREAD_ANNOTATION_(capability(x))
// On a class: an object holds a lock from its constructor to its destructor.
#define ORDALO_SCOPED_CAPABILITY ORDALO_THREAD_ANNOTATION_(scoped_lockable)
// On a member or global: read or written only with `x` held.
#define ORDALO_GUARDED_BY(x) ORDALO_THREAD_ANNOTATION_(guarded_by(x))
// On a pointer: what it points to is read or written only with `x` held.
#define ORDALO_PT_GUARDED_BY(x) ORDALO_THREAD_ANNOTATION_(pt_guarded_by(x))
// On a lock: the order in which locks are taken when both are held.
#define ORDALO_ACQUIRED_BEFORE(...) ORDALO_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ORDALO_ACQUIRED_AFTER(...) ORDALO_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
// On a function: the caller holds the locks (exclusively, or at least shared).
#define ORDALO_REQUIRES(...) ORDALO_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define ORDALO_REQUIRES_SHARED(...) \
  ORDALO_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the locks and returns holding them.
#define ORDALO_ACQUIRE(...) ORDALO_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ORDALO_ACQUIRE_SHARED(...) ORDALO_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
// On a function: it releases locks the caller holds (exclusive, shared, either).
#define ORDALO_RELEASE(...) ORDALO_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define ORDALO_RELEASE_SHARED(...) ORDALO_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define ORDALO_RELEASE_GENERIC(...) \
  ORDALO_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
// On a function: it takes the locks only when it returns `result`.
#define ORDALO_TRY_ACQUIRE(...) ORDALO_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them).
#define ORDALO_EXCLUDES(...) ORDALO_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// On a function: it fails unless the lock is held, so the analysis may assume it.
#define ORDALO_ASSERT_CAPABILITY(x) ORDALO_THREAD_ANNOTATION_(assert_capability(x))
// On a function: it returns a reference to the lock `x`.
#define ORDALO_RETURN_CAPABILITY(x) ORDALO_THREAD_ANNOTATION_(lock_returned(x))
// On a function: the analysis skips its body. Every use says why.
#define ORDALO_NO_THREAD_SAFETY_ANALYSIS ORDALO_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace ordalo {
namespace detail {

// A std::unique_lock<std::mutex> the analysis understands: the mutex is held
// from construction to destruction, except between Unlock() and Lock().
// Condition variables wait on native(); the analysis does not see the wait
// release and retake the mutex, which is right for the code around it.
// Not copyable or movable; used by one thread, inside one scope.
class ORDALO_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(std::mutex& mu) ORDALO_ACQUIRE(mu) : lock_(mu) {}
  ~UniqueLock() ORDALO_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ORDALO_ACQUIRE() { lock_.lock(); }
  void Unlock() ORDALO_RELEASE() { lock_.unlock(); }
  // The lock to hand to std::condition_variable::wait and its kin.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace detail
}  // namespace ordalo

#endif  // ORDALO_DETAIL_THREAD_ANNOTATIONS_H_
