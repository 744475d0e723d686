// VideoSource: decoding generated clips frame-exact, every input it must
// refuse, damaged packets, looping, and VideoWriter's round trip.
#include <gtest/gtest.h>
#include <ordalo/frames/frame_time.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/stream_control.h>
#include <ordalo/ordalo_pipeline.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_common.h"
#include "media_test_util.h"
#include "test_modules.h"
#include "test_util.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace ordalo {
namespace media {
namespace test {
namespace {

using ordalo::test::CapturingLogSink;
using ordalo::test::GraphFromJson;
using ordalo::test::MsgCollector;
using ordalo::test::TempDir;
using ordalo::test::WaitFor;

// "source" (VideoSource with `params`) -> "probe" (MediaProbe), and back
// ends appended by `more` (JSON members after the probe).
std::string Graph(const std::string& params, const std::string& probe_next = "",
                  const std::string& more = "") {
  // The arguments are spliced in as raw JSON text and not checked here. The params text must be a
  // whole object, probe_next a quoted name or nothing, and more must bring its own leading comma.
  // With both defaults the probe gets an empty next_modules list and ends the graph. With "writer"
  // quoted as probe_next, more has to define a module of that name.
  return R"({"source": {"class_name": "VideoSource", "next_modules": ["probe"],
             "custom_params": )" +
         params + R"(},
             "probe": {"class_name": "MediaProbe", "next_modules": [)" +
         probe_next + "]}" + more + "}";
}

// Owns one pipeline at a time together with what is recorded from it: messages in msgs_, frame
// times in times_, pictures in the probe module. A test builds, starts and stops, and then reads
// the records while the pipeline still exists, because the probe and the health live inside it.
class MediaPipelineTest : public testing::Test {
 protected:
  void SetUp() override { RegisterMediaProbe(); }
  // The frame-done callback captures this and writes to times_ under times_mutex_. Both are
  // declared after pipeline_, so plain member destruction would take them away first. Resetting
  // here ends the pipeline while they still exist.
  void TearDown() override { pipeline_.reset(); }

  bool Build(const std::string& json) { return Build(GraphFromJson(json)); }
  bool Build(const ODGraphConfig& config) {
    // The old pipeline has to go before msgs_ is replaced below, since it was given a raw pointer
    // to that collector. Clearing times_ after this point also means that no callback of the old
    // pipeline can add to the new record.
    pipeline_.reset();
    // Every case of a table starts with no messages.
    msgs_ = std::make_unique<MsgCollector>();
    {
      std::lock_guard<std::mutex> lock(times_mutex_);
      times_.clear();
    }
    pipeline_ = std::make_unique<Pipeline>("pipe");
    pipeline_->SetStreamMsgObserver(msgs_.get());
    // Records one entry for each data frame and skips the end marker, so a stream's list can be
    // compared index by index with the frames the probe saw. The time is copied out, so the record
    // does not depend on the frame living on. The lock is taken just for the push, because a test
    // may read through Times meanwhile.
    pipeline_->SetFrameDoneCallback([this](std::shared_ptr<ODFrameInfo> frame) {
      if (frame->IsEos()) return;
      DoneTime done;
      done.timestamp = frame->timestamp;
      const frames::FrameTime* time = frames::kFrameTime.Find(*frame);
      done.has_time = time != nullptr;
      if (done.has_time) done.time = *time;
      std::lock_guard<std::mutex> lock(times_mutex_);
      times_[frame->stream_id].push_back(done);
    });
    return pipeline_->BuildPipeline(config);
  }
  // The pointer belongs to the pipeline and goes stale with the next Build or reset. The cast
  // gives null when the graph has no module of that name and type.
  MediaProbe* Probe() { return dynamic_cast<MediaProbe*>(pipeline_->GetModule("probe")); }
  // A source that is missing or does not report its status gives an empty list, which is why tests
  // check the size before they index the result.
  std::vector<frames::StreamHealth> Health() {
    auto* status = dynamic_cast<frames::ModuleStatus*>(pipeline_->GetModule("source"));
    return status != nullptr ? status->GetStreamHealth() : std::vector<frames::StreamHealth>{};
  }

  // The time of a frame that passed every module.
  struct DoneTime {
    int64_t timestamp = 0;
    // Kept apart from the time itself, so that a frame without a time fails a check instead of
    // passing for one at time zero.
    bool has_time = false;
    frames::FrameTime time;
  };
  // Returns a copy made under the lock, so the caller can walk it while frames still arrive. An id
  // that was not seen gives an empty list, and the lookup adds an empty entry for it.
  std::vector<DoneTime> Times(const std::string& stream_id) {
    std::lock_guard<std::mutex> lock(times_mutex_);
    return times_[stream_id];
  }

  // Builds, starts and runs until every stream in `ids` has ended.
  void RunToEnd(const std::string& json, const std::vector<std::string>& ids = {"video0"}) {
    // A failed ASSERT returns from this helper but not from the test that called it, so the caller
    // goes on to its own checks after a failure here.
    ASSERT_TRUE(Build(json));
    ASSERT_TRUE(pipeline_->Start());
    // Stop has to wait until each stream has ended, or it could cut off frames that are still on
    // their way. The pipeline is stopped but not reset, so Probe, Health and Times can be read
    // afterwards.
    for (const std::string& id : ids) ASSERT_TRUE(msgs_->WaitCount(EOS_MSG, 1, id)) << id;
    pipeline_->Stop();
  }

