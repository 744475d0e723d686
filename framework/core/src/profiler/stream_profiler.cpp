#include "stream_profiler.h"

#include <algorithm>
#include <limits>

namespace ordalo {

StreamProfiler::StreamProfiler(const std::string& stream_name)
    : stream_name_(stream_name), min_latency_(std::numeric_limits<double>::max()) {}

StreamProfiler& StreamProfiler::AddLatency(const DurationMs& latency) {
  ++latency_count_;
  total_latency_ += latency;
  max_latency_ = std::max(latency, max_latency_);
  min_latency_ = std::min(latency, min_latency_);
  return *this;
}

StreamProfiler& StreamProfiler::UpdatePhysicalTime(const DurationMs& time) {
  physical_time_ = time;
  return *this;
}

StreamProfiler& StreamProfiler::AddDropped(uint64_t n) {
  dropped_ += n;
  return *this;
}

StreamProfiler& StreamProfiler::AddCompleted() {
  ++completed_;
  return *this;
}

StreamProfile StreamProfiler::GetProfile() const {
  StreamProfile profile;
  profile.stream_name = stream_name_;
  profile.completed = completed_;
  profile.dropped = dropped_;
  profile.handled = completed_ + dropped_;
  profile.latency_avg = -1;
  profile.throughput = -1;
  // A NaN busy time compares unequal to 0 and so yields a NaN throughput.
  if (physical_time_.count() != 0) {
    profile.throughput = (1000.0 / physical_time_.count()) * static_cast<double>(profile.handled);
  }
  if (latency_count_ != 0) {
    profile.latency_avg = total_latency_.count() / static_cast<double>(latency_count_);
    profile.latency_max = max_latency_.count();
    profile.latency_min = min_latency_.count();
  }
  return profile;
}

}  // namespace ordalo
