#include <ordalo/frames/graph_check.h>
#include <ordalo/frames/module.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_pipeline.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ordalo {
namespace frames {

namespace {

// A set of node indices, one bit each: a graph has at most 64 modules, but
// nothing here depends on that.
class NodeSet {
 public:
  explicit NodeSet(size_t size = 0) : words_((size + 63) / 64, 0) {}
  void Add(size_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  bool Has(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1u; }

 private:
  std::vector<uint64_t> words_;
};

bool SameKey(const KeyInfo& a, const KeyInfo& b) {
  if (a.name != b.name) return false;
  if (a.type == nullptr || b.type == nullptr) return a.type == b.type;
  return *a.type == *b.type;
}

// What the check knows about the graph: who feeds whom, and who lies below whom.
class Graph {
 public:
  explicit Graph(const std::vector<GraphNode>& nodes) : nodes_(nodes) {
    const size_t n = nodes.size();
    std::unordered_map<std::string, size_t> by_full_name;
    std::unordered_map<std::string, size_t> by_name;
    for (size_t i = 0; i < n; ++i) {
      by_full_name.emplace(nodes[i].full_name, i);
      by_name.emplace(nodes[i].name, i);
    }
    children_.resize(n);
    std::vector<bool> fed(n, false);
    for (size_t i = 0; i < n; ++i) {
      NodeSet listed(n);
      for (const std::string& next : nodes[i].next) {
        // Links name full names; a bare module name will do. A link to no
        // node is the pipeline's to refuse.
        size_t child = n;
        auto full = by_full_name.find(next);
        if (full != by_full_name.end()) {
          child = full->second;
        } else {
          auto bare = by_name.find(next);
          if (bare != by_name.end()) child = bare->second;
        }
        if (child == n) continue;
        if (child == i || listed.Has(child)) continue;
        listed.Add(child);
        children_[i].push_back(child);
        fed[child] = true;
      }
    }
    below_.assign(n, NodeSet(n));
    for (size_t i = 0; i < n; ++i) {
      std::vector<size_t> stack{i};
      below_[i].Add(i);
      while (!stack.empty()) {
        const size_t at = stack.back();
        stack.pop_back();
        for (size_t child : children_[at]) {
          if (below_[i].Has(child)) continue;
          below_[i].Add(child);
          stack.push_back(child);
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!fed[i]) roots_.push_back(i);
    }
  }

  size_t size() const { return nodes_.size(); }
  const GraphNode& node(size_t i) const { return nodes_[i]; }
  const std::vector<size_t>& roots() const { return roots_; }
  // Whether `b` is `a` or lies below it.
  bool Below(size_t a, size_t b) const { return below_[a].Has(b); }
  // `a` runs before `m` on the frames of `root`: both lie below it and `a`
  // is upstream of `m`.
  bool UpstreamOn(size_t root, size_t a, size_t m) const {
    return a != m && Below(root, a) && Below(a, m);
  }
  // `a` and `m` may handle one frame at the same time: both below one root,
  // neither upstream of the other.
  bool Beside(size_t a, size_t m) const {
    if (a == m || Below(a, m) || Below(m, a)) return false;
    for (size_t root : roots_) {
      if (Below(root, a) && Below(root, m)) return true;
    }
    return false;
  }
  std::string Named(size_t i) const {
    return "[" + nodes_[i].name + "] (" + nodes_[i].class_name + ")";
  }

 private:
  const std::vector<GraphNode>& nodes_;
  std::vector<std::vector<size_t>> children_;
  std::vector<NodeSet> below_;
  std::vector<size_t> roots_;
};

bool DeclaresWrite(const Contract& contract, const KeyInfo& key) {
  for (const KeyDecl& decl : contract.keys()) {
    if (decl.use != KeyUse::kWrites) continue;
    for (const KeyInfo& written : decl.keys) {
      if (SameKey(written, key)) return true;
    }
  }
  return false;
}

// A kWrites key with `key`'s name and another type; null when none.
const KeyInfo* WritesOtherType(const Contract& contract, const KeyInfo& key) {
  for (const KeyDecl& decl : contract.keys()) {
    if (decl.use != KeyUse::kWrites) continue;
    for (const KeyInfo& written : decl.keys) {
      if (written.name == key.name && !SameKey(written, key)) return &written;
    }
  }
  return nullptr;
}

bool WritesAny(const GraphNode& node, const KeyDecl& decl) {
  if (node.contract == nullptr) return false;
  for (const KeyInfo& key : decl.keys) {
    if (DeclaresWrite(*node.contract, key)) return true;
  }
  return false;
}

// Whether the module touches the record under `name` in any way but writing it.
bool Handles(const Contract& contract, const std::string& name) {
  for (const KeyDecl& decl : contract.keys()) {
    if (decl.use == KeyUse::kWrites) continue;
    for (const KeyInfo& key : decl.keys) {
      if (key.name == name) return true;
    }
  }
  return false;
}

std::string KeysText(const KeyDecl& decl) {
  std::string out = decl.keys.size() > 1 ? "one of " : "";
  for (size_t i = 0; i < decl.keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += "[" + decl.keys[i].name + "] (" + decl.keys[i].type_name + ")";
  }
  return out;
}

// "[a]", "[a] and [b]", "[a], [b] and [c]".
std::string Listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string Use(const Graph& graph, size_t m, const KeyDecl& decl) {
  std::string out = "module " + graph.Named(m);
  switch (decl.use) {
    case KeyUse::kChangesInPlace:
      return out + " changes " + KeysText(decl) + " in place";
    case KeyUse::kReadsIfPresent:
      return out + " reads " + KeysText(decl) + " if present";
    default:
      return out + " reads " + KeysText(decl);
  }
}

class Checker {
 public:
  Checker(const std::vector<GraphNode>& nodes,
          const std::vector<std::pair<std::string, const Contract*>>& classes)
      : graph_(nodes), classes_(classes) {
    for (size_t root : graph_.roots()) {
      if (graph_.node(root).produces) producing_.push_back(root);
    }
  }

