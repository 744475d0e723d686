// The graph of module nodes built from an ODGraphConfig, with nested subgraphs
// expanded in place, and its depth-first walk.
//
// Lifecycle: construct (empty), Init (reads every subgraph file recursively and
// checks names, links and rings), then only read: nodes, heads, tails, lookups
// and walks, from any number of threads at once. Init and Clear run on one
// thread while nobody reads the graph. The owner keeps its per-node context in
// each node's `data`; the graph never touches it.
//
//   ODGraph<Context> graph;
//   if (!graph.Init(config)) return false;
//   for (auto it = graph.DFSBegin(); it != graph.DFSEnd(); ++it) {
//     auto node = *it;  // module nodes only, subgraphs already entered
//     node->data.something = ...;
//   }
#ifndef ORDALO_GRAPH_H_
#define ORDALO_GRAPH_H_

#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_dag_algorithm.h>

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ordalo {

namespace __help_functions__ {

// The name without its first nine characters ("subgraph:"); empty when the
// name is shorter than that.
std::string NameIgnoreSubgraphPrefix(const std::string& name);
// True when the name, without its "subgraph:" prefix if it has one, holds
// neither "/" nor ":".
bool IsNodeNameValid(const std::string& name);
// Canonical absolute path of an existing file. Logs "Get real path failed, ..."
// and returns the empty string on failure. Any thread.
std::string GetRealPath(const std::string& path);
// The calling thread's set of canonical subgraph file paths met by the graph
// build running on it (emptied when a top-level graph starts Init).
std::unordered_set<std::string>& SubgraphPaths();
// The second line after the innermost "Init subgraph[...] failed." of an
// error found inside a subgraph: the file the subgraph named `name` was read
// from, once per build (the enclosing levels' lines already say the rest).
// ERROR, CORE, after `prefix`. ForgetSubgraphFileNote starts a new build.
void LogSubgraphFile(const std::string& prefix, const std::string& name,
                     const std::string& config_path);
void ForgetSubgraphFileNote();
// The second line after "Ring detected.": each ring among the `unsorted`
// vertices of one level, as its node names in order around it. `links`
// holds every node name of that level with the names it feeds. ERROR, CORE.
void LogRings(const std::string& prefix, const std::vector<std::string>& unsorted,
              const std::map<std::string, std::set<std::string>>& links);

// The graph build's error lines (ERROR, CORE), written by the library so that
// this header needs no logging macros. `log_prefix` is the graph's
// GetLogPrefix(); `graph_name` its GetName(). Any thread.
void LogSubgraphPrefixMissing(const std::string& subgraph_name);
void LogSubgraphLoop(const std::string& log_prefix, const std::string& subgraph_name);
void LogRingDetected(const std::string& log_prefix);
void LogModuleNameInvalid(const std::string& log_prefix, const std::string& module_name);
void LogModuleNameDuplicated(const std::string& log_prefix, const std::string& module_name);
void LogSubgraphNameInvalid(const std::string& log_prefix, const std::string& subgraph_name);
void LogSubgraphParseFailed(const std::string& log_prefix, const std::string& subgraph_name);
void LogSubgraphInitFailed(const std::string& log_prefix, const std::string& subgraph_name);
void LogSubgraphNameDuplicated(const std::string& log_prefix, const std::string& subgraph_name);
void LogDownstreamNotFound(const std::string& log_prefix, const std::string& to_name,
                           const std::string& from_name);
void LogNodeNotInGraph(const std::string& node_name, const std::string& graph_name);
void LogSubgraphNotFound(const std::string& node_name, const std::string& subgraph_name);
void LogNodeNotFound(const std::string& node_name);

}  // namespace __help_functions__

template <typename T>
class ODGraph {
 public:
  struct ODNode;
  class DFSIterator;

  // Walks module nodes depth first, entering subgraphs where the level walk
  // meets them. The graph must outlive the iterator and must not be rebuilt
  // while it is in use. Movable, not copyable; one thread at a time.
  class DFSIterator {
   public:
    DFSIterator(DFSIterator&&) = default;
    DFSIterator& operator=(DFSIterator&&) = default;
    DFSIterator(const DFSIterator&) = delete;
    DFSIterator& operator=(const DFSIterator&) = delete;

    // The current module node; null at the end.
    std::shared_ptr<ODNode> operator*() const;
    // The same node as a plain pointer (null at the end); the graph owns it.
    ODNode* operator->() const;
    // Moves to the next module node; the end stays the end.
    DFSIterator& operator++();
    // Equal when both belong to the same graph, their level positions are
    // equal and, when both stand inside the same subgraph, so are their
    // positions there.
    bool operator==(const DFSIterator& other) const;
    bool operator!=(const DFSIterator& other) const { return !(*this == other); }

   private:
    friend class ODGraph<T>;
    friend struct ODNode;
    DFSIterator(const ODGraph<T>* graph, DAGAlgorithm::DFSIterator dag_iter)
        : graph_(graph), dag_iter_(std::move(dag_iter)) {}
    bool AtLevelEnd() const { return *dag_iter_ < 0; }
    // Called when dag_iter_ has arrived at a vertex. True when the iterator
    // stops there: a module, or a subgraph whose walk yields a node.
    bool Enter();
    // Advances dag_iter_ once and enters what it reaches; true when it stops.
    bool LevelStep();

    const ODGraph<T>* graph_ = nullptr;
    DAGAlgorithm::DFSIterator dag_iter_;
    std::shared_ptr<DFSIterator> subgraph_iter_;
    std::shared_ptr<const ODGraph<T>> subgraph_;
  };

  // One module of the graph, always held by shared pointer.
  struct ODNode {
    T data{};                     // the owner's per-node context; the graph never touches it
    ODModuleConfig config;        // the configuration the node was made from
    ODGraph<T>* graph = nullptr;  // level holding the node; not owned
    // Module nodes fed directly by this one, subgraphs expanded to their heads.
    // Ordered by pointer value: the order means nothing.
    std::set<std::shared_ptr<ODNode>> next;

    const std::string& GetName() const { return config.name; }
    // Full name of the graph, "/" and the node's name.
    std::string GetFullName() const;
    const ODModuleConfig& GetConfig() const { return config; }
    const std::set<std::shared_ptr<ODNode>>& GetNext() const { return next; }
    // The top-level graph of the tree holding the node; null for a node that
    // belongs to no graph.
    ODGraph<T>* GetRootGraph() const;
    // Walk from this node on its root graph: the node, everything downstream
    // of it inside its subgraph, then level by level outwards.
    DFSIterator DFSBegin() const;
    // DFSEnd of the root graph.
    DFSIterator DFSEnd() const;
  };

  ODGraph() = default;
  // Stores the configuration; builds nothing.
  explicit ODGraph(const ODGraphConfig& config) : config_(config) {}
  ~ODGraph() { Clear(); }
  // Nodes point back at their graph: it never moves.
  ODGraph(const ODGraph&) = delete;
  ODGraph& operator=(const ODGraph&) = delete;

  // Replaces the stored configuration with a copy of `config` and builds it.
  bool Init(const ODGraphConfig& config);
  // Builds the graph from the stored configuration on the calling thread,
  // reading every subgraph file. Logs the first error (ERROR, CORE) and
  // returns false; the graph is then unusable until the next Init. Nobody may
  // read the graph meanwhile.
  bool Init();
  // Drops every node, subgraph, head and tail; keeps the configuration. Nodes
  // still held elsewhere lose their `next` links. Same threading as Init.
  void Clear();
  // True when this level has no module and no subgraph.
  bool Empty() const { return vertex_names_.empty(); }

  const ODGraphConfig& GetConfig() const { return config_; }
  const std::string& GetName() const { return config_.name; }
  // The name joined to the enclosing graphs' names with "/".
  std::string GetFullName() const;
  // "[Graph:" + full name + "]: ", the start of the graph's messages.
  std::string GetLogPrefix() const { return "[Graph:" + GetFullName() + "]: "; }
  // Module nodes without an upstream node, subgraphs expanded; filled by Init.
  const std::vector<std::shared_ptr<ODNode>>& GetHeads() const { return heads_; }
  // Module nodes without a downstream node, subgraphs expanded.
  const std::vector<std::shared_ptr<ODNode>>& GetTails() const { return tails_; }
  // A bare name: the first module of that name in walk order, or null
  // silently. A full name ("graph/subgraph/.../module", as GetFullName gives
  // it): that module, or null with one ERROR line. The graph keeps the node.
  std::shared_ptr<ODNode> GetNodeByName(const std::string& name) const;

  // Walk of the whole graph from its heads.
  DFSIterator DFSBegin() const;
  DFSIterator DFSEnd() const { return DFSIterator(this, dag_algorithm_.DFSEnd()); }
  // Walk from the module with this full name; DFSEnd when the name leads to
  // no module. The leading graph name is skipped, not compared.
  DFSIterator DFSBeginFrom(const std::string& full_name) const;
  // Walk from `node` (by its full name); DFSEnd for null.
  DFSIterator DFSBeginFrom(const std::shared_ptr<ODNode>& node) const;

 private:
  struct ModuleVertex {
    int vertex_id;
    std::shared_ptr<ODNode> node;
  };
  struct SubgraphVertex {
    int vertex_id;
    ODSubgraphConfig config;
    std::shared_ptr<ODGraph<T>> graph;
  };

  bool AddModuleVertex(const ODModuleConfig& module_config);
  bool AddSubgraphVertex(const ODSubgraphConfig& subgraph_config);
  bool InitEdges();
  bool AddEdge(int from_vertex, const std::string& from_name, const std::string& to_name,
               std::vector<std::shared_ptr<ODNode>> from_tails);
  void FindHeadsAndTails();
  // Module vertices come first: ids below the number of module configs.
  bool IsModuleVertex(int vertex) const {
    return vertex >= 0 && static_cast<size_t>(vertex) < config_.module_configs.size();
  }
  std::shared_ptr<ODNode> ModuleNodeOf(int vertex) const;
  std::shared_ptr<ODGraph<T>> SubgraphOf(int vertex) const;

  std::unordered_map<std::string, ModuleVertex> module_node_map_;
  std::unordered_map<std::string, SubgraphVertex> subgraph_node_map_;
  std::vector<std::string> vertex_names_;  // node name of each vertex id
  std::vector<std::shared_ptr<ODNode>> heads_;
  std::vector<std::shared_ptr<ODNode>> tails_;
  ODGraphConfig config_;
  DAGAlgorithm dag_algorithm_;
  ODGraph<T>* parent_ = nullptr;  // enclosing graph; null at the top level
};

// ---------------------------------------------------------------------------
// ODNode

template <typename T>
std::string ODGraph<T>::ODNode::GetFullName() const {
  return (graph ? graph->GetFullName() : std::string()) + "/" + GetName();
}

template <typename T>
ODGraph<T>* ODGraph<T>::ODNode::GetRootGraph() const {
  ODGraph<T>* root = graph;
  while (root && root->parent_) root = root->parent_;
  return root;
}

template <typename T>
typename ODGraph<T>::DFSIterator ODGraph<T>::ODNode::DFSBegin() const {
  const ODGraph<T>* root = GetRootGraph();
  if (!root) return DFSIterator(nullptr, DAGAlgorithm::DFSIterator());
  return root->DFSBeginFrom(GetFullName());
}

template <typename T>
typename ODGraph<T>::DFSIterator ODGraph<T>::ODNode::DFSEnd() const {
  const ODGraph<T>* root = GetRootGraph();
  if (!root) return DFSIterator(nullptr, DAGAlgorithm::DFSIterator());
  return root->DFSEnd();
}

// ---------------------------------------------------------------------------
// Building

template <typename T>
bool ODGraph<T>::Init(const ODGraphConfig& config) {
  config_ = config;
  return Init();
}

template <typename T>
bool ODGraph<T>::Init() {
  Clear();
  if (!parent_) {
    __help_functions__::SubgraphPaths().clear();
    __help_functions__::ForgetSubgraphFileNote();
  }
  dag_algorithm_.Reserve(config_.module_configs.size() + config_.subgraph_configs.size());
  for (const ODModuleConfig& module_config : config_.module_configs) {
    if (!AddModuleVertex(module_config)) return false;
  }
  for (const ODSubgraphConfig& subgraph_config : config_.subgraph_configs) {
    if (!IsSubgraphItem(subgraph_config.name)) {
      __help_functions__::LogSubgraphPrefixMissing(subgraph_config.name);
      return false;
    }
    // Only levels below the top record their members' files, so the same file
    // may serve two subgraph members of the top-level graph.
    if (parent_) {
      const std::string real_path = __help_functions__::GetRealPath(subgraph_config.config_path);
      if (real_path.empty()) return false;
      if (!__help_functions__::SubgraphPaths().insert(real_path).second) {
        __help_functions__::LogSubgraphLoop(GetLogPrefix(), subgraph_config.name);
        return false;
      }
    }
    if (!AddSubgraphVertex(subgraph_config)) return false;
  }
  if (!InitEdges()) return false;
  FindHeadsAndTails();
  const std::vector<int> unsorted = dag_algorithm_.TopoSort().second;
  if (!unsorted.empty()) {
    __help_functions__::LogRingDetected(GetLogPrefix());
    std::vector<std::string> unsorted_names;
    for (int vertex : unsorted) unsorted_names.push_back(vertex_names_[vertex]);
    std::map<std::string, std::set<std::string>> links;
    for (const ODModuleConfig& m : config_.module_configs) links[m.name] = m.next_modules;
    for (const ODSubgraphConfig& sg : config_.subgraph_configs) links[sg.name] = sg.next_modules;
    __help_functions__::LogRings(GetLogPrefix(), unsorted_names, links);
    return false;
  }
  return true;
}

template <typename T>
void ODGraph<T>::Clear() {
  // A ring that failed Init links nodes to each other through `next`; drop
  // the links so the nodes do not keep each other alive.
  for (auto& entry : module_node_map_) entry.second.node->next.clear();
  module_node_map_.clear();
  subgraph_node_map_.clear();
  vertex_names_.clear();
  heads_.clear();
  tails_.clear();
  dag_algorithm_ = DAGAlgorithm();
}

template <typename T>
bool ODGraph<T>::AddModuleVertex(const ODModuleConfig& module_config) {
  const std::string& name = module_config.name;
  if (!__help_functions__::IsNodeNameValid(name)) {
    __help_functions__::LogModuleNameInvalid(GetLogPrefix(), name);
    return false;
  }
  if (module_node_map_.count(name)) {
    __help_functions__::LogModuleNameDuplicated(GetLogPrefix(), name);
    return false;
  }
  auto node = std::make_shared<ODNode>();
  node->graph = this;
  node->config = module_config;
  const int vertex = dag_algorithm_.AddVertex();
  vertex_names_.push_back(name);
  module_node_map_.emplace(name, ModuleVertex{vertex, std::move(node)});
  return true;
}

template <typename T>
bool ODGraph<T>::AddSubgraphVertex(const ODSubgraphConfig& subgraph_config) {
  const std::string& name = subgraph_config.name;
  if (!__help_functions__::IsNodeNameValid(name)) {
    __help_functions__::LogSubgraphNameInvalid(GetLogPrefix(), name);
    return false;
  }
  ODGraphConfig child_config;
  if (!child_config.ParseByJSONFile(subgraph_config.config_path)) {
    __help_functions__::LogSubgraphParseFailed(GetLogPrefix(), name);
    return false;
  }
  child_config.name = __help_functions__::NameIgnoreSubgraphPrefix(name);
  auto child = std::make_shared<ODGraph<T>>(child_config);
  child->parent_ = this;
  if (!child->Init()) {
    __help_functions__::LogSubgraphInitFailed(GetLogPrefix(), name);
    __help_functions__::LogSubgraphFile(GetLogPrefix(), name, subgraph_config.config_path);
    return false;
  }
  if (subgraph_node_map_.count(name)) {
    __help_functions__::LogSubgraphNameDuplicated(GetLogPrefix(), name);
    return false;
  }
  const int vertex = dag_algorithm_.AddVertex();
  vertex_names_.push_back(name);
  subgraph_node_map_.emplace(name, SubgraphVertex{vertex, subgraph_config, std::move(child)});
  return true;
}

template <typename T>
bool ODGraph<T>::InitEdges() {
  for (const auto& entry : module_node_map_) {
    const ModuleVertex& source = entry.second;
    for (const std::string& next_name : source.node->config.next_modules) {
      if (!AddEdge(source.vertex_id, entry.first, next_name, {source.node})) return false;
    }
  }
  for (const auto& entry : subgraph_node_map_) {
    const SubgraphVertex& source = entry.second;
    for (const std::string& next_name : source.config.next_modules) {
      if (!AddEdge(source.vertex_id, entry.first, next_name, source.graph->GetTails())) {
        return false;
      }
    }
  }
  return true;
}

// Links the vertex `from_vertex` (named `from_name`, whose output leaves
// through the module nodes `from_tails`) to the node named `to_name` of this
// level.
template <typename T>
bool ODGraph<T>::AddEdge(int from_vertex, const std::string& from_name, const std::string& to_name,
                         std::vector<std::shared_ptr<ODNode>> from_tails) {
  int to_vertex = -1;
  std::vector<std::shared_ptr<ODNode>> to_heads;
  if (IsSubgraphItem(to_name)) {
    auto found = subgraph_node_map_.find(to_name);
    if (found != subgraph_node_map_.end()) {
      to_vertex = found->second.vertex_id;
      to_heads = found->second.graph->GetHeads();
    }
  } else {
    auto found = module_node_map_.find(to_name);
    if (found != module_node_map_.end()) {
      to_vertex = found->second.vertex_id;
      to_heads.push_back(found->second.node);
    }
  }
  if (to_vertex < 0) {
    __help_functions__::LogDownstreamNotFound(GetLogPrefix(), to_name, from_name);
    return false;
  }
  dag_algorithm_.AddEdge(from_vertex, to_vertex);
  for (const auto& tail : from_tails) tail->next.insert(to_heads.begin(), to_heads.end());
  return true;
}

template <typename T>
void ODGraph<T>::FindHeadsAndTails() {
  auto append = [this](const std::vector<int>& vertices, std::vector<std::shared_ptr<ODNode>>* out,
                       bool heads) {
    for (int vertex : vertices) {
      if (IsModuleVertex(vertex)) {
        if (auto node = ModuleNodeOf(vertex)) out->push_back(std::move(node));
      } else if (auto child = SubgraphOf(vertex)) {
        const auto& expanded = heads ? child->GetHeads() : child->GetTails();
        out->insert(out->end(), expanded.begin(), expanded.end());
      }
    }
  };
  append(dag_algorithm_.GetHeads(), &heads_, true);
  append(dag_algorithm_.GetTails(), &tails_, false);
}

template <typename T>
std::shared_ptr<typename ODGraph<T>::ODNode> ODGraph<T>::ModuleNodeOf(int vertex) const {
  if (!IsModuleVertex(vertex) || static_cast<size_t>(vertex) >= vertex_names_.size()) {
    return nullptr;
  }
  auto found = module_node_map_.find(vertex_names_[vertex]);
  return found == module_node_map_.end() ? nullptr : found->second.node;
}

template <typename T>
std::shared_ptr<ODGraph<T>> ODGraph<T>::SubgraphOf(int vertex) const {
  if (vertex < 0 || IsModuleVertex(vertex) || static_cast<size_t>(vertex) >= vertex_names_.size()) {
    return nullptr;
  }
  auto found = subgraph_node_map_.find(vertex_names_[vertex]);
  return found == subgraph_node_map_.end() ? nullptr : found->second.graph;
}

// ---------------------------------------------------------------------------
// Names and lookups

template <typename T>
std::string ODGraph<T>::GetFullName() const {
  if (!parent_) return GetName();
  std::string parent_name = parent_->GetFullName();
  if (parent_name.empty()) return GetName();
  return parent_name + "/" + GetName();
}

template <typename T>
std::shared_ptr<typename ODGraph<T>::ODNode> ODGraph<T>::GetNodeByName(
    const std::string& name) const {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    const size_t slash = name.find('/', begin);
    parts.push_back(
        name.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  if (parts.size() == 1) {
    for (auto it = DFSBegin(); it != DFSEnd(); ++it) {
      if (it->GetName() == name) return *it;
    }
    return nullptr;
  }
  size_t first_subgraph_part = 1;
  if (parts[0] != GetName()) {
    // A graph without a name gives the nodes of its subgraphs full names that
    // begin with the subgraph's name ("sg/m"; its own nodes are "/m"). Such a
    // name is taken as relative to this graph, so every full name the tree
    // hands out resolves here.
    if (GetName().empty()) {
      first_subgraph_part = 0;
    } else {
      __help_functions__::LogNodeNotInGraph(name, GetName());
      return nullptr;
    }
  }
  const ODGraph<T>* level = this;
  for (size_t i = first_subgraph_part; i + 1 < parts.size(); ++i) {
    auto found = level->subgraph_node_map_.find(kSubgraphConfigPrefix + parts[i]);
    if (found == level->subgraph_node_map_.end()) {
      __help_functions__::LogSubgraphNotFound(name, parts[i]);
      return nullptr;
    }
    level = found->second.graph.get();
  }
  auto found = level->module_node_map_.find(parts.back());
  if (found == level->module_node_map_.end()) {
    __help_functions__::LogNodeNotFound(name);
    return nullptr;
  }
  return found->second.node;
}

// ---------------------------------------------------------------------------
// Walks

template <typename T>
typename ODGraph<T>::DFSIterator ODGraph<T>::DFSBegin() const {
  DFSIterator it(this, dag_algorithm_.DFSBegin());
  if (!it.AtLevelEnd() && !it.Enter()) ++it;
  return it;
}

template <typename T>
typename ODGraph<T>::DFSIterator ODGraph<T>::DFSBeginFrom(const std::string& full_name) const {
  size_t skip = GetName().size() + 1;
  if (GetName().empty() && !full_name.empty() && full_name[0] != '/') {
    // Without a graph name the full names of subgraph nodes start directly
    // with the subgraph's name (see GetNodeByName); a bare module name is no
    // full name and leads nowhere.
    if (full_name.find('/') == std::string::npos) return DFSEnd();
    skip = 0;
  }
  if (full_name.size() < skip) return DFSEnd();
  const std::string rest = full_name.substr(skip);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    auto found = module_node_map_.find(rest);
    if (found == module_node_map_.end()) return DFSEnd();
    return DFSIterator(this, dag_algorithm_.DFSBeginFrom(found->second.vertex_id));
  }
  auto found = subgraph_node_map_.find(kSubgraphConfigPrefix + rest.substr(0, slash));
  if (found == subgraph_node_map_.end()) return DFSEnd();
  const std::shared_ptr<ODGraph<T>>& child = found->second.graph;
  DFSIterator child_iter = child->DFSBeginFrom(rest);
  if (child_iter == child->DFSEnd()) return DFSEnd();
  DFSIterator it(this, dag_algorithm_.DFSBeginFrom(found->second.vertex_id));
  it.subgraph_ = child;
  it.subgraph_iter_ = std::make_shared<DFSIterator>(std::move(child_iter));
  return it;
}

template <typename T>
typename ODGraph<T>::DFSIterator ODGraph<T>::DFSBeginFrom(
    const std::shared_ptr<ODNode>& node) const {
  if (!node) return DFSEnd();
  return DFSBeginFrom(node->GetFullName());
}

template <typename T>
std::shared_ptr<typename ODGraph<T>::ODNode> ODGraph<T>::DFSIterator::operator*() const {
  if (!graph_ || AtLevelEnd()) return nullptr;
  if (subgraph_iter_) return **subgraph_iter_;
  return graph_->ModuleNodeOf(*dag_iter_);
}

template <typename T>
typename ODGraph<T>::ODNode* ODGraph<T>::DFSIterator::operator->() const {
  return (**this).get();
}

template <typename T>
typename ODGraph<T>::DFSIterator& ODGraph<T>::DFSIterator::operator++() {
  while (graph_ && !AtLevelEnd()) {
    if (subgraph_iter_) {
      ++*subgraph_iter_;
      if (*subgraph_iter_ != subgraph_->DFSEnd()) break;
    }
    if (LevelStep()) break;
  }
  return *this;
}

template <typename T>
bool ODGraph<T>::DFSIterator::operator==(const DFSIterator& other) const {
  if (graph_ != other.graph_ || dag_iter_ != other.dag_iter_) return false;
  if (subgraph_iter_ && other.subgraph_iter_ && subgraph_ == other.subgraph_) {
    return *subgraph_iter_ == *other.subgraph_iter_;
  }
  return true;
}

template <typename T>
bool ODGraph<T>::DFSIterator::Enter() {
  const int vertex = *dag_iter_;
  if (graph_->IsModuleVertex(vertex)) return true;
  std::shared_ptr<ODGraph<T>> child = graph_->SubgraphOf(vertex);
  if (!child || child->Empty()) return false;
  // A child holding only empty subgraphs is not Empty yet yields nothing:
  // standing on it would give a null node before the end.
  DFSIterator child_iter = child->DFSBegin();
  if (child_iter == child->DFSEnd()) return false;
  subgraph_ = child;
  subgraph_iter_ = std::make_shared<DFSIterator>(std::move(child_iter));
  return true;
}

template <typename T>
bool ODGraph<T>::DFSIterator::LevelStep() {
  ++dag_iter_;
  subgraph_.reset();
  subgraph_iter_.reset();
  if (AtLevelEnd()) return true;
  return Enter();
}

}  // namespace ordalo

#endif  // ORDALO_GRAPH_H_
