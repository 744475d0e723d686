// Downscale: shrinks the picture by an integer factor, each output pixel the
// average of a factor x factor block, into a grey picture of its own under
// kSmallPicture. Reads the source's picture, grey or BGR (turned grey); the
// small picture keeps the source picture's time and index.
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>

#include <memory>
#include <string>

#include "example_common.h"

namespace ordalo {
namespace examples {

class Downscale : public frames::ContractModule {
 public:
  explicit Downscale(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Shrinks the picture by an integer factor (box filter).")
        .Reads(frames::kPicture, "grey or BGR")
        .Writes(frames::kSmallPicture, "grey");
    contract().Param("factor", "shrink factor along each axis", &factor_).Range(1, 16);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* in = Require(*frame, frames::kPicture);
    if (in == nullptr) return -1;
    const int f = factor_;
    const int width = in->width / f;
    const int height = in->height / f;
    if (width < 1 || height < 1) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: a " << in->width << "x" << in->height
                    << " picture is smaller than the factor " << f;
      return -1;
    }
    frames::VideoFrame out = frames::MakePicture(width, height, frames::PixelFormat::kGrey);
    if (!out.buffer) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: out of memory for a picture";
      return -1;
    }
    out.pts = in->pts;
    out.time_base_num = in->time_base_num;
    out.time_base_den = in->time_base_den;
    out.frame_rate_num = in->frame_rate_num;
    out.frame_rate_den = in->frame_rate_den;
    out.index = in->index;
    const int area = f * f;
    for (int y = 0; y < height; ++y) {
      uint8_t* dst = out.row(y);
      for (int x = 0; x < width; ++x) {
        int sum = 0;
        for (int dy = 0; dy < f; ++dy) {
          for (int dx = 0; dx < f; ++dx) sum += GreyLevel(*in, x * f + dx, y * f + dy);
        }
        dst[x] = static_cast<uint8_t>(sum / area);
      }
    }
    frames::kSmallPicture.Put(*frame, std::move(out));
    return 0;
  }

 private:
  int factor_ = 2;  // read by the contract in Open, before any Process
};

ORDALO_REGISTER_MODULE(Downscale, "Downscale");

}  // namespace examples
}  // namespace ordalo
