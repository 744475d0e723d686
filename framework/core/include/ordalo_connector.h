// Bounded queues between modules: a Conveyor is one first-in-first-out queue
// of frames; a Connector is the input side of one module, one conveyor per
// worker thread plus a stop flag shared by all of them.
#ifndef ORDALO_CONNECTOR_H_
#define ORDALO_CONNECTOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "ordalo_common.h"
#include "ordalo_frame.h"

namespace ordalo {

// One bounded queue. Pushing never blocks: a full conveyor refuses the frame
// and counts the refusal. Popping waits at most 20 ms. Any number of threads
// may push; one worker pops.
class Conveyor : private NonCopyable {
 public:
  explicit Conveyor(size_t max_size);

  // Appends the frame and wakes the waiting consumer; false (and one more
  // refusal counted) when the queue already holds max_size frames.
  bool PushDataBuffer(std::shared_ptr<ODFrameInfo> data);
  // The oldest frame, waiting up to 20 ms for one; null when none came.
  std::shared_ptr<ODFrameInfo> PopDataBuffer();
  // Every queued frame, oldest first, without waiting.
  std::vector<std::shared_ptr<ODFrameInfo>> PopAllDataBuffer();
  uint32_t GetBufferSize();
  // Pushes refused since the last accepted push.
  size_t GetFailTime();

 private:
  std::queue<std::shared_ptr<ODFrameInfo>> dataq_;  // guarded by data_lock_
  size_t max_size_;
  size_t fail_time_ = 0;                            // guarded by data_lock_
  std::mutex data_lock_;
  std::condition_variable notempty_cond_;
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

  void Start() { stop_.store(false); }
  void Stop() { stop_.store(true); }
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
