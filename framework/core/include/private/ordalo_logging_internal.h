// Internals of the logging facility that its tests reach.
#ifndef ORDALO_LOGGING_INTERNAL_H_
#define ORDALO_LOGGING_INTERNAL_H_

#include <ordalo/ordalo_logging.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace ordalo {

// Category name (upper case) to the most verbose severity let through.
using LogFilterMap = std::unordered_map<std::string, LogSeverity>;

// Parses the current --log_filter. Returns null when the flag holds nothing
// but spaces. An entry whose level cannot be read takes --min_log_level and
// prints "Parse <CATEGORY> log level failed, will set to <level>" on standard
// output. Builds a new map on every call; the filter in use is the one
// CategoryActivated() built on its first call. Any thread may call it while
// no thread changes the flags.
std::shared_ptr<LogFilterMap> CreateFilterMaps();

}  // namespace ordalo

#endif  // ORDALO_LOGGING_INTERNAL_H_
