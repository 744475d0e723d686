// The parts of ordalo-run, in process: its command line, its view of a graph
// (checks and DOT), the report, the run monitor and the trace collector.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/pipeline_tracer.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run/frame_latency.h"
#include "run/graph_contracts.h"
#include "run/graph_info.h"
#include "run/natural_order.h"
#include "run/plugins.h"
#include "run/run_monitor.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/stderr_log.h"
#include "run/trace_collector.h"
#include "run/trace_view.h"
#include "test_util.h"

// Runs the parts of ordalo-run inside the test process, without starting the program. A test
// builds a small input (an argument list, a JSON graph in a temporary folder, a hand-filled
// RunSummary, a few trace events), hands it to one part and compares the struct, text or JSON that
// comes back. What is shared by the whole process needs care: gflags values are saved and restored
// around the parses, the module classes are registered once for every test, and standard error is
// redirected for one record and then put back. The progress flag is declared here so that a test
// can read it directly.
DECLARE_bool(progress);

namespace ordalo {
namespace run {
namespace {

using ordalo::test::TempDir;

// A plain, case-sensitive search that says nothing of where the part stands. Callers that care put
// the surrounding line breaks or indentation into `part`, or compare the results of find()
// themselves.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Command line

class CommandLineTest : public testing::Test {
 protected:
  // The program's name goes in first because a command line has it at index 0. `args` is taken by
  // value and the pointers are collected after the insertion, which may move the strings; they
  // then stay valid and writable for the whole call. Results land in options_ and error_, so a
  // second Parse in the same test writes into the same objects.
  ParseResult Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "ordalo-run");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    return ParseRunCommandLine(static_cast<int>(argv.size()), argv.data(), &options_, &error_);
  }

  // gflags values are global to the process, so a --noprogress parsed by one test would still hold
  // in the next. The saver records them when the fixture is built and puts them back when it is
  // destroyed, and gtest builds a new fixture for each test.
  gflags::FlagSaver saver_;  // every test starts from the defaults
  RunOptions options_;
  std::string error_;
};

TEST_F(CommandLineTest, ReadsEveryFormOfFlagAndKeepsEachPlugin) {
  // The line mixes the spellings on purpose: one dash or two, a value after a space or after "=",
  // "no" and "=false" for booleans, a dash inside a name. "g.json" follows the boolean -check
  // directly, so the test also shows that a boolean does not swallow the next argument as its
  // value.
  ASSERT_EQ(Parse({"-check", "g.json", "--plugin", "a.so", "--plugin=b.so", "--noprogress",
                   "--log-dir", "/logs", "--duration=2.5", "--trace", "t.json", "-json",
                   "--example-modules=false", "--strict"}),
            ParseResult::kRun)
      << error_;
  EXPECT_EQ(options_.graph_path, "g.json");
  EXPECT_TRUE(options_.check);
  EXPECT_TRUE(options_.strict);
  EXPECT_TRUE(options_.json);
  // A plain gflags string flag keeps the last value given. The two plugins must both survive, in
  // the order of the command line.
  EXPECT_EQ(options_.plugins, (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_FALSE(options_.progress);
  EXPECT_EQ(options_.log_dir, "/logs");
  EXPECT_DOUBLE_EQ(options_.duration, 2.5);
  EXPECT_EQ(options_.trace_path, "t.json");
  EXPECT_FALSE(options_.example_modules);
  EXPECT_FALSE(FLAGS_progress);  // the value lives in the gflags flag
}

TEST_F(CommandLineTest, LossAndInfoCategoryFlags) {
  ASSERT_EQ(Parse({"g.json", "--fail-on-loss", "--show-info", "example, Media"}), ParseResult::kRun)
      << error_;
  EXPECT_TRUE(options_.fail_on_loss);
  // The value is split at the commas, the blank before "Media" is dropped and the names are put in
  // upper case.
  EXPECT_EQ(options_.info_categories, (std::vector<std::string>{"EXAMPLE", "MEDIA"}));
}

TEST_F(CommandLineTest, DoubleDashEndsTheFlags) {
  // After "--" a leading dash no longer makes an option, which is how a file called "-odd.json"
  // can be named at all.
  ASSERT_EQ(Parse({"--json", "--", "-odd.json"}), ParseResult::kRun) << error_;
  EXPECT_EQ(options_.graph_path, "-odd.json");
}

TEST_F(CommandLineTest, DefaultsWithoutFlags) {
  // These values hold because no earlier parse of this process is still in force, which the
  // fixture's saver sees to.
  ASSERT_EQ(Parse({"g.json"}), ParseResult::kRun);
  EXPECT_FALSE(options_.fail_on_loss);
  EXPECT_FALSE(options_.strict);
  EXPECT_TRUE(options_.info_categories.empty());
  EXPECT_TRUE(options_.plugins.empty());
  EXPECT_TRUE(options_.example_modules);
  EXPECT_TRUE(options_.progress);
  EXPECT_EQ(options_.trace_capacity, 300000u);
  EXPECT_EQ(options_.duration, 0);
}

// One command line, without the program's name, and the complete message it must give; the
// comparison is for equality, so a reworded message has to be changed here too.
struct BadLine {
  std::vector<std::string> args;
  std::string error;
};

TEST_F(CommandLineTest, UsageErrorsNameTheirCause) {
  // Each row has a single mistake. "nan" has a row of its own because every ordered comparison
  // with NaN is false, so a test for values below 0 alone would let it pass. For --show-info the
  // message quotes the whole value, not just the empty entry or the one with the colon.
  const std::vector<BadLine> cases = {
      {{"g.json", "--nobogus"}, "unknown option --nobogus"},
      {{"g.json", "--noduration"}, "unknown option --noduration"},  // not a boolean
      {{"g.json", "--plugin="}, "option --plugin needs a library path"},
      {{"g.json", "--trace_capacity=0"}, "--trace_capacity must be at least 1"},
      {{"g.json", "--json=maybe"}, "invalid value 'maybe' for --json"},
      {{"g.json", "--duration=nan"}, "--duration must be a number of seconds, 0 or more"},
      {{"--json"}, "no graph file given"},
      {{"g.json", "-v", "-q"}, "--verbose and --quiet exclude each other"},
      {{"g.json", "--show-info=EXAMPLE,,MEDIA"},
       "--show-info takes log categories separated by commas, not 'EXAMPLE,,MEDIA'"},
      {{"g.json", "--show-info=core:3"},
       "--show-info takes log categories separated by commas, not 'core:3'"},
  };
  for (const BadLine& c : cases) {
    // The fixture's saver acts when the test ends, which is too late here: the -v and -q of one
    // row would still be set while the next rows are parsed, and those could then fail for the
    // wrong reason. Options and error are new for each row for the same reason.
    gflags::FlagSaver restore;
    RunOptions options;
    std::string error;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "ordalo-run");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    EXPECT_EQ(ParseRunCommandLine(static_cast<int>(argv.size()), argv.data(), &options, &error),
              ParseResult::kBadUsage)
        << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(CommandLineTest, HelpAndVersionWinOverMistakes) {
  EXPECT_EQ(Parse({"--bogus", "--help"}), ParseResult::kHelp);
  // Read literally, "--version" would be the value that --duration is waiting for. The request for
  // the version still wins, as --help wins over the unknown option above.
  EXPECT_EQ(Parse({"--duration", "--version"}), ParseResult::kVersion);
  EXPECT_EQ(Parse({"--helpfull"}), ParseResult::kHelpFull);
  // After "--" it is a file name.
  EXPECT_EQ(Parse({"--", "--help"}), ParseResult::kRun);
}

// ---------------------------------------------------------------------------
// The graph seen by ordalo-run

class GraphInfoTest : public testing::Test {
 protected:
  // top.json: src -> subgraph:outer -> end; outer.json: a -> subgraph:inner;
  // inner.json: b. The sink's name holds a double quote, which DOT must escape.
  GraphInfo ReadNested() {
    dir_.Write("inner.json", R"({"b": {"class_name": "B", "parallelism": 3}})");
    dir_.Write("outer.json", R"({"a": {"class_name": "A", "next_modules": ["subgraph:inner"]},
                                 "subgraph:inner": {"config_path": "inner.json"}})");
    // Write returns the path of the file, which is what the parser gets. Inside the raw string the
    // backslash belongs to JSON, not to C++, so the module's name is the four characters e"nd.
    const std::string top = dir_.Write("top.json", R"({
      "src": {"class_name": "S", "next_modules": ["subgraph:outer"]},
      "subgraph:outer": {"config_path": "outer.json", "next_modules": ["e\"nd"]},
      "e\"nd": {"class_name": "E", "max_input_queue_size": 5}})");
    ODGraphConfig config;
    // ASSERT_* can be used only in functions that return void, so a failed read is recorded here
    // and the caller goes on with whatever `info` holds.
    EXPECT_TRUE(config.ParseByJSONFile(top));
    GraphInfo info;
    EXPECT_TRUE(ReadGraphInfo(config, "top", &info));
    return info;
  }

  // Looks up by display name, which leaves out the pipeline: "outer/inner/b", not
  // "top/outer/inner/b". The pointer leads into info.modules, so it is good as long as `info`
  // lives and its list does not grow; nullptr means there is no such module.
  static const ModuleInfo* Find(const GraphInfo& info, const std::string& display) {
    for (const ModuleInfo& m : info.modules) {
      if (m.display_name == display) return &m;
    }
    return nullptr;
  }

  TempDir dir_;
};

TEST_F(GraphInfoTest, DescribesNestingRootsAndLinks) {
  const GraphInfo info = ReadNested();
  // The four are src, a, b and e"nd. The entries subgraph:outer and subgraph:inner are not
  // modules: they appear just as name prefixes and in `subgraphs`, the outermost first.
  ASSERT_EQ(info.modules.size(), 4u);
  EXPECT_EQ(info.modules.front().display_name, "src");  // walk order starts at the head

  const ModuleInfo* b = Find(info, "outer/inner/b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->full_name, "top/outer/inner/b");
  EXPECT_EQ(b->subgraphs, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_FALSE(b->root);
  // The subgraph's tail feeds the module after the subgraph.
  EXPECT_EQ(b->next, (std::vector<std::string>{"top/e\"nd"}));

  const ModuleInfo* src = Find(info, "src");
  ASSERT_NE(src, nullptr);
  EXPECT_TRUE(src->root);
  EXPECT_TRUE(src->subgraphs.empty());
  // The file links src to "subgraph:outer"; the reader turns that into a link to the subgraph's
  // first module, so nothing points to a subgraph any more.
  EXPECT_EQ(src->next, (std::vector<std::string>{"top/outer/a"}));
}

TEST_F(GraphInfoTest, DotNestsClustersAndEscapesNames) {
  // Clusters are numbered as they are opened, and each level of nesting indents by two more
  // spaces, so the expected strings pin the layout as well as the content. The "\\n" in a label is
  // a backslash and an n in the DOT text, which Graphviz turns into a line break. Module b sets
  // parallelism 3 in its file and no queue size, so its 20 is the default.
  const std::string dot = FormatDot(ReadNested());
  EXPECT_TRUE(Contains(dot, "  subgraph cluster_0 {\n    label=\"subgraph:outer\";\n")) << dot;
  EXPECT_TRUE(Contains(dot,
                       "    subgraph cluster_1 {\n      label=\"subgraph:inner\";\n"
                       "      \"top/outer/inner/b\" [label=\"b\\nB\\nparallelism 3, queue 20\"];"))
      << dot;
  // Three layers of quoting meet here. The name holds a bare quote, DOT needs it as \" inside a
  // quoted string, and C++ needs that written as \\\". The node's id, its label and the ends of
  // its links must all be escaped the same way, or the link below would lead to another node.
  EXPECT_TRUE(Contains(dot, "\"top/e\\\"nd\" [label=\"e\\\"nd\\nE\\nparallelism 1, queue 5\"];"))
      << dot;
  EXPECT_TRUE(Contains(dot, "\"top/outer/inner/b\" -> \"top/e\\\"nd\";")) << dot;
}

// An inline module has no queue to draw; it is dashed, for it runs on its
// upstream module's thread. Its worker and queue figures are never checked.
TEST_F(GraphInfoTest, InlineModulesAreDrawnWithoutAQueue) {
  const std::string top = dir_.Write("top.json", R"({
    "src": {"class_name": "S", "next_modules": ["a"]},
    "a": {"class_name": "A", "inline": true, "next_modules": ["b"]},
    "b": {"class_name": "B"}})");
  ODGraphConfig config;
  ASSERT_TRUE(config.ParseByJSONFile(top));
  GraphInfo info;
  ASSERT_TRUE(ReadGraphInfo(config, "top", &info));
  ASSERT_NE(Find(info, "a"), nullptr);
  // `is_inline` is read from the module's own entry; b follows an inline module and names nothing,
  // so it keeps a queue and workers of its own.
  EXPECT_TRUE(Find(info, "a")->is_inline);
  EXPECT_FALSE(Find(info, "b")->is_inline);
  const std::string dot = FormatDot(info);
  EXPECT_TRUE(Contains(
      dot, "\"top/a\" [label=\"a\\nA\\ninline, no input queue\", style=\"rounded,dashed\"];"))
      << dot;
  EXPECT_TRUE(Contains(dot, "\"top/b\" [label=\"b\\nB\\nparallelism 1, queue 20\"];")) << dot;

  for (ModuleInfo& m : info.modules) {
    // The figure is changed in the data already read, so how the JSON reader treats a 0 plays no
    // part. FindGraphProblems must pass over it because the module is inline. All three classes
    // are in the known list, so an unknown class cannot be what it finds.
    if (m.display_name == "a") m.config.parallelism = 0;
  }
  EXPECT_TRUE(FindGraphProblems(info, {"S", "A", "B"}).empty());
}

TEST_F(GraphInfoTest, AnInlineRootIsAProblem) {
  // Built by hand, with just the fields the check needs. The class is a known one, so the inline
  // root is the single problem and the whole list can be compared.
  GraphInfo info;
  info.name = "g";
  ModuleInfo root;
  root.display_name = "src";
  root.root = true;
  root.is_inline = true;
  root.config.class_name = "Known";
  info.modules.push_back(root);
  EXPECT_EQ(FindGraphProblems(info, {"Known"}),
            (std::vector<std::string>{"module [src]: a root module cannot be inline: no upstream "
                                      "module hands it frames to run on its thread"}));
}

TEST_F(GraphInfoTest, IgnoredSubgraphKeysOfEveryFileAtAnyDepthEachFileOnce) {
  dir_.Write("inner.json", R"({"b": {"class_name": "B"}})");
  const std::string outer = dir_.Write("outer.json", R"({
    "subgraph:inner": {"config_path": "inner.json", "nxt_modules": []}})");
  // Both entries name outer.json, so its misspelt key can be reached twice. The "next_module" of e
  // belongs to a module and not to a subgraph, so it must not be among the results.
  const std::string top = dir_.Write("top.json", R"({
    // Comments are allowed, as the reader allows them.
    "subgraph:one": {"config_path": "outer.json", "next_module": ["e"]},
    "subgraph:two": {"config_path": "outer.json", "colour": "red"},
    "e": {"class_name": "E", "next_module": []}})");
  // The walk reports "next_module" of subgraph:one, goes into outer.json and reports "nxt_modules"
  // there, then comes back for "colour" of subgraph:two. It does not report outer.json a second
  // time, which makes three findings and not four.
  const std::vector<IgnoredSubgraphKey> found = FindIgnoredSubgraphKeys(top);
  ASSERT_EQ(found.size(), 3u);
  // In file order, into a subgraph file where it is named; a module's keys
  // are the reader's to name.
  EXPECT_EQ(found[0].file, top);
  EXPECT_EQ(found[0].entry, "subgraph:one");
  EXPECT_EQ(found[0].key, "next_module");
  EXPECT_EQ(found[0].nearest, "next_modules");
  EXPECT_EQ(found[1].file, outer);
  EXPECT_EQ(found[1].entry, "subgraph:inner");
  EXPECT_EQ(found[1].nearest, "next_modules");
  EXPECT_EQ(found[2].entry, "subgraph:two");
  EXPECT_EQ(found[2].key, "colour");
  // Nothing known is close to "colour", so the nearest key is empty and the text below ends
  // without a suggestion.
  EXPECT_EQ(found[2].nearest, "");

  // The flag picks between two wordings of one finding. With false it is a full sentence with a
  // capital, which says that the key is ignored; with true it starts in lower case and drops "is
  // ignored".
  EXPECT_EQ(IgnoredKeyText(found[0], false),
            "Subgraph [subgraph:one] in " + top +
                ": unknown key \"next_module\" is ignored; did you mean \"next_modules\"?");
  EXPECT_EQ(IgnoredKeyText(found[0], true), "subgraph [subgraph:one] in " + top +
                                                ": unknown key \"next_module\"; did you mean "
                                                "\"next_modules\"?");
  // Without a suggestion the sentence ends in a full stop, where the one with a suggestion ends in
  // a question mark.
  EXPECT_EQ(IgnoredKeyText(found[2], false),
            "Subgraph [subgraph:two] in " + top + ": unknown key \"colour\" is ignored.");
}

TEST_F(GraphInfoTest, ProblemsSkipRootsQueuesAndCountModules) {
  GraphInfo info;
  info.name = "g";
  ModuleInfo root;
  root.display_name = "src";
  root.root = true;
  root.config.class_name = "Known";
  root.config.parallelism = 0;  // a root has no workers: never a problem
  info.modules.push_back(root);
  EXPECT_TRUE(FindGraphProblems(info, {"Known"}).empty());

  // The root is already in the list, so 64 more make 65, one above the limit: roots count towards
  // it like any other module. The new modules keep their default figures and use the known class,
  // so the count is the only problem left to find.
  for (int i = 0; i < 64; ++i) {
    ModuleInfo m;
    m.display_name = "m" + std::to_string(i);
    m.config.class_name = "Known";
    info.modules.push_back(m);
  }
  const std::vector<std::string> problems = FindGraphProblems(info, {"Known"});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "the graph has 65 modules; a pipeline holds at most 64");
}

