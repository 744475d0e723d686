// Helpers shared by the tests: a capturing log sink, condition waits, paths.
#ifndef ORDALO_TESTS_TEST_UTIL_H_
#define ORDALO_TESTS_TEST_UTIL_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ordalo {
namespace test {

struct CapturedLog {
  LogSeverity severity;
  std::string category;
  std::string message;
};

// Records every log record it receives while it is registered (from the
// constructor to the destructor). Safe for concurrent loggers.
class CapturingLogSink : public LogSink {
 public:
  CapturingLogSink();
  ~CapturingLogSink() override;

  void Send(LogSeverity severity, const char* category, const char* file_basename, int line,
            const struct tm* local_time, int microseconds, const char* message,
            size_t message_len) override;

  std::vector<CapturedLog> Logs() const;
  // Messages of records with this severity (and category, when given).
  std::vector<std::string> Messages(LogSeverity severity, const std::string& category = "") const;
  // Whether some record of that severity has exactly this message.
  bool Has(LogSeverity severity, const std::string& message) const;
  // Whether some record's message contains `part`.
  bool HasSubstring(const std::string& part) const;
  // Number of records whose message contains `part`.
  size_t Count(const std::string& part) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLog> logs_ ORDALO_GUARDED_BY(mutex_);
};

// Polls `cond` every millisecond until it holds or `timeout` passes; returns
// its last value. Deadlines are generous: tests wait for conditions, never
// for fixed times.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Path of a file below the tests' data folder.
std::string DataPath(const std::string& relative);

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A loopback TCP port nobody listens on now, for a server a test starts (and
// perhaps restarts on the same port). It lies below the kernel's range of
// ephemeral ports, so that no outgoing connection of this or another process
// takes it while the server is down; 0 when none is found.
int FreeServerPort();

// A fresh, empty folder under the system's temporary folder, removed by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;
  // Writes `content` to path() + "/" + name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace test
}  // namespace ordalo

#endif  // ORDALO_TESTS_TEST_UTIL_H_
