// The benchmark binary: every scenario on this library and its peers in one
// run, followed by a table of ratios ours / peer.
//
//   ordalo_bench [--quick] [--rounds=N] [--frames=N] [--slow_frames=N]
//                [--samples=N] [--idle_frames=N] [Google Benchmark flags]
//
// Every scenario runs in rounds: ours, then each peer, then ours again, and
// so on (A B A B), so that a peer and ours share each minute of a noisy
// machine. The table gives, per pair of runs of the same round, the ratio
// ours / peer, and reports the median of those ratios with their spread
// (lowest and highest). --rounds sets the number of rounds (default 3; 2 with
// --quick). --quick shrinks every run (the CI smoke run); --frames,
// --slow_frames, --samples and --idle_frames set the frames per iteration of
// a to c, f, j and k, of e, the latency samples of d and the frames of l.
// --benchmark_filter=REGEX selects scenarios as usual. The library's own log
// lines stay off standard error (they would bury the table); the log level
// and filter keep their defaults.
//
// --rss_probe=NAME (internal) makes the process a probe of scenario p: it
// runs one pipeline, prints its peak RSS in kilobytes and exits.
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>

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

// One finished run, by its name: "<scenario>/<implementation>[/variant...]".
struct Result {
  std::string scenario;  // with variants such as "streams:32" appended
  std::string impl;
  std::map<std::string, double> counters;
  double ns_per_iteration = 0;
};

// What the table compares for one scenario letter.
struct Metric {
  const char* name;  // a counter, or "" for the time of one iteration
  const char* unit;  // the label in the table
  bool higher_is_better;
};

std::vector<Metric> MetricsOf(char letter) {
  switch (letter) {
    case 'a':
    case 'b':
    case 'c':
    case 'f':
    case 'j':
    case 'k':
      return {{kFps, "frames/s", true}, {kCpuPerMframe, "CPU s/Mframe", false}};
    case 'e':
      return {{kFps, "frames/s", true},
              {kCapacityShare, "of capacity", true},
              {kCores, "cores", false}};
    case 'd':
      return {{kP50, "p50 us", false}, {kP99, "p99 us", false}};
    case 'l':
      return {{kCores, "cores", false}};
    case 'm':
      return {{kStopP50, "p50 ms", false}, {kStopMax, "max ms", false}};
    case 'p':
      return {{kPeakRss, "MB", false}};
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

// Our implementation ("ordalo") and its variants ("ordalo_inline").
bool IsOurs(const std::string& impl) {
  return impl == kOurs || impl.rfind(std::string(kOurs) + "_", 0) == 0;
}

double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The usual console output, and at the end the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Each round is one run; aggregates of --benchmark_repetitions would
      // count twice.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Result r;
      const std::string name = run.run_name.str();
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
        if (parts[i].find(':') != std::string::npos && parts[i].rfind("iterations:", 0) != 0 &&
            parts[i].rfind("manual_time", 0) != 0 && parts[i].rfind("real_time", 0) != 0) {
          r.scenario += " " + parts[i];
        }
      }
      for (const auto& c : run.counters) r.counters[c.first] = c.second.value;
      r.ns_per_iteration =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (order_.count(r.scenario) == 0) order_[r.scenario] = order_.size();
      // Rounds arrive in order: the k-th run of an implementation is round k.
      results_[r.scenario][r.impl].push_back(r);
      if (impl_order_[r.scenario].end() ==
          std::find(impl_order_[r.scenario].begin(), impl_order_[r.scenario].end(), r.impl)) {
        impl_order_[r.scenario].push_back(r.impl);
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
    fprintf(out,
            "\nRatios ours / peer (%u cores usable, %u in the machine): median of the per-round "
            "ratios [lowest, highest]\n",
            UsableCores(), std::thread::hardware_concurrency());
    fprintf(out, "%-30s %-13s %-11s %10s %10s %7s %-17s %s\n", "scenario", "metric", "peer", "ours",
            "peer", "ratio", "spread", "better");
    for (const auto& s : scenarios) {
      auto& impls = results_[s.second];
      if (impls.count(kOurs) == 0) continue;
      // Variants of ours ("ordalo_inline") are compared with every peer and
      // with the default configuration.
      for (const std::string& our_impl : impl_order_[s.second]) {
        if (!IsOurs(our_impl)) continue;
        const std::vector<Result>& ours = impls[our_impl];
        const std::string label =
            our_impl == kOurs ? s.second
                              : s.second + " [" + our_impl.substr(std::strlen(kOurs) + 1) + "]";
        for (const Metric& m : MetricsOf(s.second[0])) {
          const std::string metric = m.unit;
          std::vector<double> our_values;
          for (const Result& r : ours) our_values.push_back(ValueOf(r, m));
          bool any_peer = false;
          for (const std::string& impl : impl_order_[s.second]) {
            if (impl == our_impl || (IsOurs(impl) && impl != kOurs)) continue;
            any_peer = true;
            const std::vector<Result>& peer = impls[impl];
            std::vector<double> peer_values, ratios;
            for (size_t k = 0; k < peer.size(); ++k) {
              peer_values.push_back(ValueOf(peer[k], m));
              if (k < ours.size() && peer_values.back() != 0) {
                ratios.push_back(ValueOf(ours[k], m) / peer_values.back());
              }
            }
            std::string spread = "-";
            std::vector<double> valid;
            for (double r : ratios) {
              if (!std::isnan(r)) valid.push_back(r);
            }
            if (valid.size() > 1) {
              const auto minmax = std::minmax_element(valid.begin(), valid.end());
              spread = "[" + Format(*minmax.first) + ", " + Format(*minmax.second) + "]";
            }
            fprintf(out, "%-30s %-13s %-11s %10s %10s %7s %-17s %s\n", label.c_str(),
                    metric.c_str(), impl.c_str(), Format(Median(our_values)).c_str(),
                    Format(Median(peer_values)).c_str(), Format(Median(ratios)).c_str(),
                    spread.c_str(), m.higher_is_better ? ">= 1" : "<= 1");
          }
          if (!any_peer) {
            fprintf(out, "%-30s %-13s %-11s %10s %10s %7s %-17s %s\n", label.c_str(),
                    metric.c_str(), "-", Format(Median(our_values)).c_str(), "-", "-", "-", "");
          }
        }
      }
    }
    fprintf(out, "Values are medians over %zu round(s); CPU from getrusage of this process.\n",
            MaxRounds());
    fprintf(out, "e: capacity = %.0f frames/s, the slow module alone on one thread.\n",
            SlowModuleCapacity());
    fprintf(out, "f: the peer is the same pipeline with profiling off; overhead = 1 - ratio.\n");
    fprintf(out,
            "[inline]: the same chain with m2 to m4 inline (run on m1's workers), against "
            "each peer and against the default chain (ordalo).\n");
    fprintf(out, "k: %u busy processes (one per usable core) compete with every run.\n",
            UsableCores());
    fprintf(out, "l: cores = CPU seconds per second while 100 frames/s pass.\n");
    fprintf(out, "p: peak RSS of a process that runs the chain of a (ordalo: tracing off).\n");
    fflush(out);
  }

 private:
  size_t MaxRounds() const {
    size_t rounds = 0;
    for (const auto& s : results_) {
      for (const auto& impl : s.second) rounds = std::max(rounds, impl.second.size());
    }
    return rounds;
  }

  std::map<std::string, size_t> order_;  // scenario -> position of its first result
  // scenario -> implementation -> one result per round, in round order
  std::map<std::string, std::map<std::string, std::vector<Result>>> results_;
  std::map<std::string, std::vector<std::string>> impl_order_;
};

}  // namespace
}  // namespace bench
}  // namespace ordalo

