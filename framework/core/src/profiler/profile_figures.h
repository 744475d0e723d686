// The figures every stream and process profile is computed from, and the one
// place that turns them into a profile record. Internal to the profilers.
#ifndef ORDALO_PROFILER_PROFILE_FIGURES_H_
#define ORDALO_PROFILER_PROFILE_FIGURES_H_

#include <ordalo/profiler/stream_profiler.h>

#include <cstdint>

namespace ordalo {

// Fills handled, completed, dropped, latency and throughput of `profile`
// (a StreamProfile or a ProcessProfile). Without a latency sample the average
// is -1 and min/max keep 0; with no busy time the throughput is -1 (a NaN busy
// time compares unequal to 0 and so yields a NaN throughput).
template <typename Profile>
void FillProfileFigures(uint64_t completed, uint64_t dropped, uint64_t latency_count,
                        const DurationMs& total_latency, const DurationMs& max_latency,
                        const DurationMs& min_latency, const DurationMs& physical_time,
                        Profile* profile) {
  profile->completed = completed;
  profile->dropped = dropped;
  profile->handled = completed + dropped;
  profile->latency_avg = -1;
  profile->throughput = -1;
  if (physical_time.count() != 0) {
    profile->throughput = (1000.0 / physical_time.count()) * static_cast<double>(profile->handled);
  }
  if (latency_count != 0) {
    profile->latency_avg = total_latency.count() / static_cast<double>(latency_count);
    profile->latency_max = max_latency.count();
    profile->latency_min = min_latency.count();
  }
}

}  // namespace ordalo

#endif  // ORDALO_PROFILER_PROFILE_FIGURES_H_
