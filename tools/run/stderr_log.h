// How ordalo-run shows the library's log on standard error.
#ifndef ORDALO_TOOLS_RUN_STDERR_LOG_H_
#define ORDALO_TOOLS_RUN_STDERR_LOG_H_

#include <ordalo/ordalo_logging.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ordalo {
namespace run {

// How much of the log reaches standard error.
enum class Verbosity {
  kQuiet,    // -q: warnings and errors, no progress line
  kDefault,  // warnings and errors, the progress line
  kVerbose,  // -v: everything the library's filter lets through (INFO by default)
};

// Writes log records to standard error in the library's own line layout,
// those up to `max_severity` only (up to INFO for the categories in
// `info_categories`, upper case), coloured by severity when `colour` is set.
// ordalo-run installs it in place of the library's standard-error output, so
// that a run is quiet by default and no colour escapes reach a file or a pipe.
// Safe from every thread; one fwrite per line, so lines never interleave.
class StderrLogSink : public LogSink {
 public:
  StderrLogSink(LogSeverity max_severity, bool colour, std::set<std::string> info_categories = {})
      : max_severity_(max_severity),
        colour_(colour),
        info_categories_(std::move(info_categories)) {}

  void Send(LogSeverity severity, const char* category, const char* file_basename, int line,
            const struct tm* local_time, int microseconds, const char* message,
            size_t message_len) override;

  // The line written for one record, without colour, with its final newline.
  static std::string FormatLine(LogSeverity severity, const char* category,
                                const struct tm* local_time, int microseconds, uint32_t tid,
                                const char* message, size_t message_len);

 private:
  LogSeverity max_severity_;
  bool colour_;
  const std::set<std::string> info_categories_;
};

// Decides how the library's log reaches standard error for `verbosity` (with
// the INFO lines of `info_categories` besides warnings and errors), and
// installs a StderrLogSink when it is needed. The library's own settings win:
// with --min_log_level or --log_filter on the command line, or their ORDALO_*
// variables in the environment, every record the filter lets through is shown;
// with --nolog_to_stderr nothing is. Call once, after the command line is
// read and before anything logs; main thread. The sink stays installed until
// the process ends.
void SetUpStderrLog(Verbosity verbosity, const std::vector<std::string>& info_categories = {});

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_STDERR_LOG_H_
