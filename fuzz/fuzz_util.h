// Shared by the fuzz targets.
#ifndef ORDALO_FUZZ_FUZZ_UTIL_H_
#define ORDALO_FUZZ_FUZZ_UTIL_H_

#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>

#include <cstdio>
#include <cstdlib>

namespace ordalo {
namespace fuzz {

// The readers log every rejected input; writing each line to standard error
// would cost more than the parse itself. Records are still built and
// filtered, so the logging path stays under test.
inline void QuietLogging() {
  FLAGS_log_to_stderr = false;
  FLAGS_log_to_file = false;
  InitOrdaloLogging(nullptr);
}

// A broken invariant is a finding like a crash: report it and abort so that
// libFuzzer keeps the input.
#define ORDALO_FUZZ_CHECK(cond)                                                         \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

}  // namespace fuzz
}  // namespace ordalo

#endif  // ORDALO_FUZZ_FUZZ_UTIL_H_
