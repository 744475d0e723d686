// The library's logging facility.
//
//   LOGE(CORE) << "Module [" << name << "]: open failed";
//
// Every statement builds one record of a severity and a category word. When
// the statement begins, the record is checked against the category filter;
// one that passes is written, when the statement ends, to standard error
// (coloured by severity), to every registered LogSink and, once
// InitOrdaloLogging() has switched it on, to the asynchronous log file. A FATAL record that passes
// the filter ends the process after it has been written; one that the filter suppresses is
// discarded and the program goes on.
//
// Five gflags flags configure it, declared in <ordalo/ordalo_logging_flags.h>
// (this header brings no gflags in); their defaults come from the environment
// variables ORDALO_log_filter, ORDALO_min_log_level, ORDALO_flush_log_file_secs,
// ORDALO_log_to_stderr and ORDALO_log_to_file when the library is loaded.
// The filter syntax is CATEGORY:LEVEL[,CATEGORY:LEVEL...], e.g. "core:4,profiler:2";
// with a filter, categories it does not name are suppressed.
#ifndef ORDALO_LOGGING_H_
#define ORDALO_LOGGING_H_

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace ordalo {

// Severities; a lower value is more severe. SEVERITY_ALL is only a threshold.
enum LogSeverity : int {
  SEVERITY_FATAL = 0,
  SEVERITY_ERROR = 1,
  SEVERITY_WARNING = 2,
  SEVERITY_INFO = 3,
  SEVERITY_DEBUG = 4,
  SEVERITY_TRACE = 5,
  SEVERITY_ALL = 6,
};

constexpr int NUM_SEVERITIES = 7;
// Printed names, indexed by severity: "FATAL" ... "ALL".
extern const char* const LogSeverityNames[NUM_SEVERITIES];

enum LogColor { COLOR_DEFAULT = 0, COLOR_RED = 1, COLOR_GREEN = 2, COLOR_YELLOW = 3 };

// "1", "2", "3" for red, green, yellow; "" for no colour.
const char* GetAnsiColorCode(LogColor color);
// Red for FATAL and ERROR, yellow for WARNING, none otherwise. A value outside
// 0 to 6 is a programming error (assertion).
LogColor SeverityToColor(LogSeverity severity);

// Whether a record of this category and severity is written. The filter is
// built from --log_filter on the first call and fixed from then on.
bool CategoryActivated(const char* category, LogSeverity severity);

// Writes `len` bytes to standard error, coloured by severity / uncoloured.
void ColoredWriteToStderr(LogSeverity severity, const char* text, size_t len);
void WriteToStderr(const char* text, size_t len);

// Receiver of log records, implemented by applications. Send and WaitSent may
// be called from several threads at once: a sink must be safe for that. They
// run with the sink list read-locked, so they must not add or remove sinks.
// An exception thrown by either is caught: that sink misses the record (a note
// goes to standard error) and the other sinks still receive it.
class LogSink {
 public:
  virtual ~LogSink();
  // One record. `message` is the text without header and final newline; it is
  // not NUL-terminated.
  virtual void Send(LogSeverity severity, const char* category, const char* file_basename, int line,
                    const struct tm* local_time, int microseconds, const char* message,
                    size_t message_len) = 0;
  // Called right after Send for the same record.
  virtual void WaitSent() {}

  // Formats the arguments of Send as one line (with year, file and line, and
  // without trailing newline).
  static std::string ToString(LogSeverity severity, const char* category, const char* file,
                              int line, const struct tm* local_time, int microseconds,
                              const char* message, size_t message_len);
};

// Marks logging as initialised and, when --log_to_file is set, starts the log
// file writer in `log_dir` ("/tmp/" when null or empty). Call once, at start,
// from one thread.
void InitOrdaloLogging(const char* log_dir);
// Writes every line queued for the log file, closes it and marks logging as
// not initialised. Call once, at the end, from one thread.
void ShutdownOrdaloLogging();
// Registers a sink; the caller keeps ownership and keeps it alive until it is
// removed. A sink added twice receives every record twice.
void AddLogSink(LogSink* sink);
// Unregisters one registration of `sink`; does nothing when it is absent.
void RemoveLogSink(LogSink* sink);
// Whether InitOrdaloLogging() has been called (and Shutdown not since).
bool IsInitOrdaloLogging();

// Stream buffer over a caller's array. At most length - 2 characters are kept
// (room for the newline and the NUL); further characters are dropped without
// putting the stream into a failed state.
class LogStreamBuf : public std::streambuf {
 public:
  LogStreamBuf(char* buf, size_t len) { setp(buf, buf + len - 2); }
  size_t pcount() const { return static_cast<size_t>(pptr() - pbase()); }

 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
};

class LogStream : public std::ostream {
 public:
  LogStream(char* buf, size_t len) : std::ostream(nullptr), streambuf_(buf, len) {
    rdbuf(&streambuf_);
  }
  size_t pcount() const { return streambuf_.pcount(); }

 private:
  LogStreamBuf streambuf_;
};

// One record under construction; flushed when destroyed at the end of the
// log statement. Use the LOGx macros rather than this class.
//
// Whether the record passes the filter is decided when it is created. A
// record that will be discarded takes no time stamp, formats no header and
// hands out a stream that formats nothing; its operands are still evaluated.
class LogMessage {
 public:
  static constexpr size_t MaxLogMsgLen = 1024;

  struct LogMessageData {
    LogMessageData() : stream_(text_, MaxLogMsgLen) {}
    char text_[MaxLogMsgLen + 1];
    LogStream stream_;
    LogSeverity severity_ = SEVERITY_INFO;
    int line_ = 0;
    time_t seconds_ = 0;
    struct tm local_time_ {};
    int32_t microseconds_ = 0;
    size_t prefix_length_ = 0;
    size_t length_ = 0;
    const char* file_basename_ = nullptr;
    const char* category_ = nullptr;
  };

  LogMessage(const char* category, const char* file, int line, LogSeverity severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return data_ != nullptr ? data_->stream_ : DiscardStream(); }
  // Finishes the line and sends it when it passes the filter.
  void Flush();
  // Hands the finished line to the destinations.
  void SendToLog();

 private:
  void Init(const char* category, const char* file, int line, LogSeverity severity);
  // The calling thread's stream for discarded records: always in a failed
  // state, so that every << on it returns at once.
  static std::ostream& DiscardStream();

  // Null for a record the filter discards.
  LogMessageData* data_ = nullptr;
  LogMessageData* owned_data_ = nullptr;
};

}  // namespace ordalo

#define ORDALO_LOG_(category, severity) \
  ::ordalo::LogMessage(#category, __FILE__, __LINE__, ::ordalo::severity).stream()

#define LOGF(category) ORDALO_LOG_(category, SEVERITY_FATAL)
#define LOGE(category) ORDALO_LOG_(category, SEVERITY_ERROR)
#define LOGW(category) ORDALO_LOG_(category, SEVERITY_WARNING)
#define LOGI(category) ORDALO_LOG_(category, SEVERITY_INFO)
#define LOGD(category) ORDALO_LOG_(category, SEVERITY_DEBUG)
#define LOGT(category) ORDALO_LOG_(category, SEVERITY_TRACE)

#endif  // ORDALO_LOGGING_H_
