// The records only the example modules make, and their keys, for plugins that
// run beside them. The pictures and detections they pass on are the shared
// ones of <ordalo/frames/...>; what is left is the demo's own:
//
//   #include <ordalo/examples/records.h>
//
//   const ordalo::examples::SquareTruth* truth = ordalo::examples::kTruth.Find(*frame);
//   if (truth == nullptr) return -1;  // not from the synthetic source
//
// Values are matched by exact type, so a plugin must use these types rather
// than copies of them. Header only: nothing here needs the example plugin
// itself to be linked, only ordalo::frames.
#ifndef ORDALO_EXAMPLES_RECORDS_H_
#define ORDALO_EXAMPLES_RECORDS_H_

#include <ordalo/frames/key.h>

#include <array>
#include <cstdint>

namespace ordalo {
namespace examples {

// Where SyntheticVideoSource drew the square, in pixels of its picture.
struct SquareTruth {
  int x = 0;
  int y = 0;
  int size = 0;
};

constexpr int kHistogramBins = 16;

// What HistogramStats counted in the picture it looked at.
struct Histogram {
  std::array<uint32_t, kHistogramBins> bins{};
  uint64_t pixels = 0;
  double mean = 0;
  uint64_t bright_pixels = 0;  // at or above the module's bright_threshold
};

// From SyntheticVideoSource.
inline constexpr frames::Key<SquareTruth> kTruth{"example.truth", "truth"};
// From HistogramStats.
inline constexpr frames::Key<Histogram> kHistogram{"example.histogram", "histogram"};

}  // namespace examples
}  // namespace ordalo

#endif  // ORDALO_EXAMPLES_RECORDS_H_
