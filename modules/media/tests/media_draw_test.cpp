// Overlay's pixels (boxes, labels, track ids, counting lines and zones with
// their counts), in place or on a copy beside another branch, and Snapshot's
// PNG files.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/events.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_pipeline.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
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

// Returns null both when the factory creates no module and when Open refuses `params`, so callers
// test the result before they use it.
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

// Whether `text` is drawn with its top left corner at (x, y), `scale` pixels
// per dot: `ink` on its dots, `paper` on every other pixel of its cells
// (the column between two characters included).
testing::AssertionResult TextAt(const frames::VideoFrame& picture, const std::string& text, int x,
                                int y, int scale, const std::vector<uint8_t>& ink,
                                const std::vector<uint8_t>& paper) {
  const int cell = (kFontWidth + 1) * scale;
  const int width = static_cast<int>(text.size()) * cell - scale;
  if (x < 0 || y < 0 || x + width > picture.width || y + kFontHeight * scale > picture.height) {
    return testing::AssertionFailure()
           << "[" << text << "] at " << x << "," << y << " leaves the picture";
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* glyph = FontGlyph(text[i]);
    const int cols = i + 1 < text.size() ? kFontWidth + 1 : kFontWidth;
    for (int row = 0; row < kFontHeight; ++row) {
      for (int col = 0; col < cols; ++col) {
        const bool dot = col < kFontWidth && ((glyph[row] >> (kFontWidth - 1 - col)) & 1);
        for (int k = 0; k < scale * scale; ++k) {
          const int px = x + static_cast<int>(i) * cell + col * scale + k % scale;
          const int py = y + row * scale + k / scale;
          if (PixelAt(picture, px, py) != (dot ? ink : paper)) {
            return testing::AssertionFailure()
                   << "[" << text << "]: pixel " << px << "," << py << " of character " << i
                   << " should be " << (dot ? "ink" : "paper");
          }
        }
      }
    }
  }
  return testing::AssertionSuccess();
}

