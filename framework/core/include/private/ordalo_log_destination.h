// Destinations of finished log lines: standard error, the registered sinks and
// the asynchronous log file. Internal to the library.
#ifndef ORDALO_LOG_DESTINATION_H_
#define ORDALO_LOG_DESTINATION_H_

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_logging.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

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
// Files are "ordalo_YYYYMMDD-hhmmss.uuuuuu.log" (local time of creation) in the
// folder given at construction ("/tmp/" when empty); "ORDALO.log" beside them
// is a symbolic link to the newest. A file ends with the first line that takes
// it past max_file_length; at most ten files of one writer exist at a time.
//
// States: starting (constructor) -> writing (a file is open) -> pausing (the
// disk is full; lines are dropped for disk_full_wait_secs_) -> writing again,
// or draining (stop_ set: the queued lines are written, then the file is
// flushed and closed) -> ended. Write() may be called from any thread; all
// file work happens on the writer thread. Every problem is reported straight
// to standard error, never through the logging facility, so the writer never
// feeds itself.
class LogFile : public NonCopyable {
 public:
  // Starts the writer thread, which creates the first file. `log_dir` may be
  // null or empty for "/tmp/". If the thread cannot be started, a line goes to
  // standard error and every line is dropped.
  LogFile(const char* log_dir, size_t max_file_length);
  // Stop(), then releases everything. Lines still being handed to Write() by
  // other threads when it begins are dropped.
  ~LogFile();

  // Queues a copy of `len` bytes and returns at once; the line is dropped while
  // the writer is stopped or paused. With `force` the text is ignored and the
  // writer is told to stop at once, without writing what is still queued (the
  // FATAL path). Any thread may call it.
  void Write(const char* text, int len, bool force);

  // Stops taking lines, ends a disk-full pause, and returns once the writer
  // has written the lines queued before the call (unless a forced Write came
  // first) and closed the file. Idempotent. Call from one thread only (the
  // owner); Write() may go on concurrently and is dropped from now on.
  void Stop();

  // Full paths of the files this writer created that still exist, oldest
  // first. Any thread.
  std::vector<std::string> GetFilePaths();
  // Whether lines are being dropped: the writer stopped, ended, or is waiting
  // out a full disk. Any thread.
  bool IsStopped() const { return stop_.load(); }

  // Sets the length of the pause after a full disk (1800 s by default); read
  // when a pause begins. For tests. Any thread.
  void SetDiskFullWaitSecs(uint64_t secs) { disk_full_wait_secs_.store(secs); }

  // Creates a new file at `path` for writing without ever following a link or
  // reusing an existing file: open(2) with O_CREAT | O_EXCL | O_NOFOLLOW and
  // mode 0644. Returns the stream, owned by the caller, or null with errno set
  // (EEXIST when anything at all is at `path`). Any thread.
  static FILE* OpenNewFile(const std::string& path);

  // Creates the next log file in `folder` (ending with "/") named after the
  // time `now_us` gives (microseconds of wall-clock time). Because the names
  // are predictable, another user may have planted a link or a file under the
  // next one; OpenNewFile refuses it and a fresh time stamp is taken, a few
  // times, which also covers two files made within one microsecond. Returns
  // the stream (owned by the caller) and sets `*path`, or returns null with
  // errno set. Any thread.
  static FILE* CreateUniqueFile(const std::string& folder, const std::function<uint64_t()>& now_us,
                                std::string* path);

  // "ordalo_" + local time of `time_us` as YYYYMMDD-hhmmss.uuuuuu + ".log".
  static std::string FileNameFor(uint64_t time_us);

 private:
  bool CreateLogFile();
  void WriteFileLoop();
  void Flush();
  // Waits out a full disk. Returns true when the pause ran its length (the
  // writer resumes) and false when the destructor or a forced Write ended it.
  bool PauseForFullDisk();
  // Folder of the log files, always ending with "/".
  std::string LogFolder() const;

  // Written by the writer, read by GetFilePaths.
  std::mutex file_paths_mutex_;
  std::queue<std::string> file_paths_ ORDALO_GUARDED_BY(file_paths_mutex_);
  const std::string log_dir_;
  // The fields from here to next_flush_us_ belong to the writer thread alone.
  FILE* file_ = nullptr;
  uint64_t file_length_ = 0;
  const uint64_t max_file_length_;
  ThreadSafeQueue<std::string> queue_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_now_{false};
  uint64_t unflushed_bytes_ = 0;
  uint64_t next_flush_us_ = 0;
  std::atomic<uint64_t> disk_full_wait_secs_{1800};
  // Held by the writer while it waits out a full disk.
  std::mutex wait_mutex_;
  std::condition_variable wait_cond_;
  bool exit_ ORDALO_GUARDED_BY(wait_mutex_) = false;
};

// Process-wide holder of the destinations. The sink side is static; the file
// side is one optional instance with its LogFile, made by InitOrdaloLogging().
class LogDestination : public NonCopyable {
 public:
  // Sink side (ordalo_logging.cpp). Any thread.
  static void AddLogSink(LogSink* sink);
  static void RemoveLogSink(LogSink* sink);
  static void LogToSinks(LogMessage::LogMessageData* data);
  static void LogToStderr(LogSeverity severity, const char* text, size_t len);

  // File side.
  // Creates the destination and starts its writer in `log_dir` when
  // --log_to_file is set and none exists yet; otherwise does nothing.
  static void CreateLogDestination(const char* log_dir);
  // The destination, or null when file logging is off. Not owned by the
  // caller; valid only until DeleteLogDestination().
  static LogDestination* GetLogDestination();
  // Destroys the destination, if any, after its writer has written the lines
  // queued so far. Loggers on other threads are safe meanwhile: they find no
  // destination and their lines are dropped.
  static void DeleteLogDestination();
  // Hands one line to the log file when logging is initialised, --log_to_file
  // is set and a destination exists (see LogFile::Write for `force`). Any
  // thread; never touches the disk.
  static void LogToFile(const char* text, size_t len, bool force);

  // Size limit of one log file, read when the destination is created.
  static size_t MAX_FILE_LEN;

  LogFile& log_file() { return log_file_; }

 private:
  explicit LogDestination(const char* log_dir);

  // The lock of log_destination_; never destroyed, so that threads still
  // logging at process exit find it.
  static RwLock& DestinationLock();

  LogFile log_file_;
  // Loggers read it under the read side of the lock, so that deletion never
  // frees a destination a logger is using.
  static LogDestination* log_destination_ ORDALO_GUARDED_BY(DestinationLock());
};

}  // namespace ordalo

#endif  // ORDALO_LOG_DESTINATION_H_