  TempDir dir_;
  std::unique_ptr<MsgCollector> msgs_ = std::make_unique<MsgCollector>();
  std::unique_ptr<Pipeline> pipeline_;
  std::mutex times_mutex_;
  std::map<std::string, std::vector<DoneTime>> times_;
};

// Checks the decoded frames against the clip: count, size, order, position.
void ExpectClip(const std::vector<ProbedFrame>& frames, const ClipShape& shape,
                frames::PixelFormat format) {
  // The count comes first and is fatal: with a frame missing or doubled, every later index would
  // be compared with the wrong picture of the clip.
  ASSERT_EQ(frames.size(), static_cast<size_t>(shape.frames));
  for (size_t i = 0; i < frames.size(); ++i) {
    const ProbedFrame& f = frames[i];
    ASSERT_TRUE(f.has_picture) << i;
    const frames::VideoFrame& p = f.picture;
    EXPECT_EQ(p.width, shape.width);
    EXPECT_EQ(p.height, shape.height);
    EXPECT_EQ(p.format, format);
    // Rows may be padded, so the stride is checked as a lower bound while width and height must
    // match exactly.
    EXPECT_GE(p.stride, p.width * frames::BytesPerPixel(format));
    EXPECT_EQ(p.index, static_cast<int64_t>(i));
    EXPECT_EQ(p.pts, f.timestamp);
    if (i > 0) {
      EXPECT_GT(f.timestamp, frames[i - 1].timestamp) << i;
    }
    // The time stamps say which frame of the clip this is.
    const double at = p.Seconds() - frames[0].picture.Seconds();
    // Seconds since the first frame times the frame rate gives the frame number. At 25 frames per
    // second, frame 3 stands at 0.12 s, and 0.12 * 25 = 3. Rounding absorbs coarse container
    // clocks: at 30 frames per second in milliseconds, frame 1 reads 0.033 s, which gives 0.99 and
    // rounds to 1.
    EXPECT_EQ(std::lround(at * shape.fps), static_cast<long>(i));
    EXPECT_EQ(p.frame_rate_num * 1.0 / p.frame_rate_den, shape.fps);
    int x = 0, y = 0;
    SquareAt(shape, static_cast<int64_t>(i), &x, &y);
    double cx = 0, cy = 0;
    ASSERT_TRUE(FindSquare(p, &cx, &cy)) << i;
    // SquareAt gives the first column and row of the square, FindSquare its centre. A square of 8
    // pixels at x = 10 covers columns 10 to 17, so its centre is 10 + 7 / 2.0 = 13.5. The
    // tolerance of two pixels leaves room for lossy coding.
    EXPECT_NEAR(cx, x + (shape.square - 1) / 2.0, 2.0) << "frame " << i;
    EXPECT_NEAR(cy, y + (shape.square - 1) / 2.0, 2.0) << "frame " << i;
  }
}

TEST_F(MediaPipelineTest, DecodesGeneratedClipsFrameExact) {
  // The format a clip is drawn in and the one asked of the source are separate columns, so a row
  // can also cover a conversion, as in grey_from_bgr. The extra text goes in behind pixel_format
  // and therefore starts with a comma.
  struct Case {
    const char* file;
    const char* codec;
    frames::PixelFormat drawn;
    const char* output;
    frames::PixelFormat expected;
    const char* extra;
  };
  const Case cases[] = {
      {"grey.mp4", "libx264", frames::PixelFormat::kGrey, "grey", frames::PixelFormat::kGrey, ""},
      {"bgr.mp4", "libx264", frames::PixelFormat::kBgr, "bgr", frames::PixelFormat::kBgr, ""},
      {"grey_from_bgr.mkv", "libx264", frames::PixelFormat::kBgr, "grey",
       frames::PixelFormat::kGrey, ""},
      // mpeg4 decodes to yuv420p as well; png to a format without a luma plane.
      {"mpeg4.mkv", "mpeg4", frames::PixelFormat::kGrey, "grey", frames::PixelFormat::kGrey, ""},
      {"png.mkv", "png", frames::PixelFormat::kBgr, "grey", frames::PixelFormat::kGrey, ""},
      {"paced.mp4", "libx264", frames::PixelFormat::kGrey, "grey", frames::PixelFormat::kGrey,
       R"(, "realtime": true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ClipShape shape;
    shape.codec = c.codec;
    shape.format = c.drawn;
    shape.frames = 20;
    const std::string path = dir_.File(c.file);
    ASSERT_TRUE(WriteClip(path, shape));
    // For the paced clip the pieces join to an object with urls, then "pixel_format": "grey", then
    // "realtime": true, then the closing brace. The quote that ends the format value is added
    // here, not in the table.
    RunToEnd(Graph(R"({"urls": [")" + path + R"("], "pixel_format": ")" + c.output + "\"" +
                   c.extra + "}"));
    ExpectClip(Probe()->Frames("video0"), shape, c.expected);
    EXPECT_TRUE(Probe()->Ended("video0"));
    EXPECT_EQ(msgs_->Count(FRAME_ERR_MSG), 0u);
    // Every frame carries its time: the time stamp with the stream's time base.
    const auto frames = Probe()->Frames("video0");
    const auto times = Times("video0");
    // Must be fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(times.size(), frames.size());
    for (size_t i = 0; i < times.size(); ++i) {
      ASSERT_TRUE(times[i].has_time) << i;
      EXPECT_EQ(times[i].time.pts, times[i].timestamp);
      EXPECT_EQ(times[i].time.time_base_num, frames[i].picture.time_base_num);
      EXPECT_EQ(times[i].time.time_base_den, frames[i].picture.time_base_den);
      EXPECT_DOUBLE_EQ(times[i].time.seconds(), frames[i].picture.Seconds());
    }
    const auto health = Health();
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].state, frames::StreamHealth::State::kEnded);
    EXPECT_EQ(health[0].last_error, "");
  }
}

// Makes `dir` the working folder until its end.
class WorkingFolder {
 public:
  // The old folder is saved in the initializer, before the body changes it. The working folder
  // belongs to the whole process, so relative paths used by any thread are affected while this
  // object lives. In the test below it is a local, so it steps out of the temporary folder before
  // the fixture's dir_ is destroyed.
  explicit WorkingFolder(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingFolder() { std::filesystem::current_path(previous_); }

 private:
  const std::filesystem::path previous_;
};

using State = frames::StreamHealth::State;

TEST_F(MediaPipelineTest, DecodesSeveralStreamsEachOnItsOwn) {
  // The two clips differ in length and size, 12 frames at the default size against 17 frames of
  // 160x128, so frames delivered under the wrong stream id would fail ExpectClip.
  ClipShape a;
  a.frames = 12;
  ClipShape b;
  b.frames = 17;
  b.width = 160;
  b.height = 128;
  std::filesystem::create_directories(dir_.File("graph"));
  ASSERT_TRUE(WriteClip(dir_.File("graph/a.mp4"), a));
  ASSERT_TRUE(WriteClip(dir_.File("graph/b.mkv"), b));
  // Relative names are taken beside the graph file only: files of the same
  // names in the working folder are not looked at.
  ClipShape decoy;
  decoy.frames = 3;
  ASSERT_TRUE(WriteClip(dir_.File("a.mp4"), decoy));
  ASSERT_TRUE(WriteClip(dir_.File("only_here.mp4"), decoy));
  const std::string json =
      Graph(R"({"urls": ["a.mp4", "b.mkv", "only_here.mp4"], "pixel_format": "grey",
                "stream_ids": ["left", "right", "third"]})");
  const std::string graph = dir_.Write("graph/graph.json", json);
  CapturingLogSink logs;
  WorkingFolder cwd(dir_.path());
  ODGraphConfig config;
  // The graph is read from disk instead of through GraphFromJson, because the folder of the graph
  // file is what the relative names are resolved against.
  ASSERT_TRUE(config.ParseByJSONFile(graph));
  ASSERT_TRUE(Build(config));
  ASSERT_TRUE(pipeline_->Start());
  // The third stream cannot be opened and still ends with an EOS message, so one wait covers good
  // and failed streams alike.
  for (const char* id : {"left", "right", "third"}) ASSERT_TRUE(msgs_->WaitCount(EOS_MSG, 1, id));
  pipeline_->Stop();
  ExpectClip(Probe()->Frames("left"), a, frames::PixelFormat::kGrey);
  ExpectClip(Probe()->Frames("right"), b, frames::PixelFormat::kGrey);
  // A lookup in the working folder would have found the decoy and delivered its 3 frames.
  EXPECT_EQ(Probe()->Count("third"), 0u);
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[pipe/source]: cannot open [" +
                                           dir_.File("graph/only_here.mp4") +
                                           "]: No such file or directory"));
}

