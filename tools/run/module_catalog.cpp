/*
 * Describes registered module classes as text by creating a short-lived instance of a class and
 * asking it. Both public functions take the names from the one module factory, so what they show
 * depends on the libraries loaded before the call. They share the helpers that pad names, tell the
 * kind and fetch the description.
 */
#include "module_catalog.h"

#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_source.h>

#include <algorithm>
#include <memory>

namespace ordalo {
namespace run {

namespace {

// Text longer than `width` is returned uncut; the comparison comes first because the unsigned
// subtraction would otherwise wrap to a huge count.
std::string Padded(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// The source test goes first, so a source is called one whatever its HasTransmit says. An empty
// result means an ordinary processing module.
const char* KindOf(const Module& module) {
  if (dynamic_cast<const SourceModule*>(&module) != nullptr) return "source";
  return module.HasTransmit() ? "hands frames on itself" : "";
}

// Returns a copy, since the reference points into a module that its caller soon destroys.
std::string DescriptionOf(const Module& module) {
  const std::string& desc = module.GetParamRegister().GetModuleDesc();
  return desc.empty() ? "(no description)" : desc;
}

}  // namespace

std::string FormatClassList() {
  ModuleFactory* factory = ModuleFactory::Instance();
  const std::vector<std::string> names = factory->GetRegisteredClassNames();
  if (names.empty()) return "no module classes are registered; load some with --plugin\n";
  size_t width = 0;
  for (const std::string& name : names) width = std::max(width, name.size());
  std::string out;
  for (const std::string& name : names) {
    // Owned by this round of the loop, so at most one of these modules exists at a time. The class
    // name also serves as the instance name.
    std::unique_ptr<Module> module(factory->Create(name, name));
    std::string line = Padded(name, width) + "  ";
    if (!module) {
      line += "(its creator made no module)";
    } else {
      const std::string kind = KindOf(*module);
      line += (kind.empty() ? "" : "[" + kind + "] ") + DescriptionOf(*module);
    }
    out += line + "\n";
  }
  return out;
}

bool FormatClassInspect(const std::string& class_name, std::string* text) {
  ModuleFactory* factory = ModuleFactory::Instance();
  const std::vector<std::string> names = factory->GetRegisteredClassNames();
  // Looked up before anything is created, so false means an unknown class and not a creator that
  // failed.
  if (std::find(names.begin(), names.end(), class_name) == names.end()) return false;
  std::unique_ptr<Module> module(factory->Create(class_name, class_name));
  std::string out = "Module class " + class_name + "\n";
  if (!module) {
    *text = out + "  its creator made no module\n";
    // Still true: the class is registered, and the text says that its creator gave nothing.
    return true;
  }
  out += "  " + DescriptionOf(*module) + "\n";
  const std::string kind = KindOf(*module);
  out += "  kind: " + (kind.empty() ? std::string("processing module") : kind) + "\n";
  const auto& params = module->GetParamRegister().GetParams();
  if (params.empty()) {
    out += "\nParameters (custom_params): none documented\n";
  } else {
    out += "\nParameters (custom_params):\n";
    // The longest parameter name sets the column, so the descriptions line up.
    size_t width = 0;
    for (const auto& p : params) width = std::max(width, p.first.size());
    for (const auto& p : params) out += "  " + Padded(p.first, width) + "  " + p.second + "\n";
  }
  *text = out;
  return true;
}

}  // namespace run
}  // namespace ordalo
