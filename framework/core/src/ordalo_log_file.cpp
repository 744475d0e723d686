// File side of the log destinations: the one optional destination and its
// asynchronous, rotating log file.
#include <errno.h>
#include <fcntl.h>
#include <ordalo/ordalo_logging_flags.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <new>
#include <system_error>

#include "ordalo_log_destination.h"

namespace ordalo {

namespace {

constexpr char kLinkName[] = "ORDALO.log";
// A writer keeps this many of its own files on disk.
constexpr size_t kMaxKeptFiles = 10;
constexpr uint64_t kFlushEveryBytes = 1000000;
// Names that are taken (a planted link or file, or our own file made within
// the same microsecond) are skipped this many times before giving up.
constexpr int kCreateAttempts = 10;
// Keeps steady_clock arithmetic in the pause far from overflow.
constexpr uint64_t kMaxPauseSecs = 1000000000;

uint64_t NextFlushTime() {
  const int64_t secs = std::max<int64_t>(0, FLAGS_flush_log_file_secs);
  return CycleClock_Now() + static_cast<uint64_t>(secs) * 1000000;
}

// fwrite that reports whether every byte was taken; errno tells why not.
bool WriteAll(FILE* file, const std::string& line) {
  errno = 0;
  return fwrite(line.data(), 1, line.size(), file) == line.size();
}

}  // namespace

// --- LogFile ------------------------------------------------------------------------------

LogFile::LogFile(const char* log_dir, size_t max_file_length)
    : log_dir_(log_dir != nullptr ? log_dir : ""), max_file_length_(max_file_length) {
  try {
    thread_ = std::thread(&LogFile::WriteFileLoop, this);
  } catch (const std::system_error& e) {
    // Without a writer nothing may be queued: the lines would pile up forever.
    stop_.store(true);
    fprintf(stderr, "Could not start the log file writer: %s\n", e.what());
  }
}

LogFile::~LogFile() { Stop(); }

void LogFile::Stop() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lk(wait_mutex_);
    exit_ = true;
    // A pause that ran out just before we took the lock has cleared stop_ to
    // resume writing; set it again, or the writer would never drain and the
    // join below would never return.
    stop_.store(true);
  }
  wait_cond_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LogFile::Write(const char* text, int len, bool force) {
  if (force) {
    stop_.store(true);
    stop_now_.store(true);
    return;
  }
  if (stop_.load() || len < 0 || (text == nullptr && len > 0)) return;
  // Records are flushed from destructors: running out of memory here must
  // cost the line, not the process.
  try {
    queue_.Push(std::string(text, static_cast<size_t>(len)));
  } catch (const std::bad_alloc&) {
  }
}

std::vector<std::string> LogFile::GetFilePaths() {
  std::lock_guard<std::mutex> lk(file_paths_mutex_);
  std::queue<std::string> copy = file_paths_;
  std::vector<std::string> out;
  while (!copy.empty()) {
    out.push_back(std::move(copy.front()));
    copy.pop();
  }
  return out;
}

std::string LogFile::LogFolder() const {
  if (log_dir_.empty()) return "/tmp/";
  return log_dir_.back() == '/' ? log_dir_ : log_dir_ + "/";
}

std::string LogFile::FileNameFor(uint64_t time_us) {
  const time_t secs = static_cast<time_t>(time_us / 1000000);
  const int micros = static_cast<int>(time_us % 1000000);
  struct tm t {};
  localtime_r(&secs, &t);
  char name[128];
  snprintf(name, sizeof(name), "ordalo_%04d%02d%02d-%02d%02d%02d.%06d.log", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micros);
  return name;
}

FILE* LogFile::OpenNewFile(const std::string& path) {
  // O_EXCL refuses any existing name, a symbolic link included (whatever it
  // points to), so neither a planted link nor somebody else's file is ever
  // opened or truncated; O_NOFOLLOW says the same for kernels and file
  // systems where that matters.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    const int saved = errno;
    close(fd);
    unlink(path.c_str());  // ours: made just now by O_EXCL
    errno = saved;
  }
  return file;
}

FILE* LogFile::CreateUniqueFile(const std::string& folder, const std::function<uint64_t()>& now_us,
                                std::string* path) {
  for (int attempt = 1;; ++attempt) {
    *path = folder + FileNameFor(now_us());
    FILE* file = OpenNewFile(*path);
    if (file != nullptr) return file;
    if (errno != EEXIST || attempt == kCreateAttempts) return nullptr;
    // Let the clock reach the next microsecond, hence the next name.
    std::this_thread::sleep_for(std::chrono::microseconds(1));
  }
}

bool LogFile::CreateLogFile() {
  const std::string folder = LogFolder();
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
  std::string path;
  file_ = CreateUniqueFile(folder, CycleClock_Now, &path);
  if (file_ == nullptr) {
    perror("Could not create log file, will not be output to the log file");
    fprintf(stderr, "Could not create log file '%s'!\n", path.c_str());
    return false;
  }
  unflushed_bytes_ = 0;
  next_flush_us_ = NextFlushTime();

  {
    std::lock_guard<std::mutex> lk(file_paths_mutex_);
    // Only this writer's own files are removed; files of earlier runs stay.
    if (file_paths_.size() > kMaxKeptFiles - 1) {
      unlink(file_paths_.front().c_str());
      file_paths_.pop();
    }
    file_paths_.push(path);
  }

  const std::string link = folder + kLinkName;
  unlink(link.c_str());
  // Relative target, so that the folder can be moved or mounted elsewhere.
  const std::string target = path.substr(path.rfind('/') + 1);
  if (symlink(target.c_str(), link.c_str()) != 0) {
    perror("Could not create link file");
    fprintf(stderr, "Could not create link file '%s'!\n", link.c_str());
  }
  return true;
}

