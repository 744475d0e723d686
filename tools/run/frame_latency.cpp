/*
 * Measures each frame's time in the pipeline and keeps it as one logarithmic histogram per stream.
 * OnEnter stores a clock reading in the frame itself; OnLeave takes the difference and adds it to
 * the stream's histogram, from which Overall and ByStream compute figures on request. The
 * histograms take no lock of their own: FrameLatency's mutex guards them all.
 */
#include "frame_latency.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ordalo {
namespace run {

namespace {

using Clock = std::chrono::steady_clock;

// The collection entry that carries a frame's entry time; the name keeps it
// apart from every module's keys.
constexpr const char* kEnteredTag = "ordalo-run.entered";

constexpr int kPerOctave = 32;
constexpr int kOctaves = 40;
// Bucket 0 holds everything under a microsecond.
constexpr size_t kBuckets = 1 + static_cast<size_t>(kPerOctave) * kOctaves;

// A sample of 3 us is 0.75 * 2^2, so octave 1, step 16 and bucket 1 + 32 + 16 = 49. MiddleOf(49)
// gives back 3.03125 us.
size_t BucketOf(double ms) {
  const double us = ms * 1000.0;
  if (!(us >= 1.0)) return 0;  // also NaN
  int exponent = 0;
  const double mantissa = std::frexp(us, &exponent);  // us = mantissa * 2^exponent, [0.5, 1)
  const int octave = exponent - 1;
  if (octave >= kOctaves) return kBuckets - 1;
  const int step = std::min(kPerOctave - 1, static_cast<int>((mantissa - 0.5) * 2 * kPerOctave));
  return 1 + static_cast<size_t>(octave) * kPerOctave + static_cast<size_t>(step);
}

// The middle of a bucket, in milliseconds.
double MiddleOf(size_t bucket) {
  // `bucket` must be at least 1, or the unsigned subtraction wraps; Percentile answers for the end
  // buckets before it calls this.
  const size_t octave = (bucket - 1) / kPerOctave;
  const size_t step = (bucket - 1) % kPerOctave;
  const double low =
      std::ldexp(1.0 + static_cast<double>(step) / kPerOctave, static_cast<int>(octave));
  const double width = std::ldexp(1.0 / kPerOctave, static_cast<int>(octave));
  return (low + width / 2) / 1000.0;
}

}  // namespace

void LogLatencyHistogram::Add(double ms) {
  if (buckets_.empty()) buckets_.assign(kBuckets, 0);
  // The zero in min_ms_ is no sample, so the first one replaces it; the test must come before
  // count_ grows.
  if (count_ == 0 || ms < min_ms_) min_ms_ = ms;
  if (count_ == 0 || ms > max_ms_) max_ms_ = ms;
  ++count_;
  sum_ms_ += ms;
  ++buckets_[BucketOf(ms)];
}

void LogLatencyHistogram::Merge(const LogLatencyHistogram& other) {
  // An empty `other` has no buckets to index in the loop below, and its zero minimum would spoil
  // ours.
  if (other.count_ == 0) return;
  if (buckets_.empty()) buckets_.assign(kBuckets, 0);
  min_ms_ = count_ == 0 ? other.min_ms_ : std::min(min_ms_, other.min_ms_);
  max_ms_ = count_ == 0 ? other.max_ms_ : std::max(max_ms_, other.max_ms_);
  count_ += other.count_;
  sum_ms_ += other.sum_ms_;
  for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
}

double LogLatencyHistogram::Percentile(double q) const {
  if (count_ == 0) return 0;
  // The nearest rank: the smallest sample with at least q of them at or below it.
  const double wanted = std::ceil(q * static_cast<double>(count_));
  // Of 150 samples, q = 0.99 wants 148.5, so the 149th smallest. Rank 0 would stop at bucket 0
  // even when that is empty.
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(wanted));
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen < rank) continue;
    // The end buckets are open: below a microsecond, beyond the last octave.
    if (i == 0) return min_ms_;
    if (i == buckets_.size() - 1) return max_ms_;
    // With a single sample of 3 us the middle, 3.03125, is cut back to exactly 3.
    return std::min(max_ms_, std::max(min_ms_, MiddleOf(i)));
  }
  return max_ms_;
}

LatencyFigures LogLatencyHistogram::Figures() const {
  LatencyFigures f;
  f.frames = count_;
  if (count_ == 0) return f;
  f.avg_ms = sum_ms_ / static_cast<double>(count_);
  f.min_ms = min_ms_;
  f.max_ms = max_ms_;
  f.p99_ms = Percentile(0.99);
  return f;
}

void FrameLatency::OnEnter(ODFrameInfo* frame) { frame->collection.Add(kEnteredTag, Clock::now()); }

void FrameLatency::OnLeave(ODFrameInfo* frame) {
  // Read before the lock, so that waiting for other threads does not count as latency.
  const Clock::time_point now = Clock::now();
  const Clock::time_point* entered = frame->collection.TryGet<Clock::time_point>(kEnteredTag);
  if (entered == nullptr) return;
  const double ms = std::chrono::duration<double, std::milli>(now - *entered).count();
  std::lock_guard<std::mutex> lock(mutex_);
  streams_[frame->stream_id].Add(ms);
}

LatencyFigures FrameLatency::Overall() const {
  LogLatencyHistogram all;
  std::lock_guard<std::mutex> lock(mutex_);
  // Percentiles of streams cannot be combined, so the buckets are added up first.
  for (const auto& stream : streams_) all.Merge(stream.second);
  return all.Figures();
}

std::map<std::string, LatencyFigures> FrameLatency::ByStream() const {
  std::map<std::string, LatencyFigures> figures;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& stream : streams_) figures[stream.first] = stream.second.Figures();
  return figures;
}

}  // namespace run
}  // namespace ordalo
