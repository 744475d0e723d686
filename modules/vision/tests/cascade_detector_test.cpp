// CascadeDetector on pictures of the pedestrian video, box for box against
// OpenCV's CascadeClassifier called directly on the same grey pixels, and
// the cascades it refuses.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/video_frame.h>

#include <filesystem>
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
using ordalo::test::TempDir;

// Ends in a slash because file names are appended to it directly.
const std::string kHaarDir = "/usr/share/opencv4/haarcascades/";

using CascadeDetectorTest = test::VtestFramesTest;

// What OpenCV's cascade is called with, as the module's parameters say it.
struct Cascade {
  std::string file;
  // The defaults here must equal the module's own: a case that leaves a parameter out of its
  // ModuleParamSet still compares against the value written here, as the fullbody cases do with
  // scale_factor 1.1.
  bool equalize = true;
  double scale_factor = 1.1;
  int min_neighbors = 3;
  // An empty size, as both are by default, sets no limit in detectMultiScale.
  cv::Size min_size;
  cv::Size max_size;
};

// The boxes OpenCV finds in `picture` (copied into a matrix of its own),
// clipped to the picture, each with its count of neighbours.
std::vector<frames::Box> Reference(const frames::VideoFrame& picture, const Cascade& c) {
  cv::CascadeClassifier classifier;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  EXPECT_TRUE(classifier.load(c.file));
  const cv::Mat image = AsMat(picture).clone();
  // For a one-channel picture grey shares the pixels of image; for a colour one cvtColor gives it
  // a buffer of its own, since the type differs.
  cv::Mat grey = image;
  if (image.channels() == 3) cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  if (c.equalize) {
    cv::Mat equalized;
    cv::equalizeHist(grey, equalized);
    grey = equalized;
  }
  std::vector<cv::Rect> found;
  std::vector<int> neighbors;
  // This overload fills neighbors in parallel with found, so index i means the same box in both.
  classifier.detectMultiScale(grey, found, neighbors, c.scale_factor, c.min_neighbors, 0,
                              c.min_size, c.max_size);
  std::vector<frames::Box> boxes;
  for (size_t i = 0; i < found.size(); ++i) {
    // The intersection keeps only the part inside the picture: in 768x576, a find of 100x100 at
    // (700, 500) becomes 68x76 at the same corner.
    const cv::Rect r = found[i] & cv::Rect(0, 0, picture.width, picture.height);
    if (r.empty()) continue;
    frames::Box box(r.x, r.y, r.width, r.height);
    // Indexed by i, not by boxes.size(), because the two drift apart once an empty box has been
    // skipped.
    box.attributes.push_back({"neighbors", std::to_string(neighbors[i])});
    boxes.push_back(box);
  }
  return boxes;
}

// Compares box by box at the same index, so the order of the boxes counts as well as their values.
// The reference boxes carry no label or class, which is why the caller passes them in.
void ExpectSameBoxes(const frames::Detections& got, const std::vector<frames::Box>& want,
                     const frames::VideoFrame& picture, const std::string& label, int class_id) {
  EXPECT_EQ(got.frame_width, picture.width);
  EXPECT_EQ(got.frame_height, picture.height);
  // Must stop here on a mismatch, or the loop would index past the end of got.boxes. An ASSERT
  // leaves only this function; the calling test goes on to its next picture.
  ASSERT_EQ(got.boxes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("box " + std::to_string(i));
    const frames::Box& g = got.boxes[i];
    EXPECT_EQ(g.x, want[i].x);
    EXPECT_EQ(g.y, want[i].y);
    EXPECT_EQ(g.width, want[i].width);
    EXPECT_EQ(g.height, want[i].height);
    EXPECT_EQ(g.label, label);
    EXPECT_EQ(g.class_id, class_id);
    // The score is a constant 1; how strong a find is shows only in the neighbors attribute.
    EXPECT_FLOAT_EQ(g.score, 1.0f);
    ASSERT_EQ(g.attributes.size(), 1u);
    EXPECT_EQ(g.attributes[0].name, "neighbors");
    EXPECT_EQ(g.attributes[0].value, want[i].attributes[0].value);
  }
}

