// The benchmark binary: every scenario on this library and its peers in one
// run, followed by a table of ratios ours / peer.
//
//   ordalo_bench [--quick] [--frames=N] [--slow_frames=N] [--samples=N]
//                [Google Benchmark flags]
//
// --quick shrinks every run (the CI smoke run); --frames, --slow_frames and
// --samples set the frames per iteration of a to c and f, of e, and the
// latency samples of d. --benchmark_filter=REGEX selects scenarios as usual.
// The library's own log lines stay off standard error (they would bury the
// table); the log level and filter keep their defaults.
#include <ordalo/ordalo_logging.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace ordalo {
namespace bench {
namespace {

// One finished benchmark, by its name: "<scenario>/<implementation>[/...]".
struct Result {
  std::string scenario;  // with a "threads:N" variant appended where there is one
  std::string impl;
  std::map<std::string, double> counters;
  double ns_per_iteration = 0;
  bool median = false;  // the median of repetitions rather than one run
};

// What the table compares for one scenario letter.
struct Metric {
  const char* name;  // a counter, or "" for the time of one iteration
  const char* unit;
  bool higher_is_better;
};

std::vector<Metric> MetricsOf(char letter) {
  switch (letter) {
    case 'a':
    case 'b':
    case 'c':
    case 'f':
      return {{kFps, "frames/s", true}};
    case 'e':
      return {{kFps, "frames/s", true}, {kCapacityShare, "of capacity", true}};
    case 'd':
      return {{kP50, "us", false}, {kP99, "us", false}};
    case 'g':
    case 'i':
    case 'x':
      return {{"", "ns", false}};
    case 'h':
      return {{"items_per_second", "appends/s", true}};
    default:
      return {};
  }
}

double ValueOf(const Result& r, const Metric& m) {
  if (m.name[0] == '\0') return r.ns_per_iteration;
  auto it = r.counters.find(m.name);
  return it != r.counters.end() ? it->second : NAN;
}

std::string Format(double v) {
  char text[32];
  if (std::isnan(v)) return "-";
  if (v != 0 && std::fabs(v) < 10) {
    snprintf(text, sizeof(text), "%.3f", v);
  } else if (std::fabs(v) < 1e6) {
    snprintf(text, sizeof(text), "%.1f", v);
  } else {
    snprintf(text, sizeof(text), "%.3g", v);
  }
  return text;
}

// The usual console output, and at the end the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median stands for the scenario;
      // otherwise the single run does.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Result r;
      r.median = median;
      const std::string name = run.run_name.str();  // without the "_median" suffix
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        const size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      if (parts.size() < 2) continue;
      r.scenario = parts[0];
      r.impl = parts[1];
      for (size_t i = 2; i < parts.size(); ++i) {
        if (parts[i].rfind("threads:", 0) == 0) r.scenario += " " + parts[i];
      }
      for (const auto& c : run.counters) r.counters[c.first] = c.second.value;
      r.ns_per_iteration =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (order_.count(r.scenario) == 0) order_[r.scenario] = order_.size();
      std::vector<Result>& group = results_[r.scenario];
      auto same = std::find_if(group.begin(), group.end(),
                               [&](const Result& other) { return other.impl == r.impl; });
      if (same == group.end()) {
        group.push_back(r);
      } else if (median || !same->median) {
        *same = r;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<std::pair<size_t, std::string>> scenarios;
    for (const auto& s : order_) scenarios.emplace_back(s.second, s.first);
    std::sort(scenarios.begin(), scenarios.end());
    FILE* out = stdout;
    fflush(out);
    fprintf(out, "\nRatios ours / peer (%u cores usable, %u in the machine)\n", UsableCores(),
            std::thread::hardware_concurrency());
    fprintf(out, "%-38s %-12s %-12s %12s %12s %8s %s\n", "scenario", "metric", "peer", "ours",
            "peer value", "ratio", "better when");
    for (const auto& s : scenarios) {
      const std::vector<Result>& group = results_[s.second];
      const Result* ours = nullptr;
      for (const Result& r : group) {
        if (r.impl == kOurs) ours = &r;
      }
      if (ours == nullptr) continue;
      for (const Metric& m : MetricsOf(s.second[0])) {
        const std::string metric = m.name[0] != '\0' ? m.name : "ns/op";
        bool any_peer = false;
        for (const Result& peer : group) {
          if (&peer == ours) continue;
          any_peer = true;
          const double a = ValueOf(*ours, m), b = ValueOf(peer, m);
          fprintf(out, "%-38s %-12s %-12s %12s %12s %8s %s\n", s.second.c_str(), metric.c_str(),
                  peer.impl.c_str(), Format(a).c_str(), Format(b).c_str(),
                  Format(b != 0 ? a / b : NAN).c_str(), m.higher_is_better ? ">= 1" : "<= 1");
        }
        if (!any_peer) {
          fprintf(out, "%-38s %-12s %-12s %12s %12s %8s %s\n", s.second.c_str(), metric.c_str(),
                  "-", Format(ValueOf(*ours, m)).c_str(), "-", "-", "");
        }
      }
    }
    fprintf(out, "e: capacity = %.0f frames/s, the slow module alone on one thread.\n",
            SlowModuleCapacity());
    fprintf(out, "f: the peer is the same pipeline with profiling off; overhead = 1 - ratio.\n");
    fflush(out);
  }

 private:
  static unsigned UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
    return static_cast<unsigned>(CPU_COUNT(&set));
  }

  std::map<std::string, size_t> order_;  // scenario -> position of its first result
  std::map<std::string, std::vector<Result>> results_;
};

}  // namespace
}  // namespace bench
}  // namespace ordalo

int main(int argc, char** argv) {
  using namespace ordalo::bench;
  std::vector<char*> args;
  bool quick = false, has_min_time = false;
  int frames = 0, slow_frames = 0, samples = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
      continue;
    }
    if (std::sscanf(argv[i], "--frames=%d", &frames) == 1 ||
        std::sscanf(argv[i], "--slow_frames=%d", &slow_frames) == 1 ||
        std::sscanf(argv[i], "--samples=%d", &samples) == 1) {
      continue;
    }
    if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) has_min_time = true;
    args.push_back(argv[i]);
  }
  static char quick_min_time[] = "--benchmark_min_time=0.01";
  if (quick) {
    Sizes().frames_per_iteration = 1000;
    Sizes().slow_frames_per_iteration = 200;
    Sizes().latency_samples = 100;
    if (!has_min_time) args.push_back(quick_min_time);
  }
  if (frames > 0) Sizes().frames_per_iteration = frames;
  if (slow_frames > 0) Sizes().slow_frames_per_iteration = slow_frames;
  if (samples > 0) Sizes().latency_samples = samples;
  FLAGS_log_to_stderr = false;
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  for (char letter : std::string("abcdefghix")) {
    RegisterPipelineBenchmarks(letter);
    RegisterTbbBenchmarks(letter);
    RegisterThreadChainBenchmarks(letter);
    RegisterLoggingBenchmarks(letter);
    RegisterRingBenchmarks(letter);
    RegisterGraphBenchmarks(letter);
    RegisterMicroBenchmarks(letter);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
