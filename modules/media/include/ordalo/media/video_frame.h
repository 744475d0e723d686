// The picture a media source leaves in each frame it produces, and the record
// the media modules (Overlay, VideoWriter, Snapshot) read and draw on.
//
//   const auto& picture =
//       frame->collection.Get<ordalo::media::VideoFrame>(ordalo::media::kVideoFrameTag);
//   const uint8_t* row = picture.data() + y * picture.stride;  // picture.width pixels
//
// Header only and free of FFmpeg, so that modules which merely read pictures
// need nothing beyond this include path.
#ifndef ORDALO_MEDIA_VIDEO_FRAME_H_
#define ORDALO_MEDIA_VIDEO_FRAME_H_

#include <cstdint>
#include <memory>

namespace ordalo {
namespace media {

// The collection tag of a frame's `VideoFrame`.
inline constexpr char kVideoFrameTag[] = "ordalo.video_frame";

// How the bytes of a row are laid out.
enum class PixelFormat {
  kGrey,  // one byte per pixel, the luma of the picture
  kBgr,   // three bytes per pixel: blue, green, red
};

// Bytes per pixel of `format`.
inline int BytesPerPixel(PixelFormat format) { return format == PixelFormat::kBgr ? 3 : 1; }

// One decoded picture on the host. The buffer comes from odCpuMemAlloc and is
// shared by every copy of the record (copies are cheap and see the same
// pixels). Rows start `stride` bytes apart; a row holds `width` pixels of
// BytesPerPixel(format) bytes, and the bytes between its end and the next row
// are padding.
//
// Time: `pts` counts units of `time_base_num / time_base_den` seconds, the
// stream's own time stamps (the frame's `timestamp` carries the same value).
// `frame_rate_num / frame_rate_den` is the stream's nominal frame rate, 0/1
// when the stream does not say. `index` numbers the frames of the stream from
// 0 in the order they were delivered.
struct VideoFrame {
  std::shared_ptr<void> buffer;
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelFormat format = PixelFormat::kGrey;
  int64_t pts = 0;
  int time_base_num = 1;
  int time_base_den = 1;
  int frame_rate_num = 0;
  int frame_rate_den = 1;
  int64_t index = 0;

  const uint8_t* data() const { return static_cast<const uint8_t*>(buffer.get()); }
  uint8_t* data() { return static_cast<uint8_t*>(buffer.get()); }
  // The time stamp in seconds.
  double Seconds() const {
    return time_base_den == 0 ? 0.0 : static_cast<double>(pts) * time_base_num / time_base_den;
  }
};

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MEDIA_VIDEO_FRAME_H_