// Writes a WAV file of silence: a file FFmpeg opens that has no video.
void WriteWav(const std::string& path) {
  // RIFF numbers are little-endian, and the two helpers write an integer's bytes as they lie in
  // memory, which is the same order on a little-endian host.
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t samples = 8000;
  out.write("RIFF", 4);
  // The RIFF size counts everything after its own 8-byte header: 4 for WAVE, 24 for the format
  // chunk, 8 for the data chunk's header, and the samples. With 8000 samples of 2 bytes that is 36
  // + 16000 = 16036.
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  // The 16 bytes of the format chunk follow: PCM, one channel, 8000 samples per second, 16000
  // bytes per second, 2 bytes per sample frame, 16 bits per sample. Byte rate and block size have
  // to agree with the sample layout, here 8000 * 2 and 1 * 2.
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  const std::string silence(samples * 2, '\0');
  out.write(silence.data(), silence.size());
}

// A YUV4MPEG2 file whose header claims 16000x16000 pictures: decoding one
// would take 384 MB, the file holds a few kilobytes.
std::string WriteHugeHeader(const TempDir& dir) {
  // The 4:2:0 layout takes one and a half bytes per pixel, so a full picture would be 16000 *
  // 16000 * 1.5 = 384,000,000 bytes, against the 4000 that follow the FRAME line.
  return dir.Write("huge.y4m", "YUV4MPEG2 W16000 H16000 F25:1 Ip A1:1 C420jpeg\nFRAME\n" +
                                   std::string(4000, '\x80'));
}