TEST(OverlayTest, LabelsTrackedBoxesWithTheirTrackId) {
  struct Case {
    const char* label;
    float score;
    int64_t track_id;
    const char* expected;  // the text above the box; empty for none
  };
  const Case cases[] = {
      {"person", 1.0f, 12, "person #12"},  {"", 1.0f, 3, "#3"},
      {"person", 0.5f, 7, "person #7"},  // a tracked box's score is left out
      {"person", 0.5f, -1, "person 0.50"}, {"", 0.5f, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    frames::Detections found;
    found.frame_width = 160;
    found.frame_height = 120;
    frames::Box box(20, 40, 30, 30, c.label, c.score);
    box.track_id = c.track_id;
    found.boxes.push_back(box);
    auto frame = Draw(Flat(160, 120, frames::PixelFormat::kGrey, 0), found, {{"text_scale", "1"}});
    const frames::VideoFrame after = DrawnOf(*frame);
    ASSERT_TRUE(after.buffer);
    if (*c.expected != '\0') {
      EXPECT_TRUE(TextAt(after, c.expected, 20, 32, 1, {255}, {0}));
      continue;
    }
    for (int y = 30; y < 40; ++y) {
      for (int x = 0; x < 160; ++x) ASSERT_EQ(PixelAt(after, x, y)[0], 0) << x << "," << y;
    }
  }
}

TEST(OverlayTest, DrawsTheTrackersBoxesRatherThanTheDetections) {
  frames::Detections found;
  found.frame_width = 160;
  found.frame_height = 120;
  found.boxes.push_back({10, 10, 20, 20, "", 1.0f});
  frames::Detections tracked = found;
  tracked.boxes[0] = frames::Box(100, 60, 20, 20, "", 1.0f);
  tracked.boxes[0].track_id = 4;
  std::unique_ptr<Module> overlay = OpenOverlay({{"labels", "false"}});
  ASSERT_TRUE(overlay);
  auto frame = ODFrameInfo::Create("s");
  frames::kPicture.Put(*frame, Flat(160, 120, frames::PixelFormat::kGrey, 0));
  frames::kDetections.Put(*frame, found);
  frames::kTracks.Put(*frame, tracked);
  ASSERT_EQ(overlay->Process(frame), 0);
  const frames::VideoFrame after = DrawnOf(*frame);
  ASSERT_TRUE(after.buffer);
  EXPECT_EQ(PixelAt(after, 100, 60)[0], 255);
  EXPECT_EQ(PixelAt(after, 10, 10)[0], 0) << "the detection under the track";
}

using frames::RegionPoint;
using frames::Regions;
using frames::RegionView;

RegionView Line(const std::string& name, RegionPoint from, RegionPoint to, int64_t in = 0,
                int64_t out = 0) {
  RegionView line;
  line.shape = RegionView::Shape::kLine;
  line.name = name;
  line.points = {from, to};
  line.in = in;
  line.out = out;
  return line;
}

RegionView Zone(const std::string& name, std::vector<RegionPoint> corners, int64_t occupancy) {
  RegionView zone;
  zone.shape = RegionView::Shape::kZone;
  zone.name = name;
  zone.points = std::move(corners);
  zone.occupancy = occupancy;
  return zone;
}

// Runs one frame with `picture`, `regions` and, when given, `found` through
// an Overlay granted its picture in place. The frame, with the drawn picture.
std::shared_ptr<ODFrameInfo> DrawRegions(frames::VideoFrame picture, const Regions& regions,
                                         const ModuleParamSet& params,
                                         const frames::Detections* found = nullptr) {
  std::unique_ptr<Module> overlay = OpenOverlay(params);
  EXPECT_TRUE(overlay);
  auto frame = ODFrameInfo::Create("s");
  frames::kPicture.Put(*frame, std::move(picture));
  frames::kRegions.Put(*frame, regions);
  if (found != nullptr) frames::kDetections.Put(*frame, *found);
  if (!overlay) return frame;
  dynamic_cast<frames::HasContract&>(*overlay).GrantInPlace(frames::kPicture.name());
  EXPECT_EQ(overlay->Process(frame), 0);
  return frame;
}

TEST(OverlayTest, DrawsLinesAndZonesScaledToThePicture) {
  struct Rect {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
  };
  struct Case {
    const char* name;
    Regions regions;
    std::vector<Rect> ink;  // exactly these pixels change
  };
  constexpr double kHuge = 1e12;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RegionView one_point = Line("", {80, 60}, {100, 60});
  one_point.points.pop_back();
  // Width 2: each pixel of a line is the 2 x 2 square from one up and left.
  const Case cases[] = {
      {"horizontal line", {{Line("", {20, 60}, {140, 60}, 0, 0)}, 160, 120}, {{19, 59, 141, 61}}},
      {"vertical line", {{Line("", {80, 10}, {80, 100}, 0, 0)}, 0, 0}, {{79, 9, 81, 101}}},
      {"normalized line",
       {{Line("", {0.125, 0.5}, {0.875, 0.5}, 0, 0)}, 1, 1},
       {{19, 59, 141, 61}}},
      {"half size line", {{Line("", {10, 30}, {70, 30}, 0, 0)}, 80, 60}, {{19, 59, 141, 61}}},
      {"line far beyond the picture",
       {{Line("", {-kHuge, 60}, {kHuge, 60}, 0, 0)}, 0, 0},
       {{0, 59, 160, 61}}},
      {"line outside the picture", {{Line("", {-50, -50}, {300, -40}, 0, 0)}, 0, 0}, {}},
      {"line with a coordinate not a number", {{Line("", {nan, 60}, {100, 60}, 0, 0)}, 0, 0}, {}},
      {"zone",
       {{Zone("", {{40, 40}, {100, 40}, {100, 90}, {40, 90}}, 0)}, 160, 120},
       {{39, 39, 101, 41}, {99, 39, 101, 91}, {39, 89, 101, 91}, {39, 39, 41, 91}}},
      {"zone of two corners", {{Zone("", {{40, 40}, {100, 40}}, 0)}, 0, 0}, {{39, 39, 101, 41}}},
      {"line of one point", {{one_point}, 0, 0}, {}},
      {"zone of one corner", {{Zone("", {{40, 40}}, 0)}, 0, 0}, {}},
  };
  for (const frames::PixelFormat format : {frames::PixelFormat::kGrey, frames::PixelFormat::kBgr}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (format == frames::PixelFormat::kBgr ? ", bgr" : ""));
      auto frame = DrawRegions(Flat(160, 120, format, 50), c.regions,
                               {{"counts", "false"},
                                {"arrows", "false"},
                                {"region_color", "10,20,30"},
                                {"region_grey_level", "77"}});
      const frames::VideoFrame after = DrawnOf(*frame);
      ASSERT_TRUE(after.buffer);
      const std::vector<uint8_t> ink = format == frames::PixelFormat::kBgr
                                           ? std::vector<uint8_t>{30, 20, 10}
                                           : std::vector<uint8_t>{77};
      const std::vector<uint8_t> background = PixelAt(Flat(1, 1, format, 50), 0, 0);
      for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 160; ++x) {
          bool inked = false;
          for (const Rect& r : c.ink) inked |= x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
          ASSERT_EQ(PixelAt(after, x, y), inked ? ink : background) << x << "," << y;
        }
        const uint8_t* pad = after.data() + static_cast<size_t>(y) * after.stride +
                             160 * frames::BytesPerPixel(format);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(pad[i], 50) << "padding of row " << y;
      }
    }
  }
}

