// Plugins that ordalo-run warns about: built without ORDALO_RUN_TEST_CLASH
// it registers no module class; with it, it registers a class under a name
// the example modules use already.
#include <ordalo/ordalo_module.h>

#if ORDALO_RUN_TEST_CLASH
namespace {

class Impostor : public ordalo::Module {
 public:
  explicit Impostor(const std::string& name) : Module(name) {}
  bool Open(ordalo::ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo>) override { return 0; }
};

}  // namespace

ORDALO_REGISTER_MODULE(Impostor, "Downscale");
#endif