// ---------------------------------------------------------------------------
// What is checked before Start

// Module classes of this binary's own: a source with a contract, a module
// that reads pictures, one without a contract, and one that hands frames on
// by itself.
class CheckedSource : public frames::ContractSource {
 public:
  explicit CheckedSource(const std::string& name) : ContractSource(name) {
    // The contract is declared in the constructor, so it is complete as soon as the pipeline has
    // built its modules. The tests below read it without opening or starting anything.
    contract().Describe("Writes pictures.").Source().Writes(frames::kPicture);
  }
};

class PictureReader : public frames::ContractModule {
 public:
  explicit PictureReader(const std::string& name) : ContractModule(name) {
    contract().Describe("Reads pictures.").Reads(frames::kPicture);
  }
  // Needed to make the class concrete. The graph tests build their pipelines but never start them,
  // so no frame gets here.
  int Process(std::shared_ptr<ODFrameInfo>) override { return 0; }
};

// Also the base of SelfTransmitting, so the two differ in a single flag and a difference between
// their nodes can come from nothing else.
class Uncontracted : public Module {
 public:
  explicit Uncontracted(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override { return 0; }
};

class SelfTransmitting : public Uncontracted {
 public:
  // Set in the constructor, since these pipelines are not opened: the flag has to be readable
  // straight after the build.
  explicit SelfTransmitting(const std::string& name) : Uncontracted(name) { SetHasTransmit(true); }
};

// Each string is the class_name by which the JSON graphs below ask for the class. The
// registrations belong to the whole test binary, so another class here must take a name not used
// yet.
ORDALO_REGISTER_MODULE(CheckedSource, "CheckedSource");
ORDALO_REGISTER_MODULE(PictureReader, "PictureReader");
ORDALO_REGISTER_MODULE(Uncontracted, "Uncontracted");
ORDALO_REGISTER_MODULE(SelfTransmitting, "SelfTransmitting");

class GraphNodesTest : public testing::Test {
 protected:
  // Builds `json` (and sub.json, when given) as pipeline "g".
  std::vector<frames::GraphNode> Nodes(const std::string& json, bool roots_produce,
                                       const std::string& sub = "") {
    // An empty `sub` means no sub.json is written, so a graph that names that file has to pass its
    // text.
    if (!sub.empty()) dir_.Write("sub.json", sub);
    ODGraphConfig config;
    EXPECT_TRUE(config.ParseByJSONFile(dir_.Write("g.json", json)));
    EXPECT_TRUE(ReadGraphInfo(config, "g", &info_));
    // The name given to ReadGraphInfo, the one set here and the pipeline's own must be the same.
    // Full names such as "g/src" start with it, and the modules described in info_ are looked up
    // in the pipeline by those full names.
    config.name = "g";
    EXPECT_TRUE(pipeline_.BuildPipeline(config));
    return GraphNodesOf(info_, pipeline_, roots_produce);
  }
  // Looks up by the name without the pipeline, such as "x/read". The pointer leads into the
  // caller's vector, so the vector must outlive it.
  static const frames::GraphNode* Find(const std::vector<frames::GraphNode>& nodes,
                                       const std::string& name) {
    for (const frames::GraphNode& n : nodes) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }
  const frames::Contract* ContractIn(const std::string& full_name) {
    // The module need not have a contract, so its type is asked at run time. A null result stands
    // both for a module that is not in the pipeline and for one that carries no contract;
    // dynamic_cast of a null pointer is null again.
    const auto* module = dynamic_cast<const frames::HasContract*>(pipeline_.GetModule(full_name));
    return module != nullptr ? &module->GetContract() : nullptr;
  }

