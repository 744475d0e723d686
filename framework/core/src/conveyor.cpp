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
  std::unique_lock<std::mutex> lk(data_lock_);
  if (!notempty_cond_.wait_for(lk, rel_time_, [this] { return !dataq_.empty(); })) {
    return nullptr;
  }
  std::shared_ptr<ODFrameInfo> data = std::move(dataq_.front());
  dataq_.pop();
  return data;
}

std::vector<std::shared_ptr<ODFrameInfo>> Conveyor::PopAllDataBuffer() {
  std::lock_guard<std::mutex> lk(data_lock_);
  std::vector<std::shared_ptr<ODFrameInfo>> out;
  out.reserve(dataq_.size());
  while (!dataq_.empty()) {
    out.push_back(std::move(dataq_.front()));
    dataq_.pop();
  }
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

}  // namespace ordalo