TEST_F(MediaPipelineTest, AnInputThatCannotBeDecodedEndsOnlyItsStream) {
  const std::string missing = dir_.File("missing.mp4");
  const std::string text = dir_.Write("notes.mp4", "these are not the frames you are after\n");
  const std::string wav = dir_.File("sound.wav");
  WriteWav(wav);
  const std::string huge = WriteHugeHeader(dir_);
  ClipShape big;
  big.frames = 3;
  const std::string wide = dir_.File("wide.mp4");
  ASSERT_TRUE(WriteClip(wide, big));
  // The good clip has a different size from the wide one and stays within all the limits used
  // below, 300 and 200 included, so a case's limit refuses the first stream and leaves the second
  // alone.
  ClipShape shape;
  shape.frames = 3;
  shape.width = 160;
  shape.height = 128;
  const std::string good = dir_.File("good.mp4");
  ASSERT_TRUE(WriteClip(good, shape));
  struct Case {
    std::string bad;
    std::string params;
    std::string reason;
  };
  // The last two rows lower one limit each and leave the other at its default. The 320x240 clip
  // breaks just the lowered one, so width and height are shown to be checked separately. Each
  // reason has to appear word for word both in the log line and in the stream's health.
  const Case cases[] = {
      {missing, "", "No such file or directory"},
      {text, "", "Invalid data found when processing input"},
      {wav, "", "no video stream"},
      {huge, "",
       "its pictures are 16000x16000, beyond the limit of 8192x8192 (max_width, max_height)"},
      {wide, R"(, "max_width": 300)",
       "its pictures are 320x240, beyond the limit of 300x8192 (max_width, max_height)"},
      {wide, R"(, "max_height": 200)",
       "its pictures are 320x240, beyond the limit of 8192x200 (max_width, max_height)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad + c.params);
    CapturingLogSink logs;
    // The bad one first: it holds up nothing behind it.
    ASSERT_TRUE(Build(Graph(R"({"urls": [")" + c.bad + R"(", ")" + good + R"("],
                                "pixel_format": "grey")" +
                            c.params + "}")));
    ASSERT_TRUE(pipeline_->Start());
    ASSERT_TRUE(msgs_->WaitCount(EOS_MSG, 1, "video0"));
    ASSERT_TRUE(msgs_->WaitCount(EOS_MSG, 1, "video1"));
    // The error is awaited by itself, after the ends, so the test does not depend on the order in
    // which the two messages arrive.
    ASSERT_TRUE(msgs_->WaitCount(STREAM_ERR_MSG, 1, "video0"));
    pipeline_->Stop();
    const std::string error = "[pipe/source]: cannot open [" + c.bad + "]: " + c.reason;
    EXPECT_TRUE(logs.Has(SEVERITY_ERROR, error)) << error;
    // Exactly one error: a file that cannot be opened fails its stream at once and is not tried
    // again.
    EXPECT_EQ(msgs_->Count(STREAM_ERR_MSG, "video0"), 1u);
    EXPECT_EQ(msgs_->Count(STREAM_ERR_MSG, "video1"), 0u);
    EXPECT_EQ(Probe()->Count("video0"), 0u);
    ExpectClip(Probe()->Frames("video1"), shape, frames::PixelFormat::kGrey);
    const auto health = Health();
    ASSERT_EQ(health.size(), 2u);
    EXPECT_EQ(health[0].stream_id, "video0");
    EXPECT_EQ(health[0].state, State::kFailed);
    EXPECT_EQ(health[0].last_error, c.reason);
    EXPECT_EQ(health[1].stream_id, "video1");
    EXPECT_EQ(health[1].state, State::kEnded);
    EXPECT_EQ(health[1].last_error, "");
    // Takes the pipeline down while this round's log sink is still in place, since the sink is
    // destroyed at the end of the loop body.
    pipeline_.reset();
  }
}

// Peak resident memory of this process so far, in bytes.
int64_t PeakRss() {
  // Linux gives ru_maxrss in kilobytes, hence the factor of 1024 below. The value is a high-water
  // mark that does not fall when memory is freed, so the difference of two calls is the growth
  // beyond the earlier peak.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

TEST_F(MediaPipelineTest, AHugeHeaderIsRefusedBeforeAnythingIsAllocatedForIt) {
  const std::string huge = WriteHugeHeader(dir_);
  CapturingLogSink logs;
  // Taken after the input is written and before the pipeline is built, so everything the source
  // allocates counts towards the growth. The bound of 128 MiB lies well under the size of a single
  // picture.
  const int64_t before = PeakRss();
  ASSERT_TRUE(Build(Graph(R"({"urls": [")" + huge + R"("], "pixel_format": "bgr"})")));
  ASSERT_TRUE(pipeline_->Start());
  ASSERT_TRUE(msgs_->WaitCount(EOS_MSG, 1, "video0"));
  pipeline_->Stop();
  // One picture of that size alone would be 384 MB (768 MB in BGR).
  EXPECT_LT(PeakRss() - before, int64_t{128} << 20);
  EXPECT_TRUE(logs.HasSubstring("its pictures are 16000x16000, beyond the limit of 8192x8192"));
  EXPECT_EQ(Probe()->Count("video0"), 0u);
}

// "PictureHolder": keeps the picture of every frame that reaches it until
// Release, and counts what it holds.
class PictureHolder : public Module {
 public:
  explicit PictureHolder(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = frames::kPicture.Find(*frame);
    if (picture == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the holding check, so the total goes on growing after Release, while held_
    // and most_ no longer do.
    ++seen_;
    if (!holding_) return 0;
    // The stored copy is what keeps the picture in flight: the frame itself goes on, but the
    // source still counts this picture as held.
    held_.push_back(*picture);
    most_ = std::max(most_, held_.size());
    return 0;
  }
  // Lets go of every picture, and of every later one at once.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both steps happen under one lock. If the flag were changed separately after the clear, a
    // Process call in between could store a picture that nobody lets go of.
    holding_ = false;
    held_.clear();
  }
  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  size_t Most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }
  size_t Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<frames::VideoFrame> held_ ORDALO_GUARDED_BY(mutex_);
  bool holding_ ORDALO_GUARDED_BY(mutex_) = true;
  size_t most_ ORDALO_GUARDED_BY(mutex_) = 0;
  size_t seen_ ORDALO_GUARDED_BY(mutex_) = 0;
};

