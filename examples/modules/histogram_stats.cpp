// HistogramStats: a 16-bin grey-level histogram of each picture, its mean
// and its count of bright pixels, stored under examples::kHistogram. Looks at
// the small picture when a Downscale ran before it, else at the source's
// picture (grey or BGR).
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>

#include <memory>
#include <string>

#include "example_common.h"

namespace ordalo {
namespace examples {

class HistogramStats : public frames::ContractModule {
 public:
  explicit HistogramStats(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Grey-level histogram, mean and bright pixels of each picture.")
        .ReadsOneOf(frames::kSmallPicture, frames::kPicture)
        .Writes(kHistogram);
    contract()
        .Param("bright_threshold", "level counted as bright", &bright_threshold_)
        .Range(1, 255);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture =
        RequireOneOf(*frame, frames::kSmallPicture, frames::kPicture);
    if (picture == nullptr) return -1;
    Histogram histogram;
    uint64_t sum = 0;
    for (int y = 0; y < picture->height; ++y) {
      for (int x = 0; x < picture->width; ++x) {
        const int v = GreyLevel(*picture, x, y);
        ++histogram.bins[v * kHistogramBins / 256];
        sum += static_cast<uint64_t>(v);
        if (v >= bright_threshold_) ++histogram.bright_pixels;
      }
    }
    const uint64_t count = static_cast<uint64_t>(picture->width) * picture->height;
    histogram.pixels = count;
    histogram.mean = count > 0 ? static_cast<double>(sum) / static_cast<double>(count) : 0.0;
    kHistogram.Put(*frame, histogram);
    return 0;
  }

 private:
  int bright_threshold_ = 160;  // read by the contract in Open, before any Process
};

ORDALO_REGISTER_MODULE(HistogramStats, "HistogramStats");

}  // namespace examples
}  // namespace ordalo
