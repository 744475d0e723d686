// File side of the log destinations. Placeholder until the log file writer lands:
// file logging is accepted and ignored.
#include "ordalo_log_destination.h"

namespace ordalo {

size_t LogDestination::MAX_FILE_LEN = 1073741824;
std::atomic<LogDestination*> LogDestination::log_destination_{nullptr};

void LogDestination::CreateLogDestination(const char*) {}
LogDestination* LogDestination::GetLogDestination() { return log_destination_.load(); }
void LogDestination::DeleteLogDestination() {}
void LogDestination::LogToFile(const char*, size_t, bool) {}

}  // namespace ordalo
