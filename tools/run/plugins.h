// Loading libraries of module classes into ordalo-run.
#ifndef ORDALO_TOOLS_RUN_PLUGINS_H_
#define ORDALO_TOOLS_RUN_PLUGINS_H_

#include <string>
#include <vector>

namespace ordalo {
namespace run {

// Loads the shared library at `path` (a bare file name is searched like any
// shared library), whose module classes register themselves with
// ORDALO_REGISTER_MODULE while it loads. The library stays loaded until the
// process exits: the module factory keeps its creators. False with the
// loader's reason in `error`. Main thread.
bool LoadPlugin(const std::string& path, std::string* error);

// Where the example modules library may be, in the order to try: beside an
// installed ordalo-run and in the build tree, both relative to the folder of
// the running executable.
std::vector<std::string> ExampleModulesCandidates();

// The first of ExampleModulesCandidates() that exists, or empty.
std::string FindExampleModules();

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_PLUGINS_H_
