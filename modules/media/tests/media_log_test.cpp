// FFmpeg's own messages and the encoders' own prints: they come through our
// logging, or not at all, never straight to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_logging_flags.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media_common.h"
#include "media_test_util.h"
#include "test_util.h"

extern "C" {
#include <libavutil/log.h>
}

// libx265 (3.5, under FFmpeg 5.1) leaves about 1 KB per encoder behind when
// FFmpeg closes it, inside x265's own allocator: not ours to free, and not
// what these tests are about. Read by LeakSanitizer in the sanitizer builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace ordalo {
namespace media {
namespace test {
namespace {

using ordalo::test::CapturingLogSink;
using ordalo::test::ReadWholeFile;
using ordalo::test::TempDir;

// Sets the lowest severity that is logged for the life of the scope.
class MinLogLevel {
 public:
  explicit MinLogLevel(int level) : saved_(FLAGS_min_log_level) { FLAGS_min_log_level = level; }
  ~MinLogLevel() { FLAGS_min_log_level = saved_; }

 private:
  int saved_;
};

// Points file descriptor 2 at a file while it lives, so that what anything in
// the process prints there, past every stream buffer, can be read back.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok_ = saved_ >= 0 && fd >= 0 && dup2(fd, STDERR_FILENO) >= 0;
    if (fd >= 0) close(fd);
  }
  ~StderrCapture() { Restore(); }

  bool ok() const { return ok_; }

  // Puts standard error back and returns what reached it meanwhile.
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return ReadWholeFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
  bool ok_ = false;
};

struct LevelCase {
  const char* name;
  int av_level;
  bool kept;
  LogSeverity severity;  // when kept
};

class FfmpegLogLevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(FfmpegLogLevelTest, ArrivesInTheFfmpegCategoryAtItsMappedSeverityOrNotAtAll) {
  const LevelCase& c = GetParam();
  RouteFfmpegLog();
  MinLogLevel everything(SEVERITY_TRACE);
  CapturingLogSink sink;
  av_log(nullptr, c.av_level, "bitstream note %d\n", 7);
  size_t seen = 0;
  for (const ordalo::test::CapturedLog& log : sink.Logs()) {
    if (log.message.find("bitstream note 7") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(log.category, "FFMPEG");
    EXPECT_EQ(log.severity, c.severity);
    EXPECT_EQ(log.message, "bitstream note 7") << "the line's own newline is dropped";
  }
  EXPECT_EQ(seen, c.kept ? 1u : 0u);
}

// FFmpeg's errors are details of a failure the module reports itself, with
// FFmpeg's reason, at ERROR; they are no errors of their own.
INSTANTIATE_TEST_SUITE_P(Levels, FfmpegLogLevelTest,
                         testing::Values(LevelCase{"Error", AV_LOG_ERROR, true, SEVERITY_INFO},
                                         LevelCase{"Warning", AV_LOG_WARNING, true, SEVERITY_DEBUG},
                                         LevelCase{"Info", AV_LOG_INFO, false, SEVERITY_INFO},
                                         LevelCase{"Verbose", AV_LOG_VERBOSE, false, SEVERITY_INFO},
                                         LevelCase{"Debug", AV_LOG_DEBUG, false, SEVERITY_INFO}),
                         [](const testing::TestParamInfo<LevelCase>& info) {
                           return info.param.name;
                         });

TEST(FfmpegLogTest, AWarningAboveTheThresholdStaysOffStandardErrorAtTheDefaultLevel) {
  RouteFfmpegLog();
  TempDir dir;
  StderrCapture capture(dir.File("stderr.txt"));
  ASSERT_TRUE(capture.ok());
  av_log(nullptr, AV_LOG_WARNING, "a warning of the muxer\n");
  EXPECT_EQ(capture.Restore(), "");
}

// libx265 prints its banner, its settings and its remarks on small pictures
// itself; libx264 and the PNG encoder speak through FFmpeg's log.
class EncoderQuietTest : public testing::TestWithParam<const char*> {};

TEST_P(EncoderQuietTest, WritingAFilePrintsNothingOnStandardError) {
  ClipShape shape;
  shape.codec = GetParam();
  shape.frames = 5;
  shape.width = 96;
  shape.height = 64;
  TempDir dir;
  bool written = false;
  std::string printed;
  {
    StderrCapture capture(dir.File("stderr.txt"));
    ASSERT_TRUE(capture.ok());
    written = WriteClip(dir.File("clip.mkv"), shape);
    printed = capture.Restore();
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderQuietTest, testing::Values("libx265", "libx264"));

}  // namespace
}  // namespace test
}  // namespace media
}  // namespace ordalo
