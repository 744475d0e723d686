// Helpers of the vision tests: pictures of a real video decoded with
// FFmpeg's libraries, pictures with padded rows, and running one picture
// through a module.
#ifndef ORDALO_MODULES_VISION_TESTS_VISION_TEST_UTIL_H_
#define ORDALO_MODULES_VISION_TESTS_VISION_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_module.h>

#include <memory>
#include <string>
#include <vector>

namespace ordalo {
namespace vision {
namespace test {

// The pictures of frames `indices` (counted from 0, ascending) of the video
// at `path`, in `format`, rows without padding beyond MakePicture's
// alignment; `index` and `pts` set. Fewer when the video ends first; empty
// after a test failure that says why when it cannot be decoded.
std::vector<frames::VideoFrame> DecodeFrames(const std::string& path,
                                             const std::vector<int>& indices,
                                             frames::PixelFormat format);

// A copy of `picture` whose rows are `extra` bytes (and more, for alignment)
// longer than its pixels; the padding is filled with `fill`.
frames::VideoFrame WithPadding(const frames::VideoFrame& picture, int extra, uint8_t fill = 0xA5);

// A module of `class_name` from the factory, opened with `params`; null
// when it does not exist or does not open.
std::unique_ptr<Module> OpenModule(const std::string& class_name, const ModuleParamSet& params);

// Runs one frame holding `picture` through `module`; the detections it wrote
// (none, with a test failure, when Process failed or wrote none).
frames::Detections Detect(Module* module, const frames::VideoFrame& picture);

// A suite on the same frames of vtest.avi, far enough apart to hold different
// people, decoded once for the suite in BGR (bgr_) and in grey (grey_).
class VtestFramesTest : public ::testing::Test {
 protected:
  static const std::vector<int>& FrameIndices();
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static std::vector<frames::VideoFrame>* bgr_;
  static std::vector<frames::VideoFrame>* grey_;
};

}  // namespace test
}  // namespace vision
}  // namespace ordalo

#endif  // ORDALO_MODULES_VISION_TESTS_VISION_TEST_UTIL_H_