  TempDir dir_;
  GraphInfo info_;
  // Kept in the fixture and not inside Nodes because the nodes that come back hold pointers to the
  // contracts of its modules. It is filled by one call of Nodes, so a test builds one graph.
  Pipeline pipeline_{"g"};
};

TEST_F(GraphNodesTest, CarryNamesLinksContractsAndWhoProduces) {
  // Three roots with different claims to producing: src is a source, self hands frames on by
  // itself, idle does neither. All three branches meet in plain, which therefore has parents.
  // `roots_produce` is false, so no root is given the benefit of the doubt.
  const std::vector<frames::GraphNode> nodes =
      Nodes(R"({
    "src": {"class_name": "CheckedSource", "next_modules": ["subgraph:x"]},
    "subgraph:x": {"config_path": "sub.json", "next_modules": ["plain"]},
    "plain": {"class_name": "Uncontracted"},
    "idle": {"class_name": "Uncontracted", "next_modules": ["plain"]},
    "self": {"class_name": "SelfTransmitting", "next_modules": ["plain"]}})",
            false, R"({"read": {"class_name": "PictureReader"}})");
  ASSERT_EQ(nodes.size(), 5u);
  const frames::GraphNode* src = Find(nodes, "src");
  const frames::GraphNode* read = Find(nodes, "x/read");
  const frames::GraphNode* plain = Find(nodes, "plain");
  const frames::GraphNode* idle = Find(nodes, "idle");
  const frames::GraphNode* self = Find(nodes, "self");
  // Stops the test here, before a missing node is dereferenced below.
  ASSERT_TRUE(src && read && plain && idle && self);

  EXPECT_EQ(src->full_name, "g/src");
  EXPECT_EQ(src->class_name, "CheckedSource");
  EXPECT_EQ(src->next, (std::vector<std::string>{"g/x/read"}));
  EXPECT_EQ(read->full_name, "g/x/read");
  EXPECT_EQ(read->next, (std::vector<std::string>{"g/plain"}));
  // Pointer equality is meant in the next checks: equal content in a copy would not do, because a
  // change made through the node has to arrive in the module.
  EXPECT_TRUE(plain->next.empty());
  // The very contracts of the pipeline's modules, which GrantInPlace reaches.
  EXPECT_EQ(src->contract, ContractIn("g/src"));
  EXPECT_EQ(read->contract, ContractIn("g/x/read"));
  ASSERT_NE(read->contract, nullptr);
  // at() throws when an entry is missing, which gtest reports as a failure, where [] would read
  // past the end.
  EXPECT_EQ(read->contract->keys().at(0).keys.at(0).name, "ordalo.picture");
  EXPECT_EQ(plain->contract, nullptr);
  // A source produces, and so does a root that hands frames on itself; a
  // root that does neither does not, nor does a module with parents.
  EXPECT_TRUE(src->produces);
  EXPECT_TRUE(self->produces);
  EXPECT_FALSE(idle->produces);
  EXPECT_FALSE(read->produces);
  EXPECT_FALSE(plain->produces);
}

TEST_F(GraphNodesTest, WhenNoRootProducesEveryRootCountsAsOne) {
  // "a" is the same kind of root as `idle` in the test above, which did not count as producing.
  // Here the caller passes true and it does. "b" has a parent, so the switch leaves it alone.
  const std::vector<frames::GraphNode> nodes = Nodes(R"({
    "a": {"class_name": "Uncontracted", "next_modules": ["b"]},
    "b": {"class_name": "PictureReader"}})",
                                                     true);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_TRUE(Find(nodes, "a")->produces);
  EXPECT_FALSE(Find(nodes, "b")->produces);
}

TEST(FindingLinesTest, ErrorsAndWarningsInTheCheckOrder) {
  frames::GraphCheck check;
  // The warning stands first on purpose: the lines keep the order of the findings and are not
  // sorted by severity.
  check.findings = {{frames::Finding::Severity::kWarning, "a", "module [a]: maybe"},
                    {frames::Finding::Severity::kError, "b", "module [b]: surely"}};
  EXPECT_EQ(FindingLines(check),
            (std::vector<std::string>{"WARNING: module [a]: maybe", "ERROR: module [b]: surely"}));
}

TEST(ReaderWarningsTest, KeepsTheCoreWarningsOfItsOwnThreadOnceEach) {
  // Must exist before the first message, for it collects what is logged during its life. The
  // messages that follow each try one of its filters: a repeated text, another severity, another
  // category and another thread. Two lines pass, in the order in which they were first logged.
  ReaderWarnings warnings;
  LOGW(CORE) << "Module [a]: unknown key \"x\" is ignored.";
  LOGW(CORE) << "Module [a]: unknown key \"x\" is ignored.";  // a subgraph file read twice
  LOGE(CORE) << "an error is no ignored key";
  LOGW(EXAMPLE) << "another library's warning";
  // Joined before the lines are read, so the message has been logged by then; that it is missing
  // shows it was filtered out and did not merely come late.
  std::thread([] { LOGW(CORE) << "a warning of another thread"; }).join();
  LOGW(CORE) << "Parameter [json_file_dir] does not take effect.";
  EXPECT_EQ(warnings.lines(), (std::vector<std::string>{"Module [a]: unknown key \"x\" is ignored.",
                                                        "Parameter [json_file_dir] does not take "
                                                        "effect."}));
}

// `name` becomes part of the test's name, so it must be unique and made of letters and digits.
// `in_subgraph` tells whether the warning arose while a subgraph file was read; the warning's own
// text does not say.
struct StrictCase {
  const char* name;
  std::string warning;
  bool in_subgraph;
  std::string expected;
};

// gtest finds this function through the parameter's namespace and prints the case by its name.
// Without it, a failure would show the struct as raw bytes.
void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

class StrictErrorLineTest : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictErrorLineTest, NamesTheModuleAndTheKey) {
  GraphInfo info;
  for (const char* name :
       {"det", "analysis/subdet", "analysis/detector", "analysis/stats", "other/stats"}) {
    ModuleInfo m;
    m.display_name = name;
    const std::string text = name;
    // Only the first part of the path is filled in, which is the whole list for these names, as
    // none is nested deeper than one level. "det" has no slash and keeps an empty list, which
    // marks it as a module of the top file.
    if (text.find('/') != std::string::npos) m.subgraphs = {text.substr(0, text.find('/'))};
    info.modules.push_back(m);
  }
  EXPECT_EQ(StrictErrorLine(GetParam().warning, info, GetParam().in_subgraph), GetParam().expected);
}