  GraphCheck Run() {
    for (size_t m = 0; m < graph_.size(); ++m) {
      if (!producing_.empty()) CheckReached(m);
      const Contract* contract = graph_.node(m).contract;
      if (contract == nullptr) continue;
      for (const KeyDecl& decl : contract->keys()) {
        if (decl.keys.empty()) continue;
        if (decl.use == KeyUse::kReads || decl.use == KeyUse::kChangesInPlace) {
          CheckRead(m, decl);
        } else if (decl.use == KeyUse::kReadsIfPresent) {
          CheckOptionalRead(m, decl);
        }
      }
      Grant(m, *contract);
    }
    return std::move(result_);
  }

 private:
  void Add(Finding::Severity severity, size_t m, std::string text) {
    Finding finding;
    finding.severity = severity;
    finding.module = graph_.node(m).name;
    finding.text = std::move(text);
    result_.findings.push_back(std::move(finding));
  }

  // Every module gets frames from some source, unless no root produces any
  // (a graph fed by hand: the runner says so in its own words).
  void CheckReached(size_t m) {
    std::vector<std::string> dead_roots;
    for (size_t root : graph_.roots()) {
      if (!graph_.Below(root, m)) continue;
      if (graph_.node(root).produces) return;
      if (root != m) dead_roots.push_back(graph_.Named(root));
    }
    std::string text = "module " + graph_.Named(m) + " gets no frames: no source is upstream of it";
    if (dead_roots.empty()) {
      text += " and no module feeds it";
    } else {
      text += "; it hangs off " + Listed(dead_roots) +
              (dead_roots.size() > 1 ? ", which are not sources" : ", which is not a source");
    }
    Add(Finding::Severity::kError, m, std::move(text));
  }

  // Whether the frames of `root` reach `m` with one of `decl`'s keys, by the
  // modules upstream of `m` below `root`. `other_types` collects those that
  // write a key of that name as another type.
  bool Available(size_t root, size_t m, const KeyDecl& decl,
                 std::vector<std::string>* other_types) const {
    bool available = false;
    for (size_t a = 0; a < graph_.size(); ++a) {
      if (!graph_.UpstreamOn(root, a, m)) continue;
      const Contract* contract = graph_.node(a).contract;
      // A module without a contract might write anything.
      if (contract == nullptr) return true;
      if (WritesAny(graph_.node(a), decl)) available = true;
      if (other_types == nullptr) continue;
      for (const KeyInfo& key : decl.keys) {
        const KeyInfo* other = WritesOtherType(*contract, key);
        if (other == nullptr) continue;
        const std::string text =
            graph_.Named(a) + " writes [" + other->name + "] as another type: " + other->type_name;
        bool known = false;
        for (const std::string& seen : *other_types) known = known || seen == text;
        if (!known) other_types->push_back(text);
      }
    }
    return available;
  }

