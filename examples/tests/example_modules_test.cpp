// The example modules one frame at a time: what they read (the small picture
// before the full one, grey or BGR, rows as the stride says), the coordinates
// of what they write, and the state they keep per stream.
#include <gtest/gtest.h>
#include <ordalo/examples/records.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_module.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace examples {
namespace {

using frames::PixelFormat;
using frames::VideoFrame;

// A module of `class_name`, named "m", opened with `params`.
std::unique_ptr<Module> Opened(const std::string& class_name, const ModuleParamSet& params = {}) {
  std::unique_ptr<Module> module(ModuleFactory::Instance()->Create(class_name, "m"));
  if (module == nullptr) {
    ADD_FAILURE() << "no module class " << class_name;
  } else if (!module->Open(params)) {
    ADD_FAILURE() << class_name << " does not open";
  }
  return module;
}

std::shared_ptr<ODFrameInfo> Frame(const std::string& stream, int64_t timestamp) {
  std::shared_ptr<ODFrameInfo> frame = ODFrameInfo::Create(stream);
  frame->timestamp = timestamp;
  return frame;
}

// A picture whose pixel (x, y) has the grey level `level(x, y)`; a BGR pixel
// carries it in all three samples, so that its luma is the same. The padding
// after each row holds 255, which no pixel has: a reader that ignores the
// stride sees it.
VideoFrame Picture(int width, int height, PixelFormat format,
                   const std::function<int(int, int)>& level) {
  VideoFrame picture = frames::MakePicture(width, height, format);
  const int bpp = frames::BytesPerPixel(format);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture.row(y);
    std::memset(row, 255, static_cast<size_t>(picture.stride));
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < bpp; ++c) row[x * bpp + c] = static_cast<uint8_t>(level(x, y));
    }
  }
  return picture;
}

// A square of `size` at (`sx`, `sy`), level 240, on a background of 20.
VideoFrame Square(int width, int height, PixelFormat format, int sx, int sy, int size) {
  return Picture(width, height, format, [=](int x, int y) {
    return x >= sx && x < sx + size && y >= sy && y < sy + size ? 240 : 20;
  });
}

// --- SyntheticVideoSource ----------------------------------------------------------------

// The square must fit in the picture: a check across three parameters, with
// the same line as a single parameter's range, and none when the sizes
// themselves are wrong (their own lines say so).
TEST(SyntheticVideoSourceParams, TheSquareMustFitThePictureItIsDrawnOn) {
  struct Case {
    ModuleParamSet params;
    bool accepted;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {{{"width", "100"}, {"height", "50"}, {"square_size", "50"}}, true, {}},
      {{{"width", "100"}, {"height", "50"}, {"square_size", "51"}},
       false,
       {"[m]: parameter [square_size] must be an integer from 2 to 50, not [51]"}},
      {{{"square_size", "241"}},
       false,
       {"[m]: parameter [square_size] must be an integer from 2 to 240, not [241]"}},
      {{{"width", "10"}, {"square_size", "300"}},
       false,
       {"[m]: parameter [width] must be an integer from 16 to 4096, not [10]"}},
  };
  std::unique_ptr<Module> module(ModuleFactory::Instance()->Create("SyntheticVideoSource", "m"));
  ASSERT_NE(module, nullptr);
  for (const Case& c : cases) {
    test::CapturingLogSink logs;
    EXPECT_EQ(module->CheckParamSet(c.params), c.accepted);
    EXPECT_EQ(logs.Messages(SEVERITY_ERROR), c.errors);
  }
}

// --- Downscale ---------------------------------------------------------------------------

struct DownscaleCase {
  const char* name;
  PixelFormat format;
  int factor;
};

void PrintTo(const DownscaleCase& c, std::ostream* out) { *out << c.name; }

class DownscaleTest : public testing::TestWithParam<DownscaleCase> {};

