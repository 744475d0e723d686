// Small helpers shared by every part of the library: non-copyable base,
// reader-writer lock with scoped guards, the locked queue, index limits.
#ifndef ORDALO_COMMON_H_
#define ORDALO_COMMON_H_

// Said here, at the first header every part includes, rather than as an
// obscure error deep inside one (CMake consumers of ordalo::core get C++17
// from the target itself).
#if __cplusplus < 201703L
#error "ordalo requires C++17 or later: compile with -std=c++17"
#endif

#include <ordalo/detail/thread_annotations.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>

namespace ordalo {

// Names one frame in every profiler and trace record: its stream id and its
// timestamp. Two keys are equal when both members are equal.
using FrameKey = std::pair<std::string, int64_t>;

// Parameters of one module: name to value, as given in "custom_params".
using ModuleParamSet = std::unordered_map<std::string, std::string>;

// Number of stream indices a pipeline hands out.
constexpr uint32_t MAX_STREAM_NUM = 128;
// Marks the absence of a stream index.
constexpr uint32_t INVALID_STREAM_IDX = 0xFFFFFFFFu;
// Marks the absence of a module index.
constexpr size_t INVALID_MODULE_ID = static_cast<size_t>(-1);

// Returns 128, the number of stream indices.
uint32_t GetMaxStreamNumber();
// Returns 64: every routing mask is a uint64_t indexed by module index.
uint32_t GetMaxModuleNumber();

// Base of the library's non-copyable classes.
class NonCopyable {
 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;

 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

// Reader-writer lock over a POSIX rwlock with default attributes. Each
// operation returns the POSIX result (0 on success).
class ORDALO_CAPABILITY("mutex") RwLock : public NonCopyable {
 public:
  RwLock() { pthread_rwlock_init(&lock_, nullptr); }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  int rdlock() ORDALO_ACQUIRE_SHARED() { return pthread_rwlock_rdlock(&lock_); }
  int wrlock() ORDALO_ACQUIRE() { return pthread_rwlock_wrlock(&lock_); }
  int unlock() ORDALO_RELEASE_GENERIC() { return pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Holds the read side of a RwLock for the lifetime of a scope.
class ORDALO_SCOPED_CAPABILITY RwLockReadGuard : public NonCopyable {
 public:
  explicit RwLockReadGuard(RwLock& lock) ORDALO_ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.rdlock();
  }
  ~RwLockReadGuard() ORDALO_RELEASE() { lock_.unlock(); }

 private:
  RwLock& lock_;
};

// Holds the write side of a RwLock for the lifetime of a scope.
class ORDALO_SCOPED_CAPABILITY RwLockWriteGuard : public NonCopyable {
 public:
  explicit RwLockWriteGuard(RwLock& lock) ORDALO_ACQUIRE(lock) : lock_(lock) { lock_.wrlock(); }
  ~RwLockWriteGuard() ORDALO_RELEASE() { lock_.unlock(); }

 private:
  RwLock& lock_;
};

// A queue guarded by one mutex, with a bounded wait for the consumer.
// Safe for any number of producers and consumers.
template <typename T>
class ThreadSafeQueue {
 public:
  // Appends a copy of `value` and wakes one waiting consumer.
  void Push(const T& value) {
    {
      std::lock_guard<std::mutex> lk(data_m_);
      q_.push(value);
    }
    notempty_cond_.notify_one();
  }

  // Waits at most `rel_time` for an element. Moves the oldest one into
  // `value` and returns true, or returns false when none came.
  bool WaitAndTryPop(T& value, std::chrono::microseconds rel_time) {
    detail::UniqueLock lk(data_m_);
    if (!notempty_cond_.wait_for(lk.native(), rel_time,
                                 [this]() ORDALO_REQUIRES(data_m_) { return !q_.empty(); })) {
      return false;
    }
    value = std::move(q_.front());
    q_.pop();
    return true;
  }

  // The same, but also returns false once `waiting` is clear, before or
  // while it waits; WakeAll ends such a wait at once.
  bool WaitAndTryPop(T& value, std::chrono::microseconds rel_time,
                     const std::atomic<bool>& waiting) {
    detail::UniqueLock lk(data_m_);
    const bool woken = notempty_cond_.wait_for(
        lk.native(), rel_time,
        [this, &waiting]() ORDALO_REQUIRES(data_m_) { return !q_.empty() || !waiting.load(); });
    if (!woken || q_.empty()) return false;
    value = std::move(q_.front());
    q_.pop();
    return true;
  }

  // Wakes every waiting consumer, so that it looks at its `waiting` flag.
  void WakeAll() {
    { std::lock_guard<std::mutex> lk(data_m_); }
    notempty_cond_.notify_all();
  }

  // Number of queued elements.
  size_t Size() {
    std::lock_guard<std::mutex> lk(data_m_);
    return q_.size();
  }

 private:
  std::mutex data_m_;
  std::queue<T> q_ ORDALO_GUARDED_BY(data_m_);
  std::condition_variable notempty_cond_;
};

}  // namespace ordalo

#endif  // ORDALO_COMMON_H_
