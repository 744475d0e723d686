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
#include <cstdint>
#include <memory>
#include <vector>

namespace ordalo {

namespace internal {
class WakeBatch;
}  // namespace internal

// One bounded queue. Pushing never blocks: a full conveyor refuses the frame
// and counts the refusal. Popping waits at most 20 ms. Any number of threads
// may push and pop at once (the pipeline has one worker popping, and Stop
// emptying it); frames leave in the order their pushes took their places, so
// the frames one producer pushes come out in its order. A refused producer
// that wants to wait for room does so with WaitForRoom, which the pop ends at
// once.
//
// The queue is a ring of slots claimed with atomic operations, so producers
// do not queue up behind one another's lock. Each side sleeps (on a futex
// word, without a lock) only after it has announced itself, and the other
// side pays for a wake-up only when someone has: a push into the queue of a
// busy worker makes no system call. A thread that finds nothing to do
// watches the queue for a few microseconds before it sleeps only where a
// core is to spare.
class Conveyor : private NonCopyable {
 public:
  explicit Conveyor(size_t max_size);
  ~Conveyor();

  // Appends the frame and wakes the consumer if it sleeps; false (and one
  // more refusal counted) when the queue already holds max_size frames.
  bool PushDataBuffer(std::shared_ptr<ODFrameInfo> data);
  // The oldest frame, waiting up to 20 ms for one; null when none came.
  // Taking a frame wakes a producer waiting for room.
  std::shared_ptr<ODFrameInfo> PopDataBuffer();
  // The same, but also returns null at once when `stop` is set, before or
  // while it waits (WakeConsumers ends the wait).
  std::shared_ptr<ODFrameInfo> PopDataBuffer(const std::atomic<bool>& stop);
  // Every queued frame, oldest first, without waiting; wakes every producer
  // waiting for room.
  std::vector<std::shared_ptr<ODFrameInfo>> PopAllDataBuffer();
  // Number of queued frames; exact while nobody pushes or pops.
  uint32_t GetBufferSize();
  // Pushes refused since the last accepted push.
  size_t GetFailTime();
  // Waits until the queue has room for one frame, `stop` is set, or
  // `timeout` has passed, whichever comes first. True when there is room.
  // Pushes nothing and counts no refusal. Any thread.
  bool WaitForRoom(std::chrono::milliseconds timeout, const std::atomic<bool>& stop);
  // Wakes every producer in WaitForRoom so that it looks at its stop flag.
  void WakeProducers();
  // Wakes every consumer in PopDataBuffer(stop) so that it looks at its flag.
  void WakeConsumers();

 private:
  struct Slot {
    // 2 t: free for push ticket t; 2 t + 1: holds the frame of ticket t, for
    // pop ticket t. See TryPush and TryPop.
    std::atomic<size_t> turn{0};
    std::shared_ptr<ODFrameInfo> data;
  };
  bool TryPush(std::shared_ptr<ODFrameInfo>& data);
  bool TryPop(std::shared_ptr<ODFrameInfo>* out);
  bool HasFrame() const;
  bool HasRoom() const;
  void WakeWaitingConsumer();
  friend class internal::WakeBatch;  // pays owed WakeWaitingConsumer calls
  // After a pop (or, `draining`, after emptying the queue).
  void WakeWaitingProducers(bool draining);

  // Whether a thread about to sleep should first watch the queue for a few
  // microseconds. Each look that comes to nothing doubles the number of
  // sleeps that skip it (up to 64); a look that succeeds resets it, so a
  // quiet or slow conveyor costs next to no spinning. Approximate when
  // several threads share it; relaxed atomics suffice for a hint.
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
      if (backoff == previous && backoff == 0) return;  // leave the line clean
      backoff_.store(backoff, std::memory_order_relaxed);
      skip_.store(backoff, std::memory_order_relaxed);
    }

   private:
    std::atomic<uint32_t> skip_{0};
    std::atomic<uint32_t> backoff_{0};
  };

  Slot* slots_ = nullptr;  // max_size_ of them, owned
  size_t max_size_;
  // Tickets: the next push takes tail_, the next pop head_. Apart, so that
  // producers and the consumer do not pull one cache line to and fro.
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> fail_time_{0};
  // Set by a consumer about to sleep, before its last look at the queue;
  // read after every push, and cleared by the push that claims the wake-up.
  // Likewise the number of producers waiting for room, read after every pop.
  // No wake-up is lost, and none is paid for nobody.
  std::atomic<bool> consumer_asleep_{false};
  std::atomic<uint32_t> waiting_producers_{0};
  // Producers waiting for room are woken once the queue holds this many
  // frames or fewer.
  size_t low_water_ = 0;
  // A pipeline worker may leave the wake-up of a sleeping consumer owed
  // while the queue holds fewer frames than this (see WakeBatch).
  size_t owe_below_ = 0;
  SpinGate pop_spin_;   // the consumer's, before it sleeps on an empty queue
  SpinGate push_spin_;  // the producers', before they sleep on a full queue
  // What one side's sleepers sleep on (a futex word): a waker changes the
  // word and makes a system call only when a sleeper is left that no other
  // waker has woken yet, and a sleeper sleeps only while the word is what it
  // read before its last look at the queue. No lock: a waker never waits for
  // a sleeper to get into its wait.
  struct alignas(64) SleepWord {
    std::atomic<uint32_t> word{0};
    // Low half: threads in (or entering) the wait; high half: how many of
    // them wakers have woken already.
    std::atomic<uint64_t> sleepers{0};
  };
  SleepWord frame_sleep_;  // consumers waiting for a frame
  SleepWord room_sleep_;   // producers waiting for room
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
  // Waits up to 20 ms for a frame; null when none came or once the connector
  // is stopped (Stop ends the wait at once).
  std::shared_ptr<ODFrameInfo> PopDataBufferFromConveyor(int idx);
  size_t GetFailTime(int idx) const;
  // Waits until conveyor `idx` has room for one frame, the connector is
  // stopped, or `timeout` has passed; true when there is room. A producer
  // whose push was refused waits here: the worker's next pop from that
  // conveyor ends the wait at once. Any thread.
  bool WaitForRoomInConveyor(int idx, std::chrono::milliseconds timeout);

  void Start() { stop_.store(false); }
  // Sets the stop flag and wakes every producer waiting for room and every
  // worker waiting for a frame.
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