TEST_F(MediaPipelineTest, AStreamWaitsWhileItsPicturesInFlightAreHeld) {
  // A function-local static is initialised once per process, so the class is registered a single
  // time even when the test is run repeatedly.
  static const bool registered = [] {
    ModuleFactory::Instance()->Register(
        "PictureHolder", [](const std::string& name) { return new PictureHolder(name); });
    return true;
  }();
  (void)registered;
  ClipShape shape;
  shape.frames = 15;
  const std::string clip = dir_.File("clip.mp4");
  ASSERT_TRUE(WriteClip(clip, shape));
  // The numbers are chosen so that just one limit can stop the stream. The clip has 15 frames, the
  // holder's input queue takes 50, and the source may have 5 pictures out. A halt at 5 therefore
  // comes from max_frames_in_flight and not from a full queue.
  const std::string json = R"({"source": {"class_name": "VideoSource", "next_modules": ["hold"],
      "custom_params": {"urls": [")" +
                           clip + R"("], "pixel_format": "grey",
                        "max_frames_in_flight": 5}},
    "hold": {"class_name": "PictureHolder", "max_input_queue_size": 50}})";
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "stopped while it waits");
    CapturingLogSink logs;
    ASSERT_TRUE(Build(json));
    ASSERT_TRUE(pipeline_->Start());
    auto* hold = dynamic_cast<PictureHolder*>(pipeline_->GetModule("hold"));
    // The holder belongs to the pipeline, so this pointer is good until the reset at the end of
    // the round.
    ASSERT_TRUE(WaitFor([&] { return hold->Held() == 5; }));
    // The stream says that it waits, and it has sent nothing more meanwhile.
    ASSERT_TRUE(WaitFor([&] { return logs.HasSubstring("[pipe/source]: [video0] has waited "); }));
    EXPECT_TRUE(logs.HasSubstring(
        " for downstream modules: 5 of its pictures are still held (max_frames_in_flight 5)"));
    EXPECT_EQ(hold->Seen(), 5u);
    if (release) {
      hold->Release();
      ASSERT_TRUE(msgs_->WaitCount(EOS_MSG, 1, "video0"));
      // The 5 held pictures and the 10 that followed the release: none was dropped during the
      // wait.
      EXPECT_EQ(hold->Seen(), 15u);
    }
    // Stop ends the wait: the stream's thread sees the stop flag.
    pipeline_->Stop();
    // Holds in both rounds. After Release nothing more is stored, so the peak stays at 5 although
    // 15 pictures passed. In the other round the stream is stopped with its 5 pictures still held.
    EXPECT_EQ(hold->Most(), 5u);
    pipeline_.reset();
  }
}

