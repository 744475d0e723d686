// Module classes that only the tests of ordalo-run load, with --plugin.
#include <ordalo/ordalo_module.h>

namespace {

// Fails every frame whose timestamp is 3; passes the others on.
class FailOnThird : public ordalo::Module {
 public:
  explicit FailOnThird(const std::string& name) : Module(name) {}
  bool Open(ordalo::ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
    return frame->timestamp == 3 ? -1 : 0;
  }
};

// Refuses to open.
class NeverOpens : public ordalo::Module {
 public:
  explicit NeverOpens(const std::string& name) : Module(name) {}
  bool Open(ordalo::ModuleParamSet) override { return false; }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo>) override { return 0; }
};

}  // namespace

ORDALO_REGISTER_MODULE(FailOnThird, "FailOnThird");
ORDALO_REGISTER_MODULE(NeverOpens, "NeverOpens");
