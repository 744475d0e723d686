// Checks a graph against the contracts of its modules before any frame flows:
// a module that reads a key no module upstream of it writes, on some path
// from a source, is an error; so is a sink whose input nothing in the graph
// writes, and a module that no frame can reach. Modules without a contract
// are assumed to read and write anything, so they never cause an error and
// may satisfy any read.
//
//   std::vector<frames::GraphNode> nodes = ...;   // one per module, with its links
//   frames::GraphCheck check = frames::CheckGraph(nodes);
//   for (const frames::Finding& f : check.findings) ...   // print them
//   if (!check.ok()) return 2;
//   frames::GrantInPlace(check, pipeline);        // before Start
//
// A frame reaches a module only after every parent of the module has handled
// it, so what a module can read is what its ancestors (on the frame's way
// from its source) wrote. A graph with several sources is checked per source.
#ifndef ORDALO_FRAMES_GRAPH_CHECK_H_
#define ORDALO_FRAMES_GRAPH_CHECK_H_

#include <ordalo/frames/contract.h>

#include <string>
#include <utility>
#include <vector>

namespace ordalo {
class Pipeline;

namespace frames {

struct GraphNode {
  std::string name;       // how findings name the module ("analysis/motion")
  std::string full_name;  // its name in the pipeline ("demo/analysis/motion")
  std::string class_name;
  std::vector<std::string> next;  // full names of the modules it feeds
  // Whether frames come from it: a source module, or a root that hands frames
  // on by itself.
  bool produces = false;
  const Contract* contract = nullptr;  // null for a module without one
};

struct Finding {
  enum class Severity { kError, kWarning };
  Severity severity = Severity::kError;
  std::string module;  // GraphNode::name; empty for the graph as a whole
  std::string text;    // one line, naming the module, the key and its type
};

struct GraphCheck {
  std::vector<Finding> findings;
  // full_name of a module and a key it may change in place: no module that
  // may handle the same frame at the same time reads or changes that key.
  std::vector<std::pair<std::string, std::string>> in_place;

  bool ok() const;  // no finding is an error
};

// `classes`, when given, are the module classes the program knows (name and
// contract), so that an error can say which class writes a missing key.
GraphCheck CheckGraph(const std::vector<GraphNode>& nodes,
                      const std::vector<std::pair<std::string, const Contract*>>& classes = {});

// Hands each module of `pipeline` (built, not started) the in-place grants of
// `check` (HasContract::GrantInPlace).
void GrantInPlace(const GraphCheck& check, Pipeline& pipeline);

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_GRAPH_CHECK_H_