// A warning from a subgraph file gives the bare name in that file, and the runner's longer name
// has to be found for it. "detector" fits one subgraph module and becomes "analysis/detector";
// "stats" fits two, in analysis and in other, so it stays as it is. With in_subgraph false the
// name is already the right one and is not looked up, though "analysis/detector" exists. The
// lambda makes each case's name the end of its test's name.
INSTANTIATE_TEST_SUITE_P(
    Warnings, StrictErrorLineTest,
    testing::Values(
        StrictCase{"CloseToAKnownKey",
                   R"(Module [src]: unknown key "next_module" is ignored; did you mean )"
                   R"("next_modules"?)",
                   false,
                   R"(ERROR: module [src]: unknown key "next_module" in the graph file; did you )"
                   R"(mean "next_modules"?)"},
        StrictCase{"FarFromEveryKey", R"(Module [src]: unknown key "colour" is ignored.)", false,
                   R"(ERROR: module [src]: unknown key "colour" in the graph file)"},
        StrictCase{"InASubgraphFileNamedAsTheRunnerDoes",
                   R"(Module [detector]: unknown key "paralelism" is ignored.)", true,
                   R"(ERROR: module [analysis/detector]: unknown key "paralelism" in the graph )"
                   R"(file)"},
        // The top file's "det" is in no subgraph, and "analysis/subdet" ends in "det" only as
        // text.
        StrictCase{"ASubgraphNameIsMatchedWhole", R"(Module [det]: unknown key "k" is ignored.)",
                   true, R"(ERROR: module [det]: unknown key "k" in the graph file)"},
        StrictCase{"TwoSubgraphModulesOfThatNameKeepTheFilesName",
                   R"(Module [stats]: unknown key "k" is ignored.)", true,
                   R"(ERROR: module [stats]: unknown key "k" in the graph file)"},
        StrictCase{"TheTopFileNamesItsOwnModules",
                   R"(Module [detector]: unknown key "k" is ignored.)", false,
                   R"(ERROR: module [detector]: unknown key "k" in the graph file)"},
        StrictCase{"AnyOtherWarningIsRepeated", "Parameter [json_file_dir] does not take effect.",
                   false, "ERROR: Parameter [json_file_dir] does not take effect."}),
    [](const testing::TestParamInfo<StrictCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Report

ProcessProfile Process(const std::string& name, uint64_t completed, double latency,
                       double throughput) {
  ProcessProfile p;
  p.process_name = name;
  p.completed = p.handled = completed;
  // A negative latency stands for no sample, as in the library's profiles, and then both bounds
  // are 0. Otherwise they are derived from the average so that each column has its own figure: 1.5
  // gives 0.75 and 3, which the tables show as 0.750 and 3.000.
  p.latency_avg = latency;
  p.latency_min = latency < 0 ? 0 : latency / 2;
  p.latency_max = latency < 0 ? 0 : latency * 2;
  p.throughput = throughput;
  return p;
}

RunSummary Summary() {
  // The common starting point of the report tests. It is returned by value, so each test changes a
  // copy of its own. Changing a figure here changes expected texts in many of them, "after 2.00 s"
  // and "2 of 2" among them.
  RunSummary s;
  s.graph_path = "g.json";
  s.pipeline_name = "g";
  s.elapsed_seconds = 2;
  s.counts.frames_out = 100;
  s.counts.streams_started = s.counts.streams_ended = 2;
  s.profiling = true;
  ModuleProfile sink;
  sink.module_name = "g/sink";
  // Listed with the processing ahead of the queue, the reverse of what the report prints, so that
  // a report which just copies the profile's order fails.
  sink.process_profiles = {Process("PROCESS", 100, 1.5, 250),
                           Process("INPUT_QUEUE", 100, 0.25, 900)};
  ModuleProfile source;
  source.module_name = "g/source";
  source.process_profiles = {Process("PROCESS", 100, -1, -1)};
  StreamProfile b;
  b.stream_name = "b";
  StreamProfile a;
  a.stream_name = "a";
  // Out of order for the same reason: the report must bring "a" before "b".
  source.process_profiles[0].stream_profiles = {b, a};
  s.profile.module_profiles = {sink, source};  // the profile's order means nothing
  s.profile.overall_profile = Process("OVERALL", 100, -1, 50);
  s.module_order = {"g/source", "g/sink"};
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  // Each line ends at a newline, so a text that ends in one gives no empty last entry, and
  // anything after the last newline would be dropped. Empty lines in between are kept.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

TEST(ReportTest, TableFollowsTheGraphAndAlignsFigures) {
  const std::vector<std::string> lines = Lines(FormatReport(Summary(), /*per_stream=*/true));
  std::vector<std::string> table;
  for (const std::string& l : lines) {
    // Once the heading has been found everything after it is taken, so the table has to be the
    // last thing in the report.
    if (!table.empty() || l.rfind("MODULE", 0) == 0) table.push_back(l);
  }
  // The heading, the source's process with its streams a and b, the sink's queue and process, and
  // the pipeline's row: 1 + 3 + 2 + 1. The indexes below rely on this count.
  ASSERT_EQ(table.size(), 7u) << testing::PrintToString(lines);
  EXPECT_EQ(table[1].substr(0, 7), "source ");
  EXPECT_TRUE(Contains(table[1], " -  ")) << "no latency sample: " << table[1];
  EXPECT_EQ(table[1].back(), '-') << "no busy time: " << table[1];
  EXPECT_TRUE(Contains(table[2], "  a  ") && Contains(table[3], "  b  ")) << "streams sorted";
  EXPECT_EQ(table[4].substr(0, 5), "sink ");
  EXPECT_TRUE(Contains(table[4], "INPUT_QUEUE")) << "the queue comes before the processing";
  EXPECT_TRUE(Contains(table[5], "PROCESS") && Contains(table[5], "1.500"));
  EXPECT_EQ(table[6].substr(0, 10), "(pipeline)");
  // Figures are right-aligned under their headings.
  const size_t fps_end = table[0].size();
  for (size_t i = 1; i < table.size(); ++i) EXPECT_EQ(table[i].size(), fps_end) << table[i];
}

TEST(ReportTest, WithoutProfilingSaysHowToGetIt) {
  RunSummary s = Summary();
  s.profiling = false;
  s.errors.push_back(StreamMsg{ERROR_MSG, "cam1", "g/sink", -1});
  const std::string text = FormatReport(s, false);
  // The line break right after the stream matters: with an entry for this module and stream in
  // `failures`, the number of failed frames would follow, but this summary has none.
  EXPECT_TRUE(Contains(text, "module error: module [g/sink], stream [cam1]\n")) << text;
  EXPECT_TRUE(Contains(text, "profiling is off: run with --profile")) << text;
  EXPECT_FALSE(Contains(text, "MODULE")) << text;
}

TEST(ReportTest, JsonUsesNullWhereTheLibrarySaysMinusOne) {
  const std::string json = FormatReportJson(Summary(), false);
  // -1 is the library's mark for "no figure". Left in the JSON it would pass for a number and
  // spoil whatever a reader computes from it.
  EXPECT_TRUE(Contains(json, "\"latency_avg_ms\": null")) << json;
  EXPECT_TRUE(Contains(json, "\"throughput_fps\": null")) << json;
  EXPECT_TRUE(Contains(json, "\"latency_avg_ms\": 1.5")) << json;
  EXPECT_LT(json.find("\"name\": \"source\""), json.find("\"name\": \"sink\"")) << json;
  // The bracket is part of the search because the JSON also has a "streams" object, with the
  // numbers of streams started, ended and stopped.
  EXPECT_FALSE(Contains(json, "\"streams\": [")) << "per-stream figures only when asked";
}

using State = frames::StreamHealth::State;

frames::StreamHealth Health(const std::string& stream, State state, uint64_t reconnects = 0,
                            const std::string& last_error = "") {
  frames::StreamHealth h;
  h.stream_id = stream;
  h.state = state;
  h.reconnects = reconnects;
  h.last_error = last_error;
  return h;
}

// `pending` is a figure of its own, for units neither sent nor lost yet. The last argument can be
// left out where it does not matter.
frames::Deliveries Delivered(const std::string& unit, uint64_t sent, uint64_t lost,
                             uint64_t pending = 0) {
  frames::Deliveries d;
  d.unit = unit;
  d.sent = sent;
  d.lost = lost;
  d.pending = pending;
  return d;
}

// The rows fill these fields by position, so a new field in the middle would shift all of them.
// `fail_on_loss` is the odd one out: it is passed to ExitCodeOf beside the summary, while the
// others go into it.
struct ExitCase {
  const char* name;
  std::vector<StreamMsg> errors;
  std::vector<ModuleStreamHealth> health;
  std::vector<ModuleDeliveries> deliveries;
  bool fail_on_loss;
  int stop_signal;
  bool output_failed;
  int exit_code;
};

TEST(ExitCodeTest, FollowsErrorsStreamHealthLossesAndSignals) {
  const StreamMsg source_error{STREAM_ERR_MSG, "cam", "g/source", -1};
  const StreamMsg module_error{ERROR_MSG, "cam", "g/sink", -1};
  // A signal decides first, as 128 plus its number: SIGINT is 2 and gives 130, SIGTERM is 15 and
  // gives 143. Otherwise the code is 1 for a module error, a failed or still reconnecting stream,
  // an output not written, or a loss when losses are to fail the run. A stream error is excused
  // only if the same module reports that very stream as running or ended; an empty health list
  // excuses nothing.
  const std::vector<ExitCase> cases = {
      {"Clean", {}, {}, {}, false, 0, false, 0},
      {"ModuleError", {module_error}, {}, {}, false, 0, false, 1},
      {"StreamErrorOfASourceWithoutHealth", {source_error}, {}, {}, false, 0, false, 1},
      {"StreamErrorOfASourceWithAnEmptyHealthList",
       {source_error},
       {{"g/source", {}}},
       {},
       false,
       0,
       false,
       1},
      {"RecoveredStream",
       {source_error},
       {{"g/source", {Health("cam", State::kRunning, 1, "no data")}}},
       {},
       false,
       0,
       false,
       0},
      {"EndedAfterAnOutage",
       {source_error},
       {{"g/source", {Health("cam", State::kEnded, 1, "no data")}}},
       {},
       false,
       0,
       false,
       0},
      {"FailedStream",
       {},
       {{"g/source", {Health("a", State::kRunning), Health("cam", State::kFailed, 0, "gone")}}},
       {},
       false,
       0,
       false,
       1},
      {"StillReconnecting",
       {source_error},
       {{"g/source", {Health("cam", State::kReconnecting, 0, "refused")}}},
       {},
       false,
       0,
       false,
       1},
      // The health of one source does not excuse another's stream error.
      {"StreamErrorOfAnotherSource",
       {StreamMsg{STREAM_ERR_MSG, "cam", "g/other", -1}},
       {{"g/source", {Health("cam", State::kRunning)}}},
       {},
       false,
       0,
       false,
       1},
      {"LostWithoutTheFlag", {}, {}, {{"g/mqtt", Delivered("messages", 5, 2)}}, false, 0, false, 0},
      {"LostWithTheFlag", {}, {}, {{"g/mqtt", Delivered("messages", 5, 2)}}, true, 0, false, 1},
      {"PendingIsNoLoss", {}, {}, {{"g/mqtt", Delivered("messages", 5, 0, 3)}}, true, 0, false, 0},
      {"TraceNotWritten", {}, {}, {}, false, 0, true, 1},
      {"SigintWinsOverErrors",
       {module_error},
       {{"g/source", {Health("cam", State::kReconnecting)}}},
       {{"g/mqtt", Delivered("messages", 5, 2)}},
       true,
       SIGINT,
       true,
       130},
      {"Sigterm", {}, {}, {}, false, SIGTERM, false, 143},
  };
  for (const ExitCase& c : cases) {
    RunSummary s;
    s.pipeline_name = "g";
    s.errors = c.errors;
    s.stream_health = c.health;
    s.deliveries = c.deliveries;
    s.stop_signal = c.stop_signal;
    s.output_failed = c.output_failed;
    EXPECT_EQ(ExitCodeOf(s, c.fail_on_loss), c.exit_code) << c.name;
  }
}

TEST(ReportTest, LossesFailuresDeliveriesAndHealthInTextAndJson) {
  RunSummary s = Summary();
  // Two stream errors with different fates. The health list below has a row for "cam" of g/source,
  // which recovered; g/plain has no health at all, so its error must be shown. The reasons are
  // looked up by the pair of module and stream.
  s.errors = {StreamMsg{STREAM_ERR_MSG, "cam", "g/source", -1},
              StreamMsg{STREAM_ERR_MSG, "x", "g/plain", -1}};
  s.stream_error_reasons[{"g/source", "cam"}] = "no data for 5000 ms";
  s.stream_error_reasons[{"g/plain", "x"}] = "Connection refused";
  s.deliveries = {{"g/mqtt", Delivered("messages", 597, 402)},
                  {"g/lines", Delivered("lines", 9, 0)},
                  {"g/files", Delivered("files", 1, 1)}};
  s.stream_health = {{"g/source",
                      {Health("cam", State::kRunning, 2, "no data for 5000 ms"),
                       Health("cam2", State::kFailed, 0, "cannot open [b.mp4]"),
                       Health("cam3", State::kReconnecting, 4)}}};
  const std::string text = FormatReport(s, false);
  EXPECT_TRUE(
      Contains(text, "\nlosses: 402 messages lost by [g/mqtt], 1 files lost by [g/files]\n"))
      << text;
  // The same words as in the report, without the label and the line break. [g/lines] lost nothing
  // and is left out, though it keeps its row in the deliveries table.
  EXPECT_EQ(LossText(s), "402 messages lost by [g/mqtt], 1 files lost by [g/files]");
  // The recovered stream's error is in its health row, not among the errors.
  EXPECT_FALSE(Contains(text, "stream [cam]:")) << text;
  EXPECT_TRUE(Contains(text, "stream error: module [g/plain], stream [x]: Connection refused\n"))
      << text;
  EXPECT_TRUE(
      Contains(text, "stream failed: module [g/source], stream [cam2]: cannot open [b.mp4]\n"))
      << text;
  EXPECT_TRUE(Contains(text,
                       "stream not recovered: module [g/source], stream [cam3], still "
                       "reconnecting at the end\n"))
      << text;
  EXPECT_TRUE(Contains(text,
                       "deliveries:\n"
                       "  MODULE  UNIT      SENT  LOST\n"
                       "  mqtt    messages   597   402\n"
                       "  lines   lines        9     0\n"
                       "  files   files        1     1\n"))
      << text;
  EXPECT_TRUE(Contains(text,
                       "stream health:\n"
                       "  MODULE  STREAM  STATE         RECONNECTS  LAST ERROR\n"
                       "  source  cam     running                2  no data for 5000 ms\n"
                       "  source  cam2    failed                 0  cannot open [b.mp4]\n"
                       "  source  cam3    reconnecting           4  -\n"))
      << text;
  // The profile's table still comes last.
  EXPECT_LT(text.find("stream health:"), text.find("MODULE  PROCESS")) << text;

  rapidjson::Document json;
  // The report is a temporary that is gone after this line. Parse copies the strings it keeps, so
  // the document stays good, which ParseInsitu would not ensure. A failed parse leaves no object,
  // hence the check before the first key is used.
  json.Parse(FormatReportJson(s, false).c_str());
  ASSERT_TRUE(json.IsObject());
  // One from the error list, for stream x, and two made from stream health: cam2 failed and cam3
  // never came back. The error of "cam" is not counted, since that stream is running again.
  ASSERT_EQ(json["errors"].Size(), 3u);
  EXPECT_STREQ(json["errors"][0]["type"].GetString(), "STREAM_ERR_MSG");
  EXPECT_STREQ(json["errors"][0]["reason"].GetString(), "Connection refused");
  EXPECT_STREQ(json["errors"][1]["type"].GetString(), "STREAM_FAILED");
  EXPECT_STREQ(json["errors"][2]["type"].GetString(), "STREAM_NOT_RECOVERED");
  // cam3 has no last error, and each place says so in its own way: an empty string here, null in
  // "stream_health" and "-" in the text.
  EXPECT_STREQ(json["errors"][2]["reason"].GetString(), "");
  ASSERT_EQ(json["deliveries"].Size(), 3u);
  EXPECT_EQ(json["deliveries"][0]["lost"].GetUint64(), 402u);
  EXPECT_EQ(json["deliveries"][1]["pending"].GetUint64(), 0u);
  ASSERT_EQ(json["stream_health"].Size(), 3u);
  EXPECT_STREQ(json["stream_health"][2]["state"].GetString(), "reconnecting");
  EXPECT_TRUE(json["stream_health"][2]["last_error"].IsNull());
}

// Counts what its figures say, as a counting module would.
class Counting : public Module, public frames::ModuleStatus {
 public:
  // The figures are fixed when the module is made and returned unchanged by GetCounts, so a test
  // needs no pipeline and no frames to have something to report.
  Counting(const std::string& name, std::vector<frames::Count> counts)
      : Module(name), counts_(std::move(counts)) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override { return 0; }
  std::vector<frames::Count> GetCounts() const override { return counts_; }

 private:
  std::vector<frames::Count> counts_;
};

TEST(ReportTest, CountsOfTheModulesThatCountInTextAndJson) {
  const Counting regions("g/regions", {{"cam", "door", "in", "", 12},
                                       {"cam", "door", "in", "person", 11},
                                       {"cam", "door", "out", "", 3},
                                       {"cam2", "bench", "occupancy", "", 0}});
  const Counting silent("g/silent", {});
  RunSummary s = Summary();
  // Fills the summary straight from the modules, which belong to no pipeline here. The module
  // without counts is passed first, so an entry made for it by mistake would also be the first one
  // found.
  ReadModuleStatus({&silent, &regions}, &s);
  ASSERT_EQ(s.module_counts.size(), 1u) << "a module without counts has no entry";
  EXPECT_TRUE(s.deliveries.empty());
  const std::string text = FormatReport(s, false);
  // Rows come in the module's order, and a count of 0 keeps its row. An empty label is shown as
  // "-" here and as null in the JSON, so it cannot be taken for a label whose text is empty.
  EXPECT_TRUE(Contains(text,
                       "counts:\n"
                       "  MODULE   STREAM  REGION  COUNT      LABEL   VALUE\n"
                       "  regions  cam     door    in         -          12\n"
                       "  regions  cam     door    in         person     11\n"
                       "  regions  cam     door    out        -           3\n"
                       "  regions  cam2    bench   occupancy  -           0\n"))
      << text;
  EXPECT_LT(text.find("counts:"), text.find("MODULE  PROCESS")) << text;
  // With nothing counted the text leaves the section out altogether, while the JSON below keeps
  // its "counts" key.
  EXPECT_FALSE(Contains(FormatReport(Summary(), false), "counts:"));

  rapidjson::Document json;
  json.Parse(FormatReportJson(s, false).c_str());
  ASSERT_TRUE(json.IsObject());
  const rapidjson::Value& counts = json["counts"];
  ASSERT_EQ(counts.Size(), 4u);
  EXPECT_STREQ(counts[0]["module"].GetString(), "regions");
  EXPECT_STREQ(counts[0]["full_name"].GetString(), "g/regions");
  EXPECT_STREQ(counts[0]["stream"].GetString(), "cam");
  EXPECT_STREQ(counts[0]["region"].GetString(), "door");
  EXPECT_STREQ(counts[0]["name"].GetString(), "in");
  EXPECT_TRUE(counts[0]["label"].IsNull());
  EXPECT_EQ(counts[0]["value"].GetInt64(), 12);
  EXPECT_STREQ(counts[1]["label"].GetString(), "person");
  EXPECT_STREQ(counts[3]["stream"].GetString(), "cam2");
  rapidjson::Document none;
  none.Parse(FormatReportJson(Summary(), false).c_str());
  EXPECT_EQ(none["counts"].Size(), 0u) << "an empty array when nothing counts";
}

TEST(ReportTest, SaysWhichSignalStoppedTheRunAndWhen) {
  RunSummary s = Summary();
  // The reason for the stop and the signal are separate facts. A signal that causes the stop is
  // named as the reason; one that comes after the streams have ended is added to the line and the
  // first reason stands.
  s.stop_reason = StopReason::kInterrupted;
  s.stop_signal = SIGTERM;
  EXPECT_TRUE(Contains(FormatReport(s, false),
                       "stopped: interrupted (SIGTERM); 2 of 2 streams ended, after 2.00 s\n"));
  // Came while the pipeline stopped after its streams had ended.
  s.stop_reason = StopReason::kStreamsEnded;
  s.stop_signal = SIGINT;
  EXPECT_TRUE(Contains(FormatReport(s, false),
                       "stopped: every stream ended (2 of 2), after 2.00 s; SIGINT came while it "
                       "stopped\n"));
  // Before the pipeline started: nothing else to say.
  s.stop_reason = StopReason::kInterrupted;
  s.pipeline_started = false;
  const std::string early = FormatReport(s, false);
  EXPECT_TRUE(Contains(early, "\nstopped: interrupted (SIGINT) before the pipeline started\n"))
      << early;
  // The summary still holds 100 frames and a full profile. They are left out because of
  // `pipeline_started` alone, whatever the other fields say.
  EXPECT_FALSE(Contains(early, "frames:")) << early;
  EXPECT_FALSE(Contains(early, "MODULE")) << early;
  rapidjson::Document json;
  json.Parse(FormatReportJson(s, false).c_str());
  ASSERT_TRUE(json.IsObject());
  EXPECT_STREQ(json["signal"].GetString(), "SIGINT");
  EXPECT_FALSE(json["pipeline_started"].GetBool());
  EXPECT_STREQ(json["stopped_by"].GetString(), "interrupt");
}

struct StopCase {
  const char* name;
  StopReason reason;
  // In every row `started` is `ended` plus `stopped`, as in 64 = 3 + 61. A new row should keep to
  // that, for the report prints both parts against the first number.
  size_t started, ended, stopped;
  const char* line;
};

class StoppedLineTest : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedLineTest, SaysWhichStreamsEndedAndWhichTheRunStopped) {
  const StopCase& c = GetParam();
  RunSummary s = Summary();
  s.stop_reason = c.reason;
  // Set only where the signal is the reason. With any other reason the report would add that a
  // signal came while it stopped, and the expected line would no longer match.
  s.stop_signal = c.reason == StopReason::kInterrupted ? SIGINT : 0;
  s.counts.streams_started = c.started;
  s.counts.streams_ended = c.ended;
  s.counts.streams_stopped = c.stopped;
  const std::string text = FormatReport(s, false);
  // The line break in front and the time behind tie the match to the whole line, so extra words at
  // either end are noticed.
  EXPECT_TRUE(Contains(text, "\n" + std::string(c.line) + ", after 2.00 s\n")) << text;
  rapidjson::Document json;
  json.Parse(FormatReportJson(s, false).c_str());
  ASSERT_TRUE(json.IsObject());
  EXPECT_EQ(json["streams"]["started"].GetUint64(), c.started);
  EXPECT_EQ(json["streams"]["ended"].GetUint64(), c.ended);
  EXPECT_EQ(json["streams"]["stopped"].GetUint64(), c.stopped);
}

// The wording leaves out a part that is 0: with 0 ended and 64 stopped it reads "64 of 64 streams
// stopped", with 3 and 61 both are named, and with 2 ended and none stopped just the ended ones.
// With no stream at all it says so, and does not print "0 of 0".
INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedLineTest,
    testing::Values(StopCase{"EveryStreamEnded", StopReason::kStreamsEnded, 2, 2, 0,
                             "stopped: every stream ended (2 of 2)"},
                    StopCase{"DurationStoppedThemAll", StopReason::kDuration, 64, 0, 64,
                             "stopped: --duration passed; 64 of 64 streams stopped"},
                    StopCase{"DurationAfterSomeEnded", StopReason::kDuration, 64, 3, 61,
                             "stopped: --duration passed; 3 of 64 streams ended, 61 stopped"},
                    StopCase{"DurationAfterAllEnded", StopReason::kDuration, 2, 2, 0,
                             "stopped: --duration passed; 2 of 2 streams ended"},
                    StopCase{"SignalStoppedThemAll", StopReason::kInterrupted, 4, 0, 4,
                             "stopped: interrupted (SIGINT); 4 of 4 streams stopped"},
                    StopCase{"SignalBeforeAnyStream", StopReason::kInterrupted, 0, 0, 0,
                             "stopped: interrupted (SIGINT); no stream started"}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// Four figures of one type in a row, easily swapped without a word from the compiler. The order is
// that of the table's columns: average, least, greatest, 99th percentile.
LatencyFigures Latency(uint64_t frames, double avg, double min, double max, double p99) {
  LatencyFigures f;
  f.frames = frames;
  f.avg_ms = avg;
  f.min_ms = min;
  f.max_ms = max;
  f.p99_ms = p99;
  return f;
}

// Two streams that sort differently by character and by number, with the
// pipeline's own measure of their frames.
RunSummary SummaryWithStreams() {
  RunSummary s = Summary();
  // By character these would sort as video1, video10, video2, and as listed they are in neither
  // order. The latency of -1 is the library's "no figure", so any latency shown for a stream must
  // come from end_to_end_streams below.
  for (const char* name : {"video10", "video2", "video1"}) {
    StreamProfile sp;
    sp.stream_name = name;
    sp.latency_avg = -1;
    s.profile.overall_profile.stream_profiles.push_back(sp);
  }
  // Agrees with the two streams below, as a real run would: 50 and 50 frames make 100, the mean of
  // 10 and 15 is 12.5, the least is 3.25 and the greatest 40.
  s.end_to_end = Latency(100, 12.5, 3.25, 40, 38.5);
  s.end_to_end_streams["video10"] = Latency(50, 10, 3.25, 20, 19.5);
  s.end_to_end_streams["video2"] = Latency(50, 15, 4, 40, 39);
  // video1 left no frame: no figures for it.
  return s;
}

TEST(ReportTest, OverallRowsShowTheLatencyThroughThePipeline) {
  const std::vector<std::string> lines =
      Lines(FormatReport(SummaryWithStreams(), /*per_stream=*/true));
  std::vector<std::string> table;
  for (const std::string& l : lines) {
    if (!table.empty() || l.rfind("MODULE", 0) == 0) table.push_back(l);
  }
  ASSERT_GE(table.size(), 4u);
  EXPECT_TRUE(Contains(table[0], "LAT MAX ms  LAT P99 ms  ")) << table[0];
  // The pipeline's row and its three streams. The size check above makes sure that there are four
  // rows to step back over.
  const std::vector<std::string> overall(table.end() - 4, table.end());
  EXPECT_EQ(overall[0].substr(0, 10), "(pipeline)");
  EXPECT_TRUE(Contains(overall[0], " 12.500       3.250      40.000      38.500")) << overall[0];
  // Streams in natural order, each with its own figures.
  EXPECT_TRUE(Contains(overall[1], "  video1  ")) << overall[1];
  EXPECT_TRUE(Contains(overall[1], " -           -           -           -  ")) << overall[1];
  EXPECT_TRUE(Contains(overall[2], "  video2  ")) << overall[2];
  EXPECT_TRUE(Contains(overall[2], " 15.000       4.000      40.000      39.000")) << overall[2];
  EXPECT_TRUE(Contains(overall[3], "  video10  ")) << overall[3];
  // The modules' rows keep the library's figures and have no percentile.
  EXPECT_TRUE(Contains(table[5], "1.500") && Contains(table[5], "3.000")) << table[5];
  for (size_t i = 1; i < table.size(); ++i) EXPECT_EQ(table[i].size(), table[0].size()) << i;

  // Without a frame through the pipeline, the OVERALL latencies stay "-".
  const std::vector<std::string> plain = Lines(FormatReport(Summary(), false));
  // Splits the row at blanks, so this check is about the columns' content and does not depend on
  // their widths. Each "-" is a column of its own, which is why the row still has ten of them.
  std::istringstream row(plain.back());
  std::vector<std::string> columns{std::istream_iterator<std::string>(row),
                                   std::istream_iterator<std::string>()};
  EXPECT_EQ(columns, std::vector<std::string>(
                         {"(pipeline)", "OVERALL", "100", "100", "0", "-", "-", "-", "-", "50.0"}));
}

TEST(ReportTest, JsonOverallHasTheLatencyThroughThePipelineAndItsPercentile) {
  rapidjson::Document json;
  json.Parse(FormatReportJson(SummaryWithStreams(), /*per_stream=*/true).c_str());
  ASSERT_TRUE(json.IsObject());
  const rapidjson::Value& overall = json["overall"];
  EXPECT_DOUBLE_EQ(overall["latency_avg_ms"].GetDouble(), 12.5);
  EXPECT_DOUBLE_EQ(overall["latency_min_ms"].GetDouble(), 3.25);
  EXPECT_DOUBLE_EQ(overall["latency_max_ms"].GetDouble(), 40);
  EXPECT_DOUBLE_EQ(overall["latency_p99_ms"].GetDouble(), 38.5);
  const rapidjson::Value& streams = overall["streams"];
  ASSERT_EQ(streams.Size(), 3u);
  EXPECT_STREQ(streams[0]["name"].GetString(), "video1");
  EXPECT_TRUE(streams[0]["latency_avg_ms"].IsNull());
  // A stream without frames keeps the key with null, whereas a module's process has no percentile
  // key at all.
  EXPECT_TRUE(streams[0]["latency_p99_ms"].IsNull());
  EXPECT_STREQ(streams[1]["name"].GetString(), "video2");
  EXPECT_DOUBLE_EQ(streams[1]["latency_p99_ms"].GetDouble(), 39);
  EXPECT_STREQ(streams[2]["name"].GetString(), "video10");
  EXPECT_DOUBLE_EQ(streams[2]["latency_min_ms"].GetDouble(), 3.25);
  // A module's process keeps the library's figures, without a percentile.
  const rapidjson::Value& sink = json["modules"][1]["processes"][1];
  EXPECT_DOUBLE_EQ(sink["latency_avg_ms"].GetDouble(), 1.5);
  EXPECT_FALSE(sink.HasMember("latency_p99_ms"));
  EXPECT_TRUE(json["trace_view_file"].IsNull());
}

TEST(ReportTest, NamesTheTraceFilesItWrote) {
  RunSummary s = Summary();
  s.trace_path = "run-trace.json";
  s.trace_view_path = "run-view.json";
  const std::string text = FormatReport(s, false);
  EXPECT_TRUE(Contains(text, "\ntrace: run-trace.json\ntrace view: run-view.json\n")) << text;
  rapidjson::Document json;
  json.Parse(FormatReportJson(s, false).c_str());
  ASSERT_TRUE(json.IsObject());
  EXPECT_STREQ(json["trace_file"].GetString(), "run-trace.json");
  EXPECT_STREQ(json["trace_view_file"].GetString(), "run-view.json");
}

TEST(NaturalOrderTest, NumbersCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Each `a` comes before its `b`, and never the other way round.
  for (const Case& c : std::vector<Case>{{"video1", "video2"},
                                         {"video2", "video10"},
                                         {"video9", "video10"},
                                         {"cam", "cam0"},
                                         {"cam2/sub", "cam10"},
                                         {"a2b3", "a2b10"},
                                         {"a01", "a1"},  // equal by value: by character
                                         {"a1", "a1b"},
                                         {"A", "a"},
                                         {"x99999999999999999999", "x100000000000000000000"},
                                         {"", "0"}}) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_TRUE(NaturalLess(c.a, c.b));
    // std::sort needs a strict order. Were both directions true, or a name less than itself, its
    // behaviour would be undefined, so each pair is tried both ways and one name against itself.
    EXPECT_FALSE(NaturalLess(c.b, c.a));
  }
  EXPECT_FALSE(NaturalLess("video7", "video7"));
  std::vector<std::string> names = {"video10", "video1", "video0", "video2", "video11"};
  std::sort(names.begin(), names.end(), NaturalLess);
  EXPECT_EQ(names, std::vector<std::string>({"video0", "video1", "video2", "video10", "video11"}));
}

// ---------------------------------------------------------------------------
// Latency through the pipeline

TEST(LatencyHistogramTest, ExactBoundsAndAverageAndAPercentileCloseToTheSample) {
  LogLatencyHistogram empty;
  EXPECT_EQ(empty.Figures().frames, 0u);
  // An empty histogram answers 0 for a percentile, so a caller needs no check before asking.
  EXPECT_EQ(empty.Percentile(0.99), 0);

  LogLatencyHistogram h;
  for (int ms = 1; ms <= 1000; ++ms) h.Add(ms);
  // 1 to 1000 adds up to 500500, so the average is 500.5. Count, bounds and average are exact, as
  // the equality checks demand; the percentiles come from buckets and are held to a tolerance,
  // here 990 give or take 15.84.
  const LatencyFigures f = h.Figures();
  EXPECT_EQ(f.frames, 1000u);
  EXPECT_DOUBLE_EQ(f.min_ms, 1);
  EXPECT_DOUBLE_EQ(f.max_ms, 1000);
  EXPECT_DOUBLE_EQ(f.avg_ms, 500.5);
  // The 990th sample, within the buckets' 1.6 %.
  EXPECT_NEAR(f.p99_ms, 990, 990 * 0.016);
  EXPECT_NEAR(h.Percentile(0.5), 500, 500 * 0.016);
  EXPECT_DOUBLE_EQ(h.Percentile(1), 1000) << "the top is the exact maximum";

  // One slow frame in a hundred fast ones is above the 99th percentile.
  LogLatencyHistogram spike;
  // With the slow frame there are 101 samples, and 99 % of 101 is 99.99, so the percentile is the
  // 100th in order. That is still a 2 ms frame; the slow one is the 101st.
  for (int i = 0; i < 100; ++i) spike.Add(2);
  spike.Add(5000);
  EXPECT_DOUBLE_EQ(spike.Figures().p99_ms, 2) << "clamped to the exact minimum";
  EXPECT_DOUBLE_EQ(spike.Figures().max_ms, 5000);

  // Sub-microsecond and huge samples land in the end buckets.
  LogLatencyHistogram edges;
  edges.Add(0.0001);
  edges.Add(1e12);
  // End buckets have no useful middle, so the results must be the exact least and greatest sample:
  // the lower of the two at 0.5 and the upper at 1.
  EXPECT_DOUBLE_EQ(edges.Percentile(0.5), 0.0001);
  EXPECT_DOUBLE_EQ(edges.Percentile(1), 1e12);
}

TEST(LatencyHistogramTest, MergedHistogramsAreTheHistogramOfAllSamples) {
  LogLatencyHistogram a, b, all;
  for (int i = 0; i < 50; ++i) {
    a.Add(1 + i);
    b.Add(100 + i);
    all.Add(1 + i);
    all.Add(100 + i);
  }
  LogLatencyHistogram merged;
  merged.Merge(a);
  // Merging an empty histogram must change nothing. Should its unset bounds be taken for samples,
  // the least value below would no longer be 1.
  merged.Merge(LogLatencyHistogram());
  merged.Merge(b);
  const LatencyFigures m = merged.Figures(), x = all.Figures();
  EXPECT_EQ(m.frames, x.frames);
  EXPECT_DOUBLE_EQ(m.min_ms, 1);
  EXPECT_DOUBLE_EQ(m.max_ms, 149);
  EXPECT_DOUBLE_EQ(m.avg_ms, x.avg_ms);
  EXPECT_DOUBLE_EQ(m.p99_ms, x.p99_ms);
}

TEST(FrameLatencyTest, MeasuresFramesFromEnteringToLeavingPerStream) {
  FrameLatency latency;
  auto a = ODFrameInfo::Create("a");
  auto b = ODFrameInfo::Create("b");
  // It shares stream "a" with a measured frame, so if leaving without having entered were counted,
  // the stream's frame count below would be 2 and not 1.
  auto unseen = ODFrameInfo::Create("a");  // entered before the measure began
  latency.OnEnter(a.get());
  latency.OnEnter(b.get());
  // Both frames are inside during the sleep, which gives a lower bound of 2 ms. There is no upper
  // one to check, since the sleep may last longer on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  latency.OnLeave(a.get());
  latency.OnLeave(unseen.get());
  latency.OnLeave(b.get());
  const std::map<std::string, LatencyFigures> streams = latency.ByStream();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams.at("a").frames, 1u);
  EXPECT_GE(streams.at("a").min_ms, 2);
  EXPECT_EQ(streams.at("b").frames, 1u);
  const LatencyFigures all = latency.Overall();
  EXPECT_EQ(all.frames, 2u);
  // Every measured frame goes into the overall figures and into those of its stream, so the
  // greatest of all is the greater of the two streams' values.
  EXPECT_DOUBLE_EQ(all.max_ms, std::max(streams.at("a").max_ms, streams.at("b").max_ms));
  // The mark stays with the frame and its own keys: nothing else of it changes.
  EXPECT_EQ(a->stream_id, "a");
}

// ---------------------------------------------------------------------------
// Run monitor

TEST(RunMonitorTest, EndsAfterTheStopBeganCountAsStopped) {
  RunMonitor monitor;
  // A stream counts as started with its first frame; no message announces it.
  for (const char* stream : {"a", "b", "c"}) monitor.Notify(ODFrameInfo::Create(stream));
  monitor.Update(StreamMsg{EOS_MSG, "a", "", -1});
  EXPECT_EQ(monitor.Take().streams_stopped, 0u) << "nothing is stopped before the stop";
  // From here on an end of stream is put down to the stop. The call has to come before the
  // pipeline is stopped, or the ends which that brings about would pass for streams that ended by
  // themselves.
  monitor.BeginStop();
  monitor.Update(StreamMsg{EOS_MSG, "b", "", -1});
  // "c" never sends its end: the pipeline stopped first. "d" came during the stop.
  monitor.Update(StreamMsg{EOS_MSG, "d", "", -1});
  const RunMonitor::Snapshot s = monitor.Take();
  // All four names count as started, "d" through its end alone, as no frame of it was seen. Only
  // "a" ended before the stop, which leaves b, c and d as stopped, whether or not their end
  // arrived.
  EXPECT_EQ(s.streams_started, 4u);
  EXPECT_EQ(s.streams_ended, 1u);
  EXPECT_EQ(s.streams_stopped, 3u);
}

TEST(RunMonitorTest, StreamsEndOnlyWhenEveryStartedOneHasEnded) {
  RunMonitor monitor;
  // Nothing started and nothing ended are equal numbers too, but a run looked at before its first
  // frame must not seem finished.
  EXPECT_FALSE(monitor.Take().all_ended()) << "nothing has started yet";
  monitor.Notify(ODFrameInfo::Create("a"));
  monitor.Notify(ODFrameInfo::Create("b"));
  // Another frame of a known stream; the two streams counted below show that it starts no third
  // one.
  monitor.Notify(ODFrameInfo::Create("a"));
  monitor.Update(StreamMsg{EOS_MSG, "a", "", -1});
  EXPECT_FALSE(monitor.Take().all_ended());
  // A bad frame goes into its own counter and not among the errors; the stream error on the next
  // line is the one that Errors() returns. Neither ends the stream, which still needs its EOS_MSG.
  monitor.Update(StreamMsg{FRAME_ERR_MSG, "b", "g/m", 7});
  monitor.Update(StreamMsg{STREAM_ERR_MSG, "b", "g/m", -1});
  monitor.Update(StreamMsg{EOS_MSG, "b", "", -1});
  const RunMonitor::Snapshot s = monitor.Take();
  EXPECT_TRUE(s.all_ended());
  EXPECT_EQ(s.streams_started, 2u);
  EXPECT_EQ(s.invalid_frames, 1u);
  EXPECT_EQ(s.errors, 1u);
  ASSERT_EQ(monitor.Errors().size(), 1u);
  EXPECT_EQ(monitor.Errors()[0].type, STREAM_ERR_MSG);
}

TEST(RunMonitorTest, EveryFailingModuleAndStreamIsOneErrorWithItsCount) {
  RunMonitor monitor;
  // Returns what OnModuleError returns: true for the first failure of this module on this stream,
  // false for each repeat. The key is the pair, so the same stream in another module is new again.
  auto fail = [&](const std::string& module, const std::string& stream) {
    Event e;
    e.type = EVENT_ERROR;
    e.module_name = module;
    e.stream_id = stream;
    return monitor.OnModuleError(e);
  };
  EXPECT_TRUE(fail("g/m", "a"));
  EXPECT_FALSE(fail("g/m", "a"));
  EXPECT_TRUE(fail("g/m", "b"));
  EXPECT_TRUE(fail("g/n", "a"));
  EXPECT_FALSE(fail("g/m", "a"));
  ASSERT_EQ(monitor.Errors().size(), 3u);
  EXPECT_EQ(monitor.Take().errors, 3u);
  EXPECT_EQ(monitor.Failures().at({"g/m", "a"}), 3u);
  EXPECT_EQ(monitor.Failures().at({"g/m", "b"}), 1u);

  RunSummary s;
  s.pipeline_name = "g";
  // Both parts are needed for the report: the errors give one line for each pair, the failures the
  // number in it. Module g/m failed three times on stream "a", which makes one line with "3 frames
  // failed"; a single failure uses the singular.
  s.errors = monitor.Errors();
  s.failures = monitor.Failures();
  const std::string report = FormatReport(s, false);
  EXPECT_TRUE(Contains(report, "module error: module [g/m], stream [a], 3 frames failed\n"))
      << report;
  EXPECT_TRUE(Contains(report, "module error: module [g/m], stream [b], 1 frame failed\n"))
      << report;
  EXPECT_TRUE(Contains(report, "module error: module [g/n], stream [a], 1 frame failed\n"))
      << report;
  rapidjson::Document json;
  json.Parse(FormatReportJson(s, false).c_str());
  ASSERT_TRUE(json.IsObject());
  ASSERT_EQ(json["errors"].Size(), 3u);
  EXPECT_EQ(json["errors"][0]["failed_frames"].GetUint64(), 3u);
}

TEST(RunMonitorTest, KeepsTheLatestReasonOfEachStreamsErrors) {
  RunMonitor monitor;
  auto stream_error = [&](const std::string& stream, const std::string& message) {
    Event e;
    e.type = EVENT_STREAM_ERROR;
    e.module_name = "g/source";
    e.stream_id = stream;
    e.message = message;
    monitor.OnStreamError(e);
  };
  stream_error("a", "no data for 5000 ms");
  stream_error("a", "Connection refused");
  stream_error("b", "gone");
  stream_error("b", "");  // no reason: the one before stays
  const auto reasons = monitor.StreamErrorReasons();
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons.at({"g/source", "a"}), "Connection refused");
  EXPECT_EQ(reasons.at({"g/source", "b"}), "gone");
}

