#include "plugins.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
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

namespace ordalo {
namespace run {

namespace {

std::string ExecutableDir() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

bool LoadPlugin(const std::string& path, std::string* error) {
  // RTLD_NOW reports missing symbols here rather than in the middle of a
  // run; RTLD_GLOBAL lets one plugin use the classes of another loaded before it.
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    const char* reason = dlerror();
    *error = reason ? reason : "unknown loader error";
    return false;
  }
  return true;
}

std::vector<std::string> ExampleModulesCandidates() {
  std::vector<std::string> candidates;
  const std::string dir = ExecutableDir();
  if (dir.empty()) return candidates;
  for (const char* relative : {ORDALO_RUN_INSTALLED_EXAMPLES, ORDALO_RUN_BUILD_TREE_EXAMPLES}) {
    if (relative[0] != '\0') candidates.push_back(dir + relative);
  }
  return candidates;
}

std::string FindExampleModules() {
  for (const std::string& candidate : ExampleModulesCandidates()) {
    if (access(candidate.c_str(), R_OK) == 0) {
      return std::filesystem::path(candidate).lexically_normal().string();
    }
  }
  return "";
}

}  // namespace run
}  // namespace ordalo
