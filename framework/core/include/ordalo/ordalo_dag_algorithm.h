// A directed graph over the integer vertices 0..n-1: degrees, heads and tails,
// a topological sort that names what it could not sort, and a depth-first walk.
// One instance stands under every level of a module graph; it knows nothing of
// names or modules.
//
// Built by one thread, then only read: any number of iterators may walk it at
// once as long as nobody adds vertices or edges. No operation logs or throws
// for bad ids; they give false, -1 or the end iterator.
#ifndef ORDALO_DAG_ALGORITHM_H_
#define ORDALO_DAG_ALGORITHM_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <stack>
#include <utility>
#include <vector>

namespace ordalo {

class DAGAlgorithm {
 public:
  // Depth-first preorder over vertex ids. The walked graph must outlive the
  // iterator and must not change while it is in use. Movable, not copyable;
  // one thread at a time.
  class DFSIterator {
   public:
    // An end iterator that belongs to no graph.
    DFSIterator() = default;
    DFSIterator(DFSIterator&&) = default;
    DFSIterator& operator=(DFSIterator&&) = default;
    DFSIterator(const DFSIterator&) = delete;
    DFSIterator& operator=(const DFSIterator&) = delete;

    // The current vertex, or -1 at the end.
    int operator*() const;
    // Moves to the next vertex; the end stays the end.
    DFSIterator& operator++();
    // Equal when both walk the same graph, their paths have the same depth and
    // either both are at the end or both stand on the same vertex. How a
    // vertex was reached does not count.
    bool operator==(const DFSIterator& other) const;
    bool operator!=(const DFSIterator& other) const { return !(*this == other); }

   private:
    friend class DAGAlgorithm;
    explicit DFSIterator(const DAGAlgorithm* dag) : dag_(dag) {}
    // Marks the top of the stack as produced.
    void MarkTop();

    std::stack<int> stack_;      // path of the walk; the top is current
    std::vector<bool> visited_;  // vertices already produced; empty at DFSEnd
    const DAGAlgorithm* dag_ = nullptr;
  };

  DAGAlgorithm() = default;
  DAGAlgorithm(DAGAlgorithm&&) = default;
  DAGAlgorithm& operator=(DAGAlgorithm&&) = default;
  DAGAlgorithm(const DAGAlgorithm&) = delete;
  DAGAlgorithm& operator=(const DAGAlgorithm&) = delete;

  // Reserves room for `num_vertices` vertices.
  void Reserve(uint64_t num_vertices);
  // Appends a vertex without edges; returns its id (the vertex count minus 1).
  int AddVertex();
  // Adds the edge from -> to (a self edge is allowed). Returns false and
  // changes nothing when either id is not a vertex or the edge exists already.
  bool AddEdge(int from, int to);
  // Number of edges ending at / starting from `vertex`; -1 when it is not a vertex.
  int GetIndegree(int vertex) const;
  int GetOutdegree(int vertex) const;
  // Vertices without incoming / outgoing edges, ascending.
  std::vector<int> GetHeads() const;
  std::vector<int> GetTails() const;
  // first: the vertices in topological order (repeated passes in id order);
  // second: the vertices on or behind a cycle, ascending. The graph has a cycle
  // exactly when second is not empty.
  std::pair<std::vector<int>, std::vector<int>> TopoSort() const;
  // Walk over everything reachable from the heads: the head with the highest
  // id first, successors in ascending id, every vertex once.
  DFSIterator DFSBegin() const;
  // Walk over everything reachable from `vertex`; DFSEnd when it is not a vertex.
  DFSIterator DFSBeginFrom(int vertex) const;
  DFSIterator DFSEnd() const;

 private:
  bool IsVertex(int vertex) const {
    return vertex >= 0 && static_cast<size_t>(vertex) < indegrees_.size();
  }

  std::vector<std::set<int>> edges_;  // successors of each vertex, ascending
  std::vector<int> indegrees_;
};

}  // namespace ordalo

#endif  // ORDALO_DAG_ALGORITHM_H_
