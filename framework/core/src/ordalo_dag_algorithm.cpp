/*
 * Keeps a directed graph as two parallel arrays, edges_ and indegrees_, indexed by the number
 * AddVertex returned, and derives degrees, heads, tails, a topological order and depth-first walks
 * from them. AddEdge does not look for cycles; TopoSort reveals them by returning the vertices it
 * could not order. Walk iterators point back at the graph and size their visited marks when
 * created, so the graph must outlive them and gain no vertices during a walk.
 */
#include <ordalo/ordalo_dag_algorithm.h>

namespace ordalo {

void DAGAlgorithm::Reserve(uint64_t num_vertices) { edges_.reserve(num_vertices); }

int DAGAlgorithm::AddVertex() {
  edges_.emplace_back();
  indegrees_.push_back(0);
  return static_cast<int>(indegrees_.size()) - 1;
}

bool DAGAlgorithm::AddEdge(int from, int to) {
  if (!IsVertex(from) || !IsVertex(to)) return false;
  // A repeated edge is refused before the count goes up: TopoSort takes off one per stored
  // successor, so a double count would never reach zero.
  if (!edges_[from].insert(to).second) return false;
  ++indegrees_[to];
  return true;
}

int DAGAlgorithm::GetIndegree(int vertex) const {
  return IsVertex(vertex) ? indegrees_[vertex] : -1;
}

int DAGAlgorithm::GetOutdegree(int vertex) const {
  return IsVertex(vertex) ? static_cast<int>(edges_[vertex].size()) : -1;
}

std::vector<int> DAGAlgorithm::GetHeads() const {
  std::vector<int> heads;
  for (size_t v = 0; v < indegrees_.size(); ++v) {
    if (indegrees_[v] == 0) heads.push_back(static_cast<int>(v));
  }
  return heads;
}

std::vector<int> DAGAlgorithm::GetTails() const {
  std::vector<int> tails;
  for (size_t v = 0; v < edges_.size(); ++v) {
    if (edges_[v].empty()) tails.push_back(static_cast<int>(v));
  }
  return tails;
}

std::pair<std::vector<int>, std::vector<int>> DAGAlgorithm::TopoSort() const {
  constexpr int kRemoved = -1;
  std::vector<int> remaining = indegrees_;
  std::vector<int> sorted;
  sorted.reserve(remaining.size());
  // A vertex freed behind the cursor waits for the next pass, which fixes the
  // order callers (and their tests) see.
  bool removed_any = true;
  // For edges 2->0 and 0->1 the first pass takes only 2; the second takes 0 and then 1, freed
  // ahead of the cursor, giving 2, 0, 1. A pass that removes nothing ends the loop, leaving cycles
  // and whatever lies behind them.
  while (removed_any) {
    removed_any = false;
    for (size_t v = 0; v < remaining.size(); ++v) {
      if (remaining[v] != 0) continue;
      sorted.push_back(static_cast<int>(v));
      for (int succ : edges_[v]) --remaining[succ];
      remaining[v] = kRemoved;
      removed_any = true;
    }
  }
  std::vector<int> unsorted;
  for (size_t v = 0; v < remaining.size(); ++v) {
    if (remaining[v] != kRemoved) unsorted.push_back(static_cast<int>(v));
  }
  return {std::move(sorted), std::move(unsorted)};
}

DAGAlgorithm::DFSIterator DAGAlgorithm::DFSBegin() const {
  DFSIterator it(this);
  it.visited_.assign(indegrees_.size(), false);
  // Ascending pushes leave the highest head on top: the walk starts there.
  for (int head : GetHeads()) it.stack_.push(head);
  if (!it.stack_.empty()) it.MarkTop();
  return it;
}

DAGAlgorithm::DFSIterator DAGAlgorithm::DFSBeginFrom(int vertex) const {
  if (!IsVertex(vertex)) return DFSEnd();
  DFSIterator it(this);
  it.visited_.assign(indegrees_.size(), false);
  it.stack_.push(vertex);
  it.MarkTop();
  return it;
}

DAGAlgorithm::DFSIterator DAGAlgorithm::DFSEnd() const { return DFSIterator(this); }

int DAGAlgorithm::DFSIterator::operator*() const { return stack_.empty() ? -1 : stack_.top(); }

void DAGAlgorithm::DFSIterator::MarkTop() { visited_[stack_.top()] = true; }

// The top stays on the stack while its successors are walked, so each step rescans its edges for
// an unvisited one and pops only when none is left.
DAGAlgorithm::DFSIterator& DAGAlgorithm::DFSIterator::operator++() {
  while (!stack_.empty()) {
    const int top = stack_.top();
    // Only a head pushed by DFSBegin is on the stack unvisited.
    if (!visited_[top]) break;
    bool pushed = false;
    for (int succ : dag_->edges_[top]) {
      if (!visited_[succ]) {
        stack_.push(succ);
        pushed = true;
        break;
      }
    }
    if (pushed) break;
    stack_.pop();
  }
  if (!stack_.empty()) MarkTop();
  return *this;
}

// Compares graph, depth and top vertex, not the visited marks; a finished walk equals DFSEnd
// because both stacks are empty.
bool DAGAlgorithm::DFSIterator::operator==(const DFSIterator& other) const {
  if (dag_ != other.dag_ || stack_.size() != other.stack_.size()) return false;
  return stack_.empty() || stack_.top() == other.stack_.top();
}

}  // namespace ordalo
