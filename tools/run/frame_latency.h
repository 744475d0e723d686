// How long frames take through the whole pipeline: from the moment a root
// module hands a frame on to the moment it has passed every module. The
// library's "OVERALL" process only counts frames leaving the pipeline, so the
// runner measures this span itself.
#ifndef ORDALO_TOOLS_RUN_FRAME_LATENCY_H_
#define ORDALO_TOOLS_RUN_FRAME_LATENCY_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/ordalo_frame.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ordalo {
namespace run {

// Latencies in milliseconds; `frames` 0 means no sample (the other figures
// are then meaningless).
struct LatencyFigures {
  uint64_t frames = 0;
  double avg_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  double p99_ms = 0;
};

// Latency samples kept in logarithmic buckets, 32 to an octave from 1
// microsecond to about 12 days, so that a run of weeks holds a few kilobytes
// per stream. A percentile is the middle of its bucket, within 1.6 % of the
// true sample, clamped to the exact minimum and maximum. One thread.
class LogLatencyHistogram {
 public:
  void Add(double ms);
  void Merge(const LogLatencyHistogram& other);
  // The value below which `q` (0 < q <= 1) of the samples lie; 0 without
  // samples.
  double Percentile(double q) const;
  LatencyFigures Figures() const;
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
  double sum_ms_ = 0;
  double min_ms_ = 0;
  double max_ms_ = 0;
  std::vector<uint64_t> buckets_;  // empty until the first sample
};

// Fed by the observer of the root modules and by the frame-done callback;
// both run on the pipeline's threads, any number at once.
class FrameLatency {
 public:
  // A root module hands `frame` on: marks the moment in the frame itself, so
  // that no table of frames in flight is needed.
  void OnEnter(ODFrameInfo* frame);
  // `frame` has passed every module: one sample for its stream. A frame that
  // entered before the measure began is not counted.
  void OnLeave(ODFrameInfo* frame);

  // Figures over every stream, and per stream. Any thread.
  LatencyFigures Overall() const;
  std::map<std::string, LatencyFigures> ByStream() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, LogLatencyHistogram> streams_ ORDALO_GUARDED_BY(mutex_);
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_FRAME_LATENCY_H_
