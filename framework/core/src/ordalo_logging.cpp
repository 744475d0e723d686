#include <gflags/gflags.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <unordered_map>

#include "ordalo_log_destination.h"
#include "ordalo_logging_internal.h"

namespace {

std::string EnvToString(const char* name, const char* dflt) {
  const char* v = getenv(name);
  return v != nullptr ? std::string(v) : std::string(dflt);
}

// Out-of-range values are clamped rather than wrapped into some other level.
int32_t EnvToInt(const char* name, int32_t dflt) {
  const char* v = getenv(name);
  if (v == nullptr) return dflt;
  const long parsed = strtol(v, nullptr, 10);
  return static_cast<int32_t>(
      std::max<long>(std::min<long>(parsed, INT32_MAX), static_cast<long>(INT32_MIN)));
}

bool EnvToBool(const char* name, bool dflt) {
  const char* v = getenv(name);
  if (v == nullptr) return dflt;
  return v[0] == '\0' || memchr("tTyY1", v[0], 5) != nullptr;
}

}  // namespace

DEFINE_string(log_filter, EnvToString("ORDALO_log_filter", ""), "log filter");
DEFINE_int32(min_log_level, EnvToInt("ORDALO_min_log_level", 3), "min category log level");
DEFINE_int32(flush_log_file_secs, EnvToInt("ORDALO_flush_log_file_secs", 30),
             "flush log file for at most this many seconds");
DEFINE_bool(log_to_stderr, EnvToBool("ORDALO_log_to_stderr", true), "log messages go to stderr");
DEFINE_bool(log_to_file, EnvToBool("ORDALO_log_to_file", false), "log messages go to log file");

namespace ordalo {

const char* const LogSeverityNames[NUM_SEVERITIES] = {"FATAL", "ERROR", "WARNING", "INFO",
                                                      "DEBUG", "TRACE", "ALL"};

namespace {

// Read by every thread that logs while one thread sets it: atomic.
std::atomic<bool> g_init_ordalo_logging{false};

std::mutex before_init_warn_mutex;
std::atomic<bool> already_warned_before_init{false};

// Each thread builds its records in its own slot; a nested statement on the
// same thread finds the slot busy and takes a heap record instead.
alignas(LogMessage::LogMessageData) thread_local char thread_msg_data[sizeof(
    LogMessage::LogMessageData)];
thread_local bool thread_msg_data_available = true;

// Each thread's stream for discarded records, made on first use and never
// destroyed, so that records discarded during thread or process exit still
// find it. It has no buffer: such a stream keeps its badbit through any
// clear(), so every << on it returns without formatting.
struct DiscardStreamSlot {
  alignas(std::ostream) char storage[sizeof(std::ostream)];
  std::ostream* stream;
};
thread_local DiscardStreamSlot thread_discard_stream{{}, nullptr};

const char* const_basename(const char* path) {
  const char* base = strrchr(path, '/');
  return base != nullptr ? base + 1 : path;
}

std::string StringTrim(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

void WriteHeaderTime(std::ostream& os, const struct tm& t, bool with_year) {
  if (with_year) os << std::setw(4) << 1900 + t.tm_year;
  os << std::setw(2) << 1 + t.tm_mon << std::setw(2) << t.tm_mday << ' ' << std::setw(2)
     << t.tm_hour << ':' << std::setw(2) << t.tm_min << ':' << std::setw(2) << t.tm_sec << '.';
}

}  // namespace

std::shared_ptr<LogFilterMap> CreateFilterMaps() {
  const std::string text = StringTrim(FLAGS_log_filter);
  if (text.empty()) return nullptr;
  auto maps = std::make_shared<LogFilterMap>();
  size_t cursor = 0;
  while (true) {
    const size_t colon = text.find(':', cursor);
    if (colon == std::string::npos) break;
    std::string category = text.substr(cursor, colon - cursor);
    for (char& c : category) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    int threshold = FLAGS_min_log_level;
    // The number must start right after the ':' (strtol alone would skip
    // white space other than the removed spaces).
    const char* num = text.c_str() + colon + 1;
    const char* digits = (num[0] == '-' || num[0] == '+') ? num + 1 : num;
    if (!isdigit(static_cast<unsigned char>(digits[0]))) {
      printf("Parse %s log level failed, will set to %d\n", category.c_str(), threshold);
      // Otherwise the line could be lost in the buffer if a FATAL record ends the process.
      fflush(stdout);
    } else {
      const long parsed = strtol(num, nullptr, 10);
      threshold = static_cast<int>(std::max<long>(std::min<long>(parsed, 1 << 30), -(1 << 30)));
    }
    maps->emplace(category, static_cast<LogSeverity>(threshold));
    const size_t comma = text.find(',', colon + 1);
    if (comma == std::string::npos) break;
    cursor = comma + 1;
  }
  return maps;
}

// Not cached per thread: a cached id would be wrong in a child made by fork().
uint32_t GetTID() {
  static std::atomic<bool> lacks_gettid{false};
  long r = lacks_gettid.load() ? -1 : syscall(SYS_gettid);
  if (r < 0) {
    lacks_gettid.store(true);
    r = getpid();
  }
  return static_cast<uint32_t>(r);
}

double GetTimeStamp() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) *
         0.000001;
}

