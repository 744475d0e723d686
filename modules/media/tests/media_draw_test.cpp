// Overlay's pixels, in place or on a copy beside another branch, and
// Snapshot's PNG files.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_pipeline.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media_font.h"
#include "media_test_util.h"
#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace media {
namespace test {
namespace {

using ordalo::test::CapturingLogSink;
using ordalo::test::GraphFromJson;
using ordalo::test::ManualHandler;
using ordalo::test::MsgCollector;
using ordalo::test::TempDir;

frames::VideoFrame Flat(int width, int height, frames::PixelFormat format, uint8_t level) {
  frames::VideoFrame picture;
  picture.width = width;
  picture.height = height;
  picture.format = format;
  picture.stride = width * frames::BytesPerPixel(format) + 8;  // padding that must stay untouched
  picture.buffer = odCpuMemAlloc(static_cast<size_t>(picture.stride) * height);
  std::memset(picture.buffer.get(), level, static_cast<size_t>(picture.stride) * height);
  return picture;
}

std::vector<uint8_t> PixelAt(const frames::VideoFrame& p, int x, int y) {
  const int bpp = frames::BytesPerPixel(p.format);
  const uint8_t* at = p.data() + static_cast<size_t>(y) * p.stride + x * bpp;
  return std::vector<uint8_t>(at, at + bpp);
}

std::unique_ptr<Module> OpenOverlay(const ModuleParamSet& params) {
  std::unique_ptr<Module> overlay(ModuleFactory::Instance()->Create("Overlay", "overlay"));
  if (overlay && !overlay->Open(params)) overlay.reset();
  return overlay;
}

// Runs one frame with `picture` and `found` through an Overlay that may draw
// in place (as the graph check grants it when no branch beside it reads the
// picture) when `granted`. The frame, with the drawn picture.
std::shared_ptr<ODFrameInfo> Draw(frames::VideoFrame picture, const frames::Detections& found,
                                  const ModuleParamSet& params, bool granted = true) {
  std::unique_ptr<Module> overlay = OpenOverlay(params);
  EXPECT_TRUE(overlay);
  auto frame = ODFrameInfo::Create("s");
  frames::kPicture.Put(*frame, std::move(picture));
  frames::kDetections.Put(*frame, found);
  if (!overlay) return frame;
  if (granted) dynamic_cast<frames::HasContract&>(*overlay).GrantInPlace(frames::kPicture.name());
  EXPECT_EQ(overlay->Process(frame), 0);
  return frame;
}

// The drawn picture of a frame that passed an Overlay; an empty one when absent.
frames::VideoFrame DrawnOf(ODFrameInfo& frame) {
  const frames::VideoFrame* drawn = frames::kDrawnPicture.Find(frame);
  EXPECT_NE(drawn, nullptr);
  return drawn != nullptr ? *drawn : frames::VideoFrame();
}

TEST(OverlayTest, DrawsBoxOutlinesScaledToThePicture) {
  struct Case {
    const char* name;
    frames::PixelFormat format;
    int detections_width;  // the frame size the box refers to; 0 for the picture's
    std::vector<uint8_t> ink;
    ModuleParamSet params;
  };
  const Case cases[] = {
      {"grey", frames::PixelFormat::kGrey, 0, {255}, {{"labels", "false"}}},
      {"grey level",
       frames::PixelFormat::kGrey,
       0,
       {77},
       {{"labels", "false"}, {"grey_level", "77"}}},
      {"bgr",
       frames::PixelFormat::kBgr,
       0,
       {30, 20, 10},
       {{"labels", "false"}, {"color", "10,20,30"}}},
      {"half size boxes", frames::PixelFormat::kGrey, 80, {255}, {{"labels", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames::Detections found;
    const int k = c.detections_width > 0 ? 2 : 1;  // picture pixels per box unit
    found.frame_width = c.detections_width > 0 ? c.detections_width : 160;
    found.frame_height = c.detections_width > 0 ? 60 : 120;
    found.boxes.push_back({40 / k, 30 / k, 50 / k, 40 / k, "", 1.0f});
    auto frame = Draw(Flat(160, 120, c.format, 50), found, c.params);
    const frames::VideoFrame after = DrawnOf(*frame);
    ASSERT_TRUE(after.buffer);
    EXPECT_EQ(after.data(), frames::kPicture.Find(*frame)->data()) << "drawn in place";
    const std::vector<uint8_t> background = PixelAt(Flat(1, 1, c.format, 50), 0, 0);
    // The box covers x 40..89, y 30..69; its outline is 2 pixels wide, inside.
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        const bool in_box = x >= 40 && x < 90 && y >= 30 && y < 70;
        const bool in_hole = x >= 42 && x < 88 && y >= 32 && y < 68;
        const bool outline = in_box && !in_hole;
        ASSERT_EQ(PixelAt(after, x, y), outline ? c.ink : background) << x << "," << y;
      }
      const uint8_t* pad = after.data() + static_cast<size_t>(y) * after.stride +
                           160 * frames::BytesPerPixel(c.format);
      for (int i = 0; i < 8; ++i) ASSERT_EQ(pad[i], 50) << "padding of row " << y;
    }
  }
}

TEST(OverlayTest, DrawsOnACopyUnlessGrantedAndTheBufferIsNotShared) {
  struct Case {
    const char* name;
    bool granted;
    bool shared;  // another record holds the picture's buffer
    bool in_place;
  };
  const Case cases[] = {
      {"granted, its own buffer", true, false, true},
      {"granted, shared buffer", true, true, false},
      {"not granted", false, false, false},
  };
  frames::Detections found;
  found.frame_width = 160;
  found.frame_height = 120;
  found.boxes.push_back({40, 30, 50, 40, "", 1.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames::VideoFrame picture = frames::MakePicture(160, 120, frames::PixelFormat::kGrey);
    ASSERT_TRUE(picture.buffer);
    for (int y = 0; y < 120; ++y) std::memset(picture.row(y), 50, picture.row_bytes());
    picture.pts = 7;
    picture.time_base_num = 1;
    picture.time_base_den = 25;
    picture.index = 3;
    frames::VideoFrame holder;
    if (c.shared) holder = picture;
    auto frame = Draw(std::move(picture), found, {{"labels", "false"}}, c.granted);
    const frames::VideoFrame* original = frames::kPicture.Find(*frame);
    const frames::VideoFrame drawn = DrawnOf(*frame);
    ASSERT_TRUE(drawn.buffer);
    EXPECT_EQ(drawn.data() == original->data(), c.in_place);
    EXPECT_EQ(PixelAt(drawn, 40, 30)[0], 255);
    EXPECT_EQ(PixelAt(drawn, 60, 50)[0], 50);
    // A copy keeps what the picture says of itself.
    EXPECT_EQ(drawn.width, 160);
    EXPECT_EQ(drawn.height, 120);
    EXPECT_EQ(drawn.pts, 7);
    EXPECT_EQ(drawn.time_base_den, 25);
    EXPECT_EQ(drawn.index, 3);
    // The picture itself changed only when drawn on in place.
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        const bool outline = PixelAt(drawn, x, y)[0] == 255;
        ASSERT_EQ(PixelAt(*original, x, y)[0], c.in_place && outline ? 255 : 50) << x << "," << y;
      }
    }
  }
}

TEST(OverlayTest, DrawsTheLabelAboveTheBoxAndClipsAtTheBorders) {
  frames::Detections found;
  found.frame_width = 160;
  found.frame_height = 120;
  found.boxes.push_back({20, 40, 30, 30, "HI", 1.0f});
  // A box reaching out of the picture is clipped, not written past its rows.
  found.boxes.push_back({140, 100, 60, 60, "", 1.0f});
  auto frame = Draw(Flat(160, 120, frames::PixelFormat::kGrey, 0), found, {{"text_scale", "1"}});
  const frames::VideoFrame after = DrawnOf(*frame);
  ASSERT_TRUE(after.buffer);
  // At scale 1 the label takes rows 32..38: one dot of space between it and the box.
  const uint8_t* h = FontGlyph('H');
  const uint8_t* i = FontGlyph('I');
  for (int row = 0; row < kFontHeight; ++row) {
    for (int col = 0; col < kFontWidth; ++col) {
      const bool h_dot = (h[row] >> (kFontWidth - 1 - col)) & 1;
      const bool i_dot = (i[row] >> (kFontWidth - 1 - col)) & 1;
      EXPECT_EQ(PixelAt(after, 20 + col, 32 + row)[0], h_dot ? 255 : 0) << row << "," << col;
      EXPECT_EQ(PixelAt(after, 26 + col, 32 + row)[0], i_dot ? 255 : 0) << row << "," << col;
    }
  }
  EXPECT_EQ(PixelAt(after, 140, 100)[0], 255);
  EXPECT_EQ(PixelAt(after, 159, 119)[0], 0);  // inside the clipped box
  EXPECT_EQ(PixelAt(after, 141, 119)[0], 255);
}

TEST(OverlayTest, PassesFramesWithoutDetectionsAndRefusesBadParameters) {
  std::unique_ptr<Module> overlay = OpenOverlay({});
  ASSERT_TRUE(overlay);
  auto frame = ODFrameInfo::Create("s");
  EXPECT_EQ(overlay->Process(frame), 0);
  CapturingLogSink logs;
  frames::kDetections.Put(*frame, frames::Detections());
  EXPECT_EQ(overlay->Process(frame), -1);
  EXPECT_TRUE(
      logs.Has(SEVERITY_ERROR, "[overlay]: frame -1 of stream [s] has detections but no picture"));
  const std::pair<ModuleParamSet, std::string> bad[] = {
      {{{"color", "1,2"}},
       "[overlay]: parameter [color] must be r,g,b with each 0 to 255, not [1,2]"},
      {{{"color", "1,2,300"}},
       "[overlay]: parameter [color] must be r,g,b with each 0 to 255, not [1,2,300]"},
      {{{"thickness", "0"}},
       "[overlay]: parameter [thickness] must be an integer from 1 to 32, not [0]"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.second);
    EXPECT_FALSE(overlay->CheckParamSet(c.first));
    EXPECT_FALSE(overlay->Open(c.first));
    EXPECT_TRUE(logs.Has(SEVERITY_ERROR, c.second));
  }
}

// A checksum of every pixel of `picture` (its rows, not their padding).
uint64_t Checksum(const frames::VideoFrame& picture) {
  uint64_t sum = 1469598103934665603ull;  // FNV-1a
  for (int y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.row(y);
    for (size_t i = 0; i < picture.row_bytes(); ++i) sum = (sum ^ row[i]) * 1099511628211ull;
  }
  return sum;
}

// The checksum of a frame's picture when its source made it.
constexpr frames::Key<uint64_t> kMadeChecksum{"test.made_checksum", "checksum"};

// Where the frames of OverlayBesideABranchTest have their box (in pixels of
// their 64x48 pictures).
constexpr int kBoxX = 8, kBoxY = 8, kBoxWidth = 20, kBoxHeight = 16;

// "PictureCheck": counts the frames whose picture still has the pixels its
// source made, and looks at the drawn picture when there is one.
class PictureCheck : public Module {
 public:
  explicit PictureCheck(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = frames::kPicture.Find(*frame);
    const uint64_t* made = kMadeChecksum.Find(*frame);
    if (picture == nullptr || made == nullptr) return -1;
    ++seen;
    if (Checksum(*picture) == *made) ++intact;
    const frames::VideoFrame* drawn = frames::kDrawnPicture.Find(*frame);
    if (drawn == nullptr) return 0;
    ++drawn_seen;
    if (drawn->data() == picture->data()) ++in_place;
    if (drawn->row(kBoxY)[kBoxX] == 255 && drawn->row(kBoxY + kBoxHeight - 1)[kBoxX] == 255)
      ++inked;
    return 0;
  }

