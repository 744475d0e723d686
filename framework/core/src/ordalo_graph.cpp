/*
 * Supports building a graph out of modules and nested subgraph files: checks node names, makes
 * file paths canonical and words the error messages. The set of subgraph paths and the flag saying
 * that a file was already named belong to the calling thread and outlast a single build, so both
 * need resetting between builds on one thread. LogRings does the only real search here, turning
 * the nodes a topological sort left over into readable rings.
 */
#include <ordalo/ordalo_graph.h>
#include <ordalo/ordalo_logging.h>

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
// Whether the failing build on this thread has named its innermost file.
thread_local bool subgraph_file_named = false;

constexpr size_t kRealPathBufferSize = 4096;
static_assert(kRealPathBufferSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

// strerror_r comes in two flavours (GNU returns the text, XSI fills the buffer).
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }
// Overload resolution on the return type of strerror_r picks the matching version at compile time,
// which leaves the other one unused. A nonzero result means the call failed, so the buffer is not
// relied on.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
}  // namespace

// Cuts by length alone without checking that the prefix is there, so call it only for names that
// carry it. A name no longer than the prefix gives an empty string.
std::string NameIgnoreSubgraphPrefix(const std::string& name) {
  const size_t prefix_length = std::strlen(kSubgraphConfigPrefix);
  return name.size() > prefix_length ? name.substr(prefix_length) : std::string();
}

// Only the part after a subgraph prefix is tested, so characters of the prefix itself cannot make
// a name invalid. An empty name passes.
bool IsNodeNameValid(const std::string& name) {
  const std::string bare = IsSubgraphItem(name) ? NameIgnoreSubgraphPrefix(name) : name;
  return bare.find_first_of("/:") == std::string::npos;
}

