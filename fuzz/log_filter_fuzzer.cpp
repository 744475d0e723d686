// The --log_filter parser. The first byte picks --min_log_level, the rest is
// the filter text.
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "ordalo_logging_internal.h"

// Builds filter maps from flags taken from the input, then checks that their keys hold no space,
// colon or lowercase letter. Both flags are overwritten on each parsed input, so none carries
// over.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ordalo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte, size - 1 would wrap around.
  if (size == 0) return 0;
  FLAGS_min_log_level = static_cast<int8_t>(data[0]);
  FLAGS_log_filter.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto filter = ordalo::CreateFilterMaps();
  if (!filter) return 0;
  for (const auto& entry : *filter) {
    for (char c : entry.first) {
      ORDALO_FUZZ_CHECK(c != ' ' && c != ':');
      // std::islower is undefined for negative char values, hence the cast.
      ORDALO_FUZZ_CHECK(!std::islower(static_cast<unsigned char>(c)));
    }
  }
  return 0;
}
