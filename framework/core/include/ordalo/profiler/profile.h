// The result records of profiling, handed to the application by value.
//
// Units: latencies in milliseconds, throughput in frames per second of busy
// time, counters as unsigned 64-bit. A default-constructed record has empty
// strings, every number 0 and empty vectors.
#ifndef ORDALO_PROFILER_PROFILE_H_
#define ORDALO_PROFILER_PROFILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ordalo {

// Statistics of one stream inside one process.
struct StreamProfile {
  std::string stream_name;
  uint64_t handled = 0;    // completed + dropped
  uint64_t completed = 0;  // frames that finished the process
  uint64_t dropped = 0;    // frames counted as lost
  double latency_avg = 0;  // ms; -1 when there is no latency sample
  double latency_max = 0;  // ms; 0 when there is no sample
  double latency_min = 0;  // ms; 0 when there is no sample
  double throughput = 0;   // handled per second of busy time; -1 when the busy time is 0
};

// Statistics of one process, all streams together.
struct ProcessProfile {
  std::string process_name;
  uint64_t handled = 0;
  uint64_t completed = 0;
  uint64_t dropped = 0;
  uint64_t ongoing = 0;  // entered, and neither finished nor counted as dropped
  double latency_avg = 0;
  double latency_max = 0;
  double latency_min = 0;
  double throughput = 0;
  std::vector<StreamProfile> stream_profiles;  // one per stream the process knows now
};

// How a process's latency samples spread over fixed buckets, for scrapers
// that keep histograms. `counts[i]` counts the samples of at most
// kLatencyBucketBoundsMs[i] and more than the bound before it; the last
// count holds the samples above every bound. Not cumulative.
inline constexpr double kLatencyBucketBoundsMs[] = {0.1, 0.25, 0.5, 1,   2.5,  5,    10,   25,
                                                    50,  100,  250, 500, 1000, 2500, 5000, 10000};
inline constexpr size_t kLatencyBucketCount =
    sizeof(kLatencyBucketBoundsMs) / sizeof(kLatencyBucketBoundsMs[0]) + 1;

struct LatencyHistogram {
  uint64_t counts[kLatencyBucketCount] = {};
  uint64_t samples = 0;  // the sum of `counts`
  double total_ms = 0;   // the sum of every sample
};

struct ModuleProfile {
  std::string module_name;
  std::vector<ProcessProfile> process_profiles;
};

struct PipelineProfile {
  std::string pipeline_name;
  std::vector<ModuleProfile> module_profiles;
  ProcessProfile overall_profile;  // the pipeline-wide process "OVERALL"
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_PROFILE_H_
