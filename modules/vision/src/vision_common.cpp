#include "vision_common.h"

namespace ordalo {
namespace vision {

cv::Mat AsMat(const frames::VideoFrame& picture) {
  const int type = picture.format == frames::PixelFormat::kBgr ? CV_8UC3 : CV_8UC1;
  // OpenCV takes a non-const pointer but the modules only read through it.
  return cv::Mat(picture.height, picture.width, type, const_cast<uint8_t*>(picture.data()),
                 static_cast<size_t>(picture.stride));
}

}  // namespace vision
}  // namespace ordalo
