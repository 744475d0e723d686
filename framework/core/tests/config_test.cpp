/*
 * Pins how the graph, module, subgraph and profiler readers turn JSON text or files into records,
 * and the exact log lines they write when they refuse or correct something. Most tests parse a
 * small literal, then compare the record's fields and the messages caught by the fixture's sink;
 * the file tests write into a temporary folder or read the checked-in data and demo graphs.
 * Messages are compared as whole lists, so an extra line, a missing one or a changed order fails.
 * Tests that parse several inputs in a loop clear the sink before each one when they compare
 * messages. The last tests call the path and name helpers directly and need no sink.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;
using ::ordalo::test::DataPath;
using ::ordalo::test::TempDir;

// Compared word for word with the logged warning, so the reader's text and this copy have to
// change together.
const char kJsonFileDirWarning[] =
    "Parameter [json_file_dir] does not take effect. It is set up by ordalo as the directory "
    "where the configuration file is located and passed to the module.";

// Captures what the readers log; every failure is ERROR in category CORE.
class ConfigTest : public testing::Test {
 protected:
  // Returns what has gathered since the sink was created or last cleared, in logging order. A loop
  // that omits the Clear() would see the lines of earlier cases as well.
  std::vector<std::string> Errors() const { return sink_.Messages(SEVERITY_ERROR, "CORE"); }
  std::vector<std::string> Warnings() const { return sink_.Messages(SEVERITY_WARNING, "CORE"); }

  // googletest builds a new fixture for each test, so messages do not carry over from one test to
  // the next.
  CapturingLogSink sink_;
};

// --- the graph reader ----------------------------------------------------------------------

TEST_F(ConfigTest, EmptyObjectIsAnEmptyGraphWithDefaultProfilerOptions) {
  ODGraphConfig graph;
  // An object without members is a valid graph: the reader demands neither a module nor a profiler
  // member, and the options keep their defaults.
  ASSERT_TRUE(graph.ParseByJSONStr("{}"));
  EXPECT_TRUE(graph.module_configs.empty());
  EXPECT_TRUE(graph.subgraph_configs.empty());
  EXPECT_FALSE(graph.profiler_config.enable_profiling);
  EXPECT_FALSE(graph.profiler_config.enable_tracing);
  EXPECT_EQ(graph.profiler_config.trace_event_capacity, 100000u);
  EXPECT_TRUE(graph.name.empty());
  EXPECT_TRUE(Errors().empty());
}

// The keys are deliberately not in alphabetical order: "zeta" precedes "alpha" and "second"
// precedes "first", so a reader that sorted its members would fail here. The six members split
// into three modules, two subgraphs and the profiler options.
TEST_F(ConfigTest, MembersAreClassifiedByKeyAndKeptInDocumentOrder) {
  ODGraphConfig graph;
  ASSERT_TRUE(graph.ParseByJSONStr(R"({
    "zeta": {"class_name": "Z"},
    "subgraph:second": {"config_path": "b.json"},
    "alpha": {"class_name": "A"},
    "subgraph:": {"class_name": "JustThePrefix"},
    "subgraph:first": {"config_path": "a.json"},
    "profiler_config": {"enable_tracing": true, "trace_event_capacity": 18446744073709551615}
  })"));
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // vector.
  ASSERT_EQ(graph.module_configs.size(), 3u);
  EXPECT_EQ(graph.module_configs[0].name, "zeta");
  EXPECT_EQ(graph.module_configs[1].name, "alpha");
  // Nothing after the prefix: a module, which the graph builder rejects later.
  EXPECT_EQ(graph.module_configs[2].name, "subgraph:");
  EXPECT_EQ(graph.module_configs[2].class_name, "JustThePrefix");
  ASSERT_EQ(graph.subgraph_configs.size(), 2u);
  EXPECT_EQ(graph.subgraph_configs[0].name, "subgraph:second");
  EXPECT_EQ(graph.subgraph_configs[1].name, "subgraph:first");
  EXPECT_EQ(graph.subgraph_configs[1].config_path, "a.json");
  EXPECT_FALSE(graph.profiler_config.enable_profiling);
  EXPECT_TRUE(graph.profiler_config.enable_tracing);
  // 18446744073709551615 is 2^64 - 1. Reading it through a signed 64-bit integer or a double would
  // not preserve it, so this checks the full unsigned range.
  EXPECT_EQ(graph.profiler_config.trace_event_capacity, UINT64_MAX);
}

// A repeated profiler member is applied on top of the first without a reset. The second object
// mentions only enable_tracing, so enable_profiling and the capacity of 5 survive from the first.
TEST_F(ConfigTest, SecondProfilerMemberIsReadIntoTheSameOptions) {
  ODGraphConfig graph;
  ASSERT_TRUE(graph.ParseByJSONStr(R"({
    "profiler_config": {"enable_profiling": true, "trace_event_capacity": 5},
    "profiler_config": {"enable_tracing": true}
  })"));
  EXPECT_TRUE(graph.profiler_config.enable_profiling);
  EXPECT_TRUE(graph.profiler_config.enable_tracing);
  EXPECT_EQ(graph.profiler_config.trace_event_capacity, 5u);
}

// One graph text with a single faulty member, and the two lines it must log. The pointers refer to
// string literals, which live as long as the program, so googletest may copy the struct freely.
struct BadMember {
  const char* json;
  const char* inner;  // the member reader's message
  const char* outer;  // the graph reader's line naming the member
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one ConfigTest already has.
class BadMemberTest : public ConfigTest, public testing::WithParamInterface<BadMember> {};

TEST_P(BadMemberTest, FailsWithTheInnerMessageThenTheMemberLine) {
  const BadMember& c = GetParam();
  ODGraphConfig graph;
  EXPECT_FALSE(graph.ParseByJSONStr(c.json));
  // The member's reader logs first and returns false, then the graph reader adds which member it
  // was reading. Comparing the whole list fixes both the order and the absence of further errors.
  EXPECT_EQ(Errors(), (std::vector<std::string>{c.inner, c.outer}));
}

// The punctuation differs and is part of the comparison: the module line ends at the bracket,
// while the subgraph and profiler lines end with a full stop. The profiler line carries no name
// because its key is fixed.
const char kModuleM[] = "Parse module config failed. Module name : [m]";
const char kSubgraphS[] = "Parse subgraph config failed. Subgraph name : [subgraph:s].";
const char kProfiler[] = "Parse profiler config failed.";

// Each case has one fault, so the inner message is unambiguous. The boundaries matter: 4294967296
// is 2^32, one more than a 32-bit unsigned value holds, and a null counts as a wrong type, not as
// an absent key. An unknown key is an error inside profiler_config, whereas in a module it only
// draws a warning. No name generator is given, so cases are named by index and inserting one
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    GraphFile, BadMemberTest,
    testing::Values(
        // profiler object
        BadMember{R"({"profiler_config": {"verbose": true}})",
                  "Unknown parameter named [verbose] for profiler_config.", kProfiler},
        BadMember{R"({"profiler_config": {"enable_profiling": 1}})",
                  "enable_profiling must be boolean type.", kProfiler},
        BadMember{R"({"profiler_config": {"enable_tracing": "true"}})",
                  "enable_tracing must be boolean type.", kProfiler},
        BadMember{R"({"profiler_config": {"trace_event_capacity": -1}})",
                  "trace_event_capacity must be uint64 type.", kProfiler},
        BadMember{R"({"profiler_config": {"trace_event_capacity": 1.5}})",
                  "trace_event_capacity must be uint64 type.", kProfiler},
        BadMember{R"({"profiler_config": [true]})", "Profiler configuration must be a JSON object.",
                  kProfiler},
        // module object
        BadMember{R"({"m": {}})", "Module has to have a class_name.", kModuleM},
        BadMember{R"({"m": {"class_name": 3}})", "class_name must be string type.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "parallelism": -1}})",
                  "parallelism must be uint type.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "parallelism": 2.5}})",
                  "parallelism must be uint type.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "parallelism": "2"}})",
                  "parallelism must be uint type.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "parallelism": 4294967296}})",
                  "parallelism must be uint type.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "max_input_queue_size": -3}})",
                  "max_input_queue_size must be uint type.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "max_input_queue_size": null}})",
                  "max_input_queue_size must be uint type.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "next_modules": "a"}})",
                  "next_modules must be array type.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "next_modules": ["a", 1]}})",
                  "next_modules must be an array of strings.", kModuleM},
        BadMember{R"({"m": {"class_name": "X", "custom_params": ["a"]}})",
                  "custom_params must be an object.", kModuleM},
        BadMember{R"({"m": "X"})", "Module configuration must be a JSON object.", kModuleM},
        // subgraph object
        BadMember{R"({"subgraph:s": {}})", "Subgraph has to have a config_path.", kSubgraphS},
        BadMember{R"({"subgraph:s": {"config_path": 5}})", "config_path must be string type.",
                  kSubgraphS},
        BadMember{R"({"subgraph:s": {"config_path": "s.json", "next_modules": {}}})",
                  "next_modules must be array type.", kSubgraphS},
        BadMember{R"({"subgraph:s": {"config_path": "s.json", "next_modules": [null]}})",
                  "next_modules must be an array of strings.", kSubgraphS},
        BadMember{R"({"subgraph:s": ["s.json"]})", "Subgraph configuration must be a JSON object.",
                  kSubgraphS}));

// Reading stops at the first bad member and nothing is rolled back: "good" and "subgraph:fine"
// stay, the half-read "m" is not stored, and "never_read" is not reached. A caller must not take a
// record as empty after a failure.
TEST_F(ConfigTest, MembersBeforeAFailingOneStayInTheRecord) {
  ODGraphConfig graph;
  EXPECT_FALSE(graph.ParseByJSONStr(R"({
    "good": {"class_name": "G"},
    "subgraph:fine": {"config_path": "f.json"},
    "m": {"class_name": "X", "parallelism": -1},
    "never_read": {"class_name": "N"}
  })"));
  ASSERT_EQ(graph.module_configs.size(), 1u);
  EXPECT_EQ(graph.module_configs[0].name, "good");
  EXPECT_EQ(graph.subgraph_configs.size(), 1u);
}

TEST_F(ConfigTest, ProfilerOptionsBeforeAnErrorKeepTheirNewValues) {
  ProfilerConfig profiler;
  // Options are assigned as they are met in the text. Tracing and the capacity of 7 are set before
  // the integer 0 is refused as a boolean, so both stay, and enable_profiling keeps its default.
  EXPECT_FALSE(profiler.ParseByJSONStr(
      R"({"enable_tracing": true, "trace_event_capacity": 7, "enable_profiling": 0})"));
  EXPECT_TRUE(profiler.enable_tracing);
  EXPECT_EQ(profiler.trace_event_capacity, 7u);
  EXPECT_FALSE(profiler.enable_profiling);
}

// Every reader wants an object at its top level.
TEST_F(ConfigTest, EachReaderRejectsATopLevelThatIsNotAnObject) {
  // All five texts are valid JSON, so the syntax check passes and the refusal comes from the check
  // on the top-level type.
  for (const char* text : {"[]", "3", "\"text\"", "null", "true"}) {
    SCOPED_TRACE(text);
    sink_.Clear();
    ODGraphConfig graph;
    ODModuleConfig module;
    ODSubgraphConfig subgraph;
    ProfilerConfig profiler;
    EXPECT_FALSE(graph.ParseByJSONStr(text));
    EXPECT_FALSE(module.ParseByJSONStr(text));
    EXPECT_FALSE(subgraph.ParseByJSONStr(text));
    EXPECT_FALSE(profiler.ParseByJSONStr(text));
    // One line per reader, in the order of the four calls above. No syntax error line may appear
    // among them.
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Graph configuration must be a JSON object.",
                            "Module configuration must be a JSON object.",
                            "Subgraph configuration must be a JSON object.",
                            "Profiler configuration must be a JSON object.",
                        }));
  }
}

// --- syntax ---------------------------------------------------------------------------------

TEST_F(ConfigTest, CommentsAreAcceptedWhereWhiteSpaceMayStand) {
  ODGraphConfig graph;
  // The last comment is closed by the end of the text, not by a newline, and that must be accepted
  // too. The comment inside the brackets must leave next_modules an empty array.
  ASSERT_TRUE(graph.ParseByJSONStr(R"(// leading line comment
    /* block */ { /* before a key */ "m" /* after a key */ : {
      "class_name": "X", // trailing
      "next_modules": [ /* empty */ ]
    } } // the end)"));
  ASSERT_EQ(graph.module_configs.size(), 1u);
  EXPECT_EQ(graph.module_configs[0].class_name, "X");
}