TEST(OverlayTest, DrawsADiagonalLineWithoutGaps) {
  Regions regions;
  regions.regions.push_back(Line("", {10, 20}, {130, 80}));
  auto frame = DrawRegions(Flat(160, 120, frames::PixelFormat::kGrey, 0), regions,
                           {{"counts", "false"}, {"arrows", "false"}, {"thickness", "1"}});
  const frames::VideoFrame after = DrawnOf(*frame);
  ASSERT_TRUE(after.buffer);
  // One pixel in each column it spans, on the line to within half a pixel.
  for (int x = 0; x < 160; ++x) {
    int inked = 0;
    for (int y = 0; y < 120; ++y) {
      if (PixelAt(after, x, y)[0] == 0) continue;
      ++inked;
      EXPECT_LE(std::abs(y - (20 + (x - 10) * 0.5)), 0.5) << x << "," << y;
    }
    EXPECT_EQ(inked, x >= 10 && x <= 130 ? 1 : 0) << "column " << x;
  }
}

TEST(OverlayTest, PointsEachLinesArrowTowardsItsInSide) {
  struct Case {
    const char* name;
    RegionPoint p1, p2;
    int in_x, in_y;  // the unit step from the line's middle to its "in" side
  };
  // "in" is to the right looking from p1 to p2, with y growing downwards.
  const Case cases[] = {
      {"rightwards", {20, 60}, {140, 60}, 0, 1},
      {"leftwards", {140, 60}, {20, 60}, 0, -1},
      {"upwards", {80, 110}, {80, 10}, 1, 0},
      {"downwards", {80, 10}, {80, 110}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Regions regions;
    regions.regions.push_back(Line("", c.p1, c.p2));
    auto frame = DrawRegions(Flat(160, 120, frames::PixelFormat::kGrey, 0), regions,
                             {{"counts", "false"}, {"thickness", "1"}, {"text_scale", "1"}});
    const frames::VideoFrame after = DrawnOf(*frame);
    ASSERT_TRUE(after.buffer);
    // The shaft: 8 pixels from the middle (80, 60) straight to the in side.
    for (int k = 0; k <= 8; ++k) {
      EXPECT_EQ(PixelAt(after, 80 + k * c.in_x, 60 + k * c.in_y)[0], 255) << k;
    }
    // Off the line, ink only on the in side, within the arrow's reach.
    int off_line = 0;
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        if (PixelAt(after, x, y)[0] == 0) continue;
        const int depth = (x - 80) * c.in_x + (y - 60) * c.in_y;  // towards the in side
        const int along = (x - 80) * c.in_y - (y - 60) * c.in_x;
        if (depth == 0) continue;  // on the line
        ++off_line;
        EXPECT_GT(depth, 0) << x << "," << y;
        EXPECT_LE(depth, 8) << x << "," << y;
        EXPECT_LE(std::abs(along), 3) << x << "," << y;
      }
    }
    EXPECT_EQ(off_line, 8 + 3 + 3) << "the shaft and the two strokes of the head";
  }
  // No arrow on a line of no length (a dot), nor with arrows off.
  const std::pair<RegionView, ModuleParamSet> without[] = {
      {Line("", {80, 60}, {80, 60}), {}},
      {Line("", {20, 60}, {140, 60}), {{"arrows", "false"}}},
  };
  for (const auto& c : without) {
    Regions regions;
    regions.regions.push_back(c.first);
    ModuleParamSet params = c.second;
    params.insert({{"counts", "false"}, {"thickness", "1"}});
    auto frame = DrawRegions(Flat(160, 120, frames::PixelFormat::kGrey, 0), regions, params);
    const frames::VideoFrame after = DrawnOf(*frame);
    ASSERT_TRUE(after.buffer);
    int inked = 0;
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) inked += PixelAt(after, x, y)[0] != 0;
    }
    EXPECT_EQ(inked, static_cast<int>(c.first.points[1].x - c.first.points[0].x) + 1);
  }
}

