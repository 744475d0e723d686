// Per-stream accumulator of one process, and the profile records.
#ifndef ORDALO_PROFILER_STREAM_PROFILER_H_
#define ORDALO_PROFILER_STREAM_PROFILER_H_

#include <ordalo/profiler/profile.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace ordalo {

// Milliseconds held in a double: the unit of every latency and busy time.
using DurationMs = std::chrono::duration<double, std::milli>;

// Accumulates the figures of one stream inside one process. It has no lock:
// its owning ProcessProfiler calls it only while holding its own mutex.
// Copyable and movable.
class StreamProfiler {
 public:
  explicit StreamProfiler(const std::string& stream_name);

  // Adds one latency sample. Returns *this.
  StreamProfiler& AddLatency(const DurationMs& latency);
  // Replaces the busy time with `time`, the busy time of the whole owning
  // process: a stream's throughput is its frames over the process's busy time.
  StreamProfiler& UpdatePhysicalTime(const DurationMs& time);
  StreamProfiler& AddDropped(uint64_t n);
  StreamProfiler& AddCompleted();

  // The stream's figures: throughput and latency_avg are -1 without busy time
  // or without latency samples respectively.
  StreamProfile GetProfile() const;
  std::string GetName() const { return stream_name_; }

 private:
  std::string stream_name_;
  uint64_t completed_ = 0;
  uint64_t latency_count_ = 0;
  uint64_t dropped_ = 0;
  DurationMs total_latency_{0};
  DurationMs max_latency_{0};
  DurationMs min_latency_;
  DurationMs physical_time_{0};
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_STREAM_PROFILER_H_
