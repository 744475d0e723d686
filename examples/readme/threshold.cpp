#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>

#include <memory>
#include <string>

namespace frames = ordalo::frames;

// What the module finds, under a key of its own.
struct Brightness {
  double mean = 0;  // of every byte of the picture's pixels
  bool bright = false;
};
constexpr frames::Key<Brightness> kBrightness{"threshold.brightness", "brightness"};

class Threshold : public frames::ContractModule {
 public:
  explicit Threshold(const std::string& name) : ContractModule(name) {
    contract().Describe("Tells bright pictures.").Reads(frames::kPicture).Writes(kBrightness);
    // The member's value is the default; "level": 300 fails the build.
    contract().Param("level", "mean level counted as bright", &level_).Range(0, 255);
  }
  // On the module's worker threads; the frames of one stream in order.
  int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = Require(*frame, frames::kPicture);
    if (picture == nullptr) return -1;  // logged; reports an error for its stream
    double sum = 0;
    for (int y = 0; y < picture->height; ++y) {
      for (size_t i = 0; i < picture->row_bytes(); ++i) sum += picture->row(y)[i];
    }
    Brightness found;
    found.mean = sum / static_cast<double>(picture->row_bytes() * picture->height);
    found.bright = found.mean >= level_;
    kBrightness.Put(*frame, found);
    return 0;  // hand the frame on
  }

 private:
  int level_ = 128;
};
ORDALO_REGISTER_MODULE(Threshold, "Threshold");
