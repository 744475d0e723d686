/*
 * Joins the graph description with the built modules for the graph check, and words findings and
 * reader warnings as output lines. GraphNodesOf prepares the input of the check and FindingLines
 * prints its result. Apart from these, ReaderWarnings gathers warnings as a log sink and
 * StrictErrorLine turns one of them into an error. The sink sees only what is logged while it
 * lives, so it has to be made before the graph file is read, on the reading thread.
 */
#include "graph_contracts.h"

#include <ordalo/ordalo_source.h>

#include <algorithm>
#include <cstring>

#include "module_catalog.h"

namespace ordalo {
namespace run {

bool ProducesFrames(const Module& module, bool root) {
  return dynamic_cast<const SourceModule*>(&module) != nullptr || (root && module.HasTransmit());
}

std::vector<frames::GraphNode> GraphNodesOf(const GraphInfo& info, Pipeline& pipeline,
                                            bool roots_produce) {
  std::vector<frames::GraphNode> nodes;
  for (const ModuleInfo& m : info.modules) {
    frames::GraphNode node;
    node.name = m.display_name;
    node.full_name = m.full_name;
    node.class_name = m.config.class_name;
    node.next = m.next;
    const Module* module = pipeline.GetModule(m.full_name);
    // A module the pipeline does not find keeps the node's defaults but stays in the list.
    if (module != nullptr) {
      node.produces = (roots_produce && m.root) || ProducesFrames(*module, m.root);
      node.contract = ContractOf(*module);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<std::string> FindingLines(const frames::GraphCheck& check) {
  std::vector<std::string> lines;
  for (const frames::Finding& f : check.findings) {
    lines.push_back((f.severity == frames::Finding::Severity::kError ? "ERROR: " : "WARNING: ") +
                    f.text);
  }
  return lines;
}

// The sink is registered in the body, after every member is initialized, because another thread
// may log through it at once.
ReaderWarnings::ReaderWarnings() : thread_(std::this_thread::get_id()) { AddLogSink(this); }

ReaderWarnings::~ReaderWarnings() { RemoveLogSink(this); }

void ReaderWarnings::Send(LogSeverity severity, const char* category, const char*, int,
                          const struct tm*, int, const char* message, size_t message_len) {
  // thread_ never changes, so lines of other threads are dropped without taking the lock.
  if (severity != SEVERITY_WARNING || std::strcmp(category, "CORE") != 0 ||
      std::this_thread::get_id() != thread_) {
    return;
  }
  std::string text(message, message_len);
  std::lock_guard<std::mutex> lock(mutex_);
  // A subgraph file is read again for each use of it.
  if (std::find(lines_.begin(), lines_.end(), text) == lines_.end()) {
    lines_.push_back(std::move(text));
  }
}

std::vector<std::string> ReaderWarnings::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string StrictErrorLine(const std::string& warning, const GraphInfo& info, bool in_subgraph) {
  static const std::string kModule = "Module [";
  static const std::string kUnknown = "]: unknown key \"";
  static const std::string kIgnored = "\" is ignored";
  const size_t unknown = warning.find(kUnknown);
  const size_t ignored =
      unknown == std::string::npos ? std::string::npos : warning.find(kIgnored, unknown);
  // Both markers must be present and the prefix must stand at the start, or the positions used
  // below would not delimit a module and a key.
  if (warning.compare(0, kModule.size(), kModule) != 0 || ignored == std::string::npos) {
    return "ERROR: " + warning;
  }
  std::string module = warning.substr(kModule.size(), unknown - kModule.size());
  if (in_subgraph) {
    std::vector<const ModuleInfo*> named;
    for (const ModuleInfo& m : info.modules) {
      const std::string& name = m.display_name;
      // The slash makes "detector" match "analysis/detector" but not "analysis/predetector". The
      // size test keeps the subtraction from wrapping.
      if (!m.subgraphs.empty() && name.size() > module.size() &&
          name.compare(name.size() - module.size() - 1, std::string::npos, "/" + module) == 0) {
        named.push_back(&m);
      }
    }
    // With two matches the warning does not tell which is meant, so the short name stays.
    if (named.size() == 1) module = named[0]->display_name;
  }
  std::string rest = warning.substr(ignored + kIgnored.size());
  if (rest == ".") rest.clear();
  return "ERROR: module [" + module + "]: unknown key \"" +
         warning.substr(unknown + kUnknown.size(), ignored - unknown - kUnknown.size()) +
         "\" in the graph file" + rest;
}

}  // namespace run
}  // namespace ordalo