TEST_F(MediaPipelineTest, RefusesBadParameters) {
  struct Case {
    std::string params;
    std::string error;
  };
  // One URL more than a pipeline has streams.
  std::string too_many = R"({"urls": [)";
  // The bound is inclusive, which gives MAX_STREAM_NUM + 1 names. The conditional supplies the
  // opening quote, with a comma before it from the second name on, so the list reads "0.mp4",
  // "1.mp4" and so on.
  for (uint32_t i = 0; i <= MAX_STREAM_NUM; ++i) {
    too_many += (i > 0 ? ", \"" : "\"") + std::to_string(i) + ".mp4\"";
  }
  too_many += "]}";
  const Case cases[] = {
      {R"({})", "[pipe/source]: parameter [urls] is missing"},
      {R"({"urls": []})", "[pipe/source]: parameter [urls] is an empty list"},
      {R"({"urls": [1]})",
       "[pipe/source]: parameter [urls] must be a list of non-empty strings, not [1]"},
      {R"({"urls": "a.mp4", "pixel_format": "rgb"})",
       "[pipe/source]: parameter [pixel_format] must be grey or bgr, not [rgb]"},
      {R"({"urls": "a.mp4", "loop": "yes"})",
       "[pipe/source]: parameter [loop] must be true or false, not [yes]"},
      {R"({"urls": "a.mp4", "decoder_threads": "-2"})",
       "[pipe/source]: parameter [decoder_threads] must be an integer from 0 to 64, not [-2]"},
      {R"({"urls": ["a.mp4", "b.mp4"], "stream_ids": ["one"]})",
       "[pipe/source]: parameter [stream_ids] has 1 ids for 2 urls"},
      {R"({"urls": "a.mp4", "max_width": "0"})",
       "[pipe/source]: parameter [max_width] must be an integer from 1 to 65536, not [0]"},
      {R"({"urls": "a.mp4", "max_height": "70000"})",
       "[pipe/source]: parameter [max_height] must be an integer from 1 to 65536, not [70000]"},
      {R"({"urls": "a.mp4", "max_frames_in_flight": "0"})",
       "[pipe/source]: parameter [max_frames_in_flight] must be an integer from 1 to 100000, not "
       "[0]"},
      {R"({"urls": "a.mp4", "lop": true})",
       "[pipe/source]: unknown parameter [lop]; known parameters: urls, stream_ids, pixel_format, "
       "loop, realtime, decoder_threads, open_timeout_ms, io_timeout_ms, reconnect_delay_ms, "
       "max_reconnect_delay_ms, max_reconnects, max_width, max_height, max_frames_in_flight, "
       "run_time_streams"},
      {too_many, "[pipe/source]: parameter [urls] lists " + std::to_string(MAX_STREAM_NUM + 1) +
                     " streams; at most " + std::to_string(MAX_STREAM_NUM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    CapturingLogSink logs;
    // Building succeeds even with bad parameters, since they are judged later. Both places that
    // judge them must refuse: CheckParamSet, which can be asked without running anything, and
    // Start.
    ASSERT_TRUE(Build(Graph(c.params)));
    Module* source = pipeline_->GetModule("source");
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(source->CheckParamSet(pipeline_->GetModuleConfig("source").custom_params));
    EXPECT_FALSE(pipeline_->Start());
    EXPECT_TRUE(logs.Has(SEVERITY_ERROR, c.error)) << c.error;
    pipeline_.reset();
  }
}

// Offsets and sizes of the video packets of `path`, in file order.
std::vector<std::pair<int64_t, int>> PacketSpans(const std::string& path) {
  std::vector<std::pair<int64_t, int>> spans;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return spans;
  AVPacket* packet = av_packet_alloc();
  // The loop ends on the end of the file and on a read error alike, so a caller has to compare the
  // number of spans with what it expects. A file that does not open gives an empty list.
  while (av_read_frame(format, packet) >= 0) {
    // FFmpeg sets pos to -1 when the byte position is unknown. Such a packet is left out, as it
    // could not be found in the file.
    if (packet->pos >= 0) spans.emplace_back(packet->pos, packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return spans;
}

TEST_F(MediaPipelineTest, DamagedPacketDropsItsFrameAndDecodingGoesOn) {
  ClipShape shape;
  shape.frames = 20;
  // Motion JPEG codes each picture by itself, so damage to one packet cannot spread to its
  // neighbours. With a codec that predicts from earlier frames, the loss of exactly one frame
  // could not be expected.
  shape.codec = "mjpeg";
  shape.format = frames::PixelFormat::kGrey;
  const std::string path = dir_.File("damaged.mkv");
  ASSERT_TRUE(WriteClip(path, shape));
  const auto spans = PacketSpans(path);
  ASSERT_EQ(spans.size(), static_cast<size_t>(shape.frames));
  {
    // The second half of packet 10 becomes noise; the container stays intact.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Writing starts half a packet in and covers half a packet, with the division rounded down, so
    // it cannot run into the next one. For a packet of 1001 bytes it covers offsets 500 to 999.
    // The enclosing block closes the file, which flushes the change before the pipeline opens it.
    file.seekp(spans[10].first + spans[10].second / 2);
    std::string noise(static_cast<size_t>(spans[10].second / 2), '\0');
    // A fixed pattern, starting 11, 48, 85, damages the packet in the same way on every run.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 37 + 11) & 0xff);
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  RunToEnd(Graph(R"({"urls": [")" + path + R"("], "pixel_format": "grey"})"));
  // One frame error and 19 frames delivered add up to the 20 packets, so the bad one is neither
  // lost silently nor reported twice.
  EXPECT_EQ(msgs_->Count(FRAME_ERR_MSG, "video0"), 1u);
  const auto frames = Probe()->Frames("video0");
  EXPECT_EQ(frames.size(), static_cast<size_t>(shape.frames - 1));
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
  }
}

TEST_F(MediaPipelineTest, LoopStartsTheFileAgainWithGrowingTimeStamps) {
  ClipShape shape;
  shape.frames = 8;
  const std::string path = dir_.File("short.mp4");
  ASSERT_TRUE(WriteClip(path, shape));
  ASSERT_TRUE(Build(Graph(R"({"urls": [")" + path + R"("], "pixel_format": "grey",
                              "loop": true})")));
  ASSERT_TRUE(pipeline_->Start());
  // With 8 frames per pass, 25 frames are three whole passes and the first frame of a fourth, so
  // the step back to the start is seen at frames 8, 16 and 24. More may arrive before Stop, and
  // the checks below look at the first 25.
  ASSERT_TRUE(WaitFor([&] { return Probe()->Count("video0") >= 3 * 8 + 1; }));
  pipeline_->Stop();
  const auto frames = Probe()->Frames("video0");
  for (size_t i = 0; i < 3 * 8 + 1; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
    }
    // Every pass shows the clip again, one frame duration after the last.
    const double at = frames[i].picture.Seconds() - frames[0].picture.Seconds();
    // The index runs on across the passes: frame 8, the first of the second pass, must stand at 8
    // frame durations. A gap or an overlap at the seam would shift it to another number.
    EXPECT_EQ(std::lround(at * shape.fps), static_cast<long>(i));
    int x = 0, y = 0;
    // The position follows the place within the pass, so frame 17 must show the square where frame
    // 1 has it.
    SquareAt(shape, static_cast<int64_t>(i % 8), &x, &y);
    double cx = 0, cy = 0;
    ASSERT_TRUE(FindSquare(frames[i].picture, &cx, &cy));
    EXPECT_NEAR(cx, x + (shape.square - 1) / 2.0, 2.0);
  }
  // Whether the end still reaches the probe on Stop is left open. What must not happen is that the
  // probe saw an end and no EOS message was counted.
  EXPECT_FALSE(Probe()->Ended("video0") && msgs_->Count(EOS_MSG, "video0") == 0);
}

// Streams added and removed while the pipeline runs, from a source that
// starts with none.
class RunTimeStreamsTest : public MediaPipelineTest {
 protected:
  void SetUp() override {
    // The base class registers the probe, which the graph built below refers to by name. A failed
    // ASSERT in SetUp keeps the test body from running, so the tests can use control_ without
    // checking it.
    MediaPipelineTest::SetUp();
    ClipShape shape;
    shape.frames = 8;
    shape.width = 64;
    shape.height = 48;
    shape.square = 8;
    clip_ = dir_.File("clip.mp4");
    ASSERT_TRUE(WriteClip(clip_, shape));
    // With run_time_streams set, urls may be left out, which is otherwise refused. Looping keeps
    // an added stream from ending by itself, so an EOS message in these tests comes from a removal
    // or from Stop.
    ASSERT_TRUE(
        Build(Graph(R"({"run_time_streams": true, "loop": true, "pixel_format": "grey"})")));
    control_ = dynamic_cast<frames::StreamControl*>(pipeline_->GetModule("source"));
    ASSERT_NE(control_, nullptr);
    ASSERT_TRUE(pipeline_->Start());
  }

  frames::StreamHealth::State StateOf(const std::string& id) {
    // An id without any entry also reads as running, so a test that expects kRunning should first
    // wait for frames of that stream.
    frames::StreamHealth::State state = frames::StreamHealth::State::kRunning;
    for (const frames::StreamHealth& h : Health()) {
      // There is no early exit, so the last match wins. An id that was removed and added again can
      // have an older ended entry before its current one.
      if (h.stream_id == id) state = h.state;  // the latest entry of that id
    }
    return state;
  }

  std::string clip_;
  // Points into the pipeline's source module: valid after Stop, but not after the pipeline is
  // reset or built again.
  frames::StreamControl* control_ = nullptr;
};

TEST_F(RunTimeStreamsTest, AStreamAddedLiveRunsAndOneRemovedEndsCleanly) {
  ASSERT_TRUE(control_->AddStream("a", clip_, {}));
  ASSERT_TRUE(control_->AddStream("b", clip_, {{"pixel_format", "bgr"}}));
  ASSERT_TRUE(WaitFor([&] { return Probe()->Count("a") >= 10 && Probe()->Count("b") >= 10; }));
  // Each stream has its own parameters, the module keeps its own.
  EXPECT_EQ(Probe()->Frames("a").front().picture.format, frames::PixelFormat::kGrey);
  EXPECT_EQ(Probe()->Frames("b").front().picture.format, frames::PixelFormat::kBgr);

  ASSERT_TRUE(control_->RemoveStream("a"));
  // The removal returned after the end went through: one end, no frame after it.
  EXPECT_EQ(msgs_->Count(EOS_MSG, "a"), 1u);
  EXPECT_TRUE(Probe()->Ended("a"));
  EXPECT_EQ(StateOf("a"), frames::StreamHealth::State::kEnded);
  const size_t a_frames = Probe()->Count("a");
  const size_t b_frames = Probe()->Count("b");
  // Ten more frames of the other stream give a late frame of the removed one time to show up
  // before its count is compared.
  ASSERT_TRUE(WaitFor([&] { return Probe()->Count("b") >= b_frames + 10; }));
  EXPECT_EQ(Probe()->Count("a"), a_frames);
  EXPECT_EQ(msgs_->Count(EOS_MSG, "b"), 0u);

  // The same id again is a new stream of that id.
  ASSERT_TRUE(control_->AddStream("a", clip_, {}));
  // The probe adds up frames by id over both lives of the stream, so the new one has to be
  // measured from the count taken after the removal.
  ASSERT_TRUE(WaitFor([&] { return Probe()->Count("a") >= a_frames + 10; }));
  EXPECT_EQ(StateOf("a"), frames::StreamHealth::State::kRunning);
  pipeline_->Stop();
  // The module still exists after Stop and has to refuse the stream, since nothing would run it.
  EXPECT_FALSE(control_->AddStream("c", clip_, {}));
}

TEST_F(RunTimeStreamsTest, RefusesWhatItCannotRun) {
  // This stream keeps running through all the cases, which is what makes the first one a
  // duplicate.
  ASSERT_TRUE(control_->AddStream("a", clip_, {}));
  struct Case {
    std::string id;
    std::string url;
    ModuleParamSet params;
    LogSeverity severity;
    std::string line;
  };
  const Case cases[] = {
      {"a", clip_, {}, SEVERITY_ERROR, "[a]: Duplicate stream_id"},
      {"", clip_, {}, SEVERITY_ERROR, "[pipe/source]: cannot add stream [] of url"},
      {"c", "", {}, SEVERITY_ERROR, "[pipe/source]: cannot add stream [c] of url []"},
      {"c",
       clip_,
       {{"loop", "yes"}},
       SEVERITY_ERROR,
       "[pipe/source]: [c]: parameter [loop] must be true or false, not [yes]"},
      {"c",
       clip_,
       {{"urls", "x.mp4"}},
       SEVERITY_ERROR,
       "[pipe/source]: [c] parameter [urls] is the module's, not a stream's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CapturingLogSink logs;
    EXPECT_FALSE(control_->AddStream(c.id, c.url, c.params));
    EXPECT_TRUE(logs.HasSubstring(c.line));
  }
  // A refused stream leaves no trace in the health, nor in the module's own
  // parameters: the next stream decodes as the module says.
  for (const frames::StreamHealth& h : Health()) EXPECT_EQ(h.stream_id, "a");
  ASSERT_TRUE(control_->AddStream("d", clip_, {}));
  ASSERT_TRUE(WaitFor([&] { return Probe()->Count("d") >= 1; }));
  EXPECT_EQ(Probe()->Frames("d").front().picture.format, frames::PixelFormat::kGrey);
  {
    CapturingLogSink logs;
    EXPECT_FALSE(control_->RemoveStream("nope"));
    EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[pipe/source]: no stream [nope] to remove"));
  }
}

TEST_F(RunTimeStreamsTest, StreamsComeAndGoFromSeveralThreadsBesideARunningOne) {
  ASSERT_TRUE(control_->AddStream("steady", clip_, {}));
  ASSERT_TRUE(WaitFor([&] { return Probe()->Count("steady") >= 1; }));
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // The loop variable is captured by value, as it changes while the threads run. Each thread
    // works on an id of its own, so no two of them add or remove the same stream.
    threads.emplace_back([&, t] {
      const std::string id = "s" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(control_->AddStream(id, clip_, {}));
        // The count adds up over the rounds of one id, so the threshold rises with them: round 0
        // asks for at least 1 frame in total, round 4 for at least 5.
        ASSERT_TRUE(WaitFor([&] { return Probe()->Count(id) > static_cast<size_t>(round); }));
        ASSERT_TRUE(control_->RemoveStream(id));
      }
    });
  }
  // All threads must be joined before the counts are read, and before the vector goes, because
  // destroying a joinable std::thread ends the process.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 3; ++t) {
    // An exact count without a wait is possible because RemoveStream returns after the stream's
    // end has gone through. Five rounds give five ends.
    EXPECT_EQ(msgs_->Count(EOS_MSG, "s" + std::to_string(t)), static_cast<size_t>(kRounds));
  }
  EXPECT_EQ(msgs_->Count(EOS_MSG, "steady"), 0u);
  const size_t steady = Probe()->Count("steady");
  ASSERT_TRUE(WaitFor([&] { return Probe()->Count("steady") > steady; }));
  EXPECT_EQ(msgs_->Count(STREAM_ERR_MSG), 0u);
}

TEST_F(MediaPipelineTest, WriterRoundTripKeepsEveryFrame) {
  struct Case {
    const char* out;
    const char* codec;
    const char* format;
  };
  const Case cases[] = {
      {"{stream}_copy.mp4", "libx264", "grey"},
      {"sub/{stream}.mkv", "libx264", "bgr"},
      {"{stream}.mkv", "mpeg4", "grey"},
  };
  ClipShape shape;
  shape.frames = 25;
  const std::string clip = dir_.File("clip.mp4");
  ASSERT_TRUE(WriteClip(clip, shape));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = dir_.File(c.out);
    // The writer sits behind the probe, so it receives the same frames that the probe lets
    // through. The graph text names it twice: as the probe's next module, and as the module that
    // more defines.
    RunToEnd(Graph(R"({"urls": [")" + clip + R"("], "pixel_format": ")" + c.format + "\"}",
                   R"("writer")",
                   R"(, "writer": {"class_name": "VideoWriter",
                        "custom_params": {"path": ")" +
                       out + R"(", "codec": ")" + c.codec + R"("}})"));
    pipeline_.reset();
    // The writer fills in the stream id itself, so the test expands the same pattern to find the
    // file. For the second case that is sub/video0.mkv, in a folder the test does not create.
    const std::string written = ExpandPath(out, "video0");
    RunToEnd(Graph(R"({"urls": [")" + written + R"("], "pixel_format": "grey"})"));
    // Checks the second generation against the shape of the first, so number, order, time stamps,
    // frame rate and square must survive decoding, encoding and decoding again. The copy is read
    // back as grey whatever format was written.
    ExpectClip(Probe()->Frames("video0"), shape, frames::PixelFormat::kGrey);
    pipeline_.reset();
  }
}

