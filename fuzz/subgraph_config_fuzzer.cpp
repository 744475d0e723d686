// One subgraph object of a graph file.
#include <ordalo/ordalo_config.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"

// Parses arbitrary text as one subgraph with the folder preset to "dir/". An accepted config_path
// must start with that folder; rejected text ends the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ordalo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ordalo::ODSubgraphConfig subgraph;
  subgraph.json_file_dir = "dir/";
  if (!subgraph.ParseByJSONStr(text)) return 0;
  ORDALO_FUZZ_CHECK(subgraph.config_path.compare(0, 4, "dir/") == 0);
  return 0;
}