struct SyntaxCase {
  const char* text;
  int code;  // rapidjson's parse error code
  size_t offset;
  const char* where;  // the second line: line and column, the parser's words
};

// Offsets are byte positions in the text; the codes are the parser's numbers
// (3 invalid value, 4 missing member name, 6 missing ',' or '}', 1 empty).
const SyntaxCase kSyntaxCases[] = {
    {R"({"a": {"class_name": "X"},})", 4, 26,
     "line 1, column 27: Missing a name for object member."},
    {R"({"a": {"class_name": "X", "next_modules": ["b",]}})", 3, 47,
     "line 1, column 48: Invalid value."},
    {R"({"a": NaN})", 3, 6, "line 1, column 7: Invalid value."},
    {R"({"a" {}})", 5, 5, "line 1, column 6: Missing a colon after a name of object member."},
    {"", 1, 0, "line 1, column 1: The document is empty."},
    {"{} {}", 2, 3, "line 1, column 4: The document root must not be followed by other values."},
    {"{\n  \"a\": {},\n  // the end\n}", 4, 26,
     "line 4, column 1: Missing a name for object member."},
};

// The graph reader reports the position without repeating the text, unlike the three readers in
// the next test.
TEST_F(ConfigTest, GraphSyntaxErrorsReportCodeAndOffset) {
  for (const SyntaxCase& c : kSyntaxCases) {
    SCOPED_TRACE(c.text);
    sink_.Clear();
    ODGraphConfig graph;
    EXPECT_FALSE(graph.ParseByJSONStr(c.text));
    // The space after the final full stop belongs to the message. The position follows as a
    // separate error line.
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Parse graph configuration failed. Error code [" +
                                                      std::to_string(c.code) + "] Offset [" +
                                                      std::to_string(c.offset) + "]. ",
                                                  c.where}));
  }
}