TEST_P(DownscaleTest, AveragesEachBlockIntoAGreyPictureOfItsOwnWithTheSourcesTime) {
  const DownscaleCase& c = GetParam();
  auto level = [](int x, int y) { return (x * 17 + y * 29) % 200; };
  VideoFrame in = Picture(13, 7, c.format, level);
  ASSERT_GT(in.stride, static_cast<int>(in.row_bytes()));
  in.pts = 90;
  in.time_base_num = 1;
  in.time_base_den = 25;
  in.frame_rate_num = 25;
  in.index = 4;
  auto frame = Frame("cam0", 4);
  frames::kPicture.Put(*frame, in);
  auto module = Opened("Downscale", {{"factor", std::to_string(c.factor)}});

  ASSERT_EQ(module->Process(frame), 0);
  const VideoFrame* small = frames::kSmallPicture.Find(*frame);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->format, PixelFormat::kGrey);
  EXPECT_EQ(small->width, 13 / c.factor);
  EXPECT_EQ(small->height, 7 / c.factor);
  EXPECT_NE(small->buffer, in.buffer);
  EXPECT_EQ(small->pts, 90);
  EXPECT_EQ(small->time_base_den, 25);
  EXPECT_EQ(small->frame_rate_num, 25);
  EXPECT_EQ(small->index, 4);
  for (int y = 0; y < small->height; ++y) {
    for (int x = 0; x < small->width; ++x) {
      int sum = 0;
      for (int dy = 0; dy < c.factor; ++dy) {
        for (int dx = 0; dx < c.factor; ++dx) sum += level(x * c.factor + dx, y * c.factor + dy);
      }
      ASSERT_EQ(small->row(y)[x], sum / (c.factor * c.factor)) << x << ", " << y;
    }
  }
  // The source's picture is left as it was.
  EXPECT_EQ(frames::kPicture.Find(*frame)->row(6)[0], level(0, 6));
}

INSTANTIATE_TEST_SUITE_P(Pictures, DownscaleTest,
                         testing::Values(DownscaleCase{"GreyByTwo", PixelFormat::kGrey, 2},
                                         DownscaleCase{"BgrByThree", PixelFormat::kBgr, 3},
                                         DownscaleCase{"GreyByOne", PixelFormat::kGrey, 1}),
                         [](const testing::TestParamInfo<DownscaleCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(DownscaleRefusal, AFrameWithoutAPictureOrWithOneSmallerThanTheFactor) {
  test::CapturingLogSink logs;
  auto module = Opened("Downscale", {{"factor", "4"}});

  EXPECT_EQ(module->Process(Frame("cam0", 7)), -1);
  // Another type under the picture's tag reads as no picture; it does not abort.
  auto wrong = Frame("cam0", 8);
  wrong->collection.Add(frames::kPicture.name(), 42);
  EXPECT_EQ(module->Process(wrong), -1);
  auto tiny = Frame("cam0", 9);
  frames::kPicture.Put(*tiny, Square(3, 3, PixelFormat::kGrey, 0, 0, 1));
  EXPECT_EQ(module->Process(tiny), -1);

  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[m]: frame 7 of stream [cam0] has no picture"));
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[m]: frame 8 of stream [cam0] has no picture"));
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[m]: a 3x3 picture is smaller than the factor 4"));
  EXPECT_FALSE(frames::kSmallPicture.Has(*tiny));
}

// --- FrameDiffDetector ----------------------------------------------------------------------

// The frame's only box, or a box of width 0 when it has not exactly one.
frames::Box OnlyBox(const frames::Detections& found) {
  return found.boxes.size() == 1 ? found.boxes[0] : frames::Box();
}

TEST(FrameDiffDetector, LooksAtTheSmallPictureAndGivesBoxesInItsPixels) {
  auto module = Opened("FrameDiffDetector");
  // The full picture shows no square at all: only the small one moves.
  auto first = Frame("cam0", 0);
  frames::kPicture.Put(*first, Square(80, 60, PixelFormat::kGrey, 0, 0, 0));
  frames::kSmallPicture.Put(*first, Square(40, 30, PixelFormat::kGrey, 4, 5, 6));
  auto second = Frame("cam0", 1);
  frames::kPicture.Put(*second, Square(80, 60, PixelFormat::kGrey, 0, 0, 0));
  frames::kSmallPicture.Put(*second, Square(40, 30, PixelFormat::kGrey, 20, 15, 6));

  ASSERT_EQ(module->Process(first), 0);
  EXPECT_FALSE(frames::kDetections.Has(*first));  // nothing to compare with
  ASSERT_EQ(module->Process(second), 0);
  const frames::Detections* found = frames::kDetections.Find(*second);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->frame_width, 40);
  EXPECT_EQ(found->frame_height, 30);
  const frames::Box box = OnlyBox(*found);
  EXPECT_EQ(box.x, 20);
  EXPECT_EQ(box.y, 15);
  EXPECT_EQ(box.width, 6);
  EXPECT_EQ(box.height, 6);
  EXPECT_EQ(box.label, "motion");
}

TEST(FrameDiffDetector, FindsTheSquareInABgrPictureWithPaddedRows) {
  auto module = Opened("FrameDiffDetector");
  auto first = Frame("cam0", 0);
  frames::kPicture.Put(*first, Square(30, 20, PixelFormat::kBgr, 2, 3, 5));
  auto second = Frame("cam0", 1);
  frames::kPicture.Put(*second, Square(30, 20, PixelFormat::kBgr, 24, 14, 5));

  ASSERT_EQ(module->Process(first), 0);
  ASSERT_EQ(module->Process(second), 0);
  const frames::Detections* found = frames::kDetections.Find(*second);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->frame_width, 30);
  const frames::Box box = OnlyBox(*found);
  EXPECT_EQ(box.x, 24);
  EXPECT_EQ(box.y, 14);
  EXPECT_EQ(box.width, 5);
  EXPECT_EQ(box.height, 5);
}

