// The picture every module library shares: what a source decodes or draws,
// what a downscaler shrinks, what detectors look at and writers encode.
//
//   const frames::VideoFrame* picture = frames::kPicture.Find(*frame);
//   const uint8_t* row = picture->data() + y * picture->stride;  // picture->width pixels
//
// Free of FFmpeg and OpenCV: a module that only reads pictures links
// ordalo::frames and nothing else.
#ifndef ORDALO_FRAMES_VIDEO_FRAME_H_
#define ORDALO_FRAMES_VIDEO_FRAME_H_

#include <ordalo/frames/key.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ordalo {
namespace frames {

// How the bytes of a row are laid out.
enum class PixelFormat {
  kGrey,  // one byte per pixel, the luma of the picture
  kBgr,   // three bytes per pixel: blue, green, red
};

// Bytes per pixel of `format`.
inline int BytesPerPixel(PixelFormat format) { return format == PixelFormat::kBgr ? 3 : 1; }
// "grey" or "bgr".
const char* PixelFormatName(PixelFormat format);

// One picture on the host. The buffer comes from odCpuMemAlloc and is shared
// by every copy of the record (copies are cheap and see the same pixels).
// Rows start `stride` bytes apart; a row holds `width` pixels of
// BytesPerPixel(format) bytes, and the bytes between its end and the next row
// are padding.
//
// Time: `pts` counts units of `time_base_num / time_base_den` seconds, the
// stream's own time stamps (the frame's `timestamp` carries the same value);
// 0/0 when the source knows no time base. `frame_rate_num / frame_rate_den`
// is the stream's nominal frame rate, 0/1 when the stream does not say.
// `index` numbers the frames of the stream from 0 in the order they were
// delivered.
struct VideoFrame {
  std::shared_ptr<void> buffer;
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelFormat format = PixelFormat::kGrey;
  int64_t pts = 0;
  int time_base_num = 0;
  int time_base_den = 0;
  int frame_rate_num = 0;
  int frame_rate_den = 1;
  int64_t index = 0;

  const uint8_t* data() const { return static_cast<const uint8_t*>(buffer.get()); }
  uint8_t* data() { return static_cast<uint8_t*>(buffer.get()); }
  const uint8_t* row(int y) const { return data() + static_cast<size_t>(y) * stride; }
  uint8_t* row(int y) { return data() + static_cast<size_t>(y) * stride; }
  // Bytes of one row's pixels, without its padding.
  size_t row_bytes() const { return static_cast<size_t>(width) * BytesPerPixel(format); }
  // Whether the time base gives `pts` a unit.
  bool time_known() const { return time_base_num > 0 && time_base_den > 0; }
  // The time stamp in seconds; 0 when the time base is unknown.
  double Seconds() const {
    return time_known() ? static_cast<double>(pts) * time_base_num / time_base_den : 0.0;
  }
};

// A picture of `width` x `height` pixels (each 1 to 65536) with a new buffer
// from odCpuMemAlloc, rows 32-byte aligned; its pixels are not set. Time
// fields are left at their defaults. A picture with a null buffer when the
// size is out of range or memory ran out.
VideoFrame MakePicture(int width, int height, PixelFormat format);

// A picture with its own buffer holding the same pixels (and the same size,
// format, time and index) as `picture`; a null buffer when out of memory.
VideoFrame CopyPicture(const VideoFrame& picture);

// The picture a source delivers.
inline constexpr Key<VideoFrame> kPicture{"ordalo.picture", "picture"};
// The picture Downscale makes from kPicture (smaller, grey).
inline constexpr Key<VideoFrame> kSmallPicture{"ordalo.small_picture", "small picture"};
// The picture Overlay draws on: kPicture itself, drawn in place, when nothing
// else holds its buffer; otherwise a drawn copy.
inline constexpr Key<VideoFrame> kDrawnPicture{"ordalo.drawn_picture", "drawn picture"};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_VIDEO_FRAME_H_
