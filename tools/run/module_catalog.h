// What ordalo-run --list and --inspect print: the registered module classes,
// what they read and write, and the parameters they take.
#ifndef ORDALO_TOOLS_RUN_MODULE_CATALOG_H_
#define ORDALO_TOOLS_RUN_MODULE_CATALOG_H_

#include <ordalo/frames/contract.h>
#include <ordalo/ordalo_module.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ordalo {
namespace run {

// The contract of `module`, or null for a module written without one.
const frames::Contract* ContractOf(const Module& module);

// What `module` is to the pipeline: "source", "sink", "hands frames on
// itself", or empty for a processing module.
std::string KindOf(const Module& module);
// Its one-line description, from its contract or what it documents by hand;
// "(no description)" when it has none.
std::string DescriptionOf(const Module& module);

// One module of every class registered with the module factory, made to read
// what the class declares, and kept while the caller needs its contract (the
// graph check). Main thread.
class ClassSamples {
 public:
  ClassSamples();
  ClassSamples(const ClassSamples&) = delete;
  ClassSamples& operator=(const ClassSamples&) = delete;

  // Every registered class, sorted, and its module (null when its creator
  // made none).
  const std::vector<std::pair<std::string, std::unique_ptr<Module>>>& classes() const {
    return classes_;
  }
  // The classes that have a contract, with it.
  std::vector<std::pair<std::string, const frames::Contract*>> Contracts() const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<Module>>> classes_;
};

// One line per class registered with the module factory, sorted: its name,
// a mark for sources and sinks ("[source]", "[sink]"), and its description.
// Creates (and destroys) one module of each class to read what it declares.
// Main thread.
std::string FormatClassList();

// The class's description and kind, what it reads from and writes to a
// frame, and its parameters with what they accept, their defaults and
// descriptions, all from its contract; for a class without one, the
// parameters it documents and that nothing is checked. False, with `text`
// untouched, when no class of that name is registered. Main thread.
bool FormatClassInspect(const std::string& class_name, std::string* text);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_MODULE_CATALOG_H_