// The module, subgraph and profiler readers append the whole input after "JSON:". The same text
// serves all three, although class_name means nothing to two of them, because the syntax error
// ends the read before any key is looked at.
TEST_F(ConfigTest, MemberReaderSyntaxErrorsEchoTheText) {
  const std::string text = R"({"class_name": "X",})";
  // The offset is that of the closing brace: the comma after "X" is byte 18, so the brace where a
  // name was expected is byte 19, which is column 20 below.
  const std::string tail = "] Offset [19]. JSON:" + text;
  ODModuleConfig module;
  ODSubgraphConfig subgraph;
  ProfilerConfig profiler;
  EXPECT_FALSE(module.ParseByJSONStr(text));
  EXPECT_FALSE(subgraph.ParseByJSONStr(text));
  EXPECT_FALSE(profiler.ParseByJSONStr(text));
  const std::string where = "line 1, column 20: Missing a name for object member.";
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "Parse module configuration failed. Error code [4" + tail,
                          where,
                          "Parse subgraph configuration failed. Error code [4" + tail,
                          where,
                          "Parse profiler configuration failed. Error code [4" + tail,
                          where,
                      }));
}

// --- module fields --------------------------------------------------------------------------

TEST_F(ConfigTest, ModuleDefaults) {
  // class_name is the one key a module must have. The unknown key holds an array and still does
  // not fail the read, since its value is not checked.
  ODGraphConfig graph;
  ASSERT_TRUE(graph.ParseByJSONStr(R"({"m": {"class_name": "X", "unknown_key": [1]}})"));
  ASSERT_EQ(graph.module_configs.size(), 1u);
  const ODModuleConfig& m = graph.module_configs[0];
  EXPECT_EQ(m.name, "m");
  EXPECT_EQ(m.class_name, "X");
  EXPECT_EQ(m.parallelism, 1);
  EXPECT_EQ(m.max_input_queue_size, 20);
  EXPECT_TRUE(m.next_modules.empty());
  EXPECT_TRUE(m.custom_params.empty());  // no "json_file_dir" without "custom_params"
  EXPECT_TRUE(m.json_file_dir.empty());
}