TEST(OverlayTest, WritesEachRegionsCountsBelowItInsideThePicture) {
  struct Case {
    const char* name;
    Regions regions;
    const char* text;
    int x, y;  // where the text's top left corner is
  };
  // At scale 1 a text of n characters is 6n - 1 pixels wide and 7 high; it
  // sits centred below the region's lowest point, its plate's top 1 pixel
  // below the line's width.
  const Case cases[] = {
      {"line", {{Line("door", {80, 30}, {80, 80}, 3, 5)}, 0, 0}, "door in 3 out 5", 36, 84},
      {"line drawn upwards",
       {{Line("door", {80, 80}, {80, 30}, 3, 5)}, 0, 0},
       "door in 3 out 5",
       36,
       84},
      {"line without a name", {{Line("", {80, 30}, {80, 80}, 0, 12)}, 0, 0}, "in 0 out 12", 48, 84},
      {"half size line",
       {{Line("door", {40, 15}, {40, 40}, 3, 5)}, 80, 60},
       "door in 3 out 5",
       36,
       84},
      {"zone", {{Zone("plaza", {{40, 70}, {100, 50}, {110, 100}}, 2)}, 0, 0}, "plaza 2", 90, 104},
      // Out of the picture or at its border: moved inside, one pixel of plate from the border.
      {"line in the corner",
       {{Line("door", {159, 119}, {120, 60}, 3, 5)}, 0, 0},
       "door in 3 out 5",
       70,
       112},
      {"zone above the picture",
       {{Zone("", {{0, -130}, {-30, -200}, {30, -200}}, 4)}, 0, 0},
       "4",
       1,
       1},
  };
  for (const frames::PixelFormat format : {frames::PixelFormat::kGrey, frames::PixelFormat::kBgr}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (format == frames::PixelFormat::kBgr ? ", bgr" : ""));
      auto frame = DrawRegions(Flat(160, 120, format, 50), c.regions, {{"text_scale", "1"}});
      const frames::VideoFrame after = DrawnOf(*frame);
      ASSERT_TRUE(after.buffer);
      // Cyan on black on BGR pictures; white on black on grey ones.
      const bool bgr = format == frames::PixelFormat::kBgr;
      const std::vector<uint8_t> ink =
          bgr ? std::vector<uint8_t>{255, 255, 0} : std::vector<uint8_t>{255};
      const std::vector<uint8_t> plate =
          bgr ? std::vector<uint8_t>{0, 0, 0} : std::vector<uint8_t>{0};
      EXPECT_TRUE(TextAt(after, c.text, c.x, c.y, 1, ink, plate));
      // The plate reaches one pixel beyond the text on each side, no further.
      const int w = static_cast<int>(std::string(c.text).size()) * 6 - 1;
      EXPECT_EQ(PixelAt(after, c.x - 1, c.y - 1), plate);
      EXPECT_EQ(PixelAt(after, c.x + w, c.y + 7), plate);
      const std::vector<uint8_t> background = PixelAt(Flat(1, 1, format, 50), 0, 0);
      if (c.x >= 2) {
        EXPECT_EQ(PixelAt(after, c.x - 2, c.y + 3), background);
      }
      if (c.x + w + 1 < 160) {
        EXPECT_EQ(PixelAt(after, c.x + w + 1, c.y + 3), background);
      }
    }
  }
}

