/*
 * Turns plugin names into paths, loads those libraries into the process and reports what each load
 * changed in the module factory. ResolvePlugin and the Find functions only work out a path;
 * LoadPlugin does the loading. The libraries that come with the runner go through one chain: a
 * Candidates function joins the build's relative paths to the folder of the executable, and
 * FirstExisting picks the first readable one. RunPythonFile builds on LoadPlugin and then calls
 * into the loaded library through a C symbol. The state these steps share lies in the dynamic
 * loader and in the ModuleFactory singleton.
 */
#include "plugins.h"

#include <dlfcn.h>
#include <limits.h>
#include <ordalo/ordalo_module.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

// Paths of the example modules library relative to the folder of the
// ordalo-run executable, set by the build: one for the installed layout and
// one for the build tree.
#ifndef ORDALO_RUN_INSTALLED_EXAMPLES
#define ORDALO_RUN_INSTALLED_EXAMPLES ""
#endif
#ifndef ORDALO_RUN_BUILD_TREE_EXAMPLES
#define ORDALO_RUN_BUILD_TREE_EXAMPLES ""
#endif
// The same for the media modules library, when it was built.
#ifndef ORDALO_RUN_INSTALLED_MEDIA
#define ORDALO_RUN_INSTALLED_MEDIA ""
#endif
#ifndef ORDALO_RUN_BUILD_TREE_MEDIA
#define ORDALO_RUN_BUILD_TREE_MEDIA ""
#endif
// And for the broker modules library (MqttPublisher, JsonLinesSink).
#ifndef ORDALO_RUN_INSTALLED_BROKER
#define ORDALO_RUN_INSTALLED_BROKER ""
#endif
#ifndef ORDALO_RUN_BUILD_TREE_BROKER
#define ORDALO_RUN_BUILD_TREE_BROKER ""
#endif
// And for the vision modules library (detectors on OpenCV).
#ifndef ORDALO_RUN_INSTALLED_VISION
#define ORDALO_RUN_INSTALLED_VISION ""
#endif
#ifndef ORDALO_RUN_BUILD_TREE_VISION
#define ORDALO_RUN_BUILD_TREE_VISION ""
#endif

// And for the plugin that runs Python module files.
#ifndef ORDALO_RUN_INSTALLED_PYTHON
#define ORDALO_RUN_INSTALLED_PYTHON ""
#endif
#ifndef ORDALO_RUN_BUILD_TREE_PYTHON
#define ORDALO_RUN_BUILD_TREE_PYTHON ""
#endif

