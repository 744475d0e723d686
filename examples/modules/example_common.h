// What the example modules share: the data they attach to frames and the tags
// they store it under (in the installed <ordalo/examples/picture.h>, for other
// plugins too), the making of pictures and their log category.
//
// The demo graph runs them in this order:
//   SyntheticVideoSource -> Downscale -> { MotionDetector, HistogramStats } -> DetectionSink
// The source draws a bright square that moves along a known path over a
// textured background and attaches where it drew it; the detector finds the
// square again by frame differencing, and the sink checks one against the other.
#ifndef ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_
#define ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_

#include <ordalo/examples/picture.h>
#include <ordalo/ordalo_common.h>

namespace ordalo {
namespace examples {

// The log category of the example modules; their parameter readers
// (module_params.h) take it as an argument.
constexpr char kLogCategory[] = "EXAMPLE";

// A picture of `width` x `height` pixels; an empty buffer when out of memory.
GreyPicture MakePicture(int width, int height, int scale);

}  // namespace examples
}  // namespace ordalo

#endif  // ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_
