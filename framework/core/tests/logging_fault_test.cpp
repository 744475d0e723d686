// Faults under the log file, through the whole logging path (InitOrdaloLogging,
// the LOG macros, ShutdownOrdaloLogging): log folders that cannot take files,
// and a disk that fills up while many threads log.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ordalo_log_destination.h"
#include "test_util.h"

namespace ordalo {
namespace {

namespace fs = std::filesystem;
using ::ordalo::test::CapturingLogSink;
using ::ordalo::test::TempDir;
using ::ordalo::test::WaitFor;

// A file that cannot be opened reads as an empty string, the same as an empty one, so a polling
// caller can treat both as "nothing written yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Searching backwards from position 0 can match only at the start of the name, which makes this a
// prefix test. With the error code passed in, a folder that cannot be opened counts as 0 instead
// of throwing.
size_t LogFilesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind("ordalo_", 0) == 0) ++n;
  }
  return n;
}

// Switches file logging on for one test and restores the flags afterwards.
class FaultLoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_to_file_ = FLAGS_log_to_file;
    saved_to_stderr_ = FLAGS_log_to_stderr;
    saved_flush_secs_ = FLAGS_flush_log_file_secs;
    FLAGS_log_to_file = true;
    FLAGS_log_to_stderr = false;
  }
  void TearDown() override {
    // This also runs after a failed ASSERT, so logging is down before its folder is unmounted. The
    // mounts must go before dir_ is destroyed, which happens after TearDown. MNT_DETACH takes a
    // mount out of the tree even if something still holds a file open on it.
    ShutdownOrdaloLogging();
    for (const std::string& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    FLAGS_log_to_file = saved_to_file_;
    FLAGS_log_to_stderr = saved_to_stderr_;
    FLAGS_flush_log_file_secs = saved_flush_secs_;
  }

  // A small tmpfs of the test's own at dir_/name; empty when it cannot be
  // mounted here (the caller skips).
  std::string Mount(const std::string& name, unsigned long flags, const char* size) {
    const std::string point = dir_.File(name);
    fs::create_directory(point);
    const std::string options = std::string("size=") + size;
    // The size option caps the tmpfs, so a test can run it out of space with little data. The
    // error text is taken at once, before another call can overwrite errno.
    if (mount("tmpfs", point.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      mount_error_ = strerror(errno);
      return std::string();
    }
    // Recorded only after a successful mount, so TearDown does not try to unmount a plain
    // directory.
    mounts_.push_back(point);
    return point;
  }

  // Dereferences the current destination, so call it only between InitOrdaloLogging and
  // ShutdownOrdaloLogging.
  static LogFile& Writer() { return LogDestination::GetLogDestination()->log_file(); }

  TempDir dir_;
  std::vector<std::string> mounts_;
  std::string mount_error_;
  bool saved_to_file_ = false;
  bool saved_to_stderr_ = true;
  int32_t saved_flush_secs_ = 30;
};

// --- folders that cannot take a log file ---------------------------------------------------

struct FolderCase {
  const char* name;
  // The folder to log into, prepared in `test`; empty to skip, with the reason
  // in `*skip`.
  std::function<std::string(FaultLoggingTest* test, std::string* skip)> folder;
  int error;  // what creating a file there fails with
};

// googletest finds this by its name and prints a failing parameter as, say, "Missing" instead of
// dumping its bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

// The public wrappers let the lambdas in kFolders, which are not members, reach the fixture's
// protected helpers. FolderCase is declared before this class and so can name only the base; the
// lambdas cast down, which is valid because the running test is a FaultLogFolderTest.
class FaultLogFolderTest : public FaultLoggingTest, public testing::WithParamInterface<FolderCase> {
 public:
  std::string Dir(const std::string& name) { return dir_.File(name); }
  std::string WriteFile(const std::string& name) { return dir_.Write(name, "x"); }
  std::string MountReadOnly() { return Mount("ro", MS_RDONLY, "64k"); }
  const std::string& mount_error() const { return mount_error_; }
};

const FolderCase kFolders[] = {
    {"Missing", [](FaultLoggingTest*, std::string*) { return std::string("/nonexistent/logs"); },
     ENOENT},
    {"RegularFile",
     [](FaultLoggingTest* t, std::string*) {
       // The "folder" is an existing file, so a path below it fails on its parent component.
       return static_cast<FaultLogFolderTest*>(t)->WriteFile("plain");
     },
     ENOTDIR},
    {"ReadOnlyFileSystem",
     [](FaultLoggingTest* t, std::string* skip) {
       auto* test = static_cast<FaultLogFolderTest*>(t);
       const std::string point = test->MountReadOnly();
       if (point.empty()) *skip = "cannot mount a read-only tmpfs here: " + test->mount_error();
       return point;
     },
     EROFS},
    {"FolderWithoutWritePermission",
     [](FaultLoggingTest* t, std::string* skip) {
       if (geteuid() == 0) {
         *skip =
             "running as root, which writes whatever the mode; ReadOnlyFileSystem covers a "
             "folder root cannot write";
         return std::string();
       }
       const std::string dir = static_cast<FaultLogFolderTest*>(t)->Dir("locked");
       // The umask can only take bits away from 0555, so the folder stays unwritable for its owner
       // whatever the umask is.
       mkdir(dir.c_str(), 0555);
       return dir;
     },
     EACCES},
};

TEST_P(FaultLogFolderTest, FileLoggingStopsWithAMessageAndTheRestGoesOn) {
  std::string skip;
  const std::string folder = GetParam().folder(this, &skip);
  if (folder.empty()) GTEST_SKIP() << skip;

  CapturingLogSink sink;
  // Capturing starts before initialisation so that the message is caught however early the writer
  // fails. Records stay out of the capture because FLAGS_log_to_stderr is off.
  testing::internal::CaptureStderr();
  InitOrdaloLogging(folder.c_str());
  ASSERT_NE(LogDestination::GetLogDestination(), nullptr);
  LOGI(CORE) << "logged while the writer gives up";
  // Without this wait the second record could be logged while the writer is still trying, and
  // would prove nothing about the time after it gave up.
  ASSERT_TRUE(WaitFor([] { return Writer().IsStopped(); }));
  LOGI(CORE) << "logged after it gave up";
  ShutdownOrdaloLogging();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("Could not create log file, will not be output to the log file: " +
                     std::string(strerror(GetParam().error))),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Could not create log file '" + folder + "/ordalo_"), std::string::npos)
      << err;
  EXPECT_TRUE(sink.Has(SEVERITY_INFO, "logged while the writer gives up"));
  EXPECT_TRUE(sink.Has(SEVERITY_INFO, "logged after it gave up"));
  // The missing folder and the regular file have no entries to count.
  if (fs::is_directory(folder)) {
    EXPECT_EQ(LogFilesIn(folder), 0u);
  }
}

// The generator puts the case name in the test name, so names in kFolders must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Folders, FaultLogFolderTest, testing::ValuesIn(kFolders),
                         [](const testing::TestParamInfo<FolderCase>& info) {
                           return std::string(info.param.name);
                         });