TEST(RunMonitorTest, CountsDataFramesOutNotEndsOfStream) {
  RunMonitor monitor;
  monitor.OnFrameDone(ODFrameInfo::Create("a"));
  // The second argument makes this the frame that marks the end of a stream. It passes through the
  // pipeline like the others but carries no data, so it is not counted.
  monitor.OnFrameDone(ODFrameInfo::Create("a", true));
  EXPECT_EQ(monitor.Take().frames_out, 1u);
}

// ---------------------------------------------------------------------------
// Trace collector

TEST(TraceCollectorTest, WindowsCoverEveryEventOnceIncludingLateWrites) {
  PipelineTracer tracer(100);
  const TimePoint t0 = std::chrono::steady_clock::now();
  // Stamps are worked out from t0 and so are the collection times below, so the test controls the
  // order of stamping and writing without waiting.
  auto record = [&](int64_t id, std::chrono::milliseconds at) {
    tracer.RecordEvent(TraceEvent(FrameKey("s", id))
                           .SetProcessName("P")
                           .SetTime(t0 + at)
                           .SetLevel(TraceEvent::PIPELINE)
                           .SetType(TraceEvent::END));
  };
  // An event is stamped first and written a little later, so a window that reached up to the
  // present could close before its last events arrive. The lag of 1000 ms ends each window that
  // much earlier.
  TraceCollector collector(&tracer, t0, std::chrono::milliseconds(1000));
  record(0, std::chrono::milliseconds(0));  // exactly at the start: before the run
  record(1, std::chrono::milliseconds(100));
  record(2, std::chrono::milliseconds(900));
  collector.Collect(t0 + std::chrono::milliseconds(1500));  // takes (t0, t0 + 500 ms]
  // Stamped inside the lag, written after the collection.
  record(3, std::chrono::milliseconds(1200));
  record(4, std::chrono::milliseconds(500));  // exactly on the first window's end: taken already
  // This window runs from just after 500 ms to 600 ms and finds nothing. The last call takes the
  // rest, which holds event 2 at 900 ms and event 3 at 1200 ms. Event 4 lies at 500 ms, on the
  // excluded edge, so that no event can be taken by two neighbouring windows.
  collector.Collect(t0 + std::chrono::milliseconds(1600));
  collector.CollectAll(t0 + std::chrono::milliseconds(5000));
  const std::string json = collector.document().ToJsonStr();
  for (const char* id : {"\"id\":1}", "\"id\":2}", "\"id\":3}"}) {
    // First and last position are equal when the text occurs once, and also when it is missing,
    // which the next check rules out. The closing brace in the pattern keeps 1 from matching the
    // start of a longer number.
    EXPECT_EQ(json.find(id), json.rfind(id)) << id << " twice: " << json;
    EXPECT_NE(json.find(id), std::string::npos) << id << " missing: " << json;
  }
  EXPECT_EQ(json.find("\"id\":0}"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"id\":4}"), std::string::npos) << json;
}