TEST_F(CascadeDetectorTest, FindsWhatOpenCvFindsOnTheSamePixels) {
  TempDir dir;
  // Copied under a new name, so that the last case can succeed only through json_file_dir, and its
  // label "torso" has to come from the file's name rather than from a built-in cascade.
  std::filesystem::copy_file(kHaarDir + "haarcascade_upperbody.xml", dir.File("torso.xml"));
  struct Case {
    const char* name;
    frames::PixelFormat format;
    int padding;  // extra bytes per row of the picture the module reads
    // Used as an index bound on the fixture's pictures, so it must not exceed their number.
    size_t frames;
    ModuleParamSet params;
    Cascade cascade;
    const char* label;
    int class_id;
  };
  Cascade fullbody;
  fullbody.file = kHaarDir + "haarcascade_fullbody.xml";
  fullbody.min_neighbors = 2;
  // Copied after min_neighbors is set, so it keeps the 2 and differs in equalize alone.
  Cascade plain_grey = fullbody;
  plain_grey.equalize = false;
  Cascade upperbody;
  upperbody.file = kHaarDir + "haarcascade_upperbody.xml";
  upperbody.scale_factor = 1.2;
  // Matches the parameter "40": a single number stands for a square. In "200x160" the width comes
  // first.
  upperbody.min_size = cv::Size(40, 40);
  upperbody.max_size = cv::Size(200, 160);
  const Case cases[] = {
      {"fullbody on bgr, turned grey",
       frames::PixelFormat::kBgr,
       0,
       test::VtestFramesTest::FrameIndices().size(),
       {{"cascade", "fullbody"}, {"min_neighbors", "2"}},
       fullbody,
       "fullbody",
       0},
      {"fullbody on bgr, padded rows",
       frames::PixelFormat::kBgr,
       40,
       3,
       {{"cascade", "fullbody"}, {"min_neighbors", "2"}, {"label", "person"}, {"class_id", "3"}},
       fullbody,
       "person",
       3},
      {"fullbody on grey, not equalised",
       frames::PixelFormat::kGrey,
       7,
       3,
       {{"cascade", "fullbody"}, {"min_neighbors", "2"}, {"equalize", "false"}},
       plain_grey,
       "fullbody",
       0},
      {"upperbody from a file beside the graph, sizes",
       frames::PixelFormat::kBgr,
       0,
       test::VtestFramesTest::FrameIndices().size(),
       {{"cascade", "torso.xml"},
        {"json_file_dir", dir.path() + "/"},
        {"scale_factor", "1.2"},
        {"min_size", "40"},
        {"max_size", "200x160"}},
       upperbody,
       "torso",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Module> detector = OpenModule("CascadeDetector", c.params);
    ASSERT_TRUE(detector);
    const std::vector<frames::VideoFrame>& pictures =
        c.format == frames::PixelFormat::kBgr ? *bgr_ : *grey_;
    size_t boxes = 0;
    for (size_t i = 0; i < c.frames; ++i) {
      const frames::VideoFrame& original = pictures[i];
      SCOPED_TRACE("frame " + std::to_string(original.index));
      // Only the module gets the padded copy, while the reference reads the original. Equal boxes
      // therefore show that the module steps by the stride and does not take padding for pixels.
      const frames::VideoFrame picture =
          c.padding > 0 ? WithPadding(original, c.padding) : original;
      const std::vector<frames::Box> want = Reference(original, c.cascade);
      ExpectSameBoxes(Detect(detector.get(), picture), want, picture, c.label, c.class_id);
      boxes += want.size();
    }
    // Two empty lists also compare equal, so without this a case that found nothing at all would
    // pass.
    EXPECT_GT(boxes, 0u) << "the pictures hold people";
  }
}

TEST_F(CascadeDetectorTest, ConcurrentWorkersEachGetTheirOwnClassifier) {
  // A classifier keeps its scaled pictures inside: shared by workers at once
  // it would mix their frames.
  std::unique_ptr<Module> detector = OpenModule(
      "CascadeDetector", {{"cascade", "fullbody"}, {"min_neighbors", "2"}, {"min_size", "24x48"}});
  ASSERT_TRUE(detector);
  Cascade fullbody;
  fullbody.file = kHaarDir + "haarcascade_fullbody.xml";
  fullbody.min_neighbors = 2;
  fullbody.min_size = cv::Size(24, 48);
  std::vector<std::vector<frames::Box>> want;
  // Computed on this thread before any worker starts, so the expected boxes come from strictly
  // serial runs.
  for (const frames::VideoFrame& picture : *bgr_) want.push_back(Reference(picture, fullbody));
  // One list per worker, so the threads append without a lock.
  std::vector<frames::Detections> got[3];
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 3; ++w) {
    // w is captured by value because the loop changes it while the threads run; the rest is by
    // reference and outlives them, as they are joined below.
    workers.emplace_back([&, w] {
      // Each starts at another frame, so that different pictures meet.
      for (size_t i = 0; i < bgr_->size(); ++i) {
        got[w].push_back(Detect(detector.get(), (*bgr_)[(i + w * 3) % bgr_->size()]));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (size_t w = 0; w < 3; ++w) {
    ASSERT_EQ(got[w].size(), bgr_->size());
    for (size_t i = 0; i < bgr_->size(); ++i) {
      // Repeats the worker's own formula to find which picture result i belongs to: worker 2 began
      // at picture 6, modulo the number of pictures.
      const size_t k = (i + w * 3) % bgr_->size();
      ExpectSameBoxes(got[w][i], want[k], (*bgr_)[k], "fullbody", 0);
    }
  }
}

TEST(CascadeDetectorParamsTest, RefusesBadParametersWithTheirLines) {
  struct Case {
    ModuleParamSet params;
    // Some entries are only the start of the message, which is enough for the substring search
    // below.
    const char* line;
  };
  const Case cases[] = {
      {{}, "parameter [cascade] is missing"},
      {{{"cascade", "fullbod"}},
       "parameter [cascade] names no known cascade: [fullbod]; known: fullbody, upperbody"},
      {{{"cascade", "fullbody"}, {"min_size", "12x"}},
       "parameter [min_size] must be WxH or a number, 0 to 65536, not [12x]"},
      {{{"cascade", "fullbody"}, {"max_size", "-5"}}, "parameter [max_size] must be"},
      {{{"cascade", "fullbody"}, {"scale_factor", "1"}}, "parameter [scale_factor] must be"},
      {{{"cascade", "fullbody"}, {"min_neighbors", "-1"}}, "parameter [min_neighbors] must be"},
      {{{"cascade", "fullbody"}, {"min_size", "80x80"}, {"max_size", "60x200"}},
       "parameter [max_size] 60x200 is smaller than [min_size] 80x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new sink for each case, in place before the calls, so errors[0] cannot be left over from
    // an earlier case.
    CapturingLogSink sink;
    std::unique_ptr<Module> detector(
        ModuleFactory::Instance()->Create("CascadeDetector", "cascade"));
    ASSERT_TRUE(detector);
    // The same parameters must fail both the check alone and Open, so more than one error may be
    // logged; only the first is examined.
    EXPECT_FALSE(detector->CheckParamSet(c.params));
    EXPECT_FALSE(detector->Open(c.params));
    const std::vector<std::string> errors = sink.Messages(SEVERITY_ERROR, "VISION");
    ASSERT_FALSE(errors.empty());
    // This is the instance name given to Create, not the parameter of the same name: the colon
    // after the bracket tells them apart.
    EXPECT_NE(errors[0].find("[cascade]: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
  }
}

TEST(CascadeDetectorParamsTest, PicturesSmallerThanTheWindowFindNothing) {
  // One detector serves every size and format in turn, so nothing it keeps from one picture may
  // upset the next.
  std::unique_ptr<Module> detector = OpenModule("CascadeDetector", {{"cascade", "fullbody"}});
  ASSERT_TRUE(detector);
  const cv::Size sizes[] = {{1, 1}, {13, 27}, {14, 28}, {100, 20}};
  for (const cv::Size& size : sizes) {
    for (frames::PixelFormat format : {frames::PixelFormat::kGrey, frames::PixelFormat::kBgr}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
                   frames::PixelFormatName(format));
      frames::VideoFrame picture = frames::MakePicture(size.width, size.height, format);
      ASSERT_TRUE(picture.buffer);
      // A single flat level leaves no edges to respond to, even where a window would fit.
      AsMat(picture).setTo(cv::Scalar::all(90));
      const frames::Detections found = Detect(detector.get(), picture);
      EXPECT_TRUE(found.boxes.empty());
      // The picture's size is reported even when no box is found.
      EXPECT_EQ(found.frame_width, size.width);
    }
  }
}

TEST(CascadeDetectorParamsTest, RefusesAtOpenACascadeThatDoesNotLoad) {
  TempDir dir;
  // The root element is never closed, so the parser itself fails, and the expected line holds the
  // start of OpenCV's own exception text. The next file is well-formed but empty, which takes the
  // other path: it parses, yet yields no cascade.
  const std::string garbage = dir.Write("garbage.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>");
  const std::string not_a_cascade =
      dir.Write("empty.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n</opencv_storage>\n");
  struct Case {
    const char* name;
    ModuleParamSet params;
    // A std::string, since the lines are built from the temporary folder's path at run time.
    std::string line;
  };
  const Case cases[] = {
      {"missing file",
       {{"cascade", "absent.xml"}, {"json_file_dir", dir.path() + "/"}},
       "cannot load the cascade [" + dir.File("absent.xml") + "]: no such file"},
      {"broken xml",
       {{"cascade", garbage}},
       "cannot load the cascade [" + garbage + "]: OpenCV(" CV_VERSION ")"},
      {"xml without a cascade",
       {{"cascade", not_a_cascade}},
       "cannot load the cascade [" + not_a_cascade + "]: not a cascade OpenCV can read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogSink sink;
    std::unique_ptr<Module> detector(
        ModuleFactory::Instance()->Create("CascadeDetector", "cascade"));
    ASSERT_TRUE(detector);
    // The parameters are valid in form, so the check accepts them; the file's contents matter only
    // at Open.
    EXPECT_TRUE(detector->CheckParamSet(c.params));
    EXPECT_FALSE(detector->Open(c.params));
    const std::vector<std::string> errors = sink.Messages(SEVERITY_ERROR, "VISION");
    // Exactly one, counted over both calls: the check must log no error and Open must not report
    // the same failure twice.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("[cascade]: " + c.line), std::string::npos) << errors[0];
  }
}

}  // namespace
}  // namespace test
}  // namespace vision
}  // namespace ordalo
