// Graph files: the whole top-level reader, which hands every member to the
// module, subgraph or profiler reader.
#include <ordalo/ordalo_config.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"

// Parses arbitrary bytes as a graph and checks what the reader accepted; rejected input ends the
// run. Accepted items must sit in the list that fits their name and carry the preset folder
// "dir/".
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ordalo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ordalo::ODGraphConfig graph;
  graph.json_file_dir = "dir/";
  if (!graph.ParseByJSONStr(text)) return 0;
  for (const auto& module : graph.module_configs) {
    ORDALO_FUZZ_CHECK(!ordalo::IsSubgraphItem(module.name));
    ORDALO_FUZZ_CHECK(module.name != ordalo::kProfilerConfigName);
    ORDALO_FUZZ_CHECK(module.json_file_dir == "dir/");
    auto dir = module.custom_params.find("json_file_dir");
    // The key may be absent, but if present it must hold the preset folder, whatever the input
    // said.
    ORDALO_FUZZ_CHECK(dir == module.custom_params.end() || dir->second == "dir/");
  }
  for (const auto& subgraph : graph.subgraph_configs) {
    ORDALO_FUZZ_CHECK(ordalo::IsSubgraphItem(subgraph.name));
    // "dir/a.json" passes; a path without the four-character prefix aborts.
    ORDALO_FUZZ_CHECK(subgraph.config_path.compare(0, 4, "dir/") == 0);
  }
  return 0;
}
