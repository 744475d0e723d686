#include <ordalo/ordalo_graph.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ordalo {
namespace __help_functions__ {

namespace {
// Canonical paths of the subgraph files met by the build on this thread, so
// that graphs built on separate threads do not see each other's files.
thread_local std::unordered_set<std::string> subgraph_paths;

constexpr size_t kRealPathBufferSize = 4096;
static_assert(kRealPathBufferSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

// strerror_r comes in two flavours (GNU returns the text, XSI fills the buffer).
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
}  // namespace

std::string NameIgnoreSubgraphPrefix(const std::string& name) {
  const size_t prefix_length = std::strlen(kSubgraphConfigPrefix);
  return name.size() > prefix_length ? name.substr(prefix_length) : std::string();
}

bool IsNodeNameValid(const std::string& name) {
  const std::string bare = IsSubgraphItem(name) ? NameIgnoreSubgraphPrefix(name) : name;
  return bare.find_first_of("/:") == std::string::npos;
}

std::string GetRealPath(const std::string& path) {
  char resolved[kRealPathBufferSize];
  if (!realpath(path.c_str(), resolved)) {
    const int error = errno;
    // strerror_r: graphs may be built on several threads at once.
    char buffer[256] = {};
    LOGE(CORE) << "Get real path failed, error msg: "
               << ErrorText(strerror_r(error, buffer, sizeof(buffer)), buffer)
               << ". Origin path str: " << path;
    return std::string();
  }
  return std::string(resolved);
}

std::unordered_set<std::string>& SubgraphPaths() { return subgraph_paths; }

}  // namespace __help_functions__
}  // namespace ordalo
