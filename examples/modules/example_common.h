// What the example modules share: the data they attach to frames, the tags
// they store it under, and the reading of their parameters.
//
// The demo graph runs them in this order:
//   SyntheticVideoSource -> Downscale -> { MotionDetector, HistogramStats } -> DetectionSink
// The source draws a bright square that moves along a known path over a
// textured background and attaches where it drew it; the detector finds the
// square again by frame differencing, and the sink checks one against the other.
#ifndef ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_
#define ORDALO_EXAMPLES_MODULES_EXAMPLE_COMMON_H_

#include <ordalo/ordalo_common.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace ordalo {
namespace examples {

// Collection tags.
extern const char* const kPictureTag;       // GreyPicture, full size, from the source
extern const char* const kSmallPictureTag;  // GreyPicture, from Downscale
extern const char* const kTruthTag;         // SquareTruth, from the source
extern const char* const kDetectionTag;     // Detection, from MotionDetector
extern const char* const kHistogramTag;     // Histogram, from HistogramStats

// An 8-bit grey picture, rows packed without padding. The buffer comes from
// odCpuMemAlloc and is shared by every copy of the record.
struct GreyPicture {
  std::shared_ptr<void> buffer;
  int width = 0;
  int height = 0;
  int scale = 1;  // source pixels per pixel of this picture, along each axis

  const uint8_t* data() const { return static_cast<const uint8_t*>(buffer.get()); }
  uint8_t* data() { return static_cast<uint8_t*>(buffer.get()); }
};

// A picture of `width` x `height` pixels; an empty buffer when out of memory.
GreyPicture MakePicture(int width, int height, int scale);

// Where the source drew the square, in source pixels.
struct SquareTruth {
  int x = 0;
  int y = 0;
  int size = 0;
};

// What the detector found, in source pixels.
struct Detection {
  bool found = false;
  bool first_frame = false;  // no earlier frame of the stream to compare with
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;  // the precision: source pixels per pixel the detector looked at
};

constexpr int kHistogramBins = 16;

struct Histogram {
  std::array<uint32_t, kHistogramBins> bins{};
  uint64_t pixels = 0;
  double mean = 0;
  uint64_t bright_pixels = 0;  // at or above the module's bright_threshold
};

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