// The number is accepted as an unsigned 32-bit value and kept in an int with the same bits. From
// 2^31 on it therefore turns negative: 2147483648 becomes INT_MIN and 4294967295 becomes -1. The
// next number up, 4294967296, is refused in the bad-member cases.
TEST_F(ConfigTest, QueueSizesAreStoredBitForBit) {
  struct Case {
    const char* value;
    int stored;
  };
  const Case cases[] = {
      {"0", 0},  // accepted here; the pipeline rejects it
      {"7", 7}, {"2147483647", INT_MAX}, {"2147483648", INT_MIN}, {"4294967295", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ODModuleConfig module;
    const std::string v = c.value;
    // The same number goes into both fields, so the two must follow the same conversion.
    ASSERT_TRUE(module.ParseByJSONStr(R"({"class_name": "X", "parallelism": )" + v +
                                      R"(, "max_input_queue_size": )" + v + "}"));
    EXPECT_EQ(module.parallelism, c.stored);
    EXPECT_EQ(module.max_input_queue_size, c.stored);
  }
}

TEST_F(ConfigTest, NextModulesAreSortedBytewiseWithoutDuplicates) {
  ODModuleConfig module;
  ASSERT_TRUE(module.ParseByJSONStr(
      R"({"class_name": "X", "next_modules": ["b", "a", "b", "B", "subgraph:s"]})"));
  // The names live in a std::set, so the second "b" vanishes and the order in the file is lost.
  // Comparison is by byte, which puts "B" (0x42) before "a" (0x61).
  EXPECT_EQ(std::vector<std::string>(module.next_modules.begin(), module.next_modules.end()),
            (std::vector<std::string>{"B", "a", "b", "subgraph:s"}));
}

// Reading into a used record is not symmetrical: a present next_modules is merged with the names
// already there, while a missing one clears them.
TEST_F(ConfigTest, NextModulesAddToTheSetAndAnAbsentKeyEmptiesIt) {
  ODModuleConfig module;
  module.next_modules = {"old"};
  ASSERT_TRUE(module.ParseByJSONStr(R"({"class_name": "X", "next_modules": ["new"]})"));
  EXPECT_EQ(module.next_modules, (std::set<std::string>{"new", "old"}));
  // The same record is read once more, now without the key, so both "old" and "new" must go.
  ASSERT_TRUE(module.ParseByJSONStr(R"({"class_name": "X"})"));
  EXPECT_TRUE(module.next_modules.empty());

  ODModuleConfig partial;
  // Names are inserted one by one until the number 2 fails: "a" is already in the set and "c" is
  // not reached.
  EXPECT_FALSE(partial.ParseByJSONStr(R"({"class_name": "X", "next_modules": ["a", 2, "c"]})"));
  EXPECT_EQ(partial.next_modules, (std::set<std::string>{"a"}));
}

TEST_F(ConfigTest, CustomParamValuesBecomeText) {
  struct Case {
    const char* json;  // the value in the file
    std::string text;  // the parameter's value
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("quote\" tab\t nl\n")", "quote\" tab\t nl\n"},
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("")", ""},
      {"3", "3"},
      {"-12", "-12"},
      {"2.5", "2.5"},
      {"1e3", "1000.0"},  // a number with an exponent is a double to the parser
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"[1, 2]", "[1,2]"},
      {R"({ "a" : [ 1, { "b" : null } ], "c": "d" })", R"({"a":[1,{"b":null}],"c":"d"})"},
      {"[]", "[]"},
      {R"(["x\"y"])", R"(["x\"y"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ODModuleConfig module;
    ASSERT_TRUE(module.ParseByJSONStr(
        std::string(R"({"class_name": "X", "custom_params": {"p": )") + c.json + "}}"));
    // Checked first because at() throws when the key is absent.
    ASSERT_EQ(module.custom_params.count("p"), 1u);
    EXPECT_EQ(module.custom_params.at("p"), c.text);
  }
}

