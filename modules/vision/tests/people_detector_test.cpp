// PeopleDetector on pictures of the pedestrian video, box for box against
// OpenCV's HOG detector called directly on the same pixels: this catches
// a lost parameter, a picture read with the wrong stride or layout, and
// boxes not mapped back from the resized picture.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/video_frame.h>

#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "vision_common.h"
#include "vision_test_util.h"

namespace ordalo {
namespace vision {
namespace test {
namespace {

using ordalo::test::CapturingLogSink;

using PeopleDetectorTest = test::VtestFramesTest;

// What OpenCV's HOG is called with, as the module's parameters say it.
struct Hog {
  bool daimler = false;
  // These defaults stand for the module's own: table rows with empty params are compared against a
  // plain Hog(), so a changed default in the module has to be repeated here.
  double hit_threshold = 0;
  // Used for both axes. HOG needs it to be a multiple of the 8-pixel block stride.
  int win_stride = 8;
  int padding = 8;
  double scale = 1.05;
  int group_threshold = 2;
  int shrink = 1;  // the picture is resized to 1/shrink of its size first
  // Applied to the weights after grouping, so it drops finished boxes without changing how OpenCV
  // merges them.
  double min_confidence = 0;
};

// The boxes OpenCV finds in `picture` (copied into a matrix of its own, rows
// back to back), in the picture's pixels and clipped to it.
std::vector<frames::Box> Reference(const frames::VideoFrame& picture, const Hog& hog) {
  cv::HOGDescriptor descriptor;
  // The coefficients must fit the descriptor's length. Daimler's 48x96 window holds 5 x 11 blocks
  // of 4 cells with 9 bins, 1980 values plus a bias; the default 64x128 window holds 7 x 15
  // blocks, 3780 plus a bias. Hence the descriptor is rebuilt before Daimler's coefficients are
  // set.
  if (hog.daimler) {
    descriptor =
        cv::HOGDescriptor(cv::Size(48, 96), cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8), 9);
    descriptor.setSVMDetector(cv::HOGDescriptor::getDaimlerPeopleDetector());
  } else {
    descriptor.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
  }
  cv::Mat image = AsMat(picture).clone();
  if (hog.shrink > 1) {
    cv::Mat small;
    // Boxes are compared exactly, so size and filter have to give the pixels the module works on:
    // for a picture 768 wide, shrink 2 gives 384, the resize_width of the matching cases.
    cv::resize(image, small, cv::Size(picture.width / hog.shrink, picture.height / hog.shrink), 0,
               0, cv::INTER_AREA);
    image = small;
  }
  std::vector<cv::Rect> found;
  std::vector<double> weights;
  descriptor.detectMultiScale(image, found, weights, hog.hit_threshold,
                              cv::Size(hog.win_stride, hog.win_stride),
                              cv::Size(hog.padding, hog.padding), hog.scale, hog.group_threshold);
  std::vector<frames::Box> boxes;
  for (size_t i = 0; i < found.size(); ++i) {
    if (weights[i] < hog.min_confidence) continue;
    const cv::Rect& f = found[i];
    // With padding, HOG can report windows that reach over the picture's edge, so the box is
    // scaled first and then clipped. With shrink 2, x -4 and width 72 become -8 and 144, and
    // clipping leaves x 0 and width 136.
    const cv::Rect r =
        cv::Rect(f.x * hog.shrink, f.y * hog.shrink, f.width * hog.shrink, f.height * hog.shrink) &
        cv::Rect(0, 0, picture.width, picture.height);
    // A box wholly outside the picture intersects to an empty rectangle.
    if (r.empty()) continue;
    // The weight is read by the index in `found`, not in `boxes`, because skipped entries make the
    // two drift apart.
    boxes.emplace_back(r.x, r.y, r.width, r.height, "person", static_cast<float>(weights[i]));
  }
  return boxes;
}

// Compares in order, so both sides must list boxes as OpenCV returned them. The label and class id
// are passed in because Reference writes "person" whatever the module was told to use.
void ExpectSameBoxes(const frames::Detections& got, const std::vector<frames::Box>& want,
                     const frames::VideoFrame& picture, const std::string& label, int class_id) {
  EXPECT_EQ(got.frame_width, picture.width);
  EXPECT_EQ(got.frame_height, picture.height);
  // Fatal, since the loop indexes got.boxes by want's size. It only leaves this function; the
  // calling test goes on to its next picture.
  ASSERT_EQ(got.boxes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("box " + std::to_string(i));
    const frames::Box& g = got.boxes[i];
    EXPECT_EQ(g.x, want[i].x);
    EXPECT_EQ(g.y, want[i].y);
    EXPECT_EQ(g.width, want[i].width);
    EXPECT_EQ(g.height, want[i].height);
    EXPECT_FLOAT_EQ(g.score, want[i].score);
    EXPECT_EQ(g.label, label);
    EXPECT_EQ(g.class_id, class_id);
    // Detection alone assigns no track, so the id stays at -1.
    EXPECT_EQ(g.track_id, -1);
  }
}

TEST_F(PeopleDetectorTest, FindsWhatOpenCvFindsOnTheSamePixels) {
  struct Case {
    const char* name;
    frames::PixelFormat format;
    int padding;  // extra bytes per row of the picture the module reads
    // How many pictures, counted from the start of the fixture's list, the case runs on.
    size_t frames;
    ModuleParamSet params;
    Hog hog;
    const char* label;
    int class_id;
  };
  // Every value differs from Hog's default, so a parameter the module loses on the way to OpenCV
  // can show up as different boxes. The values must mirror the strings in the case's params.
  Hog tuned;
  tuned.hit_threshold = 0.2;
  tuned.win_stride = 16;
  tuned.padding = 16;
  tuned.scale = 1.1;
  tuned.group_threshold = 1;
  Hog half;
  half.shrink = 2;
  Hog daimler;
  daimler.daimler = true;
  daimler.shrink = 2;
  Hog confident;
  confident.min_confidence = 0.8;
  const Case cases[] = {
      {"bgr", frames::PixelFormat::kBgr, 0, 3, {}, Hog(), "person", 0},
      {"grey", frames::PixelFormat::kGrey, 0, 3, {}, Hog(), "person", 0},
      {"bgr, padded rows", frames::PixelFormat::kBgr, 40, 2, {}, Hog(), "person", 0},
      {"grey, odd padding", frames::PixelFormat::kGrey, 13, 2, {}, Hog(), "person", 0},
      {"resized to half, boxes mapped back",
       frames::PixelFormat::kBgr,
       24,
       test::VtestFramesTest::FrameIndices().size(),
       {{"resize_width", "384"}},
       half,
       "person",
       0},
      {"daimler on the half size picture",
       frames::PixelFormat::kGrey,
       0,
       test::VtestFramesTest::FrameIndices().size(),
       {{"model", "daimler"}, {"resize_width", "384"}, {"label", "walker"}, {"class_id", "7"}},
       daimler,
       "walker",
       7},
      {"tuned parameters",
       frames::PixelFormat::kBgr,
       0,
       test::VtestFramesTest::FrameIndices().size(),
       {{"hit_threshold", "0.2"},
        {"win_stride", "16"},
        {"padding", "16"},
        {"scale", "1.1"},
        {"group_threshold", "1"}},
       tuned,
       "person",
       0},
      {"min_confidence",
       frames::PixelFormat::kBgr,
       0,
       3,
       {{"min_confidence", "0.8"}},
       confident,
       "person",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Module> detector = OpenModule("PeopleDetector", c.params);
    ASSERT_TRUE(detector);
    const std::vector<frames::VideoFrame>& pictures =
        c.format == frames::PixelFormat::kBgr ? *bgr_ : *grey_;
    size_t boxes = 0;
    for (size_t i = 0; i < c.frames; ++i) {
      SCOPED_TRACE("frame " + std::to_string(pictures[i].index));
      const frames::VideoFrame picture =
          c.padding > 0 ? WithPadding(pictures[i], c.padding) : pictures[i];
      // Makes sure the padding is really there: a grey row of 768 bytes with 13 extra needs a
      // stride of at least 781. Without it the padded cases would prove nothing about strides.
      ASSERT_GE(picture.stride, static_cast<int>(picture.row_bytes()) + c.padding);
      // The reference reads the unpadded picture while the module gets the padded one, so a stride
      // mistake in the module cannot cancel out.
      const std::vector<frames::Box> want = Reference(pictures[i], c.hog);
      ExpectSameBoxes(Detect(detector.get(), picture), want, picture, c.label, c.class_id);
      boxes += want.size();
    }
    // Two empty lists also compare equal; this keeps a case from passing without a single box.
    EXPECT_GT(boxes, 0u) << "the pictures hold people";
  }
}

TEST_F(PeopleDetectorTest, ConcurrentWorkersShareTheDetector) {
  // The module's workers call Process at once on the one descriptor.
  std::unique_ptr<Module> detector =
      OpenModule("PeopleDetector", {{"resize_width", "384"}, {"win_stride", "16"}});
  ASSERT_TRUE(detector);
  Hog hog;
  hog.shrink = 2;
  hog.win_stride = 16;
  std::vector<std::vector<frames::Box>> want;
  // Computed on one thread before the workers start, so the expected boxes don't depend on the
  // concurrency under test.
  for (const frames::VideoFrame& picture : *bgr_) want.push_back(Reference(picture, hog));
  std::vector<frames::Detections> got[3];
  std::vector<std::thread> workers;
  // Each worker appends to its own vector, so no lock is needed. `mine` refers to an element of
  // `got`, which outlives the threads, not to a loop copy.
  for (auto& mine : got) {
    workers.emplace_back([&] {
      for (const frames::VideoFrame& picture : *bgr_)
        mine.push_back(Detect(detector.get(), picture));
    });
  }
  // The results may be read only after the join.
  for (std::thread& worker : workers) worker.join();
  for (const auto& mine : got) {
    ASSERT_EQ(mine.size(), bgr_->size());
    for (size_t i = 0; i < want.size(); ++i) {
      ExpectSameBoxes(mine[i], want[i], (*bgr_)[i], "person", 0);
    }
  }
}

TEST(PeopleDetectorParamsTest, RefusesBadParametersWithTheirLines) {
  struct Case {
    ModuleParamSet params;
    const char* line;
  };
  // Each line is matched as a substring, so some give just the beginning of the message.
  const Case cases[] = {
      {{{"model", "tall"}}, "parameter [model] must be default or daimler, not [tall]"},
      {{{"win_stride", "12"}},
       "parameter [win_stride] must be a multiple of 8 from 8 to 256, not [12]"},
      {{{"win_stride", "0"}}, "parameter [win_stride] must be a multiple of 8"},
      {{{"scale", "0.9"}}, "parameter [scale] must be"},
      {{{"group_threshold", "-1"}}, "parameter [group_threshold] must be"},
      {{{"resize_width", "50"}},
       "parameter [resize_width] 50 is narrower than the detector's window of 64 pixels"},
      {{{"model", "daimler"}, {"resize_width", "40"}},
       "parameter [resize_width] 40 is narrower than the detector's window of 48 pixels"},
      {{{"treshold", "1"}}, "[treshold]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new sink for each case, so errors[0] cannot be left over from the case before.
    CapturingLogSink sink;
    // Created directly because Open is expected to fail here; the name "people" is what the
    // messages carry as their prefix.
    std::unique_ptr<Module> detector(ModuleFactory::Instance()->Create("PeopleDetector", "people"));
    ASSERT_TRUE(detector);
    EXPECT_FALSE(detector->CheckParamSet(c.params));
    EXPECT_FALSE(detector->Open(c.params));
    const std::vector<std::string> errors = sink.Messages(SEVERITY_ERROR, "VISION");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("[people]: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
  }
  // Daimler's window is narrower: 50 pixels are enough for it.
  EXPECT_TRUE(OpenModule("PeopleDetector", {{"model", "daimler"}, {"resize_width", "50"}}));
}

TEST(PeopleDetectorParamsTest, PicturesSmallerThanTheWindowFindNobody) {
  // OpenCV's HOG writes past its buffers on some of these.
  const cv::Size sizes[] = {{1, 1}, {32, 32}, {100, 60}, {30, 200}, {63, 128}, {47, 96}};
  for (const char* model : {"default", "daimler"}) {
    std::unique_ptr<Module> detector = OpenModule("PeopleDetector", {{"model", model}});
    ASSERT_TRUE(detector);
    for (const cv::Size& size : sizes) {
      for (frames::PixelFormat format : {frames::PixelFormat::kGrey, frames::PixelFormat::kBgr}) {
        SCOPED_TRACE(std::string(model) + " " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " " + frames::PixelFormatName(format));
        frames::VideoFrame picture = frames::MakePicture(size.width, size.height, format);
        ASSERT_TRUE(picture.buffer);
        AsMat(picture).setTo(cv::Scalar::all(90));
        const frames::Detections found = Detect(detector.get(), picture);
        EXPECT_TRUE(found.boxes.empty());
        // Finding nobody still yields a record with the picture's size.
        EXPECT_EQ(found.frame_width, size.width);
        EXPECT_EQ(found.frame_height, size.height);
      }
    }
  }
}

TEST(PeopleDetectorParamsTest, FrameWithoutPictureFails) {
  std::unique_ptr<Module> detector = OpenModule("PeopleDetector", {});
  ASSERT_TRUE(detector);
  // Set up after opening, so the message looked for comes from Process.
  CapturingLogSink sink;
  auto frame = ODFrameInfo::Create("s");
  EXPECT_EQ(detector->Process(frame), -1);
  EXPECT_TRUE(sink.HasSubstring("has no picture"));
  // A failed frame gets no detections record at all, which keeps it distinct from a picture
  // without people.
  EXPECT_EQ(frames::kDetections.Find(*frame), nullptr);
}

}  // namespace
}  // namespace test
}  // namespace vision
}  // namespace ordalo