TEST_F(MediaPipelineTest, WriterClosesItsFileCleanlyWhenThePipelineStops) {
  ClipShape shape;
  shape.frames = 10;
  const std::string clip = dir_.File("clip.mp4");
  ASSERT_TRUE(WriteClip(clip, shape));
  const std::string out = dir_.File("stopped.mkv");
  CapturingLogSink logs;
  // A looping source never ends its stream: only Stop closes the file.
  ASSERT_TRUE(Build(Graph(R"({"urls": [")" + clip + R"("], "pixel_format": "grey",
                              "loop": true})",
                          R"("writer")",
                          R"(, "writer": {"class_name": "VideoWriter",
                               "custom_params": {"path": ")" +
                              out + R"("}})")));
  ASSERT_TRUE(pipeline_->Start());
  // 25 frames of a 10-frame clip take the source past two loop seams before the stop.
  ASSERT_TRUE(WaitFor([&] { return Probe()->Count("video0") >= 25; }));
  pipeline_->Stop();
  const std::string prefix = "[pipe/writer]: [video0] wrote ";
  const auto infos = logs.Messages(SEVERITY_INFO, "MEDIA");
  auto line = std::find_if(infos.begin(), infos.end(),
                           [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  ASSERT_NE(line, infos.end());
  // Stop cuts the stream at no fixed frame, so the expected number is taken from the writer's own
  // message. The conversion reads the digits after the prefix and stops at the space, and the next
  // check rebuilds the whole line from the result.
  const long written = std::stol(line->substr(prefix.size()));
  EXPECT_GT(written, 0);
  EXPECT_EQ(*line, prefix + std::to_string(written) + " frames to " + out);
  // The file is whole: every frame the writer took reads back.
  RunToEnd(Graph(R"({"urls": [")" + out + R"("], "pixel_format": "grey"})"));
  // The source does not loop this time, so the count is exactly what the file holds.
  EXPECT_EQ(Probe()->Count("video0"), static_cast<size_t>(written));
}

TEST_F(MediaPipelineTest, WriterReportsWhatItCannotWrite) {
  ClipShape shape;
  shape.frames = 5;
  const std::string clip = dir_.File("clip.mp4");
  ASSERT_TRUE(WriteClip(clip, shape));
  // A plain file, used below as if it were a folder, so creating a folder beneath it must fail.
  const std::string blocked = dir_.Write("file", "");
  struct Case {
    std::string writer_params;
    bool starts;
    std::string error;
  };
  // An unknown codec shows in the parameters alone, so Start already refuses it. The two path
  // errors depend on the stream's file name or on the disk, so the pipeline starts and the error
  // comes once the writer has to create the file.
  const Case cases[] = {
      {R"({"codec": "no-such-codec"})", false,
       "[pipe/writer]: parameter [codec]: FFmpeg has no encoder [no-such-codec]"},
      {R"({"path": "{stream}.xyz"})", true,
       "[pipe/writer]: cannot write [video0.xyz]: no container for this file name (Invalid "
       "argument)"},
      {R"({"path": ")" + blocked + R"(/x/{stream}.mp4"})", true,
       "[pipe/writer]: cannot write [" + blocked +
           "/x/video0.mp4]: cannot create its folder (Not a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer_params);
    CapturingLogSink logs;
    ASSERT_TRUE(Build(Graph(
        R"({"urls": [")" + clip + R"("], "pixel_format": "grey"})", R"("writer")",
        R"(, "writer": {"class_name": "VideoWriter", "custom_params": )" + c.writer_params + "}")));
    ASSERT_EQ(pipeline_->Start(), c.starts);
    if (c.starts) {
      // Every frame that could not be written is a failure of its stream.
      EXPECT_TRUE(msgs_->WaitCount(ERROR_MSG, 1, "video0"));
      // The message and the log line need not arrive together, so the line is waited for instead
      // of being looked up once.
      EXPECT_TRUE(WaitFor([&] { return logs.Has(SEVERITY_ERROR, c.error); })) << c.error;
      pipeline_->Stop();
    } else {
      EXPECT_TRUE(logs.Has(SEVERITY_ERROR, c.error)) << c.error;
    }
    pipeline_.reset();
  }
}

}  // namespace
}  // namespace test
}  // namespace media
}  // namespace ordalo
