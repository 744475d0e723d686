/*
 * Adds up the latency samples, drops and completions of one stream and turns them into a
 * StreamProfile on request, through the shared FillProfileFigures.
 */
#include <ordalo/profiler/stream_profiler.h>

#include <algorithm>
#include <limits>

#include "profile_figures.h"

namespace ordalo {

// The minimum starts at the largest double so that the first sample replaces it;
// FillProfileFigures leaves it out of the profile until a sample has been counted.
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
  FillProfileFigures(completed_, dropped_, latency_count_, total_latency_, max_latency_,
                     min_latency_, physical_time_, &profile);
  return profile;
}

}  // namespace ordalo
