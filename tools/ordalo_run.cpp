// ordalo-run GRAPH.json
//
// Reads a graph file and prints what it describes: every module, every
// subgraph, the profiling options and the library version. Exits 0 when the
// file was read, 2 when it could not be read or parsed, 1 on wrong usage.
// The logging flags (--log_filter, --min_log_level, ...) are accepted.
#include <gflags/gflags.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "ordalo_config.h"
#include "ordalo_logging.h"
#include "ordalo_version.h"

namespace {

std::string Join(const std::set<std::string>& names) {
  if (names.empty()) return "(none)";
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void PrintModule(const ordalo::ODModuleConfig& m) {
  std::printf("  %s\n", m.name.c_str());
  std::printf("    class:                %s\n", m.class_name.c_str());
  std::printf("    parallelism:          %d\n", m.parallelism);
  std::printf("    max_input_queue_size: %d\n", m.max_input_queue_size);
  std::printf("    next_modules:         %s\n", Join(m.next_modules).c_str());
  if (m.custom_params.empty()) {
    std::printf("    custom_params:        (none)\n");
    return;
  }
  std::printf("    custom_params:\n");
  // The parameter map is unordered: sort it so the output is stable.
  const std::map<std::string, std::string> sorted(m.custom_params.begin(), m.custom_params.end());
  for (const auto& kv : sorted) {
    std::printf("      %s = %s\n", kv.first.c_str(), kv.second.c_str());
  }
}

void PrintSubgraph(const ordalo::ODSubgraphConfig& s) {
  std::printf("  %s\n", s.name.c_str());
  std::printf("    config_path:  %s\n", s.config_path.c_str());
  std::printf("    next_modules: %s\n", Join(s.next_modules).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("ordalo-run GRAPH.json");
  gflags::SetVersionString(ordalo::VersionString());
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s GRAPH.json\n", argc > 0 ? argv[0] : "ordalo-run");
    return 1;
  }
  const std::string path = argv[1];

  ordalo::InitOrdaloLogging(nullptr);
  ordalo::ODGraphConfig graph;
  const bool ok = graph.ParseByJSONFile(path);
  ordalo::ShutdownOrdaloLogging();
  if (!ok) {
    std::fprintf(stderr, "%s: could not read graph file %s\n", argv[0], path.c_str());
    return 2;
  }

  std::printf("ordalo %s\n", ordalo::VersionString());
  std::printf("graph file: %s\n", path.c_str());
  const ordalo::ProfilerConfig& p = graph.profiler_config;
  std::printf("profiler: enable_profiling=%s enable_tracing=%s trace_event_capacity=%llu\n",
              p.enable_profiling ? "true" : "false", p.enable_tracing ? "true" : "false",
              static_cast<unsigned long long>(p.trace_event_capacity));
  std::printf("modules (%zu):\n", graph.module_configs.size());
  for (const auto& m : graph.module_configs) PrintModule(m);
  std::printf("subgraphs (%zu):\n", graph.subgraph_configs.size());
  for (const auto& s : graph.subgraph_configs) PrintSubgraph(s);
  gflags::ShutDownCommandLineFlags();
  return 0;
}
