// Scenario i: reading a graph file of 64 modules, and building a pipeline
// from it (construction, BuildPipeline and destruction). No peer reads our
// file format, so these two have no ratio.
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_pipeline.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench_common.h"

namespace ordalo {
namespace bench {
namespace {

// A source feeding eight branches of seven modules that all end in one sink:
// 1 + 8 * 7 + 1 = 58 modules, plus a tail of six behind the sink = 64.
std::string Graph64Json() {
  std::ostringstream os;
  os << "{\n  \"profiler_config\": {\"enable_profiling\": false},\n";
  os << "  \"src\": {\"class_name\": \"BenchSource\", \"next_modules\": [";
  for (int b = 0; b < 8; ++b) os << (b ? ", " : "") << "\"b" << b << "_0\"";
  os << "]},\n";
  for (int b = 0; b < 8; ++b) {
    for (int m = 0; m < 7; ++m) {
      const std::string next =
          m < 6 ? "b" + std::to_string(b) + "_" + std::to_string(m + 1) : std::string("sink");
      os << "  \"b" << b << "_" << m
         << "\": {\"class_name\": \"BenchPass\", \"parallelism\": " << 1 + m % 2
         << ", \"max_input_queue_size\": 20, \"next_modules\": [\"" << next
         << "\"], \"custom_params\": {\"branch\": \"" << b << "\"}},\n";
    }
  }
  os << "  \"sink\": {\"class_name\": \"BenchPass\", \"next_modules\": [\"t0\"]},\n";
  for (int t = 0; t < 6; ++t) {
    os << "  \"t" << t << "\": {\"class_name\": \"BenchPass\"";
    if (t < 5) os << ", \"next_modules\": [\"t" << t + 1 << "\"]";
    os << "}" << (t < 5 ? ",\n" : "\n");
  }
  os << "}\n";
  return os.str();
}

// The graph file, written once per process and removed at exit.
const std::string& GraphFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/ordalo_bench_graph_XXXXXX.json";
    const int fd = mkstemps(pattern, 5);
    if (fd < 0) return std::string();
    close(fd);
    std::ofstream(pattern) << Graph64Json();
    std::atexit([] { unlink(GraphFile().c_str()); });
    return std::string(pattern);
  }();
  return path;
}

void BM_Read(benchmark::State& state) {
  for (auto _ : state) {
    ODGraphConfig config;
    if (!config.ParseByJSONFile(GraphFile())) {
      state.SkipWithError("graph file did not parse");
      return;
    }
    benchmark::DoNotOptimize(config);
  }
}

void BM_Build(benchmark::State& state) {
  ODGraphConfig config;
  if (!config.ParseByJSONFile(GraphFile())) {
    state.SkipWithError("graph file did not parse");
    return;
  }
  for (auto _ : state) {
    Pipeline pipeline("graph64");
    if (!pipeline.BuildPipeline(config)) {
      state.SkipWithError("graph did not build");
      return;
    }
  }
}

}  // namespace

void RegisterGraphBenchmarks(char letter) {
  if (letter != 'i') return;
  benchmark::RegisterBenchmark("i_graph64_read/ordalo", BM_Read)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("i_graph64_build/ordalo", BM_Build)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
}  // namespace ordalo