void LogFile::Flush() {
  if (file_ != nullptr) {
    fflush(file_);
    unflushed_bytes_ = 0;
  }
  next_flush_us_ = NextFlushTime();
}

bool LogFile::PauseForFullDisk() {
  const uint64_t secs = std::min(disk_full_wait_secs_.load(), kMaxPauseSecs);
  detail::UniqueLock lk(wait_mutex_);
  wait_cond_.wait_for(lk.native(), std::chrono::seconds(secs),
                      [this]() ORDALO_REQUIRES(wait_mutex_) { return exit_; });
  // A forced stop during the pause must not be undone by resuming.
  if (exit_ || stop_now_.load()) return false;
  stop_.store(false);
  return true;
}

void LogFile::WriteFileLoop() {
  if (!CreateLogFile()) {
    stop_.store(true);
    return;
  }
  file_length_ = 0;

  // True when writing resumes after the pause, false when the writer is to drain.
  auto wait_out_full_disk = [this] {
    perror("Disk is full, log stop output to the log file");
    fprintf(stderr, "Disk is full, log stop output to the log file until %ld seconds!\n",
            static_cast<long>(disk_full_wait_secs_.load()));
    stop_.store(true);
    if (!PauseForFullDisk()) return false;
    clearerr(file_);
    return true;
  };

  std::string line;
  while (!stop_.load()) {
    if (queue_.WaitAndTryPop(line, std::chrono::microseconds(200))) {
      if (file_length_ > max_file_length_) {
        if (!CreateLogFile()) {
          stop_.store(true);
          return;
        }
        file_length_ = 0;
      }
      if (!WriteAll(file_, line) && errno == ENOSPC) {
        if (wait_out_full_disk()) continue;
      } else {
        file_length_ += line.size();
        unflushed_bytes_ += line.size();
      }
    }
    if (unflushed_bytes_ >= kFlushEveryBytes || CycleClock_Now() >= next_flush_us_) {
      errno = 0;
      Flush();
      // A failed flush drops the buffered lines, and later lines that fit the
      // buffer are taken without complaint: when flushes come often, a full
      // disk shows up only here.
      if (ferror(file_) && errno == ENOSPC) wait_out_full_disk();
    }
  }

  // Draining: write what was queued before the stop, without flushing per line.
  while (!stop_now_.load() && queue_.WaitAndTryPop(line, std::chrono::microseconds(100))) {
    if (file_length_ > max_file_length_) {
      if (!CreateLogFile()) return;
      file_length_ = 0;
    }
    if (!WriteAll(file_, line) && errno == ENOSPC) {
      perror("Disk is full, log stop output to the log file");
      fputs("Disk is full, log stop output to the log file!\n", stderr);
      break;
    }
    file_length_ += line.size();
  }
  fclose(file_);  // flushes
  file_ = nullptr;
}

// --- LogDestination, file side ------------------------------------------------------------

size_t LogDestination::MAX_FILE_LEN = 1073741824;
LogDestination* LogDestination::log_destination_ = nullptr;

RwLock& LogDestination::DestinationLock() {
  static auto* lock = new RwLock;
  return *lock;
}

LogDestination::LogDestination(const char* log_dir) : log_file_(log_dir, MAX_FILE_LEN) {}

void LogDestination::CreateLogDestination(const char* log_dir) {
  if (!FLAGS_log_to_file) return;
  bool failed = false;
  {
    RwLockWriteGuard guard(DestinationLock());
    if (log_destination_ != nullptr) return;
    log_destination_ = new (std::nothrow) LogDestination(log_dir);
    failed = log_destination_ == nullptr;
  }
  // Outside the lock: the record itself goes through LogToFile.
  if (failed) LOGF(CORE) << "Could not allocate the log destination";
}

LogDestination* LogDestination::GetLogDestination() {
  RwLockReadGuard guard(DestinationLock());
  return log_destination_;
}

void LogDestination::DeleteLogDestination() {
  LogDestination* dest = nullptr;
  {
    RwLockWriteGuard guard(DestinationLock());
    dest = log_destination_;
    log_destination_ = nullptr;
  }
  // Outside the lock: loggers on other threads are not held up while the
  // writer drains; they find no destination and their lines are dropped.
  delete dest;
}

void LogDestination::LogToFile(const char* text, size_t len, bool force) {
  if (!IsInitOrdaloLogging() || !FLAGS_log_to_file) return;
  RwLockReadGuard guard(DestinationLock());
  if (log_destination_ == nullptr) return;
  log_destination_->log_file_.Write(text, static_cast<int>(std::min<size_t>(len, INT_MAX)), force);
}

}  // namespace ordalo