  void CheckRead(size_t m, const KeyDecl& decl) {
    std::vector<std::string> failing;
    std::vector<std::string> other_types;
    for (size_t root : producing_) {
      if (!graph_.Below(root, m)) continue;
      if (!Available(root, m, decl, &other_types)) failing.push_back(graph_.Named(root));
    }
    if (failing.empty()) return;
    // Failing only where no upstream module writes the key: every writer
    // the graph has lies off the way the frames take.
    std::vector<std::string> writers;
    for (size_t w = 0; w < graph_.size(); ++w) {
      if (w != m && WritesAny(graph_.node(w), decl)) writers.push_back(graph_.Named(w));
    }
    const Contract& contract = *graph_.node(m).contract;
    std::string text = Use(graph_, m, decl);
    if (contract.is_sink() && writers.empty()) {
      text += ", which no module of the graph writes: the sink would write nothing";
    } else {
      text += ", which no module upstream of it writes on the way from " + Listed(failing);
    }
    for (const std::string& other : other_types) text += "; upstream, " + other;
    if (!writers.empty()) {
      text += "; written by " + Listed(writers) +
              (writers.size() > 1 ? ", which are" : ", which is") +
              " not upstream of it on that way";
    } else {
      std::vector<std::string> class_names;
      for (const auto& known : classes_) {
        if (known.second == nullptr) continue;
        bool writes = false;
        for (const KeyInfo& key : decl.keys) writes = writes || DeclaresWrite(*known.second, key);
        bool listed = false;
        for (const std::string& name : class_names) listed = listed || name == known.first;
        if (writes && !listed) class_names.push_back(known.first);
      }
      if (class_names.empty()) {
        text += "; no module class writes it";
      } else {
        text += "; module classes that write it: ";
        for (size_t i = 0; i < class_names.size(); ++i) {
          text += (i > 0 ? ", " : "") + class_names[i];
        }
      }
    }
    Add(Finding::Severity::kError, m, std::move(text));
  }

  // A key read if present that only a module running beside `m` writes:
  // whether `m` sees it depends on which of the two runs first.
  void CheckOptionalRead(size_t m, const KeyDecl& decl) {
    std::vector<std::string> failing;
    std::vector<std::string> beside;
    for (size_t root : producing_) {
      if (!graph_.Below(root, m) || Available(root, m, decl, nullptr)) continue;
      bool found = false;
      for (size_t w = 0; w < graph_.size(); ++w) {
        if (!graph_.Below(root, w) || !graph_.Beside(w, m) || !WritesAny(graph_.node(w), decl)) {
          continue;
        }
        found = true;
        const std::string named = graph_.Named(w);
        bool listed = false;
        for (const std::string& seen : beside) listed = listed || seen == named;
        if (!listed) beside.push_back(named);
      }
      if (found) failing.push_back(graph_.Named(root));
    }
    if (failing.empty()) return;
    Add(Finding::Severity::kWarning, m,
        Use(graph_, m, decl) + ", which on the way from " + Listed(failing) + " only " +
            Listed(beside) +
            (beside.size() > 1 ? ", running beside it, write" : ", running beside it, writes") +
            ": whether it sees it depends on timing");
  }

  // In place only where no module that may hold the same frame meanwhile
  // looks at the record, or might (a module without a contract).
  void Grant(size_t m, const Contract& contract) {
    for (const KeyDecl& decl : contract.keys()) {
      if (decl.use != KeyUse::kChangesInPlace) continue;
      for (const KeyInfo& key : decl.keys) {
        bool shared = false;
        for (size_t n = 0; n < graph_.size() && !shared; ++n) {
          if (!graph_.Beside(n, m)) continue;
          const Contract* other = graph_.node(n).contract;
          shared = other == nullptr || Handles(*other, key.name);
        }
        if (shared) continue;
        std::pair<std::string, std::string> grant(graph_.node(m).full_name, key.name);
        bool granted = false;
        for (const auto& known : result_.in_place) granted = granted || known == grant;
        if (!granted) result_.in_place.push_back(std::move(grant));
      }
    }
  }

  Graph graph_;
  const std::vector<std::pair<std::string, const Contract*>>& classes_;
  std::vector<size_t> producing_;
  GraphCheck result_;
};

}  // namespace

bool GraphCheck::ok() const {
  for (const Finding& finding : findings) {
    if (finding.severity == Finding::Severity::kError) return false;
  }
  return true;
}

GraphCheck CheckGraph(const std::vector<GraphNode>& nodes,
                      const std::vector<std::pair<std::string, const Contract*>>& classes) {
  return Checker(nodes, classes).Run();
}

void GrantInPlace(const GraphCheck& check, Pipeline& pipeline) {
  if (pipeline.IsRunning()) {
    LOGW(FRAMES) << "Pipeline[" << pipeline.GetName()
                 << "]: in-place grants are handed out before Start only; none given";
    return;
  }
  for (const auto& grant : check.in_place) {
    auto* module = dynamic_cast<HasContract*>(pipeline.GetModule(grant.first));
    if (module != nullptr) module->GrantInPlace(grant.second);
  }
}

}  // namespace frames
}  // namespace ordalo