  std::atomic<int> seen{0}, intact{0}, drawn_seen{0}, in_place{0}, inked{0};
};

// A source's pictures through Overlay in a real pipeline, where a branch
// beside it reads the same pictures at the same time or none does.
class OverlayBesideABranchTest : public ordalo::test::PipelineFixture {
 protected:
  static constexpr int kFrames = 200;

  void SetUp() override {
    PipelineFixture::SetUp();
    static const bool registered = [] {
      ModuleFactory::Instance()->Register(
          "PictureCheck", [](const std::string& name) { return new PictureCheck(name); });
      return true;
    }();
    (void)registered;
  }

  // Builds `json` (a "source" TestSource, an "overlay"), grants the overlay
  // its picture in place when `grant` (as the graph check does when nothing
  // beside it reads the picture), then sends kFrames pictures, each with its
  // checksum and one box, and waits for the end of the stream.
  void Run(const std::string& json, bool grant) {
    ASSERT_TRUE(Build(json));
    if (grant) {
      auto* overlay = dynamic_cast<frames::HasContract*>(pipeline_->GetModule("overlay"));
      ASSERT_NE(overlay, nullptr);
      overlay->GrantInPlace(frames::kPicture.name());
    }
    ASSERT_TRUE(pipeline_->Start());
    ManualHandler* stream = Stream("source", "cam");
    for (int i = 0; i < kFrames; ++i) {
      std::shared_ptr<ODFrameInfo> frame = stream->Make();
      frame->timestamp = i;
      frames::VideoFrame picture = frames::MakePicture(64, 48, frames::PixelFormat::kGrey);
      ASSERT_TRUE(picture.buffer);
      for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
          picture.row(y)[x] = static_cast<uint8_t>((x * 7 + y * 13 + i) % 200);
        }
      }
      picture.index = i;
      kMadeChecksum.Put(*frame, Checksum(picture));
      frames::kPicture.Put(*frame, std::move(picture));
      frames::Detections found;
      found.frame_width = 64;
      found.frame_height = 48;
      found.boxes.push_back({kBoxX, kBoxY, kBoxWidth, kBoxHeight, "", 1.0f});
      frames::kDetections.Put(*frame, std::move(found));
      ASSERT_TRUE(stream->SendFrame(frame));
    }
    ASSERT_TRUE(stream->SendEos());
    ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "cam"));
    EXPECT_EQ(msgs_.Count(ERROR_MSG), 0u);
  }

  PictureCheck* Check(const std::string& name) {
    return dynamic_cast<PictureCheck*>(pipeline_->GetModule(name));
  }
};