// ---------------------------------------------------------------------------
// Standard-error sink

// December 21st, 02:01:47.
struct tm FixedTime() {
  struct tm t = {};
  // tm_mon counts from 0, so 11 is December. The year stays at its zero value, as the log line has
  // none.
  t.tm_mon = 11;
  t.tm_mday = 21;
  t.tm_hour = 2;
  t.tm_min = 1;
  t.tm_sec = 47;
  return t;
}

// What the sink writes to standard error for one record.
std::string SentToStderr(StderrLogSink* sink, LogSeverity severity, const std::string& message) {
  TempDir dir;
  const std::string path = dir.File("stderr.txt");
  // Anything still buffered belongs to the real standard error and has to leave before the
  // descriptor is switched.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  FILE* file = std::fopen(path.c_str(), "w");
  // The descriptor itself is replaced, so output is caught whether the sink uses stdio or writes
  // to the descriptor. Until it is put back, everything this process sends to standard error goes
  // into the file.
  dup2(fileno(file), STDERR_FILENO);
  const struct tm t = FixedTime();
  sink->Send(severity, "CORE", "x.cpp", 1, &t, 953038, message.data(), message.size());
  // Has to come before the descriptor is put back, or buffered text would go to the terminal and
  // be missing from the file. The file is read after both steps, when nothing more can be added.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StderrLogSinkTest, LibraryLayoutColouredOnlyWhenAskedAndCutAtItsSeverity) {
  const struct tm t = FixedTime();
  // "W1221" is the severity's letter, the month and the day; 953038 is the fraction of the second
  // in microseconds and 21668 the thread's id. The final 2 is the length of the message, which is
  // passed beside its pointer.
  EXPECT_EQ(StderrLogSink::FormatLine(SEVERITY_WARNING, "CORE", &t, 953038, 21668, "m!", 2),
            "ORDALO CORE W1221 02:01:47.953038 21668] m!\n");

  StderrLogSink plain(SEVERITY_WARNING, false);
  const std::string warning = SentToStderr(&plain, SEVERITY_WARNING, "careful");
  // The sink puts in the id of the running thread, which differs from run to run, so the line is
  // checked before and after it. Searching backwards from position 0 can match only at the start.
  EXPECT_EQ(warning.rfind("ORDALO CORE W1221 02:01:47.953038 ", 0), 0u) << warning;
  EXPECT_EQ(warning.substr(warning.size() - 10), "] careful\n") << warning;
  EXPECT_EQ(SentToStderr(&plain, SEVERITY_INFO, "chatter"), "");

  StderrLogSink coloured(SEVERITY_ALL, true);
  const std::string error = SentToStderr(&coloured, SEVERITY_ERROR, "bad");
  EXPECT_EQ(error.rfind("\033[0;31mORDALO CORE E1221", 0), 0u) << error;
  // The colour is switched off after the line break, so the last nine characters are the five of
  // "] bad", the break and the three of the escape sequence. An info line has no colour even with
  // colours on: it starts with the text itself.
  EXPECT_EQ(error.substr(error.size() - 9), "] bad\n\033[m") << error;
  EXPECT_EQ(SentToStderr(&coloured, SEVERITY_INFO, "plain").rfind("ORDALO CORE I", 0), 0u);
}

