#include "ordalo_connector.h"

namespace ordalo {

Conveyor::Conveyor(size_t max_size) : max_size_(max_size) {}

bool Conveyor::PushDataBuffer(std::shared_ptr<ODFrameInfo> data) {
  {
    std::lock_guard<std::mutex> lk(data_lock_);
    if (dataq_.size() >= max_size_) {
      ++fail_time_;
      return false;
    }
    dataq_.push(std::move(data));
    fail_time_ = 0;
  }
  notempty_cond_.notify_one();
  return true;
}

std::shared_ptr<ODFrameInfo> Conveyor::PopDataBuffer() {
  std::shared_ptr<ODFrameInfo> data;
  bool wake;
  {
    std::unique_lock<std::mutex> lk(data_lock_);
    if (!notempty_cond_.wait_for(lk, rel_time_, [this] { return !dataq_.empty(); })) {
      return nullptr;
    }
    data = std::move(dataq_.front());
    dataq_.pop();
    // A producer that starts waiting after the lock is released sees the room
    // in its predicate, so counting the waiters here loses no wake-up.
    wake = waiting_producers_ > 0;
  }
  if (wake) notfull_cond_.notify_one();
  return data;
}

std::vector<std::shared_ptr<ODFrameInfo>> Conveyor::PopAllDataBuffer() {
  std::vector<std::shared_ptr<ODFrameInfo>> out;
  bool wake;
  {
    std::lock_guard<std::mutex> lk(data_lock_);
    out.reserve(dataq_.size());
    while (!dataq_.empty()) {
      out.push_back(std::move(dataq_.front()));
      dataq_.pop();
    }
    wake = waiting_producers_ > 0;
  }
  if (wake) notfull_cond_.notify_all();
  return out;
}

uint32_t Conveyor::GetBufferSize() {
  std::lock_guard<std::mutex> lk(data_lock_);
  return static_cast<uint32_t>(dataq_.size());
}

size_t Conveyor::GetFailTime() {
  std::lock_guard<std::mutex> lk(data_lock_);
  return fail_time_;
}

bool Conveyor::WaitForRoom(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lk(data_lock_);
  ++waiting_producers_;
  notfull_cond_.wait_for(lk, timeout, [&] { return dataq_.size() < max_size_ || stop.load(); });
  --waiting_producers_;
  return dataq_.size() < max_size_;
}

void Conveyor::WakeProducers() {
  {
    // A producer between its look at the stop flag and its wait holds the
    // lock; taking it here makes sure that producer is asleep, and so woken.
    std::lock_guard<std::mutex> lk(data_lock_);
  }
  notfull_cond_.notify_all();
}

}  // namespace ordalo