TEST_F(OverlayBesideABranchTest, TheBranchBesideSeesTheOriginalPixels) {
  Run(R"({"source": {"class_name": "TestSource", "next_modules": ["overlay", "reader"]},
          "overlay": {"class_name": "Overlay", "parallelism": 2, "next_modules": ["drawn"],
                      "custom_params": {"labels": "false"}},
          "drawn": {"class_name": "PictureCheck"},
          "reader": {"class_name": "PictureCheck", "parallelism": 2}})",
      false);
  PictureCheck* reader = Check("reader");
  PictureCheck* drawn = Check("drawn");
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(reader->seen.load(), kFrames);
  EXPECT_EQ(reader->intact.load(), kFrames);
  // It may see the drawn copy too (the frame is the same), never in the picture's buffer.
  EXPECT_EQ(reader->in_place.load(), 0);
  // Behind the overlay: the drawing, on a copy; the picture as it was made.
  EXPECT_EQ(drawn->seen.load(), kFrames);
  EXPECT_EQ(drawn->intact.load(), kFrames);
  EXPECT_EQ(drawn->drawn_seen.load(), kFrames);
  EXPECT_EQ(drawn->in_place.load(), 0);
  EXPECT_EQ(drawn->inked.load(), kFrames);
}

TEST_F(OverlayBesideABranchTest, GrantedAndAloneItDrawsInTheSameBuffer) {
  Run(R"({"source": {"class_name": "TestSource", "next_modules": ["overlay"]},
          "overlay": {"class_name": "Overlay", "parallelism": 2, "next_modules": ["drawn"],
                      "custom_params": {"labels": "false"}},
          "drawn": {"class_name": "PictureCheck"}})",
      true);
  PictureCheck* drawn = Check("drawn");
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn->seen.load(), kFrames);
  EXPECT_EQ(drawn->drawn_seen.load(), kFrames);
  EXPECT_EQ(drawn->in_place.load(), kFrames);
  EXPECT_EQ(drawn->inked.load(), kFrames);
  EXPECT_EQ(drawn->intact.load(), 0) << "the picture itself was drawn on";
}

