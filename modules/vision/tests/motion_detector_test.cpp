// MotionDetector on synthetic scenes: a still, textured background and
// rectangles that appear or move on it. What it must get right: boxes in the
// picture's own pixels (with and without a smaller working copy), blobs too
// small ignored, shadows that are not motion, the warm-up, and one background
// model per stream, forgotten at the stream's end.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_module.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace vision {
namespace {

using frames::PixelFormat;
using frames::VideoFrame;

// What a scene shows on its background, in the picture's pixels.
struct Rect {
  int x, y, w, h;
  bool Contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct Scene {
  int width = 250;  // rows of 256 bytes for grey: the stride is not the width
  int height = 120;
  PixelFormat format = PixelFormat::kGrey;
  std::vector<Rect> objects;  // bright and coloured
  std::vector<Rect> shadows;  // the background at 0.6 of its level
  int background = 0;         // another texture for another stream
};

// The background's level at (x, y): a checkerboard of 8-pixel blocks.
int BackgroundLevel(const Scene& scene, int x, int y) {
  return 90 + (((x / 8) + (y / 8) + scene.background) % 2) * 50;
}

// The scene's picture. BGR backgrounds are tinted (the channels differ in
// level), so that a shadow is a darker pixel of the same colour; padding
// bytes hold 255 for a reader that ignores the stride to see.
VideoFrame Draw(const Scene& scene) {
  VideoFrame picture = frames::MakePicture(scene.width, scene.height, scene.format);
  const int bpp = frames::BytesPerPixel(scene.format);
  static const double kTint[3] = {0.8, 1.0, 1.2};
  static const uint8_t kObject[3] = {30, 240, 250};
  for (int y = 0; y < scene.height; ++y) {
    uint8_t* row = picture.row(y);
    std::memset(row, 255, static_cast<size_t>(picture.stride));
    for (int x = 0; x < scene.width; ++x) {
      bool object = false, shadow = false;
      for (const Rect& r : scene.objects) object = object || r.Contains(x, y);
      for (const Rect& r : scene.shadows) shadow = shadow || r.Contains(x, y);
      for (int c = 0; c < bpp; ++c) {
        double level = BackgroundLevel(scene, x, y) * (bpp == 3 ? kTint[c] : 1.0);
        if (shadow) level *= 0.6;
        if (object) level = bpp == 3 ? kObject[c] : 250;
        row[x * bpp + c] = static_cast<uint8_t>(level);
      }
    }
  }
  return picture;
}

std::unique_ptr<Module> Opened(const ModuleParamSet& params = {}) {
  std::unique_ptr<Module> module(ModuleFactory::Instance()->Create("MotionDetector", "m"));
  if (module == nullptr) {
    ADD_FAILURE() << "no module class MotionDetector";
  } else if (!module->Open(params)) {
    ADD_FAILURE() << "MotionDetector does not open";
  }
  return module;
}

// A frame of `stream` holding the scene's picture, after the module saw it.
std::shared_ptr<ODFrameInfo> Shown(Module* module, const std::string& stream, const Scene& scene) {
  static int64_t timestamp = 0;
  std::shared_ptr<ODFrameInfo> frame = ODFrameInfo::Create(stream);
  frame->timestamp = ++timestamp;
  frames::kPicture.Put(*frame, Draw(scene));
  EXPECT_EQ(module->Process(frame), 0);
  return frame;
}

// Shows the still background `frames` times and says whether the frames
// after the warm-up found nothing.
bool LearnBackground(Module* module, const std::string& stream, const Scene& background,
                     int frames) {
  bool quiet = true;
  for (int i = 0; i < frames; ++i) {
    auto frame = Shown(module, stream, background);
    const frames::Detections* found = frames::kDetections.Find(*frame);
    if (found != nullptr && !found->boxes.empty()) quiet = false;
  }
  return quiet;
}

std::vector<frames::Box> BoxesOf(ODFrameInfo& frame) {
  const frames::Detections* found = frames::kDetections.Find(frame);
  return found != nullptr ? found->boxes : std::vector<frames::Box>();
}

// Whether `box` is `rect` with each edge within `tolerance` pixels.
testing::AssertionResult Near(const frames::Box& box, const Rect& rect, double tolerance) {
  if (std::abs(box.x - rect.x) <= tolerance && std::abs(box.y - rect.y) <= tolerance &&
      std::abs(box.x + box.width - rect.x - rect.w) <= tolerance &&
      std::abs(box.y + box.height - rect.y - rect.h) <= tolerance) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "box " << box.x << "," << box.y << " " << box.width << "x"
                                     << box.height << " is not within " << tolerance << " of "
                                     << rect.x << "," << rect.y << " " << rect.w << "x" << rect.h;
}

// --- A rectangle moving on the still background ------------------------------------------

struct MovingCase {
  const char* name;
  const char* algorithm;
  PixelFormat format;
};

void PrintTo(const MovingCase& c, std::ostream* out) { *out << c.name; }

class MotionDetectorMoving : public testing::TestWithParam<MovingCase> {};

// No detections record during the warm-up, nothing on the learnt still
// background, then the rectangle, within a pixel, wherever it moves.
TEST_P(MotionDetectorMoving, FindsTheRectangleAfterTheWarmUp) {
  const MovingCase& c = GetParam();
  auto module = Opened({{"algorithm", c.algorithm}, {"warmup", "5"}});
  Scene scene;
  scene.format = c.format;
  for (int i = 0; i < 5; ++i) {
    auto frame = Shown(module.get(), "cam0", scene);
    EXPECT_FALSE(frames::kDetections.Has(*frame)) << "warm-up frame " << i;
  }
  EXPECT_TRUE(LearnBackground(module.get(), "cam0", scene, 30));
  for (int step = 0; step < 12; ++step) {
    const Rect rect{11 + 15 * step, 37 + step, 30, 41};
    scene.objects = {rect};
    auto frame = Shown(module.get(), "cam0", scene);
    const frames::Detections* found = frames::kDetections.Find(*frame);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->frame_width, scene.width);
    EXPECT_EQ(found->frame_height, scene.height);
    ASSERT_EQ(found->boxes.size(), 1u) << "step " << step;
    EXPECT_TRUE(Near(found->boxes[0], rect, 1)) << "step " << step;
    EXPECT_EQ(found->boxes[0].label, "motion");
  }
}

INSTANTIATE_TEST_SUITE_P(Models, MotionDetectorMoving,
                         testing::Values(MovingCase{"Mog2Grey", "mog2", PixelFormat::kGrey},
                                         MovingCase{"Mog2Bgr", "mog2", PixelFormat::kBgr},
                                         MovingCase{"KnnGrey", "knn", PixelFormat::kGrey},
                                         MovingCase{"KnnBgr", "knn", PixelFormat::kBgr}),
                         [](const testing::TestParamInfo<MovingCase>& info) {
                           return info.param.name;
                         });

// Why there is a warm-up: KNN's model calls its first frames all motion.
TEST(MotionDetectorWarmUp, WithoutWarmUpKnnsFirstFramesAreAllMotion) {
  auto module = Opened({{"algorithm", "knn"}, {"warmup", "0"}, {"label", "moving"}});
  Scene scene;
  auto first = Shown(module.get(), "cam0", scene);
  const std::vector<frames::Box> boxes = BoxesOf(*first);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(Near(boxes[0], Rect{0, 0, scene.width, scene.height}, 0));
  EXPECT_EQ(boxes[0].label, "moving");
  // Well within the default warm-up of 10 frames, the model has learnt.
  for (int i = 1; i < 10; ++i) Shown(module.get(), "cam0", scene);
  EXPECT_TRUE(LearnBackground(module.get(), "cam0", scene, 5));
}

// --- Blob size and the working copy ------------------------------------------------------

// min_area counts pixels of the picture, also when the model works on a
// smaller copy; boxes come back in the picture's pixels, within one pixel of
// the copy.
TEST(MotionDetectorBlobs, MinAreaAndResizeAreInThePicturesPixels) {
  struct Case {
    const char* name;
    ModuleParamSet params;
    double tolerance;  // one pixel of the working copy
    size_t boxes;      // of the small rectangle (100 pixels) and the large one (1200)
  };
  const std::vector<Case> cases = {
      {"FullSize", {{"min_area", "100"}}, 1, 2},
      {"FullSizeSmallOneTooSmall", {{"min_area", "101"}}, 1, 1},
      {"HalfSize", {{"min_area", "100"}, {"resize_width", "160"}}, 2, 2},
      {"HalfSizeSmallOneTooSmall", {{"min_area", "200"}, {"resize_width", "160"}}, 2, 1},
      {"ThirdOfTheSize", {{"min_area", "1000"}, {"resize_width", "107"}, {"kernel", "1"}}, 3, 1},
      {"WiderThanThePicture", {{"min_area", "100"}, {"resize_width", "1000"}}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleParamSet params = c.params;
    params["warmup"] = "3";
    auto module = Opened(params);
    Scene scene;
    scene.width = 320;
    scene.height = 240;
    ASSERT_TRUE(LearnBackground(module.get(), "cam0", scene, 20));
    const Rect small{201, 31, 10, 10};
    const Rect large{43, 97, 30, 40};
    scene.objects = {small, large};
    auto frame = Shown(module.get(), "cam0", scene);
    const frames::Detections* found = frames::kDetections.Find(*frame);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->frame_width, 320);
    EXPECT_EQ(found->frame_height, 240);
    ASSERT_EQ(found->boxes.size(), c.boxes);
    for (const frames::Box& box : found->boxes) {
      EXPECT_TRUE(Near(box, box.x > 150 ? small : large, c.tolerance));
    }
  }
}

// --- Shadows -----------------------------------------------------------------------------

// A darker patch of the background's own colour is a shadow: with shadow
// detection it is not motion, without it is.
TEST(MotionDetectorShadows, AShadowIsNotMotionUnlessShadowsAreOff) {
  struct Case {
    const char* algorithm;
    const char* shadows;
    size_t boxes;
  };
  const Case cases[] = {
      {"mog2", "true", 1}, {"mog2", "false", 2}, {"knn", "true", 1}, {"knn", "false", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " shadows " + c.shadows);
    auto module = Opened({{"algorithm", c.algorithm}, {"shadows", c.shadows}});
    Scene scene;
    scene.format = PixelFormat::kBgr;
    ASSERT_TRUE(LearnBackground(module.get(), "cam0", scene, 30));
    const Rect object{20, 20, 30, 30};
    const Rect shadow{150, 50, 60, 40};
    scene.objects = {object};
    scene.shadows = {shadow};
    auto frame = Shown(module.get(), "cam0", scene);
    const std::vector<frames::Box> boxes = BoxesOf(*frame);
    ASSERT_EQ(boxes.size(), c.boxes);
    for (const frames::Box& box : boxes) {
      EXPECT_TRUE(Near(box, box.x < 100 ? object : shadow, 1));
    }
  }
}

// --- Streams -----------------------------------------------------------------------------

// Each stream has its own background; the end of a stream forgets its model
// (a new warm-up, a new background learnt), not the other stream's.
TEST(MotionDetectorStreams, EachStreamHasItsOwnModelForgottenAtItsEnd) {
  auto module = Opened({{"warmup", "3"}});
  Scene first;
  Scene second;
  second.background = 1;  // the other checkerboard: all motion for the first's model
  for (int i = 0; i < 20; ++i) {
    for (const char* stream : {"cam0", "cam1"}) {
      auto frame = Shown(module.get(), stream, std::string(stream) == "cam0" ? first : second);
      if (i >= 3) {
        EXPECT_TRUE(BoxesOf(*frame).empty()) << stream << " frame " << i;
      }
    }
  }
  Scene moved = first;
  moved.objects = {Rect{60, 30, 20, 20}};
  auto a = Shown(module.get(), "cam0", moved);
  auto b = Shown(module.get(), "cam1", second);
  ASSERT_EQ(BoxesOf(*a).size(), 1u);
  EXPECT_TRUE(Near(BoxesOf(*a)[0], moved.objects[0], 1));
  ASSERT_TRUE(frames::kDetections.Has(*b));
  EXPECT_TRUE(BoxesOf(*b).empty());

  module->OnEos("cam0");
  // cam0 comes back showing what cam1 shows: learnt from scratch, it is still.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(frames::kDetections.Has(*Shown(module.get(), "cam0", second))) << i;
  }
  for (int i = 0; i < 5; ++i) {
    auto frame = Shown(module.get(), "cam0", second);
    ASSERT_TRUE(frames::kDetections.Has(*frame));
    EXPECT_TRUE(BoxesOf(*frame).empty()) << i;
  }
  // cam1 kept its model: the rectangle is found at once.
  Scene cam1_moved = second;
  cam1_moved.objects = {Rect{100, 40, 25, 25}};
  auto c = Shown(module.get(), "cam1", cam1_moved);
  ASSERT_EQ(BoxesOf(*c).size(), 1u);
  EXPECT_TRUE(Near(BoxesOf(*c)[0], cam1_moved.objects[0], 1));
}

