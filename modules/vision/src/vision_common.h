// What the vision modules share: pictures seen as OpenCV matrices without a
// copy, their log category, and how many threads OpenCV may use.
#ifndef ORDALO_MODULES_VISION_VISION_COMMON_H_
#define ORDALO_MODULES_VISION_VISION_COMMON_H_

#include <ordalo/frames/video_frame.h>

#include <opencv2/core.hpp>

namespace ordalo {
namespace vision {

// The log category of the vision modules.
constexpr char kLogCategory[] = "VISION";

// `picture`'s pixels as a matrix over the same buffer, rows `stride` bytes
// apart: CV_8UC1 for grey, CV_8UC3 (blue, green, red, OpenCV's own order)
// for BGR. No copy; the matrix is valid while the picture's buffer lives.
// Read-only use: the buffer may be shared with other modules.
cv::Mat AsMat(const frames::VideoFrame& picture);

}  // namespace vision
}  // namespace ordalo

#endif  // ORDALO_MODULES_VISION_VISION_COMMON_H_
