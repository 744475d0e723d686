// The asynchronous log file: names, rotation, the link, safe creation, the
// disk-full pause, stopping, and its place behind InitOrdaloLogging().
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ordalo_log_destination.h"
#include "test_util.h"

namespace ordalo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WaitFor;

// Reads in binary so that contents compare byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of the log files (not the link) in `dir`, oldest first.
std::vector<std::string> LogFileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The rfind at position 0 is a prefix test. symlink_status looks at the entry itself, so a
    // link is not counted even when it points to a regular file.
    if (name.rfind("ordalo_", 0) == 0 && fs::is_regular_file(fs::symlink_status(entry.path()))) {
      names.push_back(name);
    }
  }
  // The names hold zero-padded time fields of fixed width, so alphabetical order is also order of
  // time.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The error_code overload does not throw: a missing path or one that is not a link gives an empty
// string, which then fails the caller's comparison.
std::string LinkTarget(const std::string& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

// A line of exactly 60 bytes, newline included, that names its number.
std::string Line60(int n) {
  // For n up to 9999 the head is 10 characters, so 49 'x' and the newline bring the line to 60.
  // The rotation tests count on this size.
  char head[32];
  snprintf(head, sizeof(head), "line-%04d ", n);
  std::string line(head);
  line.append(59 - line.size(), 'x');
  line.push_back('\n');
  return line;
}

// Queues an ordinary line. The last argument is the force flag, which the stop tests set to true
// to end the writer.
void WriteLine(LogFile& file, const std::string& line) {
  file.Write(line.data(), static_cast<int>(line.size()), false);
}

TEST(LogFileNameTest, LocalTimeWithMicrosecondsInTheName) {
  struct Case {
    int year, month, day, hour, minute, second, micros;
    const char* expected;
  };
  const Case cases[] = {
      {2024, 3, 5, 7, 8, 9, 42, "ordalo_20240305-070809.000042.log"},
      {1999, 12, 31, 23, 59, 59, 999999, "ordalo_19991231-235959.999999.log"},
      {2031, 1, 1, 0, 0, 0, 0, "ordalo_20310101-000000.000000.log"},
  };
  for (const Case& c : cases) {
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    // mktime reads the fields as local time, so the expected names hold in whatever time zone the
    // test runs. The 42 microseconds of the first case must show up padded as 000042.
    const uint64_t us = static_cast<uint64_t>(mktime(&t)) * 1000000 + c.micros;
    EXPECT_EQ(LogFile::FileNameFor(us), c.expected);
  }
}

// --- rotation and the link ----------------------------------------------------------------

TEST(LogFileRotationTest, TwoLinesPerFileTenFilesKeptLinkOnNewest) {
  TempDir dir;
  std::vector<std::string> paths;
  {
    LogFile file(dir.path().c_str(), 100);
    // 22 lines of 60 bytes: the third line of a file finds 120 > 100 and
    // starts the next one, so 11 files are made and the first is deleted.
    for (int i = 1; i <= 22; ++i) WriteLine(file, Line60(i));
    file.Stop();
    paths = file.GetFilePaths();
  }
  const std::vector<std::string> names = LogFileNames(dir.path());
  ASSERT_EQ(names.size(), 10u);
  ASSERT_EQ(paths.size(), 10u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(paths[i], dir.path() + "/" + names[i]);
    // Lines 1 and 2 went into the deleted first file.
    const int first = 3 + 2 * static_cast<int>(i);
    EXPECT_EQ(ReadFile(paths[i]), Line60(first) + Line60(first + 1)) << names[i];
  }
  // Relative target: the newest file's bare name.
  EXPECT_EQ(LinkTarget(dir.File("ORDALO.log")), names.back());
}

TEST(LogFileRotationTest, FileEndsWithTheLinePastTheLimit) {
  TempDir dir;
  {
    // Two lines reach the limit exactly, which is not past it: the third still
    // goes in and takes the file past it; the fourth starts a new file.
    LogFile file(dir.path().c_str(), 120);
    for (int i = 1; i <= 4; ++i) WriteLine(file, Line60(i));
    file.Stop();
  }
  const std::vector<std::string> names = LogFileNames(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // The size is compared before a line goes in, and a line is not split, so this file ends at 180
  // bytes with a limit of 120.
  EXPECT_EQ(ReadFile(dir.File(names[0])), Line60(1) + Line60(2) + Line60(3));
  EXPECT_EQ(ReadFile(dir.File(names[1])), Line60(4));
}

TEST(LogFileRotationTest, FilesOfEarlierRunsAreNeverDeleted) {
  TempDir dir;
  const std::string old_run = dir.Write("ordalo_20000101-000000.000000.log", "old\n");
  {
    LogFile file(dir.path().c_str(), 10);
    // With a limit of 10 each 60-byte line gets its own file: 30 are made and 20 deleted. The old
    // file sorts before all of them, so it would go first if rotation picked its victims from the
    // folder listing.
    for (int i = 0; i < 30; ++i) WriteLine(file, Line60(i));
    file.Stop();
  }
  EXPECT_EQ(ReadFile(old_run), "old\n");
  EXPECT_EQ(LogFileNames(dir.path()).size(), 11u);  // ten of ours and the old one
}

TEST(LogFileFolderTest, TrailingSlashIsOptional) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  fs::create_directory(logs);
  for (const std::string& given : {logs, logs + "/"}) {
    LogFile file(given.c_str(), 1 << 20);
    // The file appears some time after the constructor returns, so the path list has to be polled
    // before its first element is read.
    ASSERT_TRUE(WaitFor([&] { return !file.GetFilePaths().empty(); }));
    const std::string path = file.GetFilePaths()[0];
    // Both spellings must give a path with exactly one slash between folder and name.
    EXPECT_EQ(path, logs + "/" + Basename(path)) << given;
    file.Stop();
  }
  EXPECT_EQ(LogFileNames(logs).size(), 2u);
}

// One test for both spellings: they share /tmp/ORDALO.log.
TEST(LogFileFolderTest, EmptyOrNullFolderMeansTmp) {
  // The cast gives both list elements the type const char*; a bare nullptr would keep the loop's
  // type from being deduced.
  for (const char* given : {"", static_cast<const char*>(nullptr)}) {
    std::string path;
    {
      LogFile file(given, 1 << 20);
      WriteLine(file, "into tmp\n");
      file.Stop();
      ASSERT_EQ(file.GetFilePaths().size(), 1u);
      path = file.GetFilePaths()[0];
    }
    EXPECT_EQ(path, "/tmp/" + Basename(path));
    EXPECT_EQ(ReadFile(path), "into tmp\n");
    EXPECT_EQ(LinkTarget("/tmp/ORDALO.log"), Basename(path));
    // /tmp outlives the test, so the link and the file are removed by hand. Otherwise the second
    // round could find the first round's link.
    unlink("/tmp/ORDALO.log");
    unlink(path.c_str());
  }
}

TEST(LogFileFolderTest, MissingFolderStopsTheWriterWithAMessage) {
  TempDir dir;
  const std::string missing = dir.File("no/such/folder");
  // Capturing starts before the LogFile exists, because creation fails in the background and may
  // print at once.
  testing::internal::CaptureStderr();
  {
    LogFile file(missing.c_str(), 1 << 20);
    // Nobody calls Stop() here: the failed creation alone must put the writer into the stopped
    // state, after which a write is dropped and no path is listed.
    ASSERT_TRUE(WaitFor([&] { return file.IsStopped(); }));
    WriteLine(file, "dropped\n");
    EXPECT_TRUE(file.GetFilePaths().empty());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Could not create log file, will not be output to the log file: " +
                     std::string(strerror(ENOENT))),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Could not create log file '" + missing + "/ordalo_"), std::string::npos)
      << err;
}

// --- safe creation ------------------------------------------------------------------------

class LogFileCreationTest : public testing::Test {
 protected:
  // The tests aim links at this file. Its known text shows whether an open went through a link and
  // changed what lies behind it.
  void SetUp() override { victim_ = dir_.Write("victim", kVictimText); }

  // Whatever happened, the victim file was neither opened for writing nor
  // truncated.
  void ExpectVictimUntouched() { EXPECT_EQ(ReadFile(victim_), kVictimText); }

  static constexpr const char* kVictimText = "somebody else's data\n";
  TempDir dir_;
  std::string victim_;
};

TEST_F(LogFileCreationTest, RefusesAnythingAlreadyAtThePath) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
  };
  const std::string dangling_target = dir_.File("created-through-link");
  const Case cases[] = {
      {"link to a file",
       [&](const std::string& p) { ASSERT_EQ(symlink(victim_.c_str(), p.c_str()), 0); }},
      {"dangling link",
       [&](const std::string& p) { ASSERT_EQ(symlink(dangling_target.c_str(), p.c_str()), 0); }},
      {"hard link", [&](const std::string& p) { ASSERT_EQ(link(victim_.c_str(), p.c_str()), 0); }},
      {"regular file", [&](const std::string& p) { dir_.Write(Basename(p), "planted\n"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir_.File("planted-" + std::to_string(n++));
    c.plant(path);
    // Cleared so that the EEXIST checked below must come from this case and not from an earlier
    // one.
    errno = 0;
    FILE* f = LogFile::OpenNewFile(path);
    EXPECT_EQ(f, nullptr) << c.what;
    EXPECT_EQ(errno, EEXIST) << c.what;
    if (f != nullptr) fclose(f);
  }
  ExpectVictimUntouched();
  // Opening through the dangling link with creation allowed would have made this target, so its
  // absence shows that the link was not followed.
  EXPECT_FALSE(fs::exists(dangling_target));
  // The names count from 0, so planted-3 is the fourth case, the regular file, which must keep its
  // text.
  EXPECT_EQ(ReadFile(dir_.File("planted-3")), "planted\n");
}

TEST_F(LogFileCreationTest, NewFileIsCreatedWritableWithMode0644) {
  // The mask removes bits from the mode a file is created with, so it is pinned here to make the
  // result independent of the environment. It applies to the whole process and is therefore
  // restored right after the open.
  const mode_t old_mask = umask(022);
  const std::string path = dir_.File("fresh.log");
  FILE* f = LogFile::OpenNewFile(path);
  umask(old_mask);
  ASSERT_NE(f, nullptr);
  fputs("hello\n", f);
  fclose(f);
  struct stat st {};
  // lstat reports on the path itself, so the S_ISREG check would fail for a link.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(path), "hello\n");
}

TEST_F(LogFileCreationTest, PlantedLinkUnderTheNextNameIsSkipped) {
  const uint64_t t0 = 1700000000ull * 1000000 + 123456;
  const std::string folder = dir_.path() + "/";
  const std::string planted = folder + LogFile::FileNameFor(t0);
  ASSERT_EQ(symlink(victim_.c_str(), planted.c_str()), 0);
  // The clock stands still for one more reading, as within one microsecond.
  const uint64_t readings[] = {t0, t0, t0 + 1};
  size_t next = 0;
  std::string path;
  // The clock is passed in as a function. The first two readings give the planted name, which is
  // taken, and the third gives t0 + 1, which is free. The std::min keeps returning that last
  // reading if the clock is asked more often, so the array is not overrun.
  FILE* f = LogFile::CreateUniqueFile(
      folder, [&] { return readings[std::min(next++, std::size(readings) - 1)]; }, &path);
  ASSERT_NE(f, nullptr);
  fputs("ours\n", f);
  fclose(f);
  EXPECT_EQ(path, folder + LogFile::FileNameFor(t0 + 1));
  EXPECT_EQ(ReadFile(path), "ours\n");
  // The planted link is still there: a taken name is passed over, not removed to make room.
  EXPECT_TRUE(fs::is_symlink(planted));
  ExpectVictimUntouched();
}

TEST_F(LogFileCreationTest, GivesUpWhenEveryNameIsTaken) {
  const uint64_t t0 = 1700000000ull * 1000000;
  const std::string folder = dir_.path() + "/";
  ASSERT_EQ(symlink(victim_.c_str(), (folder + LogFile::FileNameFor(t0)).c_str()), 0);
  int readings = 0;
  std::string path;
  errno = 0;
  FILE* f = LogFile::CreateUniqueFile(
      folder,
      [&] {
        // This clock never advances, so each attempt builds the same taken name. The count shows
        // that there was more than one attempt, and the return itself shows that the attempts are
        // bounded.
        ++readings;
        return t0;
      },
      &path);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_GT(readings, 1);
  ExpectVictimUntouched();
  if (f != nullptr) fclose(f);
}

TEST_F(LogFileCreationTest, PlantedLinkNamedLikeTheLinkIsReplacedNotFollowed) {
  // Unlike a log file's name, this one is meant to be taken over: the writer must put its own link
  // here without writing through the old one.
  ASSERT_EQ(symlink(victim_.c_str(), dir_.File("ORDALO.log").c_str()), 0);
  {
    LogFile file(dir_.path().c_str(), 1 << 20);
    WriteLine(file, "line\n");
    file.Stop();
    ASSERT_EQ(file.GetFilePaths().size(), 1u);
    EXPECT_EQ(LinkTarget(dir_.File("ORDALO.log")), Basename(file.GetFilePaths()[0]));
  }
  ExpectVictimUntouched();
}

TEST(LogFileCreationBurstTest, FilesMadeWithinOneMicrosecondAllGetNames) {
  // With a limit of 0 every line after the first starts a file: names collide
  // within a microsecond and must be retried, not given up on.
  TempDir dir;
  constexpr int kLines = 200;
  std::vector<std::string> paths;
  std::string all;
  {
    LogFile file(dir.path().c_str(), 0);
    for (int i = 0; i < kLines; ++i) WriteLine(file, Line60(i));
    file.Stop();
    paths = file.GetFilePaths();
  }
  ASSERT_EQ(paths.size(), 10u);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(ReadFile(paths[i]), Line60(kLines - 10 + static_cast<int>(i)));
  }
}

// --- stopping -----------------------------------------------------------------------------

TEST(LogFileStopTest, StopWritesEveryQueuedLineAndDropsLaterOnes) {
  TempDir dir;
  std::string expected;
  std::string path;
  {
    // The limit is far above the 120000 bytes written, so everything stays in one file that can be
    // compared as a whole.
    LogFile file(dir.path().c_str(), 1 << 30);
    for (int i = 0; i < 2000; ++i) {
      expected += Line60(i);
      WriteLine(file, Line60(i));
    }
    file.Stop();
    EXPECT_TRUE(file.IsStopped());
    WriteLine(file, "late\n");
    file.Stop();  // a second stop is harmless
    path = file.GetFilePaths().at(0);
    // Closed and complete before Stop() returned, not at destruction.
    EXPECT_EQ(ReadFile(path), expected);
  }
  // Read again after destruction, to show that the destructor did not add the late line.
  EXPECT_EQ(ReadFile(path), expected);
}

TEST(LogFileStopTest, ForcedWriteStopsAtOnceAndDropsLaterLines) {
  TempDir dir;
  std::string path;
  std::string written;
  {
    LogFile file(dir.path().c_str(), 1 << 30);
    // Without this wait the forced stop could come before the file exists, and taking the first
    // path below would index an empty list.
    ASSERT_TRUE(WaitFor([&] { return !file.GetFilePaths().empty(); }));
    for (int i = 0; i < 500; ++i) {
      written += Line60(i);
      WriteLine(file, Line60(i));
    }
    // With the force flag set the call is a stop request: the text passed along is not written,
    // and the writer counts as stopped when the call returns.
    file.Write("ignored", 7, true);
    EXPECT_TRUE(file.IsStopped());
    WriteLine(file, "late\n");
    file.Stop();
    path = file.GetFilePaths()[0];
  }
  // Whatever was written before the writer saw the stop is a clean prefix.
  const std::string content = ReadFile(path);
  // Compares the file with the same number of leading bytes of what was queued. How far the writer
  // got depends on timing, so any length passes, even zero.
  EXPECT_EQ(written.compare(0, content.size(), content), 0);
  EXPECT_EQ(content.find("late"), std::string::npos);
  EXPECT_EQ(content.find("ignored"), std::string::npos);
}

TEST(LogFileStopTest, ConcurrentWritersLoseAndMixNothing) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 500;
  std::vector<std::string> paths;
  {
    // Each thread writes 3390 bytes (10 lines of 5, 90 of 6 and 400 of 7), 13560 in all. A limit
    // of 8000 therefore makes the writer change files once while the threads are busy.
    LogFile file(dir.path().c_str(), 8000);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          WriteLine(file, "t" + std::to_string(t) + " " + std::to_string(i) + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
    file.Stop();
    paths = file.GetFilePaths();
  }
  ASSERT_LT(paths.size(), 10u);  // nothing rotated away
  // Each thread's lines appear whole, complete and in order.
  std::vector<int> next(kThreads, 0);
  for (const std::string& p : paths) {
    std::istringstream in(ReadFile(p));
    std::string line;
    while (std::getline(in, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      // next[t] is the number this thread's next line must carry, so a lost, repeated or reordered
      // line shows up. It carries over from file to file, which covers the rotation too.
      EXPECT_EQ(i, next[t]) << line;
      next[t] = i + 1;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesEach);
}

// --- disk full ----------------------------------------------------------------------------

// A 64 KiB tmpfs of the test's own, so that the disk can be filled for real.
class LogFileDiskFullTest : public testing::Test {
 protected:
  void SetUp() override {
    mount_point_ = dir_.File("fs");
    fs::create_directory(mount_point_);
    if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      // Skipping in SetUp() keeps the test body from running, but TearDown() still runs; mounted_
      // tells it whether there is anything to unmount.
      GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                   << "): the disk-full path needs a small file system to fill";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree even if something on it is still open. This
    // happens before dir_, which contains the mount point, is destroyed.
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }

  // Fills the file system until the kernel says ENOSPC.
  void FillDisk() {
    filler_ = mount_point_ + "/filler";
    const int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    // A short write still returns more than 0 and goes round again; the loop ends when not a
    // single byte fits, and errno then holds the reason.
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }

  // More than any stdio buffer, so that the write reaches the disk at once.
  static std::string Block(const char* tag) {
    // Whole tagged lines are added until the size reaches 20000: "before" with its newline is 7
    // bytes, so 2858 copies make 20006.
    std::string block;
    while (block.size() < 20000) block += std::string(tag) + "\n";
    return block;
  }

  TempDir dir_;
  std::string mount_point_;
  std::string filler_;
  bool mounted_ = false;
};

TEST_F(LogFileDiskFullTest, LinesDuringThePauseNeverAppearAndStopEndsIt) {
  std::string path;
  testing::internal::CaptureStderr();
  {
    LogFile file(mount_point_.c_str(), 1 << 30);
    // An hour is far longer than the test runs, so the pause cannot run out by itself and Stop()
    // has to end it.
    file.SetDiskFullWaitSecs(3600);
    // The log file has to exist before the disk is filled, so that writing fails and not creation.
    ASSERT_TRUE(WaitFor([&] { return !file.GetFilePaths().empty(); }));
    path = file.GetFilePaths()[0];
    FillDisk();
    const std::string block = Block("before");
    file.Write(block.data(), static_cast<int>(block.size()), false);
    // The pause is visible from outside as IsStopped(), and lines written from here on must be
    // dropped, not queued for later.
    ASSERT_TRUE(WaitFor([&] { return file.IsStopped(); }));
    for (int i = 0; i < 10; ++i) WriteLine(file, "during " + std::to_string(i) + "\n");
    // Frees space, so that anything still queued could reach the file now.
    unlink(filler_.c_str());
    file.Stop();  // ends the hour-long pause at once
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("Disk is full, log stop output to the log file: " + std::string(strerror(ENOSPC))),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("Disk is full, log stop output to the log file until 3600 seconds!\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(ReadFile(path).find("during"), std::string::npos);
}

TEST_F(LogFileDiskFullTest, WritingResumesAfterThePause) {
  std::string path;
  testing::internal::CaptureStderr();
  {
    LogFile file(mount_point_.c_str(), 1 << 30);
    // Long enough for the test to see the pause even on a loaded machine.
    file.SetDiskFullWaitSecs(2);
    ASSERT_TRUE(WaitFor([&] { return !file.GetFilePaths().empty(); }));
    path = file.GetFilePaths()[0];
    FillDisk();
    const std::string block = Block("lost");
    file.Write(block.data(), static_cast<int>(block.size()), false);
    ASSERT_TRUE(WaitFor([&] { return file.IsStopped(); }));
    // Space has to be free before the pause runs out, or the lines written afterwards would meet a
    // full disk again.
    unlink(filler_.c_str());
    // IsStopped() turns false again when the pause is over. Writing earlier would lose the lines,
    // since they are dropped during the pause.
    ASSERT_TRUE(WaitFor([&] { return !file.IsStopped(); }));
    for (int i = 0; i < 10; ++i) WriteLine(file, "after " + std::to_string(i) + "\n");
    file.Stop();
  }
  // Ends the capture and discards the text; the previous test checks the messages.
  testing::internal::GetCapturedStderr();
  const std::string content = ReadFile(path);
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(content.find("after " + std::to_string(i) + "\n"), std::string::npos) << content;
  }
  // The block that met the full disk is given up, not retried once there is space.
  EXPECT_EQ(content.find("lost"), std::string::npos);
}

// --- behind InitOrdaloLogging -------------------------------------------------------------

class LogDestinationTest : public testing::Test {
 protected:
  // Flags and size limit are global to the process, so they are saved here and put back in
  // TearDown(). The tests set log_to_file themselves, before they initialise logging.
  void SetUp() override {
    saved_to_file_ = FLAGS_log_to_file;
    saved_to_stderr_ = FLAGS_log_to_stderr;
    saved_min_level_ = FLAGS_min_log_level;
    saved_max_len_ = LogDestination::MAX_FILE_LEN;
    FLAGS_log_to_stderr = false;
    FLAGS_min_log_level = SEVERITY_INFO;
  }
  void TearDown() override {
    // Runs even when the test has already shut logging down, so a second shutdown must do no harm.
    // It comes before the flags are restored so that no writer is left running under changed
    // settings.
    ShutdownOrdaloLogging();
    FLAGS_log_to_file = saved_to_file_;
    FLAGS_log_to_stderr = saved_to_stderr_;
    FLAGS_min_log_level = saved_min_level_;
    LogDestination::MAX_FILE_LEN = saved_max_len_;
  }

  // The messages of the log lines in `path`, without their headers.
  static std::vector<std::string> Messages(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_EQ(line.rfind("ORDALO CORE I", 0), 0u) << line;
      // The header ends at the first "] ", and adding 2 skips those two characters. A later "] "
      // inside the message would stay part of it.
      out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
  }

  TempDir dir_;
  bool saved_to_file_ = false;
  bool saved_to_stderr_ = true;
  int32_t saved_min_level_ = 3;
  size_t saved_max_len_ = 0;
};

TEST_F(LogDestinationTest, FlagOffAtInitMeansNoFileEvenIfSwitchedOnLater) {
  FLAGS_log_to_file = false;
  InitOrdaloLogging(dir_.path().c_str());
  EXPECT_EQ(LogDestination::GetLogDestination(), nullptr);
  FLAGS_log_to_file = true;
  LOGI(CORE) << "not for the file";
  // Calls the file path directly, past the logging macro: without a destination the text must
  // simply be dropped.
  LogDestination::LogToFile("direct\n", 7, false);
  ShutdownOrdaloLogging();
  // The folder must be completely empty, so neither a log file nor the ORDALO.log link was made.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(LogDestinationTest, ShutdownWritesEveryLineLoggedBeforeIt) {
  FLAGS_log_to_file = true;
  InitOrdaloLogging(dir_.path().c_str());
  LogDestination* dest = LogDestination::GetLogDestination();
  ASSERT_NE(dest, nullptr);
  InitOrdaloLogging(dir_.path().c_str());  // a second call makes no second writer
  EXPECT_EQ(LogDestination::GetLogDestination(), dest);
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    expected.push_back("message " + std::to_string(i));
    LOGI(CORE) << expected.back();
  }
  ShutdownOrdaloLogging();
  EXPECT_EQ(LogDestination::GetLogDestination(), nullptr);
  EXPECT_FALSE(IsInitOrdaloLogging());
  LOGI(CORE) << "after shutdown";

  const std::vector<std::string> names = LogFileNames(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  // Comparing the whole list checks order and completeness at once, and also that "after shutdown"
  // did not get in.
  EXPECT_EQ(Messages(dir_.File(names[0])), expected);
  EXPECT_EQ(LinkTarget(dir_.File("ORDALO.log")), names[0]);
}

TEST_F(LogDestinationTest, SizeLimitIsTakenWhenTheDestinationIsCreated) {
  FLAGS_log_to_file = true;
  LogDestination::MAX_FILE_LEN = 1;
  InitOrdaloLogging(dir_.path().c_str());
  LogDestination::MAX_FILE_LEN = 1 << 30;  // too late for this destination
  for (int i = 0; i < 3; ++i) LOGI(CORE) << "line " << i;
  ShutdownOrdaloLogging();
  // Each line is longer than the limit of 1, so three lines make three files. Had the later value
  // of 1 << 30 applied, they would share one.
  EXPECT_EQ(LogFileNames(dir_.path()).size(), 3u);
}

TEST_F(LogDestinationTest, ShutdownWhileOtherThreadsLogIsSafe) {
  FLAGS_log_to_file = true;
  InitOrdaloLogging(dir_.path().c_str());
  std::atomic<bool> done{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        LOGI(CORE) << "busy";
        logged.fetch_add(1);
      }
    });
  }
  // Waits until the threads are well under way, so that the shutdown falls in the middle of their
  // logging.
  ASSERT_TRUE(WaitFor([&] { return logged.load() > 300; }));
  ShutdownOrdaloLogging();
  const int at_shutdown = logged.load();
  // Another 300 lines after the shutdown show that the threads neither hang nor crash once the
  // destination is gone.
  ASSERT_TRUE(WaitFor([&] { return logged.load() > at_shutdown + 300; }));
  done.store(true);
  for (auto& th : threads) th.join();
  const std::vector<std::string> names = LogFileNames(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  // How many lines got in before the shutdown varies from run to run, so the check is that each
  // one is whole, with header and text intact.
  for (const std::string& m : Messages(dir_.File(names[0]))) EXPECT_EQ(m, "busy");
}

}  // namespace
}  // namespace ordalo