TEST(OverlayTest, DrawsRegionsUnderTheBoxesAndTheCountsOverThem) {
  Regions regions;
  regions.regions.push_back(Line("door", {80, 10}, {80, 90}, 1, 0));
  frames::Detections found;
  found.frame_width = 160;
  found.frame_height = 120;
  found.boxes.push_back({70, 40, 20, 40, "", 1.0f});  // standing on the line
  found.boxes.push_back({60, 85, 40, 30, "", 1.0f});  // under the counts
  auto frame = DrawRegions(Flat(160, 120, frames::PixelFormat::kBgr, 50), regions,
                           {{"text_scale", "1"}, {"thickness", "1"}, {"arrows", "false"}}, &found);
  const frames::VideoFrame after = DrawnOf(*frame);
  ASSERT_TRUE(after.buffer);
  const std::vector<uint8_t> box_ink{0, 255, 0}, line_ink{255, 255, 0}, plate{0, 0, 0};
  EXPECT_EQ(PixelAt(after, 80, 40), box_ink) << "the box over the line";
  EXPECT_EQ(PixelAt(after, 80, 60), line_ink) << "the line inside the box";
  EXPECT_EQ(PixelAt(after, 80, 20), line_ink);
  // "door in 1 out 0" (89 pixels) centred below the line's foot: x 36..124,
  // y 93..99, over the sides of the second box.
  EXPECT_TRUE(TextAt(after, "door in 1 out 0", 36, 93, 1, line_ink, plate));
  EXPECT_EQ(PixelAt(after, 60, 110), box_ink) << "the box's side below the counts";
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
  auto regions_only = ODFrameInfo::Create("r");
  frames::kRegions.Put(*regions_only, frames::Regions());
  EXPECT_EQ(overlay->Process(regions_only), -1);
  EXPECT_TRUE(
      logs.Has(SEVERITY_ERROR, "[overlay]: frame -1 of stream [r] has regions but no picture"));
  const std::pair<ModuleParamSet, std::string> bad[] = {
      {{{"color", "1,2"}},
       "[overlay]: parameter [color] must be r,g,b with each 0 to 255, not [1,2]"},
      {{{"color", "1,2,300"}},
       "[overlay]: parameter [color] must be r,g,b with each 0 to 255, not [1,2,300]"},
      {{{"thickness", "0"}},
       "[overlay]: parameter [thickness] must be an integer from 1 to 32, not [0]"},
      {{{"region_color", "0,255"}},
       "[overlay]: parameter [region_color] must be r,g,b with each 0 to 255, not [0,255]"},
      {{{"region_grey_level", "256"}},
       "[overlay]: parameter [region_grey_level] must be an integer from 0 to 255, not [256]"},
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

// Registers MediaProbe before each test so that a graph can name it as a class. Each test gets a
// fixture of its own, and with it a folder of its own.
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
    // Each format writes to its own folder, so the listing below finds only the files of this
    // pass.
    const std::string out = dir_.File(std::string(format) + "/{stream}_{frame}.png");
    {
      // Declared before the pipeline and so destroyed after it: the pipeline holds a plain pointer
      // to its observer.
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
    // A directory iterator gives the entries in no set order, so the names are sorted before they
    // are compared. With 25 pictures and every 10th kept, numbers 0, 10 and 20 remain.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"video0_000000.png", "video0_000010.png",
                                               "video0_000020.png"}));
    // Each PNG shows the square where frame N of the clip has it.
    for (int n : {0, 10, 20}) {
      char name[64];
      // Six digits with leading zeros, as Snapshot writes {frame}: 10 becomes video0_000010.png.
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
      // The PNG is read back through VideoSource as a clip of a single picture.
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].picture.width, shape.width);
      int x = 0, y = 0;
      SquareAt(shape, n, &x, &y);
      double cx = 0, cy = 0;
      ASSERT_TRUE(FindSquare(frames[0].picture, &cx, &cy));
      // A square covers x to x + square - 1, so its centre lies (square - 1) / 2 further on: a 16
      // pixel square at x 10 is centred on 17.5. The 2 pixels of tolerance leave room for the loss
      // of video coding.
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
