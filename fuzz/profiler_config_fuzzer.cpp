// The "profiler_config" object of a graph file.
#include <ordalo/ordalo_config.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"

// Runs the profiler reader on arbitrary text. Its result is ignored, so a finding comes from the
// parse itself, such as a crash.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ordalo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ordalo::ProfilerConfig profiler;
  profiler.ParseByJSONStr(text);
  return 0;
}