// Parameters from an earlier read are replaced, not merged as next_modules are: "stale" must be
// gone. Of two equal keys the first value stays, without a warning.
TEST_F(ConfigTest, CustomParamsKeepTheFirstOfTwoEqualKeysAndGetTheFolder) {
  ODModuleConfig module;
  module.json_file_dir = "/cfg/";
  module.custom_params = {{"stale", "1"}};
  ASSERT_TRUE(module.ParseByJSONStr(
      R"({"class_name": "X", "custom_params": {"k": "first", "k": "second"}})"));
  // Comparing the whole map shows both that "json_file_dir" was added from the record's own field
  // and that nothing else remained.
  EXPECT_EQ(module.custom_params, (ModuleParamSet{{"k", "first"}, {"json_file_dir", "/cfg/"}}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(ConfigTest, EmptyCustomParamsHoldOnlyTheFolder) {
  ODGraphConfig graph;
  ASSERT_TRUE(graph.ParseByJSONStr(R"({"m": {"class_name": "X", "custom_params": {}}})"));
  ASSERT_EQ(graph.module_configs.size(), 1u);
  // The graph came from text, so the folder is an empty string, yet the entry exists. That matters
  // to GetPathRelativeToTheJSONFile, which treats an empty folder differently from a missing
  // entry.
  EXPECT_EQ(graph.module_configs[0].custom_params, (ModuleParamSet{{"json_file_dir", ""}}));
}

// The record's own folder wins over a value written in the file. The read still succeeds, with one
// warning and no error.
TEST_F(ConfigTest, JsonFileDirInCustomParamsIsReplacedWithAWarning) {
  ODModuleConfig module;
  module.json_file_dir = "/real/";
  ASSERT_TRUE(module.ParseByJSONStr(
      R"({"class_name": "X", "custom_params": {"json_file_dir": "/fake/"}})"));
  EXPECT_EQ(module.custom_params.at("json_file_dir"), "/real/");
  EXPECT_EQ(Warnings(), (std::vector<std::string>{kJsonFileDirWarning}));
  EXPECT_TRUE(Errors().empty());
}

// --- files and folders ----------------------------------------------------------------------

TEST_F(ConfigTest, GraphFileGivesItsFolderToModulesAndSubgraphPaths) {
  // The trailing slash is needed: the readers store the folder with it, and paths are then formed
  // by putting the two strings together.
  const std::string dir = DataPath("config/");
  ODGraphConfig graph;
  ASSERT_TRUE(graph.ParseByJSONFile(DataPath("config/main.json")));
  EXPECT_EQ(graph.json_file_dir, dir);
  EXPECT_TRUE(graph.profiler_config.enable_profiling);
  EXPECT_FALSE(graph.profiler_config.enable_tracing);

  ASSERT_EQ(graph.module_configs.size(), 2u);
  const ODModuleConfig& decoder = graph.module_configs[0];
  EXPECT_EQ(decoder.json_file_dir, dir);
  EXPECT_EQ(decoder.custom_params,
            (ModuleParamSet{{"model", "model.bin"}, {"json_file_dir", dir}}));
  // The helper finds the folder in the parameter set itself, so a module needs nothing but its own
  // parameters to locate its files.
  EXPECT_EQ(GetPathRelativeToTheJSONFile(decoder.custom_params.at("model"), decoder.custom_params),
            dir + "model.bin");
  // The folder entry accompanies custom_params; a module without that key gets no parameters at
  // all.
  EXPECT_TRUE(graph.module_configs[1].custom_params.empty());

  ASSERT_EQ(graph.subgraph_configs.size(), 1u);
  EXPECT_EQ(graph.subgraph_configs[0].config_path, dir + "sub/analysis.json");
  // The graph reader has already put the folder in front of config_path, and the subgraph's own
  // folder field stays empty.
  EXPECT_TRUE(graph.subgraph_configs[0].json_file_dir.empty());

  // The subgraph's own file resolves against its own folder.
  ODGraphConfig sub;
  // The joined path is passed on unchanged; adding the folder again here would give a wrong path.
  ASSERT_TRUE(sub.ParseByJSONFile(graph.subgraph_configs[0].config_path));
  ASSERT_EQ(sub.module_configs.size(), 1u);
  EXPECT_EQ(sub.module_configs[0].custom_params.at("json_file_dir"), dir + "sub/");
}

TEST_F(ConfigTest, GraphTextLeavesPathsAsWritten) {
  ODGraphConfig graph;
  ASSERT_TRUE(graph.ParseByJSONStr(R"({
    "m": {"class_name": "X", "custom_params": {"model": "model.bin"}},
    "subgraph:s": {"config_path": "sub/analysis.json"}
  })"));
  EXPECT_TRUE(graph.json_file_dir.empty());
  EXPECT_EQ(graph.module_configs[0].custom_params.at("json_file_dir"), "");
  // The result is "model.bin" and not "./model.bin", because the folder entry is present though
  // empty.
  EXPECT_EQ(GetPathRelativeToTheJSONFile("model.bin", graph.module_configs[0].custom_params),
            "model.bin");
  EXPECT_EQ(graph.subgraph_configs[0].config_path, "sub/analysis.json");
}

// Unlike GetPathRelativeToTheJSONFile, this join makes no exception for absolute paths:
// "/abs/b.json" ends up below the folder with a double slash, and an empty path yields the folder
// itself.
TEST_F(ConfigTest, SubgraphPathsAreJoinedByPlainConcatenation) {
  TempDir tmp;
  const std::string file = tmp.Write("g.json", R"({
    "subgraph:rel": {"config_path": "s/a.json"},
    "subgraph:abs": {"config_path": "/abs/b.json"},
    "subgraph:empty": {"config_path": ""}
  })");
  ODGraphConfig graph;
  ASSERT_TRUE(graph.ParseByJSONFile(file));
  ASSERT_EQ(graph.subgraph_configs.size(), 3u);
  const std::string dir = tmp.path() + "/";
  EXPECT_EQ(graph.subgraph_configs[0].config_path, dir + "s/a.json");
  EXPECT_EQ(graph.subgraph_configs[1].config_path, dir + "/abs/b.json");
  EXPECT_EQ(graph.subgraph_configs[2].config_path, dir);

  // A subgraph record read from its own file puts its folder in front.
  const std::string sub_file = tmp.Write("sub.json", R"({"config_path": "x.json"})");
  ODSubgraphConfig subgraph;
  // Here the subgraph reader does the joining itself, since no graph reader is involved.
  ASSERT_TRUE(subgraph.ParseByJSONFile(sub_file));
  EXPECT_EQ(subgraph.config_path, dir + "x.json");
}

TEST_F(ConfigTest, RelativeFilePathsGiveRelativeFolders) {
  TempDir tmp;
  tmp.Write("top.json", R"({"m": {"class_name": "X", "custom_params": {}}})");
  tmp.Write("cfg/nested.json", R"({"m": {"class_name": "X", "custom_params": {}}})");
  char old_cwd[PATH_MAX];
  // Taken before the change of folder, so that there is a path to return to. The working directory
  // belongs to the whole process, and later tests in it would otherwise run from the temporary
  // folder.
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);

  ODGraphConfig top;
  ODGraphConfig nested;
  // The results are kept and checked after the folder is restored. An ASSERT between the two chdir
  // calls would leave the test early and skip the way back.
  const bool top_ok = top.ParseByJSONFile("top.json");
  const bool nested_ok = nested.ParseByJSONFile("cfg/nested.json");
  ASSERT_EQ(chdir(old_cwd), 0);

  ASSERT_TRUE(top_ok);
  // A bare file name has no folder part, and the reader gives "" rather than "./". Joined with
  // "w.bin" it still names a file relative to the working directory.
  EXPECT_EQ(top.json_file_dir, "");
  EXPECT_EQ(GetPathRelativeToTheJSONFile("w.bin", top.module_configs[0].custom_params), "w.bin");
  ASSERT_TRUE(nested_ok);
  EXPECT_EQ(nested.json_file_dir, "cfg/");
  EXPECT_EQ(nested.module_configs[0].custom_params.at("json_file_dir"), "cfg/");
}

TEST_F(ConfigTest, UnreadableFileFailsWithoutTouchingTheRecord) {
  TempDir tmp;
  const std::pair<std::string, std::string> cases[] = {
      {tmp.File("missing.json"), "No such file or directory"},
      {tmp.path(), "a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string& path = c.first;
    SCOPED_TRACE(path);
    sink_.Clear();
    ODGraphConfig graph;
    // Both fields are filled beforehand so that a reader which cleared or set them before opening
    // the file would be noticed.
    graph.name = "kept";
    graph.json_file_dir = "kept/";
    EXPECT_FALSE(graph.ParseByJSONFile(path));
    // The fixed line, then the reason.
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Config file open failed :" + path,
                                                  "Cannot open " + path + ": " + c.second}));
    EXPECT_EQ(graph.json_file_dir, "kept/");
    EXPECT_EQ(graph.name, "kept");
  }
}