TEST(StderrLogSinkTest, InfoOfTheNamedCategoriesOnlyBesidesWarnings) {
  // SentToStderr logs everything under CORE. Naming that category lets its info lines through but
  // not its debug lines, and naming another one drops the info. Warnings and errors are above the
  // threshold and pass whatever is named.
  StderrLogSink sink(SEVERITY_WARNING, false, {"CORE"});
  EXPECT_EQ(SentToStderr(&sink, SEVERITY_INFO, "verdict").rfind("ORDALO CORE I", 0), 0u);
  EXPECT_EQ(SentToStderr(&sink, SEVERITY_DEBUG, "detail"), "");
  EXPECT_EQ(SentToStderr(&sink, SEVERITY_ERROR, "bad").rfind("ORDALO CORE E", 0), 0u);
  StderrLogSink other(SEVERITY_WARNING, false, {"EXAMPLE"});
  EXPECT_EQ(SentToStderr(&other, SEVERITY_INFO, "chatter"), "");
  EXPECT_EQ(SentToStderr(&other, SEVERITY_WARNING, "careful").rfind("ORDALO CORE W", 0), 0u);
}

// ---------------------------------------------------------------------------
// Trace view

TEST(TraceViewTest, PairsAcrossWindowsDropsUnfinishedFramesAndKeepsEveryTrackNested) {
  const TimePoint t0 = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  auto elem = [&](int64_t id, int ms, TraceEvent::Type type) {
    // Times are milliseconds after t0, which is also the view's origin, so they can be compared
    // with the output, where the trace format counts in microseconds.
    return TraceElem(TraceEvent(FrameKey("s", id)).SetTime(at(ms)).SetType(type));
  };
  TraceView view("g", t0);
  PipelineTrace first;
  ProcessEventMap& m = first.module_events["g/m"];
  // Frame 1 enters PROCESS here and leaves it in the next window; frame 3
  // never leaves. A module that hands frames on itself overlaps frames 1, 2.
  m["INPUT_QUEUE"] = {elem(1, 0, TraceEvent::START), elem(1, 2, TraceEvent::END)};
  m["PROCESS"] = {elem(1, 2, TraceEvent::START), elem(2, 5, TraceEvent::START),
                  elem(3, 6, TraceEvent::START)};
  view.Add(first);
  PipelineTrace second;
  second.module_events["g/m"]["PROCESS"] = {elem(1, 8, TraceEvent::END),
                                            elem(2, 12, TraceEvent::END)};
  second.pipeline_events["OVERALL"] = {elem(1, 13, TraceEvent::END)};
  // Added in the order of time: the start of frame 1 came with the first window and waits in the
  // view for the end in this one.
  view.Add(second);

  rapidjson::Document doc;
  doc.Parse(view.ToJson().c_str());
  ASSERT_TRUE(doc.IsObject());
  std::vector<const rapidjson::Value*> completes;
  std::set<int> process_tids;
  double latency = -1;
  for (const auto& e : doc["traceEvents"].GetArray()) {
    const std::string ph = e["ph"].GetString();
    // In the trace event format "X" is a slice with a duration and "i" an instant. The pointers
    // kept here lead into `doc`, which is not changed after this.
    if (ph == "X") {
      completes.push_back(&e);
      process_tids.insert(e["tid"].GetInt());
    }
    if (ph == "i" && std::string(e["args"]["process"].GetString()) == "OVERALL") {
      latency = e["args"]["latency_ms"].GetDouble();
    }
  }
  // Frames 1 and 2 in PROCESS. Frame 3 has no end and gives no slice; the time in the queue is not
  // a slice either but an argument of frame 1's, 2 ms.
  ASSERT_EQ(completes.size(), 2u) << view.ToJson();
  EXPECT_STREQ((*completes[0])["name"].GetString(), "m PROCESS");
  EXPECT_STREQ((*completes[0])["args"]["frame"].GetString(), "s #1");
  // Frame 1 was in PROCESS from 2 ms to 8 ms: it starts at 2000 and lasts 6000 microseconds,
  // although its two events came in different windows.
  EXPECT_DOUBLE_EQ((*completes[0])["ts"].GetDouble(), 2000);
  EXPECT_DOUBLE_EQ((*completes[0])["dur"].GetDouble(), 6000);
  EXPECT_DOUBLE_EQ((*completes[0])["args"]["input_queue_ms"].GetDouble(), 2);
  // 5..12 overlaps 2..8 without nesting: it goes to a track of its own.
  EXPECT_EQ(process_tids.size(), 2u);
  // Frame 1 entered the pipeline at its first event, 13 ms before it left.
  EXPECT_DOUBLE_EQ(latency, 13);
}

