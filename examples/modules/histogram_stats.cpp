// HistogramStats: a 16-bin grey-level histogram of each picture, its mean
// and its count of bright pixels, attached under "example.histogram".
//
// Parameters: bright_threshold, 1 to 255 (160). Reads
// "example.small_picture" when a Downscale ran before it, else "example.picture".
#include <ordalo/frames/params.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <string>

#include "example_common.h"

namespace ordalo {
namespace examples {

namespace {

bool ReadThreshold(const std::string& module, const ModuleParamSet& params, int* threshold) {
  const bool known =
      frames::params::OnlyKnownParams(kLogCategory, module, params, {"bright_threshold"});
  return frames::params::ReadInt(kLogCategory, module, params, "bright_threshold", 1, 255,
                                 threshold) &&
         known;
}

}  // namespace

class HistogramStats : public Module {
 public:
  explicit HistogramStats(const std::string& name) : Module(name) {
    param_register_.SetModuleDesc("Grey-level histogram, mean and bright pixels of each picture.");
    param_register_.Register("bright_threshold", "level counted as bright, 1 to 255 (160)");
  }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    int threshold = 160;
    return ReadThreshold(GetName(), params, &threshold);
  }

  bool Open(ModuleParamSet params) override {
    bright_threshold_ = 160;
    return ReadThreshold(GetName(), params, &bright_threshold_);
  }

  void Close() override {}

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const char* tag = frame->collection.HasValue(kSmallPictureTag) ? kSmallPictureTag : kPictureTag;
    if (!frame->collection.HasValue(tag)) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                    << frame->stream_id << "] has no picture";
      return -1;
    }
    const GreyPicture& picture = frame->collection.Get<GreyPicture>(tag);
    Histogram histogram;
    const uint8_t* pixels = picture.data();
    const size_t count = static_cast<size_t>(picture.width) * picture.height;
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t v = pixels[i];
      ++histogram.bins[v * kHistogramBins / 256];
      sum += v;
      if (v >= bright_threshold_) ++histogram.bright_pixels;
    }
    histogram.pixels = count;
    histogram.mean = count > 0 ? static_cast<double>(sum) / static_cast<double>(count) : 0.0;
    frame->collection.Add(kHistogramTag, histogram);
    return 0;
  }

 private:
  int bright_threshold_ = 160;  // written by Open only, before any Process
};

ORDALO_REGISTER_MODULE(HistogramStats, "HistogramStats");

}  // namespace examples
}  // namespace ordalo
