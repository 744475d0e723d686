/*
 * Checks a directed graph whose vertices are ints numbered from 0: adding vertices and edges,
 * depth-first walks, topological sorting, and the lists of vertices without incoming or outgoing
 * edges. MakeDag builds a graph from an edge list and Walk flattens an iterator into a vector, so
 * whole orders can be compared with literals. The parameterised cases run one graph through the
 * walk, the sort and both lists; the single tests cover ids, refused edges, iterator equality and
 * moves. Expected orders are exact, so a changed visiting order fails here even if it is also a
 * valid one.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_dag_algorithm.h>

#include <ostream>
#include <utility>
#include <vector>

namespace ordalo {
namespace {

// A DAG over `num_vertices` vertices with the given edges, all of which must be new.
DAGAlgorithm MakeDag(int num_vertices, const std::vector<std::pair<int, int>>& edges) {
  DAGAlgorithm dag;
  dag.Reserve(num_vertices);
  // The edge lists name vertices by number, so ids must come out as 0, 1, 2 and so on. EXPECT is
  // used because the ASSERT macros cannot be used in a function that returns a value.
  for (int i = 0; i < num_vertices; ++i) EXPECT_EQ(dag.AddVertex(), i);
  for (const auto& edge : edges) EXPECT_TRUE(dag.AddEdge(edge.first, edge.second));
  return dag;
}

// Follows the iterator to the graph's end and returns the vertices in visiting order. The iterator
// must come from dag itself: iterators of different graphs compare unequal, so the loop would run
// on to its guard. The guard also cuts off walks of more than 1000 vertices.
std::vector<int> Walk(DAGAlgorithm::DFSIterator it, const DAGAlgorithm& dag) {
  std::vector<int> order;
  // The bound keeps a broken iterator from looping forever.
  for (size_t guard = 0; it != dag.DFSEnd() && guard < 1000; ++it, ++guard) {
    order.push_back(*it);
  }
  return order;
}

using Edges = std::vector<std::pair<int, int>>;

// One graph and all that is expected of it. dfs is the walk from DFSBegin, while sorted and
// unsorted are the two halves of the TopoSort result. A vertex without edges belongs to both heads
// and tails.
struct OrderCase {
  const char* name;
  int num_vertices;
  Edges edges;
  std::vector<int> dfs;
  std::vector<int> sorted;
  // Vertices the sort could not place. In CycleBehindHead, 0 is sorted, but 1 and 2 each wait for
  // the other and both end up here.
  std::vector<int> unsorted;
  std::vector<int> heads;
  std::vector<int> tails;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw contents.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class DagOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(DagOrderTest, WalkSortHeadsAndTails) {
  const OrderCase& c = GetParam();
  DAGAlgorithm dag = MakeDag(c.num_vertices, c.edges);
  EXPECT_EQ(Walk(dag.DFSBegin(), dag), c.dfs);
  auto sorted = dag.TopoSort();
  EXPECT_EQ(sorted.first, c.sorted);
  EXPECT_EQ(sorted.second, c.unsorted);
  EXPECT_EQ(dag.GetHeads(), c.heads);
  EXPECT_EQ(dag.GetTails(), c.tails);
}

// In Diamond the walk starts at head 1, yields 2, 3 and 4, then turns to head 0, whose only
// successor 2 has already been produced. CycleWithoutHead has no head to start from, so its walk
// is empty although the graph has two vertices.
INSTANTIATE_TEST_SUITE_P(
    Orders, DagOrderTest,
    testing::Values(
        OrderCase{"Empty", 0, {}, {}, {}, {}, {}, {}},
        OrderCase{"Single", 1, {}, {0}, {0}, {}, {0}, {0}},
        // The highest head is walked first; successors in ascending id.
        OrderCase{"Diamond",
                  5,
                  {{0, 2}, {1, 2}, {2, 3}, {2, 4}},
                  {1, 2, 3, 4, 0},
                  {0, 1, 2, 3, 4},
                  {},
                  {0, 1},
                  {3, 4}},
        // 0 is freed behind the cursor and waits for the second pass.
        OrderCase{"FreedBehindCursor", 3, {{1, 2}, {2, 0}}, {1, 2, 0}, {1, 2, 0}, {}, {1}, {0}},
        // The multi-pass order, not the lowest free vertex first: 0 is freed
        // by 1 but taken only after 2 and 3.
        OrderCase{"FreedVertexWaitsForNextPass",
                  4,
                  {{1, 0}},
                  {3, 2, 1, 0},
                  {1, 2, 3, 0},
                  {},
                  {1, 2, 3},
                  {0, 2, 3}},
        OrderCase{"TwoHeadsOneSink", 3, {{0, 2}, {1, 2}}, {1, 2, 0}, {0, 1, 2}, {}, {0, 1}, {2}},
        // A vertex already produced is not produced again.
        OrderCase{"SharedDescendant",
                  4,
                  {{0, 1}, {0, 2}, {1, 3}, {2, 3}},
                  {0, 1, 3, 2},
                  {0, 1, 2, 3},
                  {},
                  {0},
                  {3}},
        OrderCase{"CycleBehindHead", 3, {{0, 1}, {1, 2}, {2, 1}}, {0, 1, 2}, {0}, {1, 2}, {0}, {}},
        OrderCase{"CycleWithoutHead", 2, {{0, 1}, {1, 0}}, {}, {}, {0, 1}, {}, {}},
        OrderCase{"SelfLoop", 2, {{0, 0}, {1, 0}}, {1, 0}, {1}, {0}, {1}, {}},
        OrderCase{"Isolated", 3, {}, {2, 1, 0}, {0, 1, 2}, {}, {0, 1, 2}, {0, 1, 2}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(DagTest, AddVertexHandsOutIdsInOrder) {
  DAGAlgorithm dag;
  EXPECT_EQ(dag.AddVertex(), 0);
  EXPECT_EQ(dag.AddVertex(), 1);
  EXPECT_EQ(dag.AddVertex(), 2);
  EXPECT_EQ(dag.GetIndegree(2), 0);
  EXPECT_EQ(dag.GetOutdegree(2), 0);
}

TEST(DagTest, RepeatedEdgeIsRefusedAndCountedOnce) {
  DAGAlgorithm dag = MakeDag(2, {{0, 1}});
  // A duplicate is reported by the return value alone, and both degrees stay at 1.
  EXPECT_FALSE(dag.AddEdge(0, 1));
  EXPECT_EQ(dag.GetIndegree(1), 1);
  EXPECT_EQ(dag.GetOutdegree(0), 1);
}

// A self edge is accepted, unlike a duplicate. It raises the vertex's own indegree to 1, so the
// vertex is no longer a head and the sort leaves it over.
TEST(DagTest, SelfEdgeCountsInOwnIndegree) {
  DAGAlgorithm dag = MakeDag(1, {});
  EXPECT_TRUE(dag.AddEdge(0, 0));
  EXPECT_EQ(dag.GetIndegree(0), 1);
  EXPECT_EQ(dag.GetOutdegree(0), 1);
  EXPECT_TRUE(dag.GetHeads().empty());
  EXPECT_EQ(dag.TopoSort().second, std::vector<int>{0});
}

TEST(DagTest, OutOfRangeIdsAreRejected) {
  DAGAlgorithm dag = MakeDag(3, {{0, 1}});
  // With three vertices the valid ids are 0 to 2, so 3 is the first id past the end.
  for (int bad : {-1, 3, 100}) {
    SCOPED_TRACE(bad);
    // The degree of an unknown vertex is -1, which keeps it apart from the valid degree 0.
    EXPECT_EQ(dag.GetIndegree(bad), -1);
    EXPECT_EQ(dag.GetOutdegree(bad), -1);
    EXPECT_FALSE(dag.AddEdge(bad, 0));
    EXPECT_FALSE(dag.AddEdge(0, bad));
    EXPECT_TRUE(dag.DFSBeginFrom(bad) == dag.DFSEnd());
  }
  // The refused edges changed nothing.
  EXPECT_EQ(dag.GetOutdegree(0), 1);
  EXPECT_EQ(dag.GetIndegree(0), 0);
}

TEST(DagTest, EmptyGraphWalksNothing) {
  DAGAlgorithm dag;
  EXPECT_TRUE(dag.DFSBegin() == dag.DFSEnd());
  // Dereferencing an iterator at its end is allowed and yields -1, which is no vertex id.
  EXPECT_EQ(*dag.DFSBegin(), -1);
  EXPECT_TRUE(dag.DFSBeginFrom(0) == dag.DFSEnd());
}

TEST(DagTest, WalkFromVertexCoversWhatItReaches) {
  DAGAlgorithm dag = MakeDag(5, {{0, 2}, {1, 2}, {2, 3}, {2, 4}});
  // A walk from a given vertex does not go on to other heads: 0 and 1 cannot be reached from 2 and
  // are left out.
  EXPECT_EQ(Walk(dag.DFSBeginFrom(2), dag), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(Walk(dag.DFSBeginFrom(0), dag), (std::vector<int>{0, 2, 3, 4}));
  EXPECT_EQ(Walk(dag.DFSBeginFrom(4), dag), std::vector<int>{4});
}

// This graph has no head, so only a walk from a chosen vertex yields anything. It gives 1, then 0,
// and the edge back to 1 does not produce 1 again.
TEST(DagTest, WalkFromVertexOnCycleTerminates) {
  DAGAlgorithm dag = MakeDag(2, {{0, 1}, {1, 0}});
  EXPECT_EQ(Walk(dag.DFSBeginFrom(1), dag), (std::vector<int>{1, 0}));
}

TEST(DagTest, EndIteratorStaysAtEnd) {
  DAGAlgorithm dag = MakeDag(2, {{0, 1}});
  auto end = dag.DFSEnd();
  ++end;
  EXPECT_TRUE(end == dag.DFSEnd());
  EXPECT_EQ(*end, -1);

  // Two vertices take two steps to reach the end, and the third step must leave the iterator
  // there.
  auto it = dag.DFSBegin();
  ++it;
  ++it;
  EXPECT_TRUE(it == dag.DFSEnd());
  ++it;
  EXPECT_TRUE(it == dag.DFSEnd());
  EXPECT_EQ(*it, -1);
}

TEST(DagTest, EqualityComparesGraphDepthAndCurrentVertex) {
  // Vertex 3 is reachable from 0 through 1 or through 2.
  DAGAlgorithm dag = MakeDag(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
  DAGAlgorithm other = MakeDag(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});

  // Same vertex, same depth, reached through 2 and through 1: equal.
  auto from_two = dag.DFSBeginFrom(2);
  ++from_two;
  auto from_one = dag.DFSBeginFrom(1);
  ++from_one;
  ASSERT_EQ(*from_two, 3);
  ASSERT_EQ(*from_one, 3);
  EXPECT_TRUE(from_two == from_one);

  // This walk goes 0, 1, 3, so vertex 3 lies two levels below the start, while a walk begun at 3
  // has it at the top.
  auto via_one = dag.DFSBeginFrom(0);
  ++via_one;
  ++via_one;
  ASSERT_EQ(*via_one, 3);
  // Same vertex, different depth: unequal.
  EXPECT_FALSE(via_one == dag.DFSBeginFrom(3));
  EXPECT_TRUE(via_one != dag.DFSBeginFrom(3));
  // Same vertex and depth on another graph: unequal.
  EXPECT_FALSE(dag.DFSBeginFrom(3) == other.DFSBeginFrom(3));
  // End iterators belong to a graph too, so the ends of two equal graphs differ.
  EXPECT_FALSE(dag.DFSEnd() == other.DFSEnd());
  // Two fresh walks are equal; a walk at its end equals DFSEnd.
  EXPECT_TRUE(dag.DFSBegin() == dag.DFSBegin());
  EXPECT_TRUE(dag.DFSBeginFrom(2) == dag.DFSBeginFrom(2));
  EXPECT_FALSE(dag.DFSBeginFrom(2) == dag.DFSBeginFrom(1));
}

TEST(DagTest, MovedGraphAndIteratorKeepTheirContent) {
  DAGAlgorithm dag = MakeDag(3, {{0, 1}, {1, 2}});
  DAGAlgorithm moved(std::move(dag));
  EXPECT_EQ(moved.GetIndegree(2), 1);
  EXPECT_EQ(Walk(moved.DFSBegin(), moved), (std::vector<int>{0, 1, 2}));

  DAGAlgorithm assigned;
  assigned = std::move(moved);
  // The iterator is advanced to vertex 1 before it is moved twice. The later step to 2 shows that
  // its place in the walk moved along with it, not just the current vertex.
  auto it = assigned.DFSBegin();
  ++it;
  DAGAlgorithm::DFSIterator moved_it(std::move(it));
  EXPECT_EQ(*moved_it, 1);
  DAGAlgorithm::DFSIterator assigned_it;
  assigned_it = std::move(moved_it);
  ++assigned_it;
  EXPECT_EQ(*assigned_it, 2);
}

}  // namespace
}  // namespace ordalo
