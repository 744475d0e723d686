// Downscale: shrinks the source picture by an integer factor, each output
// pixel the average of a factor x factor block, and attaches the result
// under "example.small_picture".
//
// Parameters: factor, 1 to 16 (2).
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <string>

#include "example_common.h"

namespace ordalo {
namespace examples {

namespace {

bool ReadFactor(const std::string& module, const ModuleParamSet& params, int* factor) {
  const bool known = OnlyKnownParams(module, params, {"factor"});
  return ReadIntParam(module, params, "factor", 1, 16, factor) && known;
}

}  // namespace

class Downscale : public Module {
 public:
  explicit Downscale(const std::string& name) : Module(name) {
    param_register_.SetModuleDesc("Shrinks the picture by an integer factor (box filter).");
    param_register_.Register("factor", "1 to 16 (2)");
  }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    int factor = 2;
    return ReadFactor(GetName(), params, &factor);
  }

  bool Open(ModuleParamSet params) override {
    factor_ = 2;
    return ReadFactor(GetName(), params, &factor_);
  }

  void Close() override {}

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    if (!frame->collection.HasValue(kPictureTag)) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                    << frame->stream_id << "] has no picture";
      return -1;
    }
    const GreyPicture& in = frame->collection.Get<GreyPicture>(kPictureTag);
    const int f = factor_;
    const int width = in.width / f;
    const int height = in.height / f;
    if (width < 1 || height < 1) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: a " << in.width << "x" << in.height
                    << " picture is smaller than the factor " << f;
      return -1;
    }
    GreyPicture out = MakePicture(width, height, in.scale * f);
    if (!out.buffer) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: out of memory for a picture";
      return -1;
    }
    const uint8_t* src = in.data();
    uint8_t* dst = out.data();
    const int area = f * f;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        int sum = 0;
        for (int dy = 0; dy < f; ++dy) {
          const uint8_t* row = src + static_cast<size_t>(y * f + dy) * in.width + x * f;
          for (int dx = 0; dx < f; ++dx) sum += row[dx];
        }
        dst[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(sum / area);
      }
    }
    frame->collection.Add(kSmallPictureTag, std::move(out));
    return 0;
  }

 private:
  int factor_ = 2;  // written by Open only, before any Process
};

ORDALO_REGISTER_MODULE(Downscale, "Downscale");

}  // namespace examples
}  // namespace ordalo