TEST_F(ConfigTest, SyntaxErrorInAFileIsReported) {
  TempDir tmp;
  const std::string file = tmp.Write("bad.json", "{\"m\": {\"class_name\": \"X\"},\n}");
  ODGraphConfig graph;
  EXPECT_FALSE(graph.ParseByJSONFile(file));
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "Parse graph configuration failed. Error code [4] Offset [27]. ",
                          file + ":2:1: Missing a name for object member."}));
}

// A subgraph's file is named in its own syntax error, not the enclosing one's.
TEST_F(ConfigTest, SyntaxErrorNamesTheFileBeingRead) {
  TempDir tmp;
  const std::string outer = tmp.Write("outer.json", R"({"m": {"class_name": "X"}})");
  const std::string inner = tmp.Write("inner.json", "{\n\n  \"m\": {\"class_name\" \"X\"}}");
  ODGraphConfig graph;
  // A successful read comes first, so a file name left over from it would show up in the next
  // error.
  ASSERT_TRUE(graph.ParseByJSONFile(outer));
  EXPECT_FALSE(ODGraphConfig().ParseByJSONFile(inner));
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "Parse graph configuration failed. Error code [5] Offset [24]. ",
                          inner + ":3:22: Missing a colon after a name of object member."}));
}

struct UnknownKeyCase {
  const char* key;
  const char* warning;  // after "Module [m]: "
};