TEST(FrameDiffDetector, ComparesAStreamOnlyWithItselfAndForgetsItAtItsEnd) {
  auto module = Opened("FrameDiffDetector");
  auto at = [](const std::string& stream, int64_t n, int x, int y) {
    auto frame = Frame(stream, n);
    frames::kSmallPicture.Put(*frame, Square(40, 30, PixelFormat::kGrey, x, y, 4));
    return frame;
  };
  auto a0 = at("cam0", 0, 2, 2);
  auto b0 = at("cam1", 0, 30, 20);
  auto a1 = at("cam0", 1, 10, 10);
  auto a2 = at("cam0", 2, 20, 2);
  auto b1 = at("cam1", 1, 2, 20);
  for (const auto& frame : {a0, b0, a1}) ASSERT_EQ(module->Process(frame), 0);
  module->OnEos("cam0");
  for (const auto& frame : {a2, b1}) ASSERT_EQ(module->Process(frame), 0);

  EXPECT_FALSE(frames::kDetections.Has(*a0));
  EXPECT_FALSE(frames::kDetections.Has(*b0));  // not compared with cam0's picture
  ASSERT_TRUE(frames::kDetections.Has(*a1));
  EXPECT_EQ(OnlyBox(*frames::kDetections.Find(*a1)).x, 10);
  EXPECT_FALSE(frames::kDetections.Has(*a2));  // cam0 ended: a new start
  ASSERT_TRUE(frames::kDetections.Has(*b1));
  EXPECT_EQ(OnlyBox(*frames::kDetections.Find(*b1)).y, 20);
}

// --- DetectionSink -----------------------------------------------------------------------

