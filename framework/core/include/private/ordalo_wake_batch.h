// Wake-ups that a pipeline worker owes the sleeping workers it handed frames
// to, paid together. Internal to the library.
#ifndef ORDALO_WAKE_BATCH_H_
#define ORDALO_WAKE_BATCH_H_

#include <chrono>
#include <cstddef>

namespace ordalo {

class Conveyor;

namespace internal {

// A worker that hands a frame to a sleeping worker downstream would wake it
// at once, and when frames are cheap the woken worker empties its queue and
// sleeps again before the next one arrives: one wake-up (a system call for
// the waker, a context switch for both) per frame and hop. While a worker
// runs with a WakeBatch, the push into a sleeping worker's conveyor leaves
// the wake-up owed instead, and the worker pays everything it owes
//  - before it waits for a frame or for room (so nobody sleeps while
//    another waits for it),
//  - before it processes a frame when its last frame took longer than
//    kSlowFrame (a slow module does not hold the frames it handed on),
//  - once it has finished kMaxOwedFrames frames since the oldest debt,
//  - and when the batch ends.
// A conveyor that reaches half its capacity, or one more than kMaxOwed
// conveyors, is woken at once. Every order stays as it is; only the moment
// of a wake-up moves, and the woken worker then finds several frames. A
// debt never outlasts the sleeper's own 20 ms wait, which ends on its own.
//
// Only the thread that made a batch uses it.
class WakeBatch {
 public:
  static constexpr std::chrono::microseconds kSlowFrame{20};
  static constexpr int kMaxOwedFrames = 8;
  static constexpr size_t kMaxOwed = 4;

  // Becomes the calling thread's batch (until destroyed); the thread must
  // have none.
  WakeBatch();
  // Pays what is owed and leaves the thread without a batch.
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The calling thread's batch, or null.
  static WakeBatch* Current();

  // Owes the wake-up of `conveyor`'s sleeping worker. False when the batch
  // is full: the caller wakes it itself.
  bool Owe(Conveyor* conveyor);
  bool Owes() const { return owed_count_ != 0; }
  // Wakes every worker it owes a wake-up.
  void Pay();

  // Before the worker processes a frame: pays when the frame before took
  // long (measured from its start to `now`).
  void BeforeFrame(std::chrono::steady_clock::time_point now);
  // After the worker has finished a frame.
  void AfterFrame();

 private:
  Conveyor* owed_[kMaxOwed];
  size_t owed_count_ = 0;
  int frames_owing_ = 0;  // frames finished since the oldest debt
  std::chrono::steady_clock::time_point last_start_{};
};

}  // namespace internal
}  // namespace ordalo

#endif  // ORDALO_WAKE_BATCH_H_
