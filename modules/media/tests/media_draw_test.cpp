// Overlay's pixels and Snapshot's PNG files.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_pipeline.h>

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
using ordalo::test::MsgCollector;
using ordalo::test::TempDir;

VideoFrame Flat(int width, int height, PixelFormat format, uint8_t level) {
  VideoFrame picture;
  picture.width = width;
  picture.height = height;
  picture.format = format;
  picture.stride = width * BytesPerPixel(format) + 8;  // padding that must stay untouched
  picture.buffer = odCpuMemAlloc(static_cast<size_t>(picture.stride) * height);
  std::memset(picture.buffer.get(), level, static_cast<size_t>(picture.stride) * height);
  return picture;
}

std::vector<uint8_t> PixelAt(const VideoFrame& p, int x, int y) {
  const int bpp = BytesPerPixel(p.format);
  const uint8_t* at = p.data() + static_cast<size_t>(y) * p.stride + x * bpp;
  return std::vector<uint8_t>(at, at + bpp);
}

std::unique_ptr<Module> OpenOverlay(const ModuleParamSet& params) {
  std::unique_ptr<Module> overlay(ModuleFactory::Instance()->Create("Overlay", "overlay"));
  if (overlay && !overlay->Open(params)) overlay.reset();
  return overlay;
}

// Runs one frame with `picture` and `found` through an Overlay.
VideoFrame Draw(VideoFrame picture, const frames::Detections& found, const ModuleParamSet& params) {
  std::unique_ptr<Module> overlay = OpenOverlay(params);
  EXPECT_TRUE(overlay);
  if (!overlay) return picture;
  auto frame = ODFrameInfo::Create("s");
  frame->collection.Add(frames::kPicture.name(), picture);
  frame->collection.Add(frames::kDetections.name(), found);
  EXPECT_EQ(overlay->Process(frame), 0);
  return frame->collection.Get<VideoFrame>(frames::kPicture.name());
}

TEST(OverlayTest, DrawsBoxOutlinesInPlaceScaledToThePicture) {
  struct Case {
    const char* name;
    PixelFormat format;
    int detections_width;  // the frame size the box refers to; 0 for the picture's
    std::vector<uint8_t> ink;
    ModuleParamSet params;
  };
  const Case cases[] = {
      {"grey", PixelFormat::kGrey, 0, {255}, {{"labels", "false"}}},
      {"grey level", PixelFormat::kGrey, 0, {77}, {{"labels", "false"}, {"grey_level", "77"}}},
      {"bgr", PixelFormat::kBgr, 0, {30, 20, 10}, {{"labels", "false"}, {"color", "10,20,30"}}},
      {"half size boxes", PixelFormat::kGrey, 80, {255}, {{"labels", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoFrame before = Flat(160, 120, c.format, 50);
    frames::Detections found;
    const int k = c.detections_width > 0 ? 2 : 1;  // picture pixels per box unit
    found.frame_width = c.detections_width > 0 ? c.detections_width : 160;
    found.frame_height = c.detections_width > 0 ? 60 : 120;
    found.boxes.push_back({40 / k, 30 / k, 50 / k, 40 / k, "", 1.0f});
    const VideoFrame after = Draw(before, found, c.params);
    EXPECT_EQ(after.data(), before.data()) << "drawn in place";
    const std::vector<uint8_t> background = PixelAt(Flat(1, 1, c.format, 50), 0, 0);
    // The box covers x 40..89, y 30..69; its outline is 2 pixels wide, inside.
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        const bool in_box = x >= 40 && x < 90 && y >= 30 && y < 70;
        const bool in_hole = x >= 42 && x < 88 && y >= 32 && y < 68;
        const bool outline = in_box && !in_hole;
        ASSERT_EQ(PixelAt(after, x, y), outline ? c.ink : background) << x << "," << y;
      }
      const uint8_t* pad =
          after.data() + static_cast<size_t>(y) * after.stride + 160 * BytesPerPixel(c.format);
      for (int i = 0; i < 8; ++i) ASSERT_EQ(pad[i], 50) << "padding of row " << y;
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
  const VideoFrame after =
      Draw(Flat(160, 120, PixelFormat::kGrey, 0), found, {{"text_scale", "1"}});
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
  frame->collection.Add(frames::kDetections.name(), frames::Detections());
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
  frame->collection.Add(frames::kPicture.name(), DrawFrame(shape, 0));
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