TEST(TraceViewTest, TracksFollowTheGraphAndStreamsTheirNaturalOrder) {
  const TimePoint t0 = std::chrono::steady_clock::now();
  auto elem = [&](const std::string& stream, int ms, TraceEvent::Type type) {
    return TraceElem(
        TraceEvent(FrameKey(stream, 1)).SetTime(t0 + std::chrono::milliseconds(ms)).SetType(type));
  };
  TraceView view("g", t0);
  // By name "g/a" would come first; the graph has it last.
  view.SetModuleOrder({"g/src", "g/z", "g/a"});
  PipelineTrace window;
  for (const char* module : {"g/a", "g/z", "g/extra"}) {
    for (const char* stream : {"cam10", "cam2", "cam1"}) {
      window.module_events[module]["PROCESS"].push_back(elem(stream, 1, TraceEvent::START));
      window.module_events[module]["PROCESS"].push_back(elem(stream, 2, TraceEvent::END));
    }
  }
  // An end without a start to pair it with. It is not lost: "src PROCESS" is among the names
  // expected below, which are gathered from slices and instants alike.
  window.module_events["g/src"]["PROCESS"] = {elem("cam1", 0, TraceEvent::END)};
  window.pipeline_events["OVERALL"] = {elem("cam1", 3, TraceEvent::END)};
  view.Add(window);

  rapidjson::Document doc;
  doc.Parse(view.ToJson().c_str());
  ASSERT_TRUE(doc.IsObject());
  std::map<int, std::string> process_names;
  std::map<int, int> process_sort;
  std::map<int, std::string> thread_names;  // tid -> stream, the same in every module
  std::map<int, int> thread_sort;
  std::set<std::string> slice_names;
  for (const auto& e : doc["traceEvents"].GetArray()) {
    const std::string ph = e["ph"].GetString();
    const std::string name = e["name"].GetString();
    const int pid = e["pid"].GetInt(), tid = e["tid"].GetInt();
    // A viewer orders tracks by their sort index, not by their ids or by their place in the file,
    // so names and indexes are gathered apart and joined further down.
    if (ph == "M" && name == "process_name") process_names[pid] = e["args"]["name"].GetString();
    if (ph == "M" && name == "process_sort_index")
      process_sort[pid] = e["args"]["sort_index"].GetInt();
    // Track 0 is left out, so that the map holds the tracks of streams and nothing else.
    if (ph == "M" && name == "thread_name" && tid != 0) {
      thread_names[tid] = e["args"]["name"].GetString();
    }
    if (ph == "M" && name == "thread_sort_index")
      thread_sort[tid] = e["args"]["sort_index"].GetInt();
    if (ph == "X" || ph == "i") slice_names.insert(name);
  }
  std::vector<std::pair<int, std::string>> processes;
  // With the index first in the pair, sorting gives the order a viewer would show. at() throws if
  // a process has a name but no index, so a missing one fails the test.
  for (const auto& p : process_names) processes.emplace_back(process_sort.at(p.first), p.second);
  std::sort(processes.begin(), processes.end());
  std::vector<std::string> order;
  for (const auto& p : processes) order.push_back(p.second);
  EXPECT_EQ(order, std::vector<std::string>({"g (pipeline)", "src", "z", "a", "extra"}));
  std::vector<std::pair<int, std::string>> threads;
  for (const auto& t : thread_names) threads.emplace_back(thread_sort.at(t.first), t.second);
  std::sort(threads.begin(), threads.end());
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0].second, "cam1");
  EXPECT_EQ(threads[1].second, "cam2");
  EXPECT_EQ(threads[2].second, "cam10");
  // Nine frames, one name per module and process.
  EXPECT_EQ(slice_names, std::set<std::string>({"a PROCESS", "z PROCESS", "extra PROCESS",
                                                "src PROCESS", "OVERALL"}));
}

// ---------------------------------------------------------------------------
// Plugin search

TEST(PluginSearchTest, CurrentFolderThenThePluginPathThenTheSystem) {
  // The files can be empty because finding a plugin is a matter of whether the file exists;
  // nothing is loaded here.
  TempDir here, first, second;
  first.Write("in_first.so", "");
  second.Write("in_first.so", "");
  second.Write("in_second.so", "");
  // The path tries the awkward entries too: a folder that does not exist is passed over, and the
  // slash at the end of the last one must not be doubled in the result. "in_first.so" is in both
  // folders, and the earlier one wins.
  const std::string path = "/nonexistent:" + first.path() + ":" + second.path() + "/";
  EXPECT_EQ(ResolvePlugin("in_first.so", path), first.File("in_first.so"));
  EXPECT_EQ(ResolvePlugin("in_second.so", path), second.path() + "/in_second.so");
  // A name found nowhere comes back unchanged, which leaves the search to the system's loader.
  EXPECT_EQ(ResolvePlugin("libsomewhere.so", path), "libsomewhere.so");
  // A name with a slash is already a path and is not looked for in the folders.
  EXPECT_EQ(ResolvePlugin("sub/in_first.so", path), "sub/in_first.so");
  EXPECT_EQ(ResolvePlugin("in_first.so", ""), "in_first.so");
}

}  // namespace
}  // namespace run
}  // namespace ordalo
