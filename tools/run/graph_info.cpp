/*
 * Turns a graph configuration into a flat description of its modules, checks that description and
 * draws it. ReadGraphInfo walks a temporary graph once and copies out what the other two functions
 * need, so neither of them touches the library's graph again. FindGraphProblems turns the copied
 * figures into messages, and FormatDot regroups the flat list into a tree of subgraphs before
 * writing it. Full names tie the parts together: they decide which modules are roots and name both
 * the boxes and the ends of the edges.
 */
#include "graph_info.h"

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_graph.h>
#include <ordalo/ordalo_pipeline.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace ordalo {
namespace run {

namespace {

// The graph only describes here: no per-node runtime data.
struct NoContext {};

// Cuts at each slash and drops empty pieces, so "analysis//post/" gives {"analysis", "post"} and
// an empty path gives an empty list.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t begin = 0;
  // With `<=`, a path that ends in a slash gets one more round with `begin` equal to the size;
  // `find` then returns npos and the loop breaks without adding a piece.
  while (begin <= path.size()) {
    const size_t slash = path.find('/', begin);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  return parts;
}

// `full` without the leading "name/".
std::string Relative(const std::string& full, const std::string& name) {
  // The slash belongs to the prefix: with the name "demo", "demo/a" becomes "a" while "demo2/a"
  // stays whole.
  const std::string prefix = name + "/";
  if (full.compare(0, prefix.size(), prefix) == 0) return full.substr(prefix.size());
  return full;
}

// Makes a DOT string literal: quotes and backslashes get a backslash in front, and a real newline
// becomes the two characters \n, which Graphviz shows as a line break in a label.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Subgraph clusters as a tree, so nested subgraphs draw nested.
struct Cluster {
  // Borrowed from the GraphInfo being drawn, whose module list must not change while the tree is
  // in use.
  std::vector<const ModuleInfo*> modules;
  std::map<std::string, Cluster> children;
};

// Writes the boxes of one level, then calls itself for each child, two spaces deeper per level.
// `counter` is shared by the whole recursion, so two subgraphs with the same name under different
// parents still get different ids.
void WriteCluster(const Cluster& cluster, int depth, int* counter, std::ostringstream& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (const ModuleInfo* m : cluster.modules) {
    // "analysis/detector" gives "detector". Without a slash, rfind returns npos, and npos + 1
    // wraps to 0, which keeps the whole name.
    std::string label = m->display_name.substr(m->display_name.rfind('/') + 1);
    label += "\n" + m->config.class_name + "\n";
    if (m->root) {
      label += "root, no input queue";
    } else {
      label += "parallelism " + std::to_string(m->config.parallelism) + ", queue " +
               std::to_string(m->config.max_input_queue_size);
    }
    // The full name is the box's id, since short names may repeat in different subgraphs; the
    // edges in FormatDot must use the same id.
    out << indent << Quoted(m->full_name) << " [label=" << Quoted(label)
        << (m->root ? ", peripheries=2" : "") << "];\n";
  }
  for (const auto& child : cluster.children) {
    // Graphviz draws a frame only around subgraphs whose id begins with "cluster", so the prefix
    // matters and the number only makes the id unique.
    out << indent << "subgraph cluster_" << (*counter)++ << " {\n";
    out << indent << "  label=" << Quoted(std::string(kSubgraphConfigPrefix) + child.first)
        << ";\n";
    WriteCluster(child.second, depth + 1, counter, out);
    out << indent << "}\n";
  }
}

}  // namespace

// Builds the graph from a renamed copy of the configuration, so the caller's stays as it was, and
// copies everything wanted out of the nodes before the graph goes away on return.
bool ReadGraphInfo(const ODGraphConfig& config, const std::string& name, GraphInfo* info) {
  ODGraphConfig named = config;
  named.name = name;
  ODGraph<NoContext> graph;
  // Nothing has been written to `info` yet, so a failed build leaves its former content.
  if (!graph.Init(named)) return false;

  info->name = name;
  info->modules.clear();
  // Full names of modules that some other module hands frames to; whatever is missing from it
  // after the walk is a root.
  std::set<std::string> fed;
  for (auto it = graph.DFSBegin(); it != graph.DFSEnd(); ++it) {
    std::shared_ptr<ODGraph<NoContext>::ODNode> node = *it;
    ModuleInfo module;
    module.full_name = node->GetFullName();
    module.display_name = Relative(module.full_name, name);
    // A module directly in the top graph keeps an empty `subgraphs`, because that graph's full
    // name is the pipeline's name itself.
    if (node->graph && node->graph->GetFullName() != name) {
      module.subgraphs = SplitPath(Relative(node->graph->GetFullName(), name));
    }
    module.config = node->GetConfig();
    for (const auto& next : node->GetNext()) {
      module.next.push_back(next->GetFullName());
      fed.insert(next->GetFullName());
    }
    // Sorted so that the edges come out in the same order whatever order GetNext yields.
    std::sort(module.next.begin(), module.next.end());
    info->modules.push_back(std::move(module));
  }
  // Needs a second pass: whether a module is fed is certain only when the links of all modules
  // have been collected.
  for (ModuleInfo& module : info->modules) module.root = fed.count(module.full_name) == 0;
  return true;
}

// Collects messages instead of stopping at the first: per-module checks inside the loop, totals
// after it, and the list of known classes last.
std::vector<std::string> FindGraphProblems(const GraphInfo& info,
                                           const std::vector<std::string>& registered_classes) {
  std::vector<std::string> problems;
  const std::set<std::string> known(registered_classes.begin(), registered_classes.end());
  bool unknown_class = false;
  // Wider than the per-module figure, so that adding up large values does not overflow before the
  // total is compared.
  long long workers = 0;
  for (const ModuleInfo& m : info.modules) {
    const std::string where = "module [" + m.display_name + "]: ";
    if (!known.count(m.config.class_name)) {
      problems.push_back(where + "no module class named [" + m.config.class_name +
                         "] is registered");
      // Only remembered here, so the class list is added once, however many modules have unknown
      // classes.
      unknown_class = true;
    }
    // Root modules have no input queue: their figures are never used.
    if (m.root) continue;
    if (m.config.parallelism < 1) {
      problems.push_back(where + "parallelism must be at least 1, not " +
                         std::to_string(m.config.parallelism));
    }
    if (m.config.max_input_queue_size < 1) {
      problems.push_back(where + "max_input_queue_size must be at least 1, not " +
                         std::to_string(m.config.max_input_queue_size));
    }
    // The library's limits, so that every module above them is named at once.
    if (m.config.parallelism > kMaxParallelism) {
      problems.push_back(where + "parallelism must be at most " + std::to_string(kMaxParallelism) +
                         ", not " + std::to_string(m.config.parallelism));
    }
    if (m.config.max_input_queue_size > kMaxInputQueueSize) {
      problems.push_back(where + "max_input_queue_size must be at most " +
                         std::to_string(kMaxInputQueueSize) + ", not " +
                         std::to_string(m.config.max_input_queue_size));
    }
    // A negative figure has been reported above and must not lower the total: 4 and -3 count as 4
    // workers, not 1.
    if (m.config.parallelism > 0) workers += m.config.parallelism;
  }
  if (workers > kMaxPipelineWorkers) {
    problems.push_back("the graph needs " + std::to_string(workers) +
                       " worker threads; a pipeline runs at most " +
                       std::to_string(kMaxPipelineWorkers));
  }
  // Roots count here, although the loop left them out of the worker total.
  if (info.modules.size() > GetMaxModuleNumber()) {
    problems.push_back("the graph has " + std::to_string(info.modules.size()) +
                       " modules; a pipeline holds at most " +
                       std::to_string(GetMaxModuleNumber()));
  }
  if (unknown_class) {
    std::string line = "registered module classes:";
    // Taken from the argument rather than from `known`, so the caller's order is kept.
    for (const std::string& c : registered_classes) line += " " + c;
    if (registered_classes.empty()) line += " (none)";
    line += "; load others with --plugin";
    problems.push_back(line);
  }
  return problems;
}

// Files each module under its innermost subgraph, then writes boxes and clusters first and the
// edges after them.
std::string FormatDot(const GraphInfo& info) {
  Cluster top;
  for (const ModuleInfo& m : info.modules) {
    Cluster* cluster = &top;
    // operator[] creates a missing level on the way down: {"analysis", "post"} leads to top, then
    // "analysis", then "post". The pointer stays valid because map nodes do not move when others
    // are added.
    for (const std::string& sub : m.subgraphs) cluster = &cluster->children[sub];
    cluster->modules.push_back(&m);
  }
  std::ostringstream out;
  out << "digraph " << Quoted(info.name) << " {\n";
  out << "  rankdir=LR;\n";
  out << "  node [shape=box, style=rounded, fontname=\"Helvetica\"];\n";
  out << "  graph [fontname=\"Helvetica\", style=dashed];\n";
  int counter = 0;
  WriteCluster(top, 1, &counter, out);
  // Edges come last, at the outer level: a box first mentioned by an edge would belong to the
  // place where that edge stands, not to its cluster.
  for (const ModuleInfo& m : info.modules) {
    for (const std::string& next : m.next) {
      out << "  " << Quoted(m.full_name) << " -> " << Quoted(next) << ";\n";
    }
  }
  out << "}\n";
  return out.str();
}

}  // namespace run
}  // namespace ordalo