TEST(MotionDetectorStreams, APictureOfAnotherSizeStartsANewModel) {
  auto module = Opened({{"warmup", "2"}});
  // After Open, which may say once how many threads OpenCV uses.
  test::CapturingLogSink logs;
  Scene scene;
  EXPECT_TRUE(LearnBackground(module.get(), "cam0", scene, 10));
  scene.width = 200;
  scene.format = PixelFormat::kBgr;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(frames::kDetections.Has(*Shown(module.get(), "cam0", scene))) << i;
  }
  auto frame = Shown(module.get(), "cam0", scene);
  ASSERT_TRUE(frames::kDetections.Has(*frame));
  EXPECT_EQ(frames::kDetections.Find(*frame)->frame_width, 200);
  EXPECT_EQ(logs.Messages(SEVERITY_INFO, "VISION"),
            std::vector<std::string>{"[m]: stream [cam0] changed from 250x120 grey to 200x120 "
                                     "bgr: its background is learnt anew"});
}

// --- Parameters --------------------------------------------------------------------------

// Each threshold belongs to one algorithm.
TEST(MotionDetectorParams, ARefusedThresholdNamesItsAlgorithm) {
  struct Case {
    ModuleParamSet params;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {{{"var_threshold", "25"}}, {}},
      {{{"algorithm", "knn"}, {"dist2_threshold", "600"}}, {}},
      {{{"dist2_threshold", "600"}},
       {"[m]: parameter [dist2_threshold] does not apply to algorithm [mog2]"}},
      {{{"algorithm", "knn"}, {"var_threshold", "25"}},
       {"[m]: parameter [var_threshold] does not apply to algorithm [knn]"}},
  };
  std::unique_ptr<Module> module(ModuleFactory::Instance()->Create("MotionDetector", "m"));
  ASSERT_NE(module, nullptr);
  for (const Case& c : cases) {
    test::CapturingLogSink logs;
    EXPECT_EQ(module->CheckParamSet(c.params), c.errors.empty());
    EXPECT_EQ(logs.Messages(SEVERITY_ERROR), c.errors);
  }
}

}  // namespace
}  // namespace vision
}  // namespace ordalo
