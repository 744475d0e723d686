// Checks a graph against the contracts of its modules before any frame flows:
// a module that reads a key no module upstream of it writes, on some path
// from a source, is an error; so is a sink whose input nothing in the graph
// writes, and a module that no frame can reach. Modules without a contract
// are assumed to read and write anything: they never miss a key and may
// satisfy any read downstream of them (but they too must be reachable).
//
//   std::vector<frames::GraphNode> nodes = ...;   // one per module, with its links
//   frames::GraphCheck check = frames::CheckGraph(nodes);
//   for (const frames::Finding& f : check.findings) ...   // print them
//   if (!check.ok()) return 2;
//   frames::GrantInPlace(check, pipeline);        // before Start
//
// A frame reaches a module only after every parent of the module has handled
// it, and it visits only the modules below the root it came from, so what a
// module can read is what its ancestors below that root wrote. A graph with
// several sources is checked per source. The findings, one line each, in the
// order of the nodes (a module's own in the order of its contract):
//
//   module [m] (Class) reads [key] (Type), which no module upstream of it
//     writes on the way from [root] (Class)[ and [root2] (Class)]
//     [; upstream, [u] (Class) writes [key] as another type: Type]
//     ; written by [w] (Class), which is not upstream of it on that way
//     | ; module classes that write it: A, B     (from `classes`)
//     | ; no module class writes it
//   module [sink] (Class) reads [key] (Type), which no module of the graph
//     writes: the sink would write nothing; module classes that write it: ...
//   module [m] (Class) gets no frames: no source is upstream of it and no
//     module feeds it
//   module [m] (Class) gets no frames: no source is upstream of it; it hangs
//     off [r] (Class), which is not a source
//
// "reads one of [a] (A), [b] (B)" names every alternative of a ReadsOneOf;
// "changes [key] (Type) in place" stands for a ChangesInPlace key. These are
// errors. Unreached modules are reported only when some root produces frames.
// A warning, not an error: a key read if present that on some way only a
// module running beside the reader writes ("..., which on the way from [r]
// (Class) only [w] (Class), running beside it, writes: whether it sees it
// depends on timing").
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
  // may handle the same frame at the same time (below a common root, neither
  // upstream nor downstream of it) reads or changes that key, or lacks a
  // contract.
  std::vector<std::pair<std::string, std::string>> in_place;

  bool ok() const;  // no finding is an error
};

// `classes`, when given, are the module classes the program knows (name and
// contract), so that an error can say which class writes a missing key.
// Links in `next` name full names (a bare name will do); a link to no node
// is ignored. Any thread; reads the contracts only.
GraphCheck CheckGraph(const std::vector<GraphNode>& nodes,
                      const std::vector<std::pair<std::string, const Contract*>>& classes = {});

// Hands each module of `pipeline` (built, not started) the in-place grants of
// `check` (HasContract::GrantInPlace). On a running pipeline it gives none and
// logs a WARNING: frames already on their way were judged without them.
void GrantInPlace(const GraphCheck& check, Pipeline& pipeline);

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_GRAPH_CHECK_H_
