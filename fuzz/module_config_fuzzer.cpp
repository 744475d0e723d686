// One module object of a graph file.
#include <ordalo/ordalo_config.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ordalo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ordalo::ODModuleConfig module;
  module.json_file_dir = "dir/";
  if (!module.ParseByJSONStr(text)) return 0;
  // The reader sets both sizes whenever it succeeds; only custom_params may
  // lack the injected folder (when the object has no "custom_params").
  auto dir = module.custom_params.find("json_file_dir");
  ORDALO_FUZZ_CHECK(dir == module.custom_params.end() || dir->second == "dir/");
  return 0;
}
