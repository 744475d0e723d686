/*
 * Puts predictable detections on frames and spells out the message they must produce. The module's
 * Process asks Stamped whether a frame gets a record and takes the record from StampFor; a test
 * can call the same two functions to know what to expect. ExpectedMessage repeats StampFor's
 * numbers as text, so the two must be changed together.
 */
#include "stamp_module.h"

#include <ordalo/frames/module.h>
#include <ordalo/ordalo_module.h>

namespace ordalo {
namespace test {

namespace {

class StampDetections : public frames::ContractModule {
 public:
  explicit StampDetections(const std::string& name) : ContractModule(name) {
    contract().Describe("Stores detections made from each frame's timestamp.");
    contract().Writes(frames::kDetections);
    contract()
        .Param("skip_every", "frames whose timestamp is a multiple of it get none", &skip_every_)
        .Range(0, 1000000);
    contract().Param("label", "the boxes' label", &label_);
  }
  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    // A skipped frame gets no record at all, which differs from a record with no boxes.
    if (Stamped(frame->timestamp, skip_every_)) {
      frames::kDetections.Put(*frame, StampFor(frame->timestamp, label_));
    }
    return 0;
  }

 private:
  int skip_every_ = 0;
  std::string label_ = "square";
};

}  // namespace

void RegisterStampModule() {
  // The initialiser of a function-local static runs once, even with concurrent callers, so later
  // calls do not register again.
  static const bool once = [] {
    ModuleFactory::Instance()->Register(
        "StampDetections", [](const std::string& name) { return new StampDetections(name); });
    return true;
  }();
  (void)once;
}

frames::Detections StampFor(int64_t t, const std::string& label) {
  frames::Detections d;
  d.frame_width = 64;
  d.frame_height = 48;
  // For t = 3 the first box is at (3, 6), and the odd t adds the second.
  d.boxes.push_back({static_cast<int>(t), static_cast<int>(2 * t), 8, 8, label, 0.5f});
  if (t % 2 != 0) d.boxes.push_back({1, 2, 3, 4, label, 0.25f});
  return d;
}

// Zero is tested first, which also keeps the modulo from dividing by zero.
bool Stamped(int64_t t, int skip_every) { return skip_every == 0 || t % skip_every != 0; }

std::string ExpectedMessage(const std::string& stream_id, int64_t t, const std::string& label) {
  // The stream id and label are inserted unescaped, so callers must pass text that needs no JSON
  // escapes.
  std::string text = "{\"stream_id\":\"" + stream_id + "\",\"pts\":" + std::to_string(t) +
                     ",\"time_base\":null,\"time\":null,\"frame_width\":64,\"frame_height\":48,"
                     "\"detections\":[{\"x\":" +
                     std::to_string(t) + ",\"y\":" + std::to_string(2 * t) +
                     ",\"width\":8,\"height\":8,\"label\":\"" + label + "\",\"score\":0.5}";
  if (t % 2 != 0) {
    text +=
        ",{\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"label\":\"" + label + "\",\"score\":0.25}";
  }
  return text + "]}";
}

}  // namespace test
}  // namespace ordalo