namespace ordalo {
namespace run {

namespace {

// The folder keeps its trailing slash, so "/opt/bin/ordalo-run" gives "/opt/bin/" and a relative
// path can be appended directly. Empty when the link cannot be read.
std::string ExecutableDir() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length has to come from its result.
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw: a missing path or an unreadable folder simply counts
  // as no file.
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string ResolvePlugin(const std::string& name, const std::string& search_path) {
  if (name.find('/') != std::string::npos) return name;
  // dlopen itself would never look in the current folder for a bare name.
  if (IsFile(name)) return "./" + name;
  size_t begin = 0;
  // With "/a:/b/" and "x.so" this tries "/a/x.so", then "/b/x.so". The last folder has no ':'
  // after it, so end becomes the size and begin moves one past it, which ends the loop. Empty
  // entries, as in "/a::/b", are skipped.
  while (begin <= search_path.size()) {
    size_t end = search_path.find(':', begin);
    if (end == std::string::npos) end = search_path.size();
    const std::string dir = search_path.substr(begin, end - begin);
    if (!dir.empty()) {
      const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (IsFile(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return name;
}

bool LoadPlugin(const std::string& path, std::string* error, std::vector<std::string>* warnings) {
  ModuleFactory* factory = ModuleFactory::Instance();
  // Copied before the load because classes register while dlopen runs; what the history gains is
  // this library's share.
  const std::vector<std::string> before = factory->GetRegistrationHistory();
  // RTLD_NOLOAD only asks whether the library is in the process. It must come before the real
  // load, after which the answer would be yes for every library.
  const bool already_loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
  // RTLD_NOW reports missing symbols here rather than in the middle of a
  // run; RTLD_GLOBAL lets one plugin use the classes of another loaded before it.
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    const char* reason = dlerror();
    *error = reason ? reason : "unknown loader error";
    return false;
  }
  if (warnings == nullptr) return true;
  // Loading a library again does not run its registrations again, so without this branch it would
  // be reported below as registering no class.
  if (already_loaded) {
    warnings->push_back("plugin " + path + " is already loaded; its classes are registered");
    return true;
  }
  const std::vector<std::string> after = factory->GetRegistrationHistory();
  std::set<std::string> known(before.begin(), before.end());
  if (after.size() <= before.size()) {
    warnings->push_back("plugin " + path + " registers no module class");
  }
  // Entries from before.size() on are new, which relies on the history growing only at its end.
  // [A, B] before and [A, B, B, C] after give one warning, for B.
  for (size_t i = before.size(); i < after.size(); ++i) {
    if (!known.insert(after[i]).second) {
      warnings->push_back("plugin " + path + " registers module class [" + after[i] +
                          "], which was already registered: the plugin's class replaces it");
    }
  }
  return true;
}

namespace {

std::vector<std::string> Candidates(const char* installed, const char* build_tree) {
  std::vector<std::string> candidates;
  const std::string dir = ExecutableDir();
  if (dir.empty()) return candidates;
  for (const char* relative : {installed, build_tree}) {
    // An empty relative path is skipped; joined to dir it would name the folder itself, which
    // exists.
    if (relative[0] != '\0') candidates.push_back(dir + relative);
  }
  return candidates;
}

std::string FirstExisting(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), R_OK) == 0) {
      // Works on the text alone: "/opt/bin/../lib/x.so" becomes "/opt/lib/x.so".
      return std::filesystem::path(candidate).lexically_normal().string();
    }
  }
  return "";
}

}  // namespace

std::vector<std::string> ExampleModulesCandidates() {
  return Candidates(ORDALO_RUN_INSTALLED_EXAMPLES, ORDALO_RUN_BUILD_TREE_EXAMPLES);
}

std::string FindExampleModules() { return FirstExisting(ExampleModulesCandidates()); }

std::vector<std::string> MediaModulesCandidates() {
  return Candidates(ORDALO_RUN_INSTALLED_MEDIA, ORDALO_RUN_BUILD_TREE_MEDIA);
}

std::string FindMediaModules() { return FirstExisting(MediaModulesCandidates()); }

std::vector<std::string> BrokerModulesCandidates() {
  return Candidates(ORDALO_RUN_INSTALLED_BROKER, ORDALO_RUN_BUILD_TREE_BROKER);
}

std::string FindBrokerModules() { return FirstExisting(BrokerModulesCandidates()); }

std::vector<std::string> VisionModulesCandidates() {
  return Candidates(ORDALO_RUN_INSTALLED_VISION, ORDALO_RUN_BUILD_TREE_VISION);
}

std::string FindVisionModules() { return FirstExisting(VisionModulesCandidates()); }

std::vector<std::string> PythonPluginCandidates() {
  return Candidates(ORDALO_RUN_INSTALLED_PYTHON, ORDALO_RUN_BUILD_TREE_PYTHON);
}

std::string FindPythonPlugin() { return FirstExisting(PythonPluginCandidates()); }

bool RunPythonFile(const std::string& plugin, const std::string& path, std::string* error) {
  // No warnings are asked for, so running several files through one plugin does not report it as
  // already loaded.
  if (!LoadPlugin(plugin, error)) return false;
  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  using RunFile = int (*)(const char*, char*, size_t);
  // dlsym returns an untyped address, so the compiler cannot check RunFile against the plugin's
  // function; the two must be changed together.
  auto run = handle != nullptr ? reinterpret_cast<RunFile>(dlsym(handle, "ordalo_python_run_file"))
                               : nullptr;
  if (run == nullptr) {
    *error = plugin + " is not the Python plugin (no ordalo_python_run_file)";
    return false;
  }
  // Zero-filled, so a failure that writes no reason gives an empty error text.
  std::vector<char> reason(8192, '\0');
  if (run(path.c_str(), reason.data(), reason.size()) != 0) {
    *error = reason.data();
    return false;
  }
  return true;
}

}  // namespace run
}  // namespace ordalo
