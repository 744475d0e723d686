// Destinations of finished log lines: standard error, the registered sinks and
// the asynchronous log file. Internal to the library.
#ifndef ORDALO_LOG_DESTINATION_H_
#define ORDALO_LOG_DESTINATION_H_

#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "ordalo_common.h"
#include "ordalo_logging.h"

namespace ordalo {

// Microseconds of wall-clock time (CLOCK_REALTIME).
uint64_t CycleClock_Now();
// Wall-clock time in seconds, with microsecond resolution.
double GetTimeStamp();
// Kernel thread id of the calling thread.
uint32_t GetTID();

// Writes log lines to rotating files on a thread of its own, so that a log
// statement never waits for the disk.
//
// States: starting (constructor) -> writing (a file is open) -> pausing (the
// disk is full; lines are dropped for disk_full_wait_secs_) -> writing again,
// or draining (stop_ set: the queued lines are written, then the file is
// flushed and closed) -> ended. Write() may be called from any thread; all
// file work happens on the writer thread.
class LogFile : public NonCopyable {
 public:
  LogFile(const char* log_dir, size_t max_file_length);
  // Stops the writer after the lines queued so far are written.
  ~LogFile();

  // Queues a copy of `len` bytes; dropped while stopped. With `force`, tells
  // the writer to stop at once without writing what is still queued.
  void Write(const char* text, int len, bool force);

  // Full paths of the files this writer created that still exist, oldest first.
  std::vector<std::string> GetFilePaths();
  // Whether the writer thread has ended (the file could not be created, or
  // the writer was stopped).
  bool IsStopped() const { return stop_.load(); }

 private:
  bool CreateLogFile();
  void WriteFileLoop();
  void Flush();
  // Folder of the log files, always ending with "/".
  std::string LogFolder() const;

  std::queue<std::string> file_paths_;  // owned by the writer thread
  std::mutex file_paths_mutex_;         // guards file_paths_ for GetFilePaths()
  std::string log_dir_;
  FILE* file_ = nullptr;
  uint64_t file_length_ = 0;
  uint64_t max_file_length_;
  ThreadSafeQueue<std::string> queue_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_now_{false};
  uint64_t unflushed_bytes_ = 0;
  uint64_t next_flush_us_ = 0;
  uint64_t disk_full_wait_secs_ = 1800;
  std::mutex wait_mutex_;  // guards exit_ and the disk-full pause
  std::condition_variable wait_cond_;
  bool exit_ = false;
};

// Process-wide holder of the destinations.
class LogDestination : public NonCopyable {
 public:
  // Sink side.
  static void AddLogSink(LogSink* sink);
  static void RemoveLogSink(LogSink* sink);
  static void LogToSinks(LogMessage::LogMessageData* data);
  static void LogToStderr(LogSeverity severity, const char* text, size_t len);

  // File side.
  static void CreateLogDestination(const char* log_dir);
  static LogDestination* GetLogDestination();
  static void DeleteLogDestination();
  static void LogToFile(const char* text, size_t len, bool force);

  // Size limit of one log file, read when the destination is created.
  static size_t MAX_FILE_LEN;

  LogFile& log_file() { return log_file_; }

 private:
  explicit LogDestination(const char* log_dir);

  LogFile log_file_;
  static std::atomic<LogDestination*> log_destination_;
};

}  // namespace ordalo

#endif  // ORDALO_LOG_DESTINATION_H_
