// Loading libraries of module classes into ordalo-run.
#ifndef ORDALO_TOOLS_RUN_PLUGINS_H_
#define ORDALO_TOOLS_RUN_PLUGINS_H_

#include <string>
#include <vector>

namespace ordalo {
namespace run {

// Where `--plugin name` is loaded from: a name with a "/" as it is; a bare
// file name from the current folder when a file of that name is there, else
// from the first folder of `search_path` (ORDALO_PLUGIN_PATH: folders
// separated by ':') that holds it, else as it is, for the system's loader to
// search like any shared library.
std::string ResolvePlugin(const std::string& name, const std::string& search_path);

// Loads the shared library at `path`, whose module classes register
// themselves with ORDALO_REGISTER_MODULE while it loads. The library stays
// loaded until the process exits: the module factory keeps its creators.
// False with the loader's reason in `error`. On success `warnings` (may be
// null) gets one line for a library that registers no class, that was
// already loaded, or for each class name it registers that was already
// registered (its class replaces the earlier one). Main thread.
bool LoadPlugin(const std::string& path, std::string* error,
                std::vector<std::string>* warnings = nullptr);

// Where the example modules library may be, in the order to try: beside an
// installed ordalo-run and in the build tree, both relative to the folder of
// the running executable.
std::vector<std::string> ExampleModulesCandidates();

// The first of ExampleModulesCandidates() that exists, or empty.
std::string FindExampleModules();
// Where the media modules library (libordalo_media) may be, as above; empty
// when it was not built.
std::vector<std::string> MediaModulesCandidates();
// The first of MediaModulesCandidates() that exists, or empty.
std::string FindMediaModules();
// Where the broker modules library (libordalo_broker) may be, as above;
// empty when it was not built.
std::vector<std::string> BrokerModulesCandidates();
// The first of BrokerModulesCandidates() that exists, or empty.
std::string FindBrokerModules();
// Where the vision modules library (libordalo_vision) may be, as above;
// empty when it was not built.
std::vector<std::string> VisionModulesCandidates();
// The first of VisionModulesCandidates() that exists, or empty.
std::string FindVisionModules();

// Where the plugin that runs Python module files (libordalo_python) may be,
// as above; empty when it was not built.
std::vector<std::string> PythonPluginCandidates();
// The first of PythonPluginCandidates() that exists, or empty.
std::string FindPythonPlugin();

// Loads the Python plugin at `plugin` and runs the Python file `path` in it,
// whose module classes register themselves. False with the reason (for a
// Python error, its traceback) in `error`. Main thread.
bool RunPythonFile(const std::string& plugin, const std::string& path, std::string* error);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_PLUGINS_H_