int main(int argc, char** argv) {
  using namespace ordalo::bench;
  std::vector<char*> args;
  bool quick = false, has_min_time = false;
  int frames = 0, slow_frames = 0, samples = 0, idle_frames = 0, rounds = 0, rss_frames = 0;
  char probe[64] = "";
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
      continue;
    }
    if (std::sscanf(argv[i], "--frames=%d", &frames) == 1 ||
        std::sscanf(argv[i], "--slow_frames=%d", &slow_frames) == 1 ||
        std::sscanf(argv[i], "--samples=%d", &samples) == 1 ||
        std::sscanf(argv[i], "--idle_frames=%d", &idle_frames) == 1 ||
        std::sscanf(argv[i], "--rounds=%d", &rounds) == 1 ||
        std::sscanf(argv[i], "--rss_frames=%d", &rss_frames) == 1 ||
        std::sscanf(argv[i], "--rss_probe=%63s", probe) == 1) {
      continue;
    }
    if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) has_min_time = true;
    args.push_back(argv[i]);
  }
  FLAGS_log_to_stderr = false;
  if (rss_frames > 0) Sizes().rss_frames = rss_frames;
  if (probe[0] != '\0') return RunRssProbe(probe);

  static char quick_min_time[] = "--benchmark_min_time=0.01";
  if (quick) {
    Sizes().frames_per_iteration = 1000;
    Sizes().slow_frames_per_iteration = 200;
    Sizes().latency_samples = 100;
    Sizes().idle_frames = 10;
    Sizes().stops = 2;
    Sizes().rss_frames = 200;
    if (!has_min_time) args.push_back(quick_min_time);
  }
  if (frames > 0) Sizes().frames_per_iteration = frames;
  if (slow_frames > 0) Sizes().slow_frames_per_iteration = slow_frames;
  if (samples > 0) Sizes().latency_samples = samples;
  if (idle_frames > 0) Sizes().idle_frames = idle_frames;
  if (rounds <= 0) rounds = quick ? 2 : 3;
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  // Registration order is running order: each letter's implementations in
  // turn, round after round.
  for (char letter : std::string("abcdefjklmpghix")) {
    for (int round = 0; round < rounds; ++round) {
      RegisterPipelineBenchmarks(letter);
      RegisterTbbBenchmarks(letter);
      RegisterThreadChainBenchmarks(letter);
      RegisterLoggingBenchmarks(letter);
      RegisterRingBenchmarks(letter);
      RegisterGraphBenchmarks(letter);
      RegisterMicroBenchmarks(letter);
    }
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
