// What ordalo-run knows of a graph before it builds a pipeline from it: its
// modules in walk order, their configuration, nesting and links. Used to
// check the graph, draw it and order the report.
#ifndef ORDALO_TOOLS_RUN_GRAPH_INFO_H_
#define ORDALO_TOOLS_RUN_GRAPH_INFO_H_

#include <ordalo/ordalo_config.h>

#include <string>
#include <vector>

namespace ordalo {
namespace run {

struct ModuleInfo {
  // Node name in the pipeline ("demo/analysis/detector"): the module's name
  // and the key of its profile.
  std::string full_name;
  // The full name without the pipeline's name ("analysis/detector").
  std::string display_name;
  // Names of the subgraphs holding the module, outermost first ({"analysis"}).
  std::vector<std::string> subgraphs;
  ODModuleConfig config;
  bool root = false;  // no upstream module: no input queue, no workers
  // "inline": no input queue, no workers; runs on the thread that hands it
  // each frame.
  bool is_inline = false;
  std::vector<std::string> next;  // full names of the modules it feeds, sorted
};

struct GraphInfo {
  std::string name;                 // the pipeline's name
  std::vector<ModuleInfo> modules;  // depth-first walk order, as the pipeline creates them
};

// Builds the graph of `config` named `name` (reading every subgraph file) and
// describes it in `info`. False when the graph does not build; the graph's own
// ERROR lines have been logged then. Any thread.
bool ReadGraphInfo(const ODGraphConfig& config, const std::string& name, GraphInfo* info);

// The problems that would stop a pipeline from being built out of `info`,
// one line each, all of them rather than the first: module classes that are
// not in `registered_classes`, input queues with fewer than one worker or
// slot, and inline roots. Empty when there is none.
std::vector<std::string> FindGraphProblems(const GraphInfo& info,
                                           const std::vector<std::string>& registered_classes);

// A key of a subgraph's entry ("subgraph:NAME": {...}) that the reader does
// not know, and therefore ignores without a word.
struct IgnoredSubgraphKey {
  std::string file;     // the graph file that holds the entry
  std::string entry;    // "subgraph:analysis"
  std::string key;      // "next_module"
  std::string nearest;  // the known key it is a slip of ("next_modules"), or empty
};

// The unknown keys of every subgraph entry in `graph_path` and in the
// subgraph files it reads, at any depth, in file order. Meant for a graph
// that ReadGraphInfo has read: a file that cannot be read or parsed is
// skipped. Any thread.
std::vector<IgnoredSubgraphKey> FindIgnoredSubgraphKeys(const std::string& graph_path);

// `Subgraph [subgraph:x] in FILE: unknown key "next_module" is ignored; did
// you mean "next_modules"?`, as the reader words the keys of modules; as an
// error (--strict), `subgraph [subgraph:x] in FILE: unknown key
// "next_module"; did you mean "next_modules"?`.
std::string IgnoredKeyText(const IgnoredSubgraphKey& ignored, bool as_error);

// The graph in Graphviz DOT: one box per module with its class, parallelism
// and queue size (roots and inline modules, which have no input queue, say
// so; an inline module's box is dashed), one cluster per subgraph, nested as
// the subgraphs are, and one edge per link.
std::string FormatDot(const GraphInfo& info);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_GRAPH_INFO_H_