uint64_t CycleClock_Now() { return static_cast<uint64_t>(GetTimeStamp() * 1000000); }

const char* GetAnsiColorCode(LogColor color) {
  switch (color) {
    case COLOR_RED:
      return "1";
    case COLOR_GREEN:
      return "2";
    case COLOR_YELLOW:
      return "3";
    default:
      return "";
  }
}

LogColor SeverityToColor(LogSeverity severity) {
  assert(severity >= SEVERITY_FATAL && severity < NUM_SEVERITIES);
  switch (severity) {
    case SEVERITY_FATAL:
    case SEVERITY_ERROR:
      return COLOR_RED;
    case SEVERITY_WARNING:
      return COLOR_YELLOW;
    default:
      return COLOR_DEFAULT;
  }
}

bool CategoryActivated(const char* category, LogSeverity severity) {
  // Never destroyed, so that threads still logging during exit find it.
  static const std::shared_ptr<LogFilterMap>* const filter_maps =
      new std::shared_ptr<LogFilterMap>(CreateFilterMaps());
  const LogFilterMap* const filter = filter_maps->get();
  if (filter == nullptr) return FLAGS_min_log_level >= severity;
  auto it = filter->find(category);
  if (it == filter->end()) return false;
  return it->second >= severity;
}

void WriteToStderr(const char* text, size_t len) {
  fwrite(text, 1, len, stderr);
  fflush(stderr);
}

void ColoredWriteToStderr(LogSeverity severity, const char* text, size_t len) {
  const LogColor color = SeverityToColor(severity);
  if (color == COLOR_DEFAULT) {
    WriteToStderr(text, len);
    return;
  }
  fprintf(stderr, "\033[0;3%sm", GetAnsiColorCode(color));
  fwrite(text, 1, len, stderr);
  fprintf(stderr, "\033[m");
  fflush(stderr);
}

LogSink::~LogSink() = default;

std::string LogSink::ToString(LogSeverity severity, const char* category, const char* file,
                              int line, const struct tm* local_time, int microseconds,
                              const char* message, size_t message_len) {
  std::ostringstream os;
  os.fill('0');
  os << "ORDALO " << category << ' ' << LogSeverityNames[severity][0];
  WriteHeaderTime(os, *local_time, true);
  os << std::setw(6) << microseconds << ' ' << std::setfill(' ') << std::setw(5) << GetTID()
     << std::setfill('0') << ' ' << file << ':' << line << "] ";
  os.write(message, static_cast<std::streamsize>(message_len));
  return os.str();
}

// --- sink side of the destinations -------------------------------------------------

namespace {

// The registered sinks and their lock. Never destroyed, so that threads still
// logging at process exit find them.
struct SinkTable {
  RwLock lock;
  std::vector<LogSink*> sinks ORDALO_GUARDED_BY(lock);
};
SinkTable& Sinks() {
  static auto* table = new SinkTable;
  return *table;
}

}  // namespace

void LogDestination::AddLogSink(LogSink* sink) {
  SinkTable& table = Sinks();
  RwLockWriteGuard guard(table.lock);
  table.sinks.push_back(sink);
}

void LogDestination::RemoveLogSink(LogSink* sink) {
  SinkTable& table = Sinks();
  RwLockWriteGuard guard(table.lock);
  for (size_t i = table.sinks.size(); i-- > 0;) {
    if (table.sinks[i] == sink) {
      table.sinks[i] = table.sinks.back();
      table.sinks.pop_back();
      return;
    }
  }
}

void LogDestination::LogToSinks(LogMessage::LogMessageData* data) {
  SinkTable& table = Sinks();
  RwLockReadGuard guard(table.lock);
  for (size_t i = table.sinks.size(); i-- > 0;) {
    // Records are flushed from a destructor, where an escaping exception would
    // terminate the process: a throwing sink only loses this record.
    try {
      table.sinks[i]->Send(data->severity_, data->category_, data->file_basename_, data->line_,
                           &data->local_time_, data->microseconds_,
                           data->text_ + data->prefix_length_,
                           data->length_ - data->prefix_length_ - 1);
      table.sinks[i]->WaitSent();
    } catch (...) {
      static const char kNote[] =
          "Log sink threw an exception; the record was not delivered to it.\n";
      WriteToStderr(kNote, sizeof(kNote) - 1);
    }
  }
}