// Unknown keys are still ignored, but named, with the known key they are a
// slip away from; a different word gets no suggestion.
TEST_F(ConfigTest, UnknownModuleKeysAreNamedWithTheNearestKnownKey) {
  // The suggestion tolerates a missing letter, a missing letter plus a swap ("clas_nmae"), and a
  // missing "_size" at the end. "custom" gets none, although it is the beginning of custom_params.
  const UnknownKeyCase cases[] = {
      {"paralelism", R"(unknown key "paralelism" is ignored; did you mean "parallelism"?)"},
      {"next_module", R"(unknown key "next_module" is ignored; did you mean "next_modules"?)"},
      {"max_input_queue", R"(unknown key "max_input_queue" is ignored; did you mean )"
                          R"("max_input_queue_size"?)"},
      {"clas_nmae", R"(unknown key "clas_nmae" is ignored; did you mean "class_name"?)"},
      {"colour", R"(unknown key "colour" is ignored.)"},
      {"custom", R"(unknown key "custom" is ignored.)"},
  };
  for (const UnknownKeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    sink_.Clear();
    ODGraphConfig graph;
    // A valid class_name is always supplied, so the misspelt "clas_nmae" does not cause a
    // missing-class error. The value 2 suits every case, as an unknown key's value is not
    // type-checked.
    ASSERT_TRUE(
        graph.ParseByJSONStr(std::string(R"({"m": {"class_name": "X", ")") + c.key + R"(": 2}})"));
    EXPECT_EQ(sink_.Messages(SEVERITY_WARNING, "CORE"),
              (std::vector<std::string>{std::string("Module [m]: ") + c.warning}));
    EXPECT_TRUE(Errors().empty());
  }
  // The counterpart: a module written with correctly spelt keys must not produce a warning.
  sink_.Clear();
  ODGraphConfig known;
  ASSERT_TRUE(known.ParseByJSONStr(R"({"m": {"class_name": "X", "parallelism": 2,
      "max_input_queue_size": 3, "next_modules": [], "custom_params": {}}})"));
  EXPECT_TRUE(sink_.Messages(SEVERITY_WARNING, "CORE").empty());
}

