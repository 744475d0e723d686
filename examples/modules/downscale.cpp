// Downscale: shrinks the source picture by an integer factor, each output
// pixel the average of a factor x factor block, and attaches the result
// under "example.small_picture". Reads the synthetic source's
// "example.picture", or else a decoded picture ("ordalo.video_frame", grey or
// BGR, turned grey).
//
// Parameters: factor, 1 to 16 (2).
#include <ordalo/frames/params.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <string>

#include "example_common.h"

namespace ordalo {
namespace examples {

namespace {

bool ReadFactor(const std::string& module, const ModuleParamSet& params, int* factor) {
  const bool known = frames::params::OnlyKnownParams(kLogCategory, module, params, {"factor"});
  return frames::params::ReadInt(kLogCategory, module, params, "factor", 1, 16, factor) && known;
}

// The grey level of a pixel: itself, or the luma of a BGR pixel.
inline int Luma(const uint8_t* pixel, int bpp) {
  return bpp == 1 ? pixel[0] : (29 * pixel[0] + 150 * pixel[1] + 77 * pixel[2]) >> 8;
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
    // The synthetic source's picture, or a decoded video picture.
    const uint8_t* src = nullptr;
    int in_width = 0, in_height = 0, stride = 0, bpp = 1, in_scale = 1;
    if (frame->collection.HasValue(kPictureTag)) {
      const GreyPicture& in = frame->collection.Get<GreyPicture>(kPictureTag);
      src = in.data();
      in_width = in.width;
      in_height = in.height;
      stride = in.width;
      in_scale = in.scale;
    } else if (frame->collection.HasValue(frames::kPicture.name())) {
      const frames::VideoFrame& in =
          frame->collection.Get<frames::VideoFrame>(frames::kPicture.name());
      src = in.data();
      in_width = in.width;
      in_height = in.height;
      stride = in.stride;
      bpp = frames::BytesPerPixel(in.format);
    }
    if (src == nullptr) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                    << frame->stream_id << "] has no picture";
      return -1;
    }
    const int f = factor_;
    const int width = in_width / f;
    const int height = in_height / f;
    if (width < 1 || height < 1) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: a " << in_width << "x" << in_height
                    << " picture is smaller than the factor " << f;
      return -1;
    }
    GreyPicture out = MakePicture(width, height, in_scale * f);
    if (!out.buffer) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: out of memory for a picture";
      return -1;
    }
    uint8_t* dst = out.data();
    const int area = f * f;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        int sum = 0;
        for (int dy = 0; dy < f; ++dy) {
          const uint8_t* row = src + static_cast<size_t>(y * f + dy) * stride + x * f * bpp;
          for (int dx = 0; dx < f; ++dx) sum += Luma(row + dx * bpp, bpp);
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