void LogDestination::LogToStderr(LogSeverity severity, const char* text, size_t len) {
  if (FLAGS_log_to_stderr) ColoredWriteToStderr(severity, text, len);
}

// --- public set-up --------------------------------------------------------------------

void InitOrdaloLogging(const char* log_dir) {
  LogDestination::CreateLogDestination(log_dir);
  g_init_ordalo_logging.store(true);
}

void ShutdownOrdaloLogging() {
  LogDestination::DeleteLogDestination();
  g_init_ordalo_logging.store(false);
}

void AddLogSink(LogSink* sink) { LogDestination::AddLogSink(sink); }

void RemoveLogSink(LogSink* sink) { LogDestination::RemoveLogSink(sink); }

bool IsInitOrdaloLogging() { return g_init_ordalo_logging.load(); }

// --- the record -------------------------------------------------------------------------

LogMessage::LogMessage(const char* category, const char* file, int line, LogSeverity severity)
    : owned_data_(nullptr) {
  Init(category, file, line, severity);
}

std::ostream& LogMessage::DiscardStream() {
  DiscardStreamSlot& slot = thread_discard_stream;
  if (slot.stream == nullptr) slot.stream = new (slot.storage) std::ostream(nullptr);
  return *slot.stream;
}

void LogMessage::Init(const char* category, const char* file, int line, LogSeverity severity) {
  // Decided before anything is built: a discarded record costs no clock read,
  // no time conversion and no header.
  if (!CategoryActivated(category, severity)) {
    data_ = nullptr;
    return;
  }
  if (thread_msg_data_available) {
    thread_msg_data_available = false;
    data_ = new (thread_msg_data) LogMessageData();
  } else {
    owned_data_ = new LogMessageData();
    data_ = owned_data_;
  }
  std::ostream& os = data_->stream_;
  os.fill('0');
  data_->severity_ = severity;
  data_->line_ = line;

  const double now = GetTimeStamp();
  data_->seconds_ = static_cast<time_t>(now);
  localtime_r(&data_->seconds_, &data_->local_time_);
  data_->microseconds_ =
      static_cast<int32_t>((now - static_cast<double>(data_->seconds_)) * 1000000);
  data_->file_basename_ = const_basename(file);
  data_->category_ = category;
  data_->length_ = 0;

  os << "ORDALO " << category << ' ' << LogSeverityNames[severity][0];
  WriteHeaderTime(os, data_->local_time_, false);
  os << std::setw(6) << data_->microseconds_ << ' ' << std::setfill(' ') << std::setw(5) << GetTID()
     << std::setfill('0') << "] ";
  data_->prefix_length_ = data_->stream_.pcount();
}

LogMessage::~LogMessage() {
  if (data_ == nullptr) return;
  Flush();
  if (owned_data_ != nullptr) {
    delete owned_data_;
  } else {
    data_->~LogMessageData();
    thread_msg_data_available = true;
  }
}

void LogMessage::Flush() {
  // The filter was applied when the record was created.
  if (data_ == nullptr) return;
  data_->length_ = data_->stream_.pcount();
  if (data_->length_ == 0 || data_->text_[data_->length_ - 1] != '\n') {
    data_->text_[data_->length_++] = '\n';
  }
  data_->text_[data_->length_] = '\0';
  SendToLog();
}

void LogMessage::SendToLog() {
  if (!IsInitOrdaloLogging() && !already_warned_before_init.load()) {
    std::lock_guard<std::mutex> lk(before_init_warn_mutex);
    if (!already_warned_before_init.load()) {
      static const char kWarning[] =
          "WARNING: Logging before InitOrdaloLogging() is written to STDERR\n";
      WriteToStderr(kWarning, sizeof(kWarning) - 1);
      already_warned_before_init.store(true);
    }
  }
  LogDestination::LogToStderr(data_->severity_, data_->text_, data_->length_);
  LogDestination::LogToSinks(data_);
  LogDestination::LogToFile(data_->text_, data_->length_, false);
  if (data_->severity_ == SEVERITY_FATAL) {
    // Tell the file writer to stop at once: the process ends now.
    LogDestination::LogToFile("", 0, true);
    abort();
  }
}

}  // namespace ordalo
