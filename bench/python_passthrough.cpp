// CppPassThrough: a module that hands every frame on and does nothing else,
// the C++ peer of a Python pass-through module in bench/python_modules.py.
#include <ordalo/ordalo_module.h>

#include <memory>
#include <string>

namespace {

class CppPassThrough : public ordalo::Module {
 public:
  explicit CppPassThrough(const std::string& name) : Module(name) {}
  bool Open(ordalo::ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo>) override { return 0; }
};

ORDALO_REGISTER_MODULE(CppPassThrough, "CppPassThrough");

}  // namespace
