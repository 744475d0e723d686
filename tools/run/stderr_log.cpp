/*
 * Replaces the library's own standard-error output with a sink that filters records by severity
 * and category. SetUpStderrLog picks the limit from flags, environment and verbosity, turns the
 * library's output off and registers the sink. From then on Send decides on each record, has
 * FormatLine build its text and writes it out.
 */
#include "stderr_log.h"

#include <gflags/gflags.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ordalo {
namespace run {

namespace {

// An environment variable counts as set even when it is empty, since getenv then still returns a
// pointer.
bool UserSetFlag(const char* flag, const char* environment_variable) {
  gflags::CommandLineFlagInfo info;
  if (gflags::GetCommandLineFlagInfo(flag, &info) && !info.is_default) return true;
  return std::getenv(environment_variable) != nullptr;
}

bool FlagIsTrue(const char* flag) {
  std::string value;
  return gflags::GetCommandLineOption(flag, &value) && value == "true";
}

}  // namespace

std::string StderrLogSink::FormatLine(LogSeverity severity, const char* category,
                                      const struct tm* local_time, int microseconds, uint32_t tid,
                                      const char* message, size_t message_len) {
  char header[96];
  // tm_mon counts from 0, hence the + 1: a warning on 7 March starts its date field as "W0307".
  std::snprintf(header, sizeof(header), "ORDALO %s %c%02d%02d %02d:%02d:%02d.%06d %5u] ", category,
                LogSeverityNames[severity][0], local_time->tm_mon + 1, local_time->tm_mday,
                local_time->tm_hour, local_time->tm_min, local_time->tm_sec, microseconds, tid);
  std::string line = header;
  line.append(message, message_len);
  line += '\n';
  return line;
}

void StderrLogSink::Send(LogSeverity severity, const char* category, const char*, int,
                         const struct tm* local_time, int microseconds, const char* message,
                         size_t message_len) {
  // Larger values are less severe. With the limit at WARNING, an INFO record passes if its
  // category is listed, but a more verbose one is dropped even then.
  if (severity > max_severity_ &&
      (severity > SEVERITY_INFO || info_categories_.count(category) == 0)) {
    return;
  }
  std::string line = FormatLine(severity, category, local_time, microseconds,
                                static_cast<uint32_t>(syscall(SYS_gettid)), message, message_len);
  const LogColor colour = colour_ ? SeverityToColor(severity) : COLOR_DEFAULT;
  if (colour != COLOR_DEFAULT) {
    // The colour codes join the same string, so that the single fwrite below covers them too.
    line = std::string("\033[0;3") + GetAnsiColorCode(colour) + "m" + line + "\033[m";
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetUpStderrLog(Verbosity verbosity, const std::vector<std::string>& info_categories) {
  if (!FlagIsTrue("log_to_stderr")) return;
  const bool library_settings = UserSetFlag("min_log_level", "ORDALO_min_log_level") ||
                                UserSetFlag("log_filter", "ORDALO_log_filter");
  const LogSeverity shown =
      (library_settings || verbosity == Verbosity::kVerbose) ? SEVERITY_ALL : SEVERITY_WARNING;
  // The log file, when there is one, still gets everything the filter lets
  // through: only standard error is kept short.
  gflags::SetCommandLineOption("log_to_stderr", "false");
  // Never deleted, so records logged while static objects are destroyed still find a live sink.
  static StderrLogSink* const sink =
      new StderrLogSink(shown, isatty(STDERR_FILENO) == 1,
                        std::set<std::string>(info_categories.begin(), info_categories.end()));
  AddLogSink(sink);
}

}  // namespace run
}  // namespace ordalo
