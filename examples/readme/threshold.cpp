#include <ordalo/ordalo_module.h>

#include <cstdlib>
#include <memory>
#include <string>

class Threshold : public ordalo::Module {
 public:
  explicit Threshold(const std::string& name) : Module(name) {}
  // The node's "custom_params", e.g. {"level": "200"}; false fails the build.
  bool Open(ordalo::ModuleParamSet params) override {
    auto level = params.find("level");
    if (level != params.end()) level_ = std::atoi(level->second.c_str());
    return level_ >= 0 && level_ <= 255;
  }
  void Close() override {}
  // On the module's worker threads; the frames of one stream in order.
  int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
    frame->collection.Add("threshold.level", level_);
    return 0;  // hand the frame on; a negative value reports an error for its stream
  }

 private:
  int level_ = 128;
};
ORDALO_REGISTER_MODULE(Threshold, "Threshold");
