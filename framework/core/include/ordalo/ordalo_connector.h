// Bounded queues between modules: a Conveyor is one first-in-first-out queue
// of frames; a Connector is the input side of one module, one conveyor per
// worker thread plus a stop flag shared by all of them.
#ifndef ORDALO_CONNECTOR_H_
#define ORDALO_CONNECTOR_H_

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_frame.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

namespace ordalo {

// One bounded queue. Pushing never blocks: a full conveyor refuses the frame
// and counts the refusal. Popping waits at most 20 ms. Any number of threads
// may push; one worker pops. A refused producer that wants to wait for room
// does so with WaitForRoom, which the pop ends at once.
class Conveyor : private NonCopyable {
 public:
  explicit Conveyor(size_t max_size);

  // Appends the frame and wakes the waiting consumer; false (and one more
  // refusal counted) when the queue already holds max_size frames.
  bool PushDataBuffer(std::shared_ptr<ODFrameInfo> data);
  // The oldest frame, waiting up to 20 ms for one; null when none came.
  // Taking a frame wakes one producer waiting for room. An empty conveyor
  // is watched for a few microseconds before the worker sleeps, unless such
  // looks have lately come to nothing.
  std::shared_ptr<ODFrameInfo> PopDataBuffer();
  // Every queued frame, oldest first, without waiting; wakes every producer
  // waiting for room.
  std::vector<std::shared_ptr<ODFrameInfo>> PopAllDataBuffer();
  uint32_t GetBufferSize();
  // Pushes refused since the last accepted push.
  size_t GetFailTime();
  // Waits until the queue has room for one frame, `stop` is set, or
  // `timeout` has passed, whichever comes first. True when there is room.
  // Pushes nothing and counts no refusal. Like the pop, it watches the queue
  // for a few microseconds before it sleeps. Any thread.
  bool WaitForRoom(std::chrono::milliseconds timeout, const std::atomic<bool>& stop);
  // Wakes every producer in WaitForRoom so that it looks at its stop flag.
  void WakeProducers();

 private:
  std::queue<std::shared_ptr<ODFrameInfo>> dataq_;  // guarded by data_lock_
  size_t max_size_;
  size_t fail_time_ = 0;  // guarded by data_lock_
  // Producers in WaitForRoom; guarded by data_lock_. Lets a pop skip the
  // wake-up call when nobody waits, the usual case.
  size_t waiting_producers_ = 0;
  // Copy of dataq_.size(), written under data_lock_ and read without it by
  // threads that look for a frame or for room before they go to sleep.
  std::atomic<size_t> queued_{0};
  // Whether a thread about to sleep should first watch the queue for a few
  // microseconds. Each look that comes to nothing doubles the number of
  // sleeps that skip it (up to 64); a look that succeeds resets it, so a
  // quiet or slow conveyor costs next to no spinning. Approximate when
  // several producers share it; relaxed atomics suffice for a hint.
  class SpinGate {
   public:
    bool ShouldSpin() {
      const uint32_t skip = skip_.load(std::memory_order_relaxed);
      if (skip == 0) return true;
      skip_.store(skip - 1, std::memory_order_relaxed);
      return false;
    }
    void Record(bool succeeded) {
      const uint32_t previous = backoff_.load(std::memory_order_relaxed);
      const uint32_t backoff = succeeded ? 0 : std::min<uint32_t>(64, 2 * previous + 1);
      // Shares a cache line with the queue length that the other side
      // watches: leave it clean while nothing changes.
      if (backoff == previous && backoff == 0) return;
      backoff_.store(backoff, std::memory_order_relaxed);
      skip_.store(backoff, std::memory_order_relaxed);
    }

   private:
    std::atomic<uint32_t> skip_{0};
    std::atomic<uint32_t> backoff_{0};
  };
  SpinGate pop_spin_;     // the worker's, before it sleeps on an empty queue
  SpinGate push_spin_;    // the producers', before they sleep on a full queue
  std::mutex data_lock_;  // guards dataq_, fail_time_, waiting_producers_ and writes of queued_
  std::condition_variable notempty_cond_;
  std::condition_variable notfull_cond_;  // signalled when a frame leaves the queue
  std::chrono::milliseconds rel_time_{20};
};

// The input side of one module. The stop flag changes no conveyor operation:
// producers and consumers check IsStopped() themselves.
class Connector : private NonCopyable {
 public:
  Connector(size_t conveyor_count, size_t conveyor_capacity);
  ~Connector();

  size_t GetConveyorCount() const { return conveyors_.size(); }
  size_t GetConveyorCapacity() const { return conveyor_capacity_; }
  // The conveyor at `idx`. A bad index logs FATAL (which ends the process
  // unless the filter suppresses it) and yields null; the operations below
  // then report an empty conveyor that refuses every frame.
  Conveyor* GetConveyor(int idx) const { return GetConveyorByIdx(idx); }
  Conveyor* GetConveyorByIdx(int idx) const;
  uint32_t GetConveyorSize(int idx) const;
  bool IsConveyorEmpty(int idx) const;
  bool IsConveyorFull(int idx) const;
  bool PushDataBufferToConveyor(int idx, std::shared_ptr<ODFrameInfo> data);
  std::shared_ptr<ODFrameInfo> PopDataBufferFromConveyor(int idx);
  size_t GetFailTime(int idx) const;
  // Waits until conveyor `idx` has room for one frame, the connector is
  // stopped, or `timeout` has passed; true when there is room. A producer
  // whose push was refused waits here: the worker's next pop from that
  // conveyor ends the wait at once. Any thread.
  bool WaitForRoomInConveyor(int idx, std::chrono::milliseconds timeout);

  void Start() { stop_.store(false); }
  // Sets the stop flag and wakes every producer waiting for room.
  void Stop();
  bool IsStopped() const { return stop_.load(); }
  // Drops every queued frame.
  void EmptyDataQueue();

 private:
  std::vector<Conveyor*> conveyors_;  // owned; fixed after construction
  size_t conveyor_capacity_ = 20;
  std::atomic<bool> stop_{false};
};

}  // namespace ordalo

#endif  // ORDALO_CONNECTOR_H_
