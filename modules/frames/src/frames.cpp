// The small pieces of the frame records: type names, pictures, boxes.
#include <cxxabi.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/key.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/stream_control.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_allocator.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ordalo {
namespace frames {

// The demangler returns a malloc'd string, so the unique_ptr releases it with free. When
// demangling fails, the raw type_info name is returned instead.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

ModuleStatus::~ModuleStatus() = default;

StreamControl::~StreamControl() = default;

const char* PixelFormatName(PixelFormat format) {
  return format == PixelFormat::kBgr ? "bgr" : "grey";
}

// Sides outside 1 to 65536 give back a default VideoFrame. If only the allocation fails, size,
// format and stride are filled in but the buffer is empty, so callers must test the buffer, not
// the width. The stride rounds a row up to a multiple of 32: 300 bytes become (300 + 31) & ~31 =
// 320.
VideoFrame MakePicture(int width, int height, PixelFormat format) {
  VideoFrame picture;
  if (width < 1 || height < 1 || width > 65536 || height > 65536) return picture;
  picture.width = width;
  picture.height = height;
  picture.format = format;
  // Rows start on 32 bytes, which vector code likes.
  picture.stride = static_cast<int>((static_cast<size_t>(width) * BytesPerPixel(format) + 31) &
                                    ~static_cast<size_t>(31));
  picture.buffer = odCpuMemAlloc(static_cast<size_t>(picture.stride) * height);
  // A failed allocation still yields a deleter; callers test the pointer.
  if (picture.buffer.get() == nullptr) picture.buffer.reset();
  return picture;
}

VideoFrame CopyPicture(const VideoFrame& picture) {
  VideoFrame copy = MakePicture(picture.width, picture.height, picture.format);
  // On this path the copy has no pixels, and its timing fields and index are not taken over
  // either.
  if (!copy.buffer || picture.data() == nullptr) {
    copy.buffer.reset();
    return copy;
  }
  // Copied row by row because the source may have another stride; padding bytes are not carried
  // over.
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(copy.row(y), picture.row(y), picture.row_bytes());
  }
  copy.pts = picture.pts;
  copy.time_base_num = picture.time_base_num;
  copy.time_base_den = picture.time_base_den;
  copy.frame_rate_num = picture.frame_rate_num;
  copy.frame_rate_den = picture.frame_rate_den;
  copy.index = picture.index;
  return copy;
}

Box ScaledBox(const Box& box, const Detections& detections, int width, int height) {
  if (detections.frame_width <= 0 || detections.frame_height <= 0 || width <= 0 || height <= 0 ||
      (detections.frame_width == width && detections.frame_height == height)) {
    return box;
  }
  const double sx = static_cast<double>(width) / detections.frame_width;
  const double sy = static_cast<double>(height) / detections.frame_height;
  Box scaled = box;
  // The edges scale, so that boxes that touch stay touching.
  scaled.x = static_cast<int>(std::lround(box.x * sx));
  scaled.y = static_cast<int>(std::lround(box.y * sy));
  // Going from 100 to 150 wide, boxes 0 to 33 and 33 to 66 become 0 to 50 and 50 to 99. Rounding
  // each width by itself would give 50 twice and push the second box's edge to 100.
  scaled.width = static_cast<int>(std::lround((box.x + box.width) * sx)) - scaled.x;
  scaled.height = static_cast<int>(std::lround((box.y + box.height) * sy)) - scaled.y;
  return scaled;
}

}  // namespace frames
}  // namespace ordalo