// Resolves symbolic links and relative parts, so two spellings of one file give the same string
// and can be compared. The path must exist; an empty result means failure.
std::string GetRealPath(const std::string& path) {
  char resolved[kRealPathBufferSize];
  if (!realpath(path.c_str(), resolved)) {
    // Saved first, because the logging calls below may overwrite errno.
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

// The reference is to the calling thread's own set; another thread that calls this gets a
// different one.
std::unordered_set<std::string>& SubgraphPaths() { return subgraph_paths; }

void LogSubgraphPrefixMissing(const std::string& subgraph_name) {
  LOGE(CORE) << "Subgraph's name must set with an prefix [" << kSubgraphConfigPrefix
             << "], wrong name : " << subgraph_name;
}

void LogSubgraphLoop(const std::string& log_prefix, const std::string& subgraph_name) {
  LOGE(CORE) << log_prefix << "A graph analysis loop was detected when parsing the subgraph named ["
             << subgraph_name << "].";
}

void LogRingDetected(const std::string& log_prefix) {
  LOGE(CORE) << log_prefix << "Ring detected.";
}

void LogModuleNameInvalid(const std::string& log_prefix, const std::string& module_name) {
  LOGE(CORE) << log_prefix << "Module[" << module_name
             << "] name invalid. The name of modules or subgraphs can not contain slashes or "
                "risks";
}

void LogModuleNameDuplicated(const std::string& log_prefix, const std::string& module_name) {
  LOGE(CORE) << log_prefix << "Module[" << module_name << "] name duplicated.";
}

void LogSubgraphNameInvalid(const std::string& log_prefix, const std::string& subgraph_name) {
  LOGE(CORE) << log_prefix << "Subgraph[" << subgraph_name
             << "] name invalid. The name of modules or subgraphs can not contain slashes or "
                "risks";
}

void LogSubgraphParseFailed(const std::string& log_prefix, const std::string& subgraph_name) {
  LOGE(CORE) << log_prefix << "Parse subgraph config file failed. subgraph name: " << subgraph_name;
}

void LogSubgraphInitFailed(const std::string& log_prefix, const std::string& subgraph_name) {
  LOGE(CORE) << log_prefix << "Init subgraph[" << subgraph_name << "] failed.";
}

void LogSubgraphNameDuplicated(const std::string& log_prefix, const std::string& subgraph_name) {
  LOGE(CORE) << log_prefix << "Subgraph[" << subgraph_name << "] name duplicated.";
}

void LogDownstreamNotFound(const std::string& log_prefix, const std::string& to_name,
                           const std::string& from_name) {
  LOGE(CORE) << log_prefix << "Unable to find a downstream node named [" << to_name
             << "] for module [" << from_name << "].";
}

void LogNodeNotInGraph(const std::string& node_name, const std::string& graph_name) {
  LOGE(CORE) << "Node named [" << node_name << "] is not belongs to graph named [" << graph_name
             << "].";
}

void LogSubgraphNotFound(const std::string& node_name, const std::string& subgraph_name) {
  LOGE(CORE) << "Can not find node named [" << node_name
             << "]. Interrupt when looking for subgraph named [" << subgraph_name << "].";
}

void LogNodeNotFound(const std::string& node_name) {
  LOGE(CORE) << "Can not find node named [" << node_name << "].";
}

// Only the first call after a reset logs. When a failure is reported from the inside outwards,
// that is the innermost file, and the enclosing subgraphs stay silent.
void LogSubgraphFile(const std::string& prefix, const std::string& name,
                     const std::string& config_path) {
  if (subgraph_file_named) return;
  subgraph_file_named = true;
  LOGE(CORE) << prefix << "Subgraph[" << name << "] is read from the file " << config_path;
}

// Without this reset, a later failing build on the same thread would not name its file.
void ForgetSubgraphFileNote() { subgraph_file_named = false; }

// Expects `unsorted` to hold the nodes a topological sort could not place and `links` to map a
// node to its successors. With a -> b -> c -> a and c -> d, the search from a prints "a -> b -> c
// -> a"; b and c are then skipped as reported, and d finds no way back to itself.
void LogRings(const std::string& prefix, const std::vector<std::string>& unsorted,
              const std::map<std::string, std::set<std::string>>& links) {
  const std::set<std::string> candidates(unsorted.begin(), unsorted.end());
  std::set<std::string> reported;
  for (const std::string& start : unsorted) {
    // Keeps one ring from being printed again from each of its nodes. A further ring is still
    // printed if a node not yet reported lies on it.
    if (reported.count(start)) continue;
    // Breadth first from `start` through the unsorted nodes: the shortest
    // way back to it is a ring; a node with none only stands behind one.
    std::map<std::string, std::string> came_from;
    std::vector<std::string> frontier = {start};
    bool closed = false;
    while (!frontier.empty() && !closed) {
      std::vector<std::string> next_frontier;
      for (const std::string& node : frontier) {
        auto found = links.find(node);
        if (found == links.end()) continue;
        for (const std::string& next : found->second) {
          if (!candidates.count(next)) continue;
          // Tested before the node is recorded, so came_from gets an entry for `start` only when
          // the ring closes. A node linked to itself closes at once and prints as "a -> a".
          if (next == start) {
            came_from[start] = node;
            closed = true;
            break;
          }
          // Only the first arrival is kept, which preserves the shortest way and ends the search
          // even when it runs into a ring that does not contain `start`.
          if (came_from.emplace(next, node).second) next_frontier.push_back(next);
        }
        if (closed) break;
      }
      frontier.swap(next_frontier);
    }
    if (!closed) continue;
    std::vector<std::string> ring = {start};
    // Follows the predecessors back from the closing node, so for a -> b -> c -> a the list
    // becomes a, c, b. Reading it in reverse below restores the direction of the links and ends on
    // `start` again.
    for (std::string node = came_from[start]; node != start; node = came_from[node]) {
      ring.push_back(node);
    }
    std::string text = start;
    for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
      text += " -> " + *it;
      reported.insert(*it);
    }
    LOGE(CORE) << prefix << "The ring: " << text;
  }
}

}  // namespace __help_functions__
}  // namespace ordalo
