// What ordalo-run checks between building a pipeline and starting it: the
// graph against the contracts of its modules (frames::CheckGraph), and, with
// --strict, the keys of the graph file that the reader ignored.
#ifndef ORDALO_TOOLS_RUN_GRAPH_CONTRACTS_H_
#define ORDALO_TOOLS_RUN_GRAPH_CONTRACTS_H_

#include <ordalo/frames/graph_check.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph_info.h"

namespace ordalo {
namespace run {

// Whether frames come from `module`: a source module, or a root that hands
// frames on by itself.
bool ProducesFrames(const Module& module, bool root);

// The modules of `info`, built in `pipeline` (not started), as the graph
// check takes them, with their contracts (null for a module without one).
// With `roots_produce` every root counts as producing frames: a graph none of
// whose roots produces runs only with --duration, and is checked as if its
// roots brought frames. Main thread.
std::vector<frames::GraphNode> GraphNodesOf(const GraphInfo& info, Pipeline& pipeline,
                                            bool roots_produce);

// One line per finding, in the check's order: "ERROR: " or "WARNING: ", then
// the finding's text.
std::vector<std::string> FindingLines(const frames::GraphCheck& check);

// Collects the WARNING lines of the library's core logged on the thread that
// made it, while it lives: what the graph file reader says of the keys it
// ignores. The lines reach the other sinks as before.
class ReaderWarnings : public LogSink {
 public:
  ReaderWarnings();
  ~ReaderWarnings() override;
  ReaderWarnings(const ReaderWarnings&) = delete;
  ReaderWarnings& operator=(const ReaderWarnings&) = delete;

  void Send(LogSeverity severity, const char* category, const char* file_basename, int line,
            const struct tm* local_time, int microseconds, const char* message,
            size_t message_len) override;

  // The messages so far, each once, in the order they first came.
  std::vector<std::string> lines() const;

 private:
  const std::thread::id thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_ ORDALO_GUARDED_BY(mutex_);
};

// The error --strict makes of one of those warnings: `Module [a]: unknown key
// "next_module" is ignored; did you mean "next_modules"?` gives `ERROR: module
// [a]: unknown key "next_module" in the graph file; did you mean
// "next_modules"?`; any other warning is repeated after "ERROR: ". The
// reader names a module of a subgraph file (`in_subgraph`) as that file
// does; when one module of `info` inside a subgraph has that name, the line
// names it as the rest of ordalo-run does ("analysis/detector").
std::string StrictErrorLine(const std::string& warning, const GraphInfo& info, bool in_subgraph);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_GRAPH_CONTRACTS_H_