// --- the disk fills up while threads log --------------------------------------------------

TEST_F(FaultLoggingTest, DiskFillsUnderConcurrentLoggersAndShutdownEndsThePause) {
  const std::string disk = Mount("disk", 0, "256k");
  if (disk.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount_error_;
  FLAGS_flush_log_file_secs = 0;  // every line reaches the disk at once

  testing::internal::CaptureStderr();
  InitOrdaloLogging(disk.c_str());
  // An hour is far longer than the test runs, so the pause cannot simply expire: if the shutdown
  // waited for it, the test would hang.
  Writer().SetDiskFullWaitSecs(3600);
  ASSERT_TRUE(WaitFor([] { return !Writer().GetFilePaths().empty(); }));
  // Taken now because Writer() cannot be used once logging has been shut down.
  const std::string path = Writer().GetFilePaths()[0];

  constexpr int kThreads = 4;
  std::atomic<bool> quit{false};
  std::atomic<bool> shut_down{false};
  std::atomic<int> after_shutdown{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; !quit.load(); ++i) {
        // Read before the record is logged, so after_shutdown counts only statements that began
        // after the shutdown returned. A record in flight across the shutdown is left out.
        const bool late = shut_down.load();
        LOGI(CORE) << "t" << t << " " << i << " " << std::string(200, 'z');
        if (late) after_shutdown.fetch_add(1);
      }
    });
  }
  // Lines must reach the file before the filler takes the remaining space, or there would be
  // nothing to check at the end.
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(path).empty(); }));
  // Fill what the loggers leave free, while they go on.
  const std::string filler = disk + "/filler";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  // A partial write is still positive and the loop goes on; it ends when the full disk makes write
  // fail.
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);

  ASSERT_TRUE(WaitFor([] { return Writer().IsStopped(); }));
  // Shutting down in the middle of an hour-long pause, with loggers running.
  ShutdownOrdaloLogging();
  shut_down.store(true);
  // The 40 records are a total over the four threads, not ten from each.
  ASSERT_TRUE(WaitFor([&] { return after_shutdown.load() >= kThreads * 10; }));
  quit.store(true);
  for (auto& th : loggers) th.join();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("Disk is full, log stop output to the log file until 3600 seconds!\n"),
            std::string::npos)
      << err.substr(0, 2000);
  // What reached the disk is whole lines, each thread's in order; only the
  // very last line may be cut where the disk ran out.
  std::istringstream in(ReadFile(path));
  // next[t] is the lowest number still acceptable from thread t. After "t1 5" it is 6, so a later
  // 9 passes, since records may be lost while the disk is full, but another 5 fails.
  std::vector<int> next(kThreads, 0);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // The loop leaves out the last line, so at least two are needed for one to be checked.
  ASSERT_GE(lines.size(), 2u);
  for (size_t n = 0; n + 1 < lines.size(); ++n) {
    const size_t at = lines[n].find("] t");
    ASSERT_NE(at, std::string::npos) << lines[n];
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(lines[n].c_str() + at, "] t%d %d", &t, &i), 2) << lines[n];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_GE(i, next[t]) << "thread " << t << " repeated or reordered a line";
    next[t] = i + 1;
    // For thread 2 and record 37 the line must end at + 208: two characters for "] ", one for "t",
    // one digit, a space, two digits, a space and the 200 z's.
    EXPECT_EQ(lines[n].size(),
              at + 2 + 1 + std::to_string(t).size() + 1 + std::to_string(i).size() + 1 + 200)
        << "line " << n << " is not whole";
  }
}

}  // namespace
}  // namespace ordalo