// The demo graphs under examples/ must stay readable.
TEST_F(ConfigTest, DemoGraphFilesDescribeTheDemoTopology) {
  // Climbs from the test data folder to the examples, so moving either folder breaks this path.
  const std::string dir = DataPath("../../../../examples/graphs/");
  ODGraphConfig demo;
  ASSERT_TRUE(demo.ParseByJSONFile(dir + "demo_synthetic.json"));
  EXPECT_TRUE(demo.profiler_config.enable_profiling);
  EXPECT_TRUE(demo.profiler_config.enable_tracing);
  ASSERT_EQ(demo.module_configs.size(), 3u);
  EXPECT_EQ(demo.module_configs[0].name, "source");
  EXPECT_EQ(demo.module_configs[0].class_name, "SyntheticVideoSource");
  // The next_modules checks here and below follow the chain source, preprocess, subgraph:analysis,
  // sink. Renaming a node in the demo file means changing them together.
  EXPECT_EQ(demo.module_configs[0].next_modules, (std::set<std::string>{"preprocess"}));
  // The source's parameters are tuned with the example modules; only their
  // names are part of the demo's shape.
  for (const char* key :
       {"streams", "frames_per_stream", "width", "height", "fps", "square_size"}) {
    EXPECT_EQ(demo.module_configs[0].custom_params.count(key), 1u) << key;
  }
  EXPECT_EQ(demo.module_configs[0].custom_params.at("streams"), "4");
  EXPECT_EQ(demo.module_configs[0].custom_params.at("json_file_dir"), dir);
  EXPECT_EQ(demo.module_configs[1].name, "preprocess");
  EXPECT_EQ(demo.module_configs[1].class_name, "Downscale");
  EXPECT_EQ(demo.module_configs[1].parallelism, 2);
  EXPECT_EQ(demo.module_configs[1].next_modules, (std::set<std::string>{"subgraph:analysis"}));
  EXPECT_EQ(demo.module_configs[1].custom_params.at("factor"), "2");
  EXPECT_EQ(demo.module_configs[2].name, "sink");
  EXPECT_EQ(demo.module_configs[2].class_name, "DetectionSink");
  EXPECT_EQ(demo.module_configs[2].parallelism, 2);
  EXPECT_TRUE(demo.module_configs[2].next_modules.empty());
  ASSERT_EQ(demo.subgraph_configs.size(), 1u);
  EXPECT_EQ(demo.subgraph_configs[0].name, "subgraph:analysis");
  EXPECT_EQ(demo.subgraph_configs[0].next_modules, (std::set<std::string>{"sink"}));

  ODGraphConfig analysis;
  // Opens the path exactly as the first read left it, which also shows that the demo's config_path
  // leads to an existing file.
  ASSERT_TRUE(analysis.ParseByJSONFile(demo.subgraph_configs[0].config_path));
  ASSERT_EQ(analysis.module_configs.size(), 2u);
  EXPECT_EQ(analysis.module_configs[0].class_name, "FrameDiffDetector");
  EXPECT_EQ(analysis.module_configs[1].class_name, "HistogramStats");
  // Neither module names a successor, so the two do not feed each other inside the subgraph.
  for (const ODModuleConfig& m : analysis.module_configs) {
    EXPECT_EQ(m.parallelism, 2) << m.name;
    EXPECT_TRUE(m.next_modules.empty()) << m.name;
  }
  EXPECT_TRUE(analysis.subgraph_configs.empty());
  EXPECT_TRUE(Errors().empty());
}

// --- path helpers ---------------------------------------------------------------------------

TEST(ConfigPathTest, GetPathRelativeToTheJSONFile) {
  struct Case {
    const char* path;
    ModuleParamSet params;
    const char* result;
  };
  const Case cases[] = {
      {"model.bin", {}, "./model.bin"},
      {"model.bin", {{"json_file_dir", "/p/"}}, "/p/model.bin"},
      {"/m/model.bin", {{"json_file_dir", "/p/"}}, "/m/model.bin"},
      {"/m/model.bin", {}, "/m/model.bin"},
      {"model.bin", {{"json_file_dir", ""}}, "model.bin"},
      {"sub/model.bin", {{"json_file_dir", "cfg/"}}, "cfg/sub/model.bin"},
      {"", {}, "./"},
      {"", {{"json_file_dir", "/p/"}}, "/p/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPathRelativeToTheJSONFile(c.path, c.params), c.result) << c.path;
  }
}

TEST(ConfigPathTest, IsSubgraphItem) {
  // Graph files spell these two keys out, so changing either constant would make existing files
  // read differently.
  EXPECT_EQ(std::string(kSubgraphConfigPrefix), "subgraph:");
  EXPECT_EQ(std::string(kProfilerConfigName), "profiler_config");
  EXPECT_TRUE(IsSubgraphItem("subgraph:a"));
  // What follows the first prefix may be anything as long as it is not empty, even the prefix
  // again.
  EXPECT_TRUE(IsSubgraphItem("subgraph:subgraph:"));
  // The bare prefix is not a subgraph, which is why the graph reader files a member of that name
  // under the modules.
  EXPECT_FALSE(IsSubgraphItem("subgraph:"));
  EXPECT_FALSE(IsSubgraphItem("subgraph"));
  // The match is case-sensitive and, as the next line shows, has to be at the very start of the
  // name.
  EXPECT_FALSE(IsSubgraphItem("Subgraph:a"));
  EXPECT_FALSE(IsSubgraphItem("a:subgraph:b"));
  EXPECT_FALSE(IsSubgraphItem(""));
}

}  // namespace
}  // namespace ordalo