class SnapshotTest : public testing::Test {
 protected:
  void SetUp() override { RegisterMediaProbe(); }
  TempDir dir_;
};

TEST_F(SnapshotTest, WritesEveryNthPictureAsAPngThatDecodesBack) {
  for (const char* format : {"grey", "bgr"}) {
    SCOPED_TRACE(format);
    ClipShape shape;
    shape.frames = 25;
    const std::string clip = dir_.File("clip.mp4");
    ASSERT_TRUE(WriteClip(clip, shape));
    const std::string out = dir_.File(std::string(format) + "/{stream}_{frame}.png");
    {
      MsgCollector msgs;
      Pipeline pipeline("pipe");
      pipeline.SetStreamMsgObserver(&msgs);
      ASSERT_TRUE(pipeline.BuildPipeline(GraphFromJson(
          R"({"source": {"class_name": "VideoSource", "next_modules": ["snap"],
                "custom_params": {"urls": [")" +
          clip + R"("], "pixel_format": ")" + format + R"("}},
              "snap": {"class_name": "Snapshot",
                "custom_params": {"path": ")" +
          out + R"(", "every": "10"}}})")));
      ASSERT_TRUE(pipeline.Start());
      ASSERT_TRUE(msgs.WaitCount(EOS_MSG, 1, "video0"));
      EXPECT_EQ(msgs.Count(ERROR_MSG), 0u);
      pipeline.Stop();
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.File(format))) {
      files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"video0_000000.png", "video0_000010.png",
                                               "video0_000020.png"}));
    // Each PNG shows the square where frame N of the clip has it.
    for (int n : {0, 10, 20}) {
      char name[64];
      std::snprintf(name, sizeof(name), "/video0_%06d.png", n);
      MsgCollector msgs;
      Pipeline pipeline("back");
      pipeline.SetStreamMsgObserver(&msgs);
      ASSERT_TRUE(pipeline.BuildPipeline(GraphFromJson(
          R"({"source": {"class_name": "VideoSource", "next_modules": ["probe"],
                "custom_params": {"urls": [")" +
          dir_.File(format) + name + R"("], "pixel_format": "grey"}},
              "probe": {"class_name": "MediaProbe"}})")));
      ASSERT_TRUE(pipeline.Start());
      ASSERT_TRUE(msgs.WaitCount(EOS_MSG, 1, "video0"));
      pipeline.Stop();
      auto* probe = dynamic_cast<MediaProbe*>(pipeline.GetModule("probe"));
      const auto frames = probe->Frames("video0");
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].picture.width, shape.width);
      int x = 0, y = 0;
      SquareAt(shape, n, &x, &y);
      double cx = 0, cy = 0;
      ASSERT_TRUE(FindSquare(frames[0].picture, &cx, &cy));
      EXPECT_NEAR(cx, x + (shape.square - 1) / 2.0, 2.0) << n;
      EXPECT_NEAR(cy, y + (shape.square - 1) / 2.0, 2.0) << n;
    }
  }
}

TEST_F(SnapshotTest, ReportsAFileItCannotWrite) {
  const std::string blocked = dir_.Write("file", "");
  std::unique_ptr<Module> snapshot(ModuleFactory::Instance()->Create("Snapshot", "snap"));
  ASSERT_TRUE(snapshot->Open({{"path", blocked + "/{frame}.png"}, {"every", "1"}}));
  ClipShape shape;
  auto frame = ODFrameInfo::Create("s");
  frames::kPicture.Put(*frame, DrawFrame(shape, 0));
  CapturingLogSink logs;
  EXPECT_EQ(snapshot->Process(frame), -1);
  EXPECT_TRUE(logs.HasSubstring("[snap]: cannot create the folder " + blocked));
  EXPECT_FALSE(snapshot->CheckParamSet({{"every", "0"}}));
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR,
                       "[snap]: parameter [every] must be an integer from 1 to 1000000, not [0]"));
}

}  // namespace
}  // namespace test
}  // namespace media
}  // namespace ordalo
