// What ordalo-run --list and --inspect print: the registered module classes
// and the parameters they document.
#ifndef ORDALO_TOOLS_RUN_MODULE_CATALOG_H_
#define ORDALO_TOOLS_RUN_MODULE_CATALOG_H_

#include <string>

namespace ordalo {
namespace run {

// One line per class registered with the module factory, sorted: its name,
// whether it is a source, and its description. Creates (and destroys) one
// module of each class to read what it documents. Main thread.
std::string FormatClassList();

// The class's description, kind and parameters with their descriptions, in
// the order the class registered them. False, with `text` untouched, when
// no class of that name is registered. Main thread.
bool FormatClassInspect(const std::string& class_name, std::string* text);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_MODULE_CATALOG_H_
