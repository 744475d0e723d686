// What the example modules share: their log category and the grey level of a
// picture's pixel. Their records are the shared ones (<ordalo/frames/...>)
// and the demo's own (<ordalo/examples/records.h>, installed for other
// plugins too).
//
// The demo graph runs them in this order:
//   SyntheticVideoSource -> Downscale -> { FrameDiffDetector, HistogramStats } -> DetectionSink
// The source draws a bright square that moves along a known path over a
// textured background and attaches where it drew it; the detector finds the
// square again by frame differencing, and the sink checks one against the other.
#ifndef ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_
#define ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_

#include <ordalo/examples/records.h>
#include <ordalo/frames/video_frame.h>

#include <cstddef>
#include <cstdint>

namespace ordalo {
namespace examples {

// The log category of the example modules, as their contracts take it.
constexpr char kLogCategory[] = "EXAMPLE";

// The grey level of pixel (`x`, `y`): the pixel itself, or the luma of a BGR
// pixel, so that every example module works on both kinds of picture.
inline int GreyLevel(const frames::VideoFrame& picture, int x, int y) {
  const uint8_t* pixel = picture.row(y) + static_cast<size_t>(x) * BytesPerPixel(picture.format);
  return picture.format == frames::PixelFormat::kGrey
             ? pixel[0]
             : (29 * pixel[0] + 150 * pixel[1] + 77 * pixel[2]) >> 8;
}

}  // namespace examples
}  // namespace ordalo

#endif  // ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_
