// What the example modules share: the data they attach to frames and the tags
// they store it under (in the installed <ordalo/examples/picture.h>, for other
// plugins too), the making of pictures and the reading of their parameters.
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

#include <cstdint>
#include <initializer_list>
#include <string>

namespace ordalo {
namespace examples {

// A picture of `width` x `height` pixels; an empty buffer when out of memory.
GreyPicture MakePicture(int width, int height, int scale);

// Reads the integer parameter `key` into `*value`, which keeps its value when
// the parameter is absent. False, with ERROR, EXAMPLE naming the module, the
// parameter and the accepted range, when the text is not such an integer.
bool ReadIntParam(const std::string& module, const ModuleParamSet& params, const std::string& key,
                  int64_t min, int64_t max, int* value);
bool ReadDoubleParam(const std::string& module, const ModuleParamSet& params,
                     const std::string& key, double min, double max, double* value);
// False, with one ERROR, EXAMPLE line per parameter, when `params` holds a
// parameter that is not in `known` (a misspelt name would otherwise be
// ignored silently). "json_file_dir", which the library adds, is always known.
bool OnlyKnownParams(const std::string& module, const ModuleParamSet& params,
                     std::initializer_list<const char*> known);

}  // namespace examples
}  // namespace ordalo

#endif  // ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_
