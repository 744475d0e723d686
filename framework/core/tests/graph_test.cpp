/*
 * Builds `ODGraph` objects from small configs, made in code or read from JSON test data, and
 * checks the nodes, links, walks, lookups and error lines that result. The helpers at the top make
 * the configs and reduce nodes to their full names, so expectations can compare plain lists of
 * strings. `Init` does the building, and a log sink in the fixture gathers ERROR lines during the
 * test, so one test can check both the outcome and what was logged. Two parameterized suites run
 * tables of failing configs and of name lookups. The thread tests at the end walk one shared graph
 * and build separate graphs side by side.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_graph.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;
using ::ordalo::test::DataPath;

// Shaped like the pipeline's node context: it names its own node type, so the
// graph must be usable while this type is still incomplete.
struct Context {
  // Weak on purpose: the context is stored inside the node as `data`, so a shared pointer back to
  // that node would keep it alive forever.
  std::weak_ptr<ODGraph<Context>::ODNode> node;
  // A default other than zero, so a test can tell a default-constructed context from zeroed
  // memory.
  int value = 7;
};

using Graph = ODGraph<Context>;
using NodePtr = std::shared_ptr<Graph::ODNode>;

// `next` holds the names of downstream members of the same level; a subgraph is named there with
// its "subgraph:" prefix. Nothing is checked here, so tests can pass bad names and let `Init`
// reject them.
ODModuleConfig Module(const std::string& name, std::set<std::string> next = {}) {
  ODModuleConfig config;
  config.name = name;
  config.class_name = "Stub";
  config.next_modules = std::move(next);
  return config;
}

// `file` is below the graph test data; the path is absolute, so the test does
// not depend on the working folder.
ODSubgraphConfig Subgraph(const std::string& name, const std::string& file,
                          std::set<std::string> next = {}) {
  // The name is passed on unchanged and must carry the "subgraph:" prefix to be accepted; the
  // error cases leave it out or spoil it deliberately.
  ODSubgraphConfig config;
  config.name = name;
  config.config_path = DataPath("graph/" + file);
  config.next_modules = std::move(next);
  return config;
}

// The order of the two lists matters to callers: modules take the lower vertex ids and subgraphs
// follow, and those ids decide the order of heads, tails and walks.
ODGraphConfig Config(std::vector<ODModuleConfig> modules,
                     std::vector<ODSubgraphConfig> subgraphs = {}) {
  ODGraphConfig config;
  config.name = "pipe";
  config.module_configs = std::move(modules);
  config.subgraph_configs = std::move(subgraphs);
  return config;
}

ODGraphConfig FileConfig(const std::string& file, const std::string& name = "pipe") {
  ODGraphConfig config;
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and does not compile
  // in a function that returns one. After a failed parse the test goes on with whatever the config
  // holds.
  EXPECT_TRUE(config.ParseByJSONFile(DataPath("graph/" + file))) << file;
  // Set after parsing, so the name given by the caller wins over anything the parse may have
  // stored.
  config.name = name;
  return config;
}

// Full names of the nodes from `it` to `end`; "<null>" marks a null node
// before the end, which the pipeline would dereference.
std::vector<std::string> Walk(Graph::DFSIterator it, const Graph::DFSIterator& end) {
  std::vector<std::string> names;
  // The guard turns a walk that never reaches `end` into a list of 1000 names and a failed
  // comparison, instead of a test that hangs.
  for (size_t guard = 0; it != end && guard < 1000; ++it, ++guard) {
    NodePtr node = *it;
    names.push_back(node ? node->GetFullName() : "<null>");
  }
  return names;
}

// Walks the whole graph from its first node; the two-iterator form above serves walks that start
// elsewhere.
std::vector<std::string> Walk(const Graph& graph) { return Walk(graph.DFSBegin(), graph.DFSEnd()); }

std::vector<std::string> FullNames(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(node->GetFullName());
  return names;
}

// The `next` set is ordered by pointer: compare its names sorted.
std::vector<std::string> NextNames(const NodePtr& node) {
  std::vector<std::string> names;
  for (const auto& next : node->GetNext()) names.push_back(next->GetFullName());
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

// Base for the graph tests. The sink starts capturing when it is constructed, so it covers the
// whole test, including a derived fixture's `SetUp`.
class GraphTest : public testing::Test {
 protected:
  // Returns the ERROR lines logged under "CORE" so far, in order. They add up over a test, so a
  // check for an empty list also covers the earlier steps.
  std::vector<std::string> Errors() const { return sink_.Messages(SEVERITY_ERROR, "CORE"); }

  // A node that must exist.
  NodePtr Node(const Graph& graph, const std::string& full_name) {
    // The EXPECT reports a missing node but still returns null, so a caller that dereferences the
    // result without its own ASSERT crashes on a miss.
    NodePtr node = graph.GetNodeByName(full_name);
    EXPECT_NE(node, nullptr) << full_name;
    return node;
  }

  // Must outlive the graphs under test for their messages to be captured; members of derived
  // fixtures are destroyed before it.
  CapturingLogSink sink_;
};

// --- building and wiring ---------------------------------------------------------------------

TEST_F(GraphTest, WalkEntersASubgraphWhereTheLevelWalkMeetsIt) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("src_sub_out.json")));
  // `s` never shows up as a step of its own: the walk goes from src into the subgraph, through a
  // and b, and back out to the module downstream of it.
  EXPECT_EQ(Walk(graph), (Names{"pipe/src", "pipe/s/a", "pipe/s/b", "pipe/out"}));
  EXPECT_EQ(FullNames(graph.GetHeads()), Names{"pipe/src"});
  EXPECT_EQ(FullNames(graph.GetTails()), Names{"pipe/out"});
  EXPECT_FALSE(graph.Empty());
  EXPECT_TRUE(Errors().empty());
}

// Ids are x 0, y 1, z 2, and both x and y are heads. The walk starts at the head with the higher
// id, y, follows it down to z, and then takes x. Since z was already visited through y, it does
// not appear again after x. `GetHeads` still lists the heads in rising id order.
TEST_F(GraphTest, HighestHeadIsWalkedFirst) {
  Graph graph;
  ASSERT_TRUE(graph.Init(Config({Module("x", {"z"}), Module("y", {"z"}), Module("z")})));
  EXPECT_EQ(Walk(graph), (Names{"pipe/y", "pipe/z", "pipe/x"}));
  EXPECT_EQ(FullNames(graph.GetHeads()), (Names{"pipe/x", "pipe/y"}));
  EXPECT_EQ(FullNames(graph.GetTails()), Names{"pipe/z"});
  EXPECT_EQ(NextNames(Node(graph, "pipe/x")), Names{"pipe/z"});
  EXPECT_TRUE(NextNames(Node(graph, "pipe/z")).empty());
}

// An edge to a subgraph becomes links to the modules at its head, and an edge out of it starts at
// its tail modules. With a -> subgraph:s (c -> d) -> b the links are a to c, c to d and d to b, so
// code that follows `GetNext` meets modules and no subgraphs.
TEST_F(GraphTest, NextLinksModulesAcrossSubgraphBoundaries) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("a_sub_b.json")));
  EXPECT_EQ(NextNames(Node(graph, "pipe/a")), Names{"pipe/s/c"});
  EXPECT_EQ(NextNames(Node(graph, "pipe/s/c")), Names{"pipe/s/d"});
  EXPECT_EQ(NextNames(Node(graph, "pipe/s/d")), Names{"pipe/b"});
  EXPECT_TRUE(NextNames(Node(graph, "pipe/b")).empty());
  EXPECT_EQ(FullNames(graph.GetHeads()), Names{"pipe/a"});
  EXPECT_EQ(FullNames(graph.GetTails()), Names{"pipe/b"});
}

// With no module between the two subgraphs, both ends of the edge must be expanded: the tail of
// one, b, links straight to the head of two, c.
TEST_F(GraphTest, SubgraphFeedingSubgraphLinksTailsToHeads) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("sub_to_sub.json")));
  EXPECT_EQ(NextNames(Node(graph, "pipe/one/b")), Names{"pipe/two/c"});
  EXPECT_EQ(FullNames(graph.GetHeads()), Names{"pipe/one/a"});
  EXPECT_EQ(FullNames(graph.GetTails()), Names{"pipe/two/d"});
  EXPECT_EQ(Walk(graph), (Names{"pipe/one/a", "pipe/one/b", "pipe/two/c", "pipe/two/d"}));
}

TEST_F(GraphTest, HeadsAndTailsFollowVertexIdsWithSubgraphsExpanded) {
  Graph graph;
  // Vertex ids: m 0, n 1, subgraph:s 2; every one of them is a head and a tail.
  ASSERT_TRUE(
      graph.Init(Config({Module("m"), Module("n")}, {Subgraph("subgraph:s", "sub_ab.json")})));
  // In these lists a subgraph is replaced by its own heads or tails at the position of its id, so
  // s gives a as a head and b as a tail.
  EXPECT_EQ(FullNames(graph.GetHeads()), (Names{"pipe/m", "pipe/n", "pipe/s/a"}));
  EXPECT_EQ(FullNames(graph.GetTails()), (Names{"pipe/m", "pipe/n", "pipe/s/b"}));
  // Highest id first again: the subgraph with id 2 is walked to its end, then n with id 1, then m
  // with id 0.
  EXPECT_EQ(Walk(graph), (Names{"pipe/s/a", "pipe/s/b", "pipe/n", "pipe/m"}));
}

TEST_F(GraphTest, NamesJoinLevelsWithSlashes) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("nested_top.json")));
  // Two levels of nesting: the walk drops from outer into inner, returns to outer for q, and
  // returns to the top for sink.
  EXPECT_EQ(Walk(graph), (Names{"pipe/src", "pipe/outer/p", "pipe/outer/inner/a",
                                "pipe/outer/inner/b", "pipe/outer/q", "pipe/sink"}));
  NodePtr a = Node(graph, "pipe/outer/inner/a");
  // Stops here on a missing node, because the lines below dereference it.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetName(), "a");
  // `graph` is the level that directly holds the node, not the root, and its name comes without
  // the "subgraph:" prefix used in the config.
  EXPECT_EQ(a->graph->GetName(), "inner");
  EXPECT_EQ(a->graph->GetFullName(), "pipe/outer/inner");
  EXPECT_EQ(a->graph->GetLogPrefix(), "[Graph:pipe/outer/inner]: ");
  // The root is reached through two levels and must be this very object, so the address is
  // compared and not just the name.
  EXPECT_EQ(a->GetRootGraph(), &graph);
  EXPECT_EQ(graph.GetLogPrefix(), "[Graph:pipe]: ");
  // Asking a nested graph for its heads still gives names that start at the root.
  EXPECT_EQ(FullNames(a->graph->GetHeads()), Names{"pipe/outer/inner/a"});
}

// Repeated files are refused only below the top level, so two top members may share one file. Each
// gets nodes of its own: pipe/one/a and pipe/two/a come from the same file but are different
// objects. The walk takes two first because it has the higher id.
TEST_F(GraphTest, SameFileBehindTwoTopLevelMembersIsAccepted) {
  Graph graph;
  ASSERT_TRUE(graph.Init(Config(
      {}, {Subgraph("subgraph:one", "sub_ab.json"), Subgraph("subgraph:two", "sub_ab.json")})));
  EXPECT_EQ(Walk(graph), (Names{"pipe/two/a", "pipe/two/b", "pipe/one/a", "pipe/one/b"}));
  EXPECT_NE(Node(graph, "pipe/one/a"), Node(graph, "pipe/two/a"));
}

TEST_F(GraphTest, NodesCopyTheirConfigAndLeaveDataToTheOwner) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("src_sub_out.json")));
  NodePtr a = Node(graph, "pipe/s/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetConfig().class_name, "Stub");
  // The downstream names are kept as the config wrote them, so this is "b" and not the full name
  // pipe/s/b.
  EXPECT_EQ(a->GetConfig().next_modules, std::set<std::string>{"b"});
  EXPECT_EQ(a->data.value, 7);
  // Building leaves the back pointer empty; the owner of the graph has to fill it in, as the loop
  // below does.
  EXPECT_TRUE(a->data.node.expired());
  for (auto it = graph.DFSBegin(); it != graph.DFSEnd(); ++it) {
    // `*it` gives the shared pointer to the node and `it->` reaches the node itself. Both must
    // refer to the graph's own node, or the writes would be lost on a copy.
    it->data.node = *it;
    it->data.value = 1;
  }
  // Seen through a pointer fetched before the loop, which shows that lookup and walk hand out the
  // same node.
  EXPECT_EQ(a->data.node.lock(), a);
  EXPECT_EQ(Node(graph, "pipe/out")->data.value, 1);
}

TEST_F(GraphTest, InitAgainRebuildsAndClearKeepsTheConfig) {
  Graph graph(FileConfig("src_sub_out.json"));
  EXPECT_TRUE(graph.Empty());  // the constructor builds nothing
  ASSERT_TRUE(graph.Init());
  // The second `Init` starts over from the stored config. If it added to the first build, the
  // names would clash or the head would be listed twice.
  ASSERT_TRUE(graph.Init());
  EXPECT_EQ(Walk(graph), (Names{"pipe/src", "pipe/s/a", "pipe/s/b", "pipe/out"}));
  EXPECT_EQ(graph.GetHeads().size(), 1u);

  // Drops the nodes but not the config, so afterwards the name and the two top-level module
  // configs can still be read while heads, tails and walk are empty.
  graph.Clear();
  EXPECT_TRUE(graph.Empty());
  EXPECT_TRUE(graph.GetHeads().empty());
  EXPECT_TRUE(graph.GetTails().empty());
  EXPECT_TRUE(graph.DFSBegin() == graph.DFSEnd());
  EXPECT_EQ(graph.GetName(), "pipe");
  EXPECT_EQ(graph.GetConfig().module_configs.size(), 2u);

  // Passing a config replaces the stored one: nothing of the earlier src, s and out remains in the
  // walk.
  ASSERT_TRUE(graph.Init(Config({Module("only")})));
  EXPECT_EQ(Walk(graph), Names{"pipe/only"});
  EXPECT_TRUE(Errors().empty());
}

// Nodes linked in a circle would keep each other alive if the graph merely dropped its own
// pointers. Weak pointers watch them here without adding an owner, once across a rebuild and once
// across destruction.
TEST_F(GraphTest, FailedRingBuildReleasesItsNodes) {
  std::weak_ptr<Graph::ODNode> a;
  std::weak_ptr<Graph::ODNode> c;
  {
    Graph graph;
    // a -> subgraph:s (c -> d) -> a: the nodes link to each other in a circle.
    ASSERT_FALSE(graph.Init(
        Config({Module("a", {"subgraph:s"})}, {Subgraph("subgraph:s", "sub_cd.json", {"a"})})));
    // The nodes can still be looked up although `Init` returned false. The shared pointer returned
    // is a temporary, so only the weak one remains after this line.
    a = graph.GetNodeByName("pipe/a");
    c = graph.GetNodeByName("pipe/s/c");
    // Without this check the test could pass for the wrong reason: a weak pointer set from a null
    // lookup counts as expired too.
    ASSERT_FALSE(a.expired());
    ASSERT_FALSE(c.expired());
    // A failed graph can be built again.
    ASSERT_TRUE(graph.Init(Config({Module("a")})));
    // The rebuild must have released the old ring, although a new node with the same full name now
    // exists.
    EXPECT_TRUE(a.expired());
    a = graph.GetNodeByName("pipe/a");
    ASSERT_FALSE(graph.Init(Config({Module("a", {"a"})})));
    // Now watches a node that links to itself. No `Init` follows, so leaving the block tests the
    // destructor alone; `c` still refers to the first build.
    a = graph.GetNodeByName("pipe/a");
  }
  EXPECT_TRUE(a.expired());
  EXPECT_TRUE(c.expired());
}

// --- errors ------------------------------------------------------------------------------------

struct ErrorCase {
  // Also used as the gtest name of the case, so it must be unique and made of letters and digits.
  const char* name;
  // A function, so the config is built inside the running test; a file that fails to parse is then
  // reported for that case rather than while the table is being set up.
  std::function<ODGraphConfig()> config;
  // The complete list in logging order. The level that fails logs its cause first, then each
  // enclosing level adds its own "Init subgraph" line, so the list reads from the inside out.
  std::vector<std::string> errors;
};

// gtest finds this by argument-dependent lookup and prints the name; without it, failures would
// show the struct as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// `GraphTest` already derives from `testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in that base a second time.
class GraphErrorTest : public GraphTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(GraphErrorTest, InitFailsWithTheseLines) {
  Graph graph;
  EXPECT_FALSE(graph.Init(GetParam().config()));
  // Compares the whole list, so an extra, missing or reordered ERROR line fails the case as well.
  EXPECT_EQ(Errors(), GetParam().errors);
}

// Begins with the bracket that closes the name, so each case supplies only the text up to and
// including the bad name.
const char kInvalid[] =
    "] name invalid. The name of modules or subgraphs can not contain slashes or risks";

// The file loop cases depend on where recording starts. In FileNamingItselfAgain, pipe loads
// loop.json as s without recording it. Level pipe/s records the file for its own member s, and
// pipe/s/s then meets it a second time and reports the loop. Starting from loop.json itself gives
// the same lines, because the top file is not recorded either. The two missing file cases differ
// for the same reason: at the top the open fails, while below it the path cannot be resolved.
INSTANTIATE_TEST_SUITE_P(
    Failures, GraphErrorTest,
    testing::Values(
        ErrorCase{"DuplicatedModulesInCode",
                  [] {
                    // The two equal names are not neighbours, so comparing each module with the
                    // one before it would miss them.
                    return Config({Module("a"), Module("b"), Module("a")});
                  },
                  {"[Graph:pipe]: Module[a] name duplicated."}},
        ErrorCase{"DuplicatedKeysInFile",
                  [] { return FileConfig("duplicate_keys.json"); },
                  {"[Graph:pipe]: Module[a] name duplicated."}},
        ErrorCase{"DuplicatedSubgraphsInFile",
                  [] { return FileConfig("duplicate_subgraphs.json"); },
                  {"[Graph:pipe]: Subgraph[subgraph:s] name duplicated."}},
        ErrorCase{"ModuleNameWithSlash",
                  [] { return Config({Module("a/b")}); },
                  {std::string("[Graph:pipe]: Module[a/b") + kInvalid}},
        ErrorCase{"ModuleNameWithColon",
                  [] { return Config({Module("x:y")}); },
                  {std::string("[Graph:pipe]: Module[x:y") + kInvalid}},
        ErrorCase{"ModuleNamedPrefixAlone",
                  [] {
                    // Goes through the parser because the point is how a key is sorted into
                    // modules or subgraphs: the bare prefix with nothing after it is reported as a
                    // module, not as a subgraph.
                    ODGraphConfig config;
                    EXPECT_TRUE(config.ParseByJSONStr(R"({"subgraph:": {"class_name": "S"}})"));
                    config.name = "pipe";
                    return config;
                  },
                  {std::string("[Graph:pipe]: Module[subgraph:") + kInvalid}},
        ErrorCase{"SubgraphNameWithColon",
                  [] { return Config({}, {Subgraph("subgraph:x:y", "sub_ab.json")}); },
                  {std::string("[Graph:pipe]: Subgraph[subgraph:x:y") + kInvalid}},
        ErrorCase{"SubgraphNameWithSlash",
                  [] { return Config({}, {Subgraph("subgraph:x/y", "sub_ab.json")}); },
                  {std::string("[Graph:pipe]: Subgraph[subgraph:x/y") + kInvalid}},
        ErrorCase{"SubgraphWithoutPrefix",
                  [] { return Config({}, {Subgraph("s", "sub_ab.json")}); },
                  {"Subgraph's name must set with an prefix [subgraph:], wrong name : s"}},
        ErrorCase{"DuplicatedSubgraphsInCode",
                  [] {
                    // The files differ, so it is the name alone that makes these two duplicates.
                    return Config({}, {Subgraph("subgraph:s", "sub_ab.json"),
                                       Subgraph("subgraph:s", "sub_cd.json")});
                  },
                  {"[Graph:pipe]: Subgraph[subgraph:s] name duplicated."}},
        ErrorCase{"UnknownDownstreamModule",
                  [] { return Config({Module("a", {"nope"})}); },
                  {"[Graph:pipe]: Unable to find a downstream node named [nope] for module [a]."}},
        ErrorCase{"UnknownDownstreamSubgraph",
                  [] { return Config({Module("a", {"subgraph:nope"})}); },
                  {"[Graph:pipe]: Unable to find a downstream node named [subgraph:nope] for "
                   "module [a]."}},
        ErrorCase{
            "DownstreamInsideASubgraph",
            [] { return Config({Module("a", {"c"})}, {Subgraph("subgraph:s", "sub_cd.json")}); },
            {"[Graph:pipe]: Unable to find a downstream node named [c] for module [a]."}},
        ErrorCase{"UnknownDownstreamOfSubgraph",
                  [] { return Config({}, {Subgraph("subgraph:s", "sub_cd.json", {"zz"})}); },
                  {"[Graph:pipe]: Unable to find a downstream node named [zz] for module "
                   "[subgraph:s]."}},
        ErrorCase{"ModuleFeedingItself",
                  [] { return Config({Module("a", {"a"})}); },
                  {"[Graph:pipe]: Ring detected.", "[Graph:pipe]: The ring: a -> a"}},
        ErrorCase{"ModulesFeedingEachOther",
                  [] {
                    return Config({Module("src", {"a"}), Module("a", {"b"}), Module("b", {"a"})});
                  },
                  // src stands before the ring, not in it.
                  {"[Graph:pipe]: Ring detected.", "[Graph:pipe]: The ring: a -> b -> a"}},
        ErrorCase{"RingThroughASubgraph",
                  [] {
                    // The ring is reported in the names of this level, "a -> subgraph:s -> a"; the
                    // modules c and d inside the subgraph do not appear.
                    return Config({Module("a", {"subgraph:s"})},
                                  {Subgraph("subgraph:s", "sub_cd.json", {"a"})});
                  },
                  {"[Graph:pipe]: Ring detected.", "[Graph:pipe]: The ring: a -> subgraph:s -> a"}},
        ErrorCase{"RingInsideASubgraph",
                  [] { return Config({}, {Subgraph("subgraph:s", "ring.json")}); },
                  {"[Graph:pipe/s]: Ring detected.", "[Graph:pipe/s]: The ring: x -> y -> x",
                   "[Graph:pipe]: Init subgraph[subgraph:s] failed.",
                   "[Graph:pipe]: Subgraph[subgraph:s] is read from the file " +
                       DataPath("graph/ring.json")}},
        ErrorCase{"RingTwoLevelsDown",
                  [] { return Config({}, {Subgraph("subgraph:s", "ring_deeper.json")}); },
                  // Only the innermost level names its file.
                  {"[Graph:pipe/s/r]: Ring detected.", "[Graph:pipe/s/r]: The ring: x -> y -> x",
                   "[Graph:pipe/s]: Init subgraph[subgraph:r] failed.",
                   "[Graph:pipe/s]: Subgraph[subgraph:r] is read from the file " +
                       DataPath("graph/ring.json"),
                   "[Graph:pipe]: Init subgraph[subgraph:s] failed."}},
        ErrorCase{"FileNamingItselfAgain",
                  [] { return Config({}, {Subgraph("subgraph:s", "loop.json")}); },
                  {"[Graph:pipe/s/s]: A graph analysis loop was detected when parsing the "
                   "subgraph named [subgraph:s].",
                   "[Graph:pipe/s]: Init subgraph[subgraph:s] failed.",
                   "[Graph:pipe/s]: Subgraph[subgraph:s] is read from the file " +
                       DataPath("graph/loop.json"),
                   "[Graph:pipe]: Init subgraph[subgraph:s] failed."}},
        ErrorCase{"TopLevelFileNamingItself",
                  [] { return FileConfig("loop.json"); },
                  {"[Graph:pipe/s/s]: A graph analysis loop was detected when parsing the "
                   "subgraph named [subgraph:s].",
                   "[Graph:pipe/s]: Init subgraph[subgraph:s] failed.",
                   "[Graph:pipe/s]: Subgraph[subgraph:s] is read from the file " +
                       DataPath("graph/loop.json"),
                   "[Graph:pipe]: Init subgraph[subgraph:s] failed."}},
        ErrorCase{"SameFileTwiceBelowTheTop",
                  [] { return Config({}, {Subgraph("subgraph:s", "twice_below.json")}); },
                  {"[Graph:pipe/s]: A graph analysis loop was detected when parsing the "
                   "subgraph named [subgraph:two].",
                   "[Graph:pipe]: Init subgraph[subgraph:s] failed.",
                   "[Graph:pipe]: Subgraph[subgraph:s] is read from the file " +
                       DataPath("graph/twice_below.json")}},
        ErrorCase{
            "MissingFileAtTopLevel",
            [] { return Config({}, {Subgraph("subgraph:s", "does_not_exist.json")}); },
            {"Config file open failed :" + DataPath("graph/does_not_exist.json"),
             "Cannot open " + DataPath("graph/does_not_exist.json") + ": No such file or directory",
             "[Graph:pipe]: Parse subgraph config file failed. subgraph name: subgraph:s"}},
        ErrorCase{"MissingFileBelowTheTop",
                  [] { return Config({}, {Subgraph("subgraph:s", "missing_below.json")}); },
                  {"Get real path failed, error msg: No such file or directory. Origin path str: " +
                       DataPath("graph/does_not_exist.json"),
                   "[Graph:pipe]: Init subgraph[subgraph:s] failed.",
                   "[Graph:pipe]: Subgraph[subgraph:s] is read from the file " +
                       DataPath("graph/missing_below.json")}},
        ErrorCase{"UnnamedGraphPrefix",
                  [] {
                    // A ring is just a handy way to get a line with the log prefix; what matters
                    // is that an empty name gives "[Graph:]".
                    ODGraphConfig config = Config({Module("a", {"a"})});
                    config.name.clear();
                    return config;
                  },
                  {"[Graph:]: Ring detected.", "[Graph:]: The ring: a -> a"}}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// --- lookups -----------------------------------------------------------------------------------

struct LookupCase {
  const char* name;
  // Tells which node was found where several share a short name: "m" exists in both sg and sg2.
  std::string found;  // full name of the node found, empty for null
  std::string error;  // the one ERROR line, empty for none
};

// The quotes keep the case with an empty name visible in the output.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class GraphLookupTest : public GraphTest, public testing::WithParamInterface<LookupCase> {
 protected:
  // Builds a graph in which two subgraphs read the same file and therefore both hold a module m.
  // If this ASSERT fails, gtest skips the test body.
  void SetUp() override {
    // Vertex ids: top 0, subgraph:sg 1, subgraph:sg2 2 (all heads): the walk
    // meets sg2 first.
    ASSERT_TRUE(graph_.Init(Config({Module("top")}, {Subgraph("subgraph:sg", "sub_m.json"),
                                                     Subgraph("subgraph:sg2", "sub_m.json")})));
  }
  Graph graph_;
};

TEST_P(GraphLookupTest, GetNodeByName) {
  const LookupCase& c = GetParam();
  NodePtr node = graph_.GetNodeByName(c.name);
  // Null and "not found" both become an empty string, so one column of the table covers hits and
  // misses.
  EXPECT_EQ(node ? node->GetFullName() : "", c.found);
  EXPECT_EQ(Errors(), c.error.empty() ? Names{} : Names{c.error});
}

// A name without a slash is searched for through the whole graph, and a miss is silent. A name
// with a slash is taken level by level: the first part must be the graph's name, the middle parts
// must be subgraphs and the last must be a module. So "/sg/m" fails on its empty first part,
// "pipe//m" on an empty subgraph name, and "pipe/sg" because it ends on a subgraph. "pipe/m" finds
// nothing either, since m exists only one level further down.
INSTANTIATE_TEST_SUITE_P(
    Lookups, GraphLookupTest,
    testing::Values(
        LookupCase{"pipe/sg/m", "pipe/sg/m", ""}, LookupCase{"pipe/sg2/m", "pipe/sg2/m", ""},
        LookupCase{"pipe/top", "pipe/top", ""},
        // A bare name finds the first module of that name in walk order.
        LookupCase{"m", "pipe/sg2/m", ""}, LookupCase{"top", "pipe/top", ""},
        LookupCase{"zz", "", ""}, LookupCase{"", "", ""},
        LookupCase{"other/sg/m", "",
                   "Node named [other/sg/m] is not belongs to graph named [pipe]."},
        LookupCase{"/sg/m", "", "Node named [/sg/m] is not belongs to graph named [pipe]."},
        LookupCase{"pipe/zz/m", "",
                   "Can not find node named [pipe/zz/m]. Interrupt when looking for subgraph "
                   "named [zz]."},
        LookupCase{"pipe//m", "",
                   "Can not find node named [pipe//m]. Interrupt when looking for subgraph named "
                   "[]."},
        LookupCase{"pipe/sg/zz", "", "Can not find node named [pipe/sg/zz]."},
        LookupCase{"pipe/sg", "", "Can not find node named [pipe/sg]."},
        LookupCase{"pipe/sg/", "", "Can not find node named [pipe/sg/]."},
        LookupCase{"pipe/m", "", "Can not find node named [pipe/m]."}),
    [](const testing::TestParamInfo<LookupCase>& info) {
      // gtest accepts only letters, digits and underscores in a case name and needs it to be
      // unique. The slashes become underscores and the index tells cases apart, so "pipe/sg/m" at
      // index 0 becomes Case0_pipe_sg_m and the empty name still gets a valid one, Case6_.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast matters because `isalnum` has undefined behaviour for negative values, which a
        // plain `char` can hold.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return "Case" + std::to_string(info.index) + "_" + name;
    });

// --- walks -------------------------------------------------------------------------------------

TEST_F(GraphTest, EmptyGraphBuildsAndWalksNothing) {
  Graph graph;
  ASSERT_TRUE(graph.Init(Config({})));
  EXPECT_TRUE(graph.Empty());
  EXPECT_TRUE(graph.GetHeads().empty());
  EXPECT_TRUE(graph.GetTails().empty());
  auto it = graph.DFSBegin();
  EXPECT_TRUE(it == graph.DFSEnd());
  // Reading the end iterator is allowed here and gives null, unlike with standard containers;
  // callers may test the node instead of comparing with the end.
  EXPECT_EQ(*it, nullptr);
  EXPECT_EQ(it.operator->(), nullptr);
  EXPECT_EQ(graph.GetNodeByName("x"), nullptr);
  EXPECT_TRUE(graph.DFSBeginFrom("pipe/x") == graph.DFSEnd());
  EXPECT_TRUE(Errors().empty());
}

TEST_F(GraphTest, GraphOfOnlyAnEmptySubgraphWalksNothing) {
  // One file puts the emptiness directly inside the subgraph, the other a level deeper, so looking
  // just one level down for a first node is not enough.
  for (const char* file : {"empty.json", "only_empty_sub.json"}) {
    SCOPED_TRACE(file);
    Graph graph;
    ASSERT_TRUE(graph.Init(Config({}, {Subgraph("subgraph:e", file)})));
    // The subgraph is a member of the graph, so the graph is not empty although a walk yields no
    // node. `Empty()` therefore cannot stand in for comparing begin with end.
    EXPECT_FALSE(graph.Empty());
    EXPECT_TRUE(graph.GetHeads().empty());
    EXPECT_TRUE(graph.DFSBegin() == graph.DFSEnd());
    EXPECT_EQ(*graph.DFSBegin(), nullptr);
  }
}

TEST_F(GraphTest, WalkSkipsSubgraphsThatYieldNothing) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("pass_empty.json")));
  EXPECT_EQ(Walk(graph), (Names{"pipe/x", "pipe/y", "pipe/z"}));
  // The same must hold for a walk started at a node, which finds its way past the empty subgraphs
  // from x onwards.
  EXPECT_EQ(Walk(Node(graph, "pipe/x")->DFSBegin(), graph.DFSEnd()),
            (Names{"pipe/x", "pipe/y", "pipe/z"}));
}

TEST_F(GraphTest, WalkFromANode) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("nested_top.json")));
  // Each row is checked through three entries: the node's own begin, a start by full name and a
  // start by node pointer. From pipe/outer/inner/b, inner has nothing left, so the walk climbs to
  // outer for q and then to the top for sink.
  struct {
    const char* from;
    Names walk;
  } cases[] = {
      {"pipe/src",
       {"pipe/src", "pipe/outer/p", "pipe/outer/inner/a", "pipe/outer/inner/b", "pipe/outer/q",
        "pipe/sink"}},
      // Inside a subgraph: downstream there, then level by level outwards.
      {"pipe/outer/inner/a",
       {"pipe/outer/inner/a", "pipe/outer/inner/b", "pipe/outer/q", "pipe/sink"}},
      {"pipe/outer/inner/b", {"pipe/outer/inner/b", "pipe/outer/q", "pipe/sink"}},
      {"pipe/outer/q", {"pipe/outer/q", "pipe/sink"}},
      // A tail of the top level yields itself alone.
      {"pipe/sink", {"pipe/sink"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    NodePtr node = Node(graph, c.from);
    ASSERT_NE(node, nullptr);
    // The end comes from the node here and from the graph in the next two lines; both must match,
    // since a walk from a nested node runs on in the root graph.
    EXPECT_EQ(Walk(node->DFSBegin(), node->DFSEnd()), c.walk);
    EXPECT_EQ(Walk(graph.DFSBeginFrom(c.from), graph.DFSEnd()), c.walk);
    EXPECT_EQ(Walk(graph.DFSBeginFrom(node), graph.DFSEnd()), c.walk);
  }
}

TEST_F(GraphTest, WalkFromANameThatLeadsNowhereIsTheEnd) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("src_sub_out.json")));
  // Covers an empty name, part of the graph's name, unknown names, a trailing slash, a subgraph in
  // place of a module, and a path that goes on past a module. The last one uses the config key
  // "subgraph:s", while full names contain just "s".
  for (const char* name : {"", "p", "pipe", "pipe/", "pipe/zz", "pipe/zz/a", "pipe/s/zz", "pipe/s/",
                           "pipe/s", "pipe/s/a/b", "pipe/subgraph:s/a"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(graph.DFSBeginFrom(name) == graph.DFSEnd());
    EXPECT_EQ(*graph.DFSBeginFrom(name), nullptr);
  }
  // A null node is accepted as a start and gives the end, so the result of a failed lookup can be
  // passed straight in.
  EXPECT_TRUE(graph.DFSBeginFrom(NodePtr()) == graph.DFSEnd());
  // In contrast to `GetNodeByName`, starting a walk from an unknown full name logs no error.
  EXPECT_TRUE(Errors().empty());
}

TEST_F(GraphTest, EndIteratorStaysAtTheEnd) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("src_sub_out.json")));
  auto end = graph.DFSEnd();
  // Advancing past the end has no effect, so a loop that steps once too often neither wraps around
  // nor crashes.
  ++end;
  EXPECT_TRUE(end == graph.DFSEnd());
  EXPECT_EQ(*end, nullptr);

  auto it = graph.DFSBegin();
  // The graph has four nodes, so four steps from the first one land exactly on the end; the next
  // step checks an end that was reached by walking.
  for (int i = 0; i < 4; ++i) ++it;
  EXPECT_TRUE(it == graph.DFSEnd());
  ++it;
  EXPECT_TRUE(it == graph.DFSEnd());
  EXPECT_EQ(*it, nullptr);
  EXPECT_EQ(it.operator->(), nullptr);
}

TEST_F(GraphTest, IteratorEquality) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("src_sub_out.json")));
  // Separately made iterators are equal when they stand at the same node; equality does not depend
  // on being copies of each other.
  EXPECT_TRUE(graph.DFSBegin() == graph.DFSBegin());
  EXPECT_FALSE(graph.DFSBegin() != graph.DFSBegin());
  // Same subgraph vertex at the top, different nodes inside.
  EXPECT_TRUE(graph.DFSBeginFrom("pipe/s/a") != graph.DFSBeginFrom("pipe/s/b"));
  // Counterpart of the line above: the comparison of positions inside the subgraph must also be
  // able to find them equal.
  EXPECT_TRUE(graph.DFSBeginFrom("pipe/s/a") == graph.DFSBeginFrom("pipe/s/a"));
  EXPECT_TRUE(graph.DFSBeginFrom("pipe/src") != graph.DFSBeginFrom("pipe/out"));

  // Walks of two graphs never compare equal, not even at their ends.
  Graph other;
  // Built from the same file, so both graphs have the same full names; only the identity of the
  // graph can tell the iterators apart.
  ASSERT_TRUE(other.Init(FileConfig("src_sub_out.json")));
  EXPECT_TRUE(graph.DFSBegin() != other.DFSBegin());
  EXPECT_TRUE(graph.DFSEnd() != other.DFSEnd());

  // Moving keeps the position.
  auto it = graph.DFSBegin();
  ++it;
  Graph::DFSIterator moved(std::move(it));
  EXPECT_EQ(moved->GetFullName(), "pipe/s/a");
  // Starts at the end so that the move assignment has to replace an existing position.
  auto assigned = graph.DFSEnd();
  assigned = std::move(moved);
  // Steps on inside the subgraph, from a to b, which works only if the inner position was moved
  // along with the outer one.
  ++assigned;
  EXPECT_EQ(assigned->GetFullName(), "pipe/s/b");
}

// --- a top-level graph without a name ------------------------------------------------------------

TEST_F(GraphTest, UnnamedGraphResolvesEveryFullNameItHandsOut) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("nested_top.json", "")));
  // With an empty root name, modules of the top level keep the joining slash, as in "/src", while
  // names below start directly with the subgraph, as in "outer/p". The slash keeps "/src" a full
  // name and distinct from the bare name "src".
  const Names all{"/src", "outer/p", "outer/inner/a", "outer/inner/b", "outer/q", "/sink"};
  EXPECT_EQ(Walk(graph), all);
  EXPECT_EQ(graph.GetLogPrefix(), "[Graph:]: ");
  for (const std::string& full_name : all) {
    SCOPED_TRACE(full_name);
    NodePtr node = Node(graph, full_name);
    ASSERT_NE(node, nullptr);
    // The round trip: looking up a name that the graph handed out must lead to a node with the
    // same name.
    EXPECT_EQ(node->GetFullName(), full_name);
    Names walk = Walk(node->DFSBegin(), node->DFSEnd());
    ASSERT_FALSE(walk.empty());
    EXPECT_EQ(walk.front(), full_name);
    // /sink is the one tail of the top level, so a walk ends there wherever it starts.
    EXPECT_EQ(walk.back(), "/sink");
  }
  EXPECT_EQ(Walk(Node(graph, "outer/inner/a")->DFSBegin(), graph.DFSEnd()),
            (Names{"outer/inner/a", "outer/inner/b", "outer/q", "/sink"}));
  // The form with a leading "/" names the same node.
  EXPECT_EQ(graph.GetNodeByName("/outer/inner/a"), graph.GetNodeByName("outer/inner/a"));
  // The prefix of a nested graph has no leading slash either, in line with its full name "outer".
  EXPECT_EQ(Node(graph, "outer/p")->graph->GetLogPrefix(), "[Graph:outer]: ");
  EXPECT_TRUE(Errors().empty());

  // A bare name is no full name for a walk; unknown subgraphs lead nowhere.
  EXPECT_TRUE(graph.DFSBeginFrom("src") == graph.DFSEnd());
  EXPECT_TRUE(graph.DFSBeginFrom("zz/a") == graph.DFSEnd());
  EXPECT_TRUE(graph.DFSBeginFrom("") == graph.DFSEnd());
  EXPECT_EQ(graph.GetNodeByName("zz/a"), nullptr);
  // The list was empty a few lines earlier, so this single line comes from the lookup just above,
  // and the three failed walk starts logged nothing.
  EXPECT_EQ(Errors(), Names{"Can not find node named [zz/a]. Interrupt when looking for "
                            "subgraph named [zz]."});
}

// --- helpers -----------------------------------------------------------------------------------

TEST(GraphHelpersTest, NameIgnoreSubgraphPrefix) {
  using __help_functions__::NameIgnoreSubgraphPrefix;
  EXPECT_EQ(NameIgnoreSubgraphPrefix("subgraph:abc"), "abc");
  EXPECT_EQ(NameIgnoreSubgraphPrefix("subgraph:"), "");
  // The prefix has nine characters. A name shorter than that gives an empty string; it is neither
  // returned unchanged nor a cause for an exception.
  EXPECT_EQ(NameIgnoreSubgraphPrefix("short"), "");
}

TEST(GraphHelpersTest, IsNodeNameValid) {
  using __help_functions__::IsNodeNameValid;
  // One leading "subgraph:" is allowed when something follows it. The empty name passes too, so
  // this check alone does not ensure that a name is present.
  for (const char* good : {"a", "", "subgraph:abc", "with space", "dots.and-dashes"}) {
    EXPECT_TRUE(IsNodeNameValid(good)) << good;
  }
  // A slash would be confused with the separator of full names. A colon is accepted only as part
  // of the one leading prefix, so the prefix alone and a second colon after it both fail.
  for (const char* bad : {"a/b", "/", "x:y", "subgraph:", "subgraph:x:y", "subgraph:x/y"}) {
    EXPECT_FALSE(IsNodeNameValid(bad)) << bad;
  }
}

TEST(GraphHelpersTest, GetRealPath) {
  CapturingLogSink sink;
  // Compared with the function's own result below and not with the `DataPath` string, which may
  // itself run through links.
  const std::string canonical = __help_functions__::GetRealPath(DataPath("graph/sub_ab.json"));
  EXPECT_FALSE(canonical.empty());
  // Two spellings of one file must give the same string, since the loop check stores resolved
  // paths and would otherwise take them for different files.
  EXPECT_EQ(__help_functions__::GetRealPath(DataPath("graph/./../graph/sub_ab.json")), canonical);
  EXPECT_TRUE(sink.Messages(SEVERITY_ERROR, "CORE").empty());

  // Failure is signalled by an empty string, and the logged line carries the path as it was passed
  // in.
  EXPECT_EQ(__help_functions__::GetRealPath("/no/such/dir/x.json"), "");
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "CORE"),
            Names{"Get real path failed, error msg: No such file or directory. Origin path str: "
                  "/no/such/dir/x.json"});
}

// --- threads -----------------------------------------------------------------------------------

TEST_F(GraphTest, ManyThreadsWalkOneGraph) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("nested_top.json")));
  // Computed before the threads start and only read by them afterwards.
  const Names expected = Walk(graph);
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed: writes to different elements of a vector of int do
  // not conflict, whereas elements of `vector<bool>` can share a byte.
  std::vector<int> matches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&graph, &expected, &matches, t] {
      for (int i = 0; i < 50; ++i) {
        NodePtr a = graph.GetNodeByName("pipe/outer/inner/a");
        // Mixes full walks, a lookup by full name, one by bare name and a walk from a nested node.
        // That last one has four nodes: a, b, q and sink.
        if (Walk(graph) == expected && a && graph.GetNodeByName("q") &&
            Walk(a->DFSBegin(), a->DFSEnd()).size() == 4) {
          ++matches[t];
        }
      }
    });
  }
  // Joining makes the counts of the threads visible here; reading them earlier would be a data
  // race.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matches, std::vector<int>(4, 50));
}

TEST_F(GraphTest, SubgraphFilesAreRecordedPerThread) {
  Graph graph;
  ASSERT_TRUE(graph.Init(FileConfig("nested_top.json")));
  // Only the level below the top records its members' files.
  const std::string inner = __help_functions__::GetRealPath(DataPath("graph/sub_ab.json"));
  // The record is still there after `Init` returns, and it holds the resolved path of inner's file
  // but not that of outer.
  EXPECT_EQ(__help_functions__::SubgraphPaths(), std::unordered_set<std::string>{inner});
  // Starts at one, so the expected zero has to be written by the thread.
  size_t seen_elsewhere = 1;
  std::thread([&seen_elsewhere] {
    seen_elsewhere = __help_functions__::SubgraphPaths().size();
  }).join();
  EXPECT_EQ(seen_elsewhere, 0u);
}

TEST_F(GraphTest, GraphsBuiltOnSeparateThreadsKeepTheirOwnFileSets) {
  // Below the top level every build records sub_ab.json; builds on other
  // threads must neither see nor clear that record.
  std::vector<std::thread> threads;
  // Again one slot per thread, read after the join.
  std::vector<int> built(4, 0);
  std::atomic<int> ready{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&built, &ready, t] {
      // Each thread reports in and then spins until all four have done so, which makes the builds
      // overlap instead of running one after another.
      ++ready;
      while (ready.load() < 4) std::this_thread::yield();
      // Repeating the build on one thread also shows that a record left by the previous round is
      // dropped; otherwise sub_ab.json would look like a loop the second time.
      for (int i = 0; i < 20; ++i) {
        Graph graph;
        // Six is the number of nodes in the complete nested graph, so a build that lost a level is
        // not counted.
        if (graph.Init(FileConfig("nested_top.json")) && Walk(graph).size() == 6) ++built[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(built, std::vector<int>(4, 20));
  // A record seen by another thread would show up here as a loop error, even without a look at the
  // counts.
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
}  // namespace ordalo