// A frame as the sink meets it in the demo: the source's 64x48 picture, the
// square at (20, 10) of side 8, a histogram, and the detections given.
std::shared_ptr<ODFrameInfo> SinkFrame(const std::string& stream, int64_t n,
                                       const frames::Detections* found) {
  auto frame = Frame(stream, n);
  frames::kPicture.Put(*frame, Square(64, 48, PixelFormat::kGrey, 20, 10, 8));
  SquareTruth truth;
  truth.x = 20;
  truth.y = 10;
  truth.size = 8;
  kTruth.Put(*frame, truth);
  Histogram histogram;
  histogram.pixels = 64 * 48;
  kHistogram.Put(*frame, histogram);
  if (found != nullptr) frames::kDetections.Put(*frame, *found);
  return frame;
}

frames::Detections Found(int frame_width, int frame_height, frames::Box box) {
  frames::Detections found;
  found.frame_width = frame_width;
  found.frame_height = frame_height;
  found.boxes.push_back(box);
  return found;
}

struct SinkCase {
  const char* name;
  frames::Detections found;
  bool matches;
};

void PrintTo(const SinkCase& c, std::ostream* out) { *out << c.name; }

class DetectionSinkMatch : public testing::TestWithParam<SinkCase> {};

TEST_P(DetectionSinkMatch, ScalesTheBoxesToTheSourcesPictureBeforeComparing) {
  const SinkCase& c = GetParam();
  test::CapturingLogSink logs;
  auto module = Opened("DetectionSink");
  ASSERT_EQ(module->Process(SinkFrame("cam0", 0, nullptr)), 0);  // a first frame
  EXPECT_EQ(module->Process(SinkFrame("cam0", 1, &c.found)), c.matches ? 0 : -1);
  module->Close();
  if (c.matches) {
    EXPECT_TRUE(logs.Has(SEVERITY_INFO,
                         "[m]: all 1 detections matched the path (2 frames, 1 first frames "
                         "without detection)"));
  } else {
    EXPECT_TRUE(logs.HasSubstring("[m]: frame 1 of stream [cam0] detected ")) << c.name;
    EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[m]: 1 of 1 detections did not match the path"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, DetectionSinkMatch,
    testing::Values(
        SinkCase{"InTheSourcesPixels", Found(64, 48, frames::Box(20, 10, 8, 8)), true},
        SinkCase{"InHalfSizePixels", Found(32, 24, frames::Box(10, 5, 4, 4)), true},
        // Half-size pixels: one pixel off is within the precision of two.
        SinkCase{"InHalfSizePixelsOnePixelOff", Found(32, 24, frames::Box(11, 5, 4, 4)), true},
        // A half-size box taken as if it were in the source's pixels.
        SinkCase{"HalfSizeBoxUnscaled", Found(64, 48, frames::Box(10, 5, 4, 4)), false},
        SinkCase{"ElsewhereInHalfSizePixels", Found(32, 24, frames::Box(20, 5, 4, 4)), false}),
    [](const testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

TEST(DetectionSink, OnlyTheFirstFrameOfAStreamMayComeWithoutDetections) {
  test::CapturingLogSink logs;
  auto module = Opened("DetectionSink");
  const frames::Detections none;  // looked, found nothing

  EXPECT_EQ(module->Process(SinkFrame("cam0", 0, nullptr)), 0);
  EXPECT_EQ(module->Process(SinkFrame("cam0", 1, nullptr)), -1);
  EXPECT_EQ(module->Process(SinkFrame("cam1", 0, nullptr)), 0);  // a stream of its own
  EXPECT_EQ(module->Process(SinkFrame("cam1", 1, &none)), -1);
  module->OnEos("cam0");
  EXPECT_EQ(module->Process(SinkFrame("cam0", 0, nullptr)), 0);  // begun again

  EXPECT_TRUE(logs.Has(SEVERITY_WARNING,
                       "[m]: frame 1 of stream [cam0] lacks the detection or the histogram"));
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING,
                       "[m]: frame 1 of stream [cam1] has no detection; the square is at 8x8 at "
                       "(20, 10)"));
}

}  // namespace
}  // namespace examples
}  // namespace ordalo
