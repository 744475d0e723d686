// Contracts: what a declaration says about each parameter, what reading
// applies and refuses (the exact lines), and the keys a module declares.
#include <gtest/gtest.h>
#include <ordalo/frames/contract.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/frame_time.h>
#include <ordalo/frames/video_frame.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace frames {
namespace {

using ordalo::test::CapturingLogSink;

enum class Speed { kFast, kSlow, kAuto };

struct Color {
  int r = 0, g = 0, b = 0;
  bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Parses into a local and copies it out only once every check has passed, so a refused text leaves
// *out as it was.
bool ParseColor(const std::string& text, Color* out) {
  Color c;
  char tail = 0;
  // The trailing %c catches leftovers: "1,2,3" converts three fields, "1,2,3x" converts four and
  // "1,2" only two, so a count of exactly three means the text ended right after the last number.
  if (std::sscanf(text.c_str(), "%d,%d,%d%c", &c.r, &c.g, &c.b, &tail) != 3) return false;
  for (int v : {c.r, c.g, c.b}) {
    // sscanf takes integers of any size, so the range is checked here: "300,0,0" converts three
    // fields and is still refused.
    if (v < 0 || v > 255) return false;
  }
  *out = c;
  return true;
}

// A module's members with one parameter of every kind.
struct Settings {
  // The contract gets only the addresses of these members, so the values set here are the declared
  // defaults. They are in place before the constructor body runs. AtDefaults and the rows of
  // DeclarationDescribesEveryParameter repeat them and must change with them.
  int factor = 2;
  int count = 3;
  int64_t budget = 1000;
  double ratio = 0.5;
  double gain = 1.0;
  bool verbose = true;
  std::string label = "motion";
  std::vector<std::string> topics{"a", "b"};
  Speed speed = Speed::kSlow;
  // The declaration below passes this default a second time, as the text "255,0,0"; the two must
  // stay the same.
  Color color{255, 0, 0};
  std::string name;
  Contract contract{"CTEST"};

  Settings() {
    // The bounds belong to the range: 16 is read, while 17 and 0 are refused.
    contract.Param("factor", "shrink factor", &factor).Range(1, 16);
    // The upper bound is far above what an int holds, so the declared range ends at 2147483647 and
    // 3000000000 is refused. The same bound on budget, an int64_t, stays at 1000000000000.
    contract.Param("count", "how many", &count).Range(0, 1e12);
    contract.Param("budget", "bytes to keep", &budget).Range(0, 1e12);
    contract.Param("ratio", "share of the frame", &ratio).Range(0, 1);
    // Without a range, negative numbers such as -2.5 pass, but "inf" is still refused as not being
    // a number.
    contract.Param("gain", "gain", &gain);
    contract.Param("verbose", "say more", &verbose);
    contract.Param("label", "box label", &label);
    contract.Param("topics", "where to publish", &topics);
    contract.Choice("speed", "how hard to try", &speed,
                    {{"fast", Speed::kFast}, {"slow", Speed::kSlow}, {"auto", Speed::kAuto}});
    // A lambda, as modules write them.
    contract.Parsed(
        "color", "box colour", &color,
        [](const std::string& text, Color* out) { return ParseColor(text, out); },
        "r,g,b, each 0 to 255", "255,0,0");
    // A check without it reports it as missing. This is why tests about other parameters pass a
    // name as well.
    contract.Param("name", "what to call it", &name).Required();
  }
};

// Every member but `name` holds its declared default.
bool AtDefaults(const Settings& s) {
  return s.factor == 2 && s.count == 3 && s.budget == 1000 && s.ratio == 0.5 && s.gain == 1.0 &&
         s.verbose && s.label == "motion" && s.topics == std::vector<std::string>{"a", "b"} &&
         s.speed == Speed::kSlow && s.color == Color{255, 0, 0};
}

// Walks the declared parameters beside a table in the same order, so it fixes the declaration
// order as well as the kinds, default texts and accepted-value texts.
TEST(Contract, DeclarationDescribesEveryParameter) {
  Settings s;
  struct Row {
    const char* name;
    ParamKind kind;
    const char* default_text;
    const char* accepts;
    bool required;
  };
  const std::vector<Row> rows{
      {"factor", ParamKind::kInteger, "2", "an integer from 1 to 16", false},
      {"count", ParamKind::kInteger, "3", "an integer from 0 to 2147483647", false},
      {"budget", ParamKind::kInteger, "1000", "an integer from 0 to 1000000000000", false},
      {"ratio", ParamKind::kNumber, "0.5", "a number from 0 to 1", false},
      {"gain", ParamKind::kNumber, "1", "a number", false},
      {"verbose", ParamKind::kBool, "true", "true or false", false},
      {"label", ParamKind::kText, "motion", "a text", false},
      {"topics", ParamKind::kList, "[\"a\", \"b\"]", "a list of non-empty texts", false},
      {"speed", ParamKind::kChoice, "slow", "fast, slow or auto", false},
      {"color", ParamKind::kText, "255,0,0", "r,g,b, each 0 to 255", false},
      {"name", ParamKind::kText, "", "a text", true},
  };
  const std::vector<const ParamDecl*> params = s.contract.params();
  ASSERT_EQ(params.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(params[i]->name(), rows[i].name);
    EXPECT_EQ(params[i]->kind(), rows[i].kind);
    EXPECT_EQ(params[i]->default_text(), rows[i].default_text);
    EXPECT_EQ(params[i]->Accepts(), rows[i].accepts);
    EXPECT_EQ(params[i]->required(), rows[i].required);
    // Lookup by name must give the very object listed in params(), not an equal copy.
    EXPECT_EQ(s.contract.FindParam(rows[i].name), params[i]);
  }
  EXPECT_EQ(s.contract.FindParam("factor")->description(), "shrink factor");
  EXPECT_EQ(s.contract.FindParam("speed")->choices(),
            (std::vector<std::string>{"fast", "slow", "auto"}));
  EXPECT_TRUE(s.contract.FindParam("factor")->has_range());
  EXPECT_FALSE(s.contract.FindParam("gain")->has_range());
  EXPECT_EQ(s.contract.FindParam("nope"), nullptr);
}

TEST(Contract, ReadAppliesEveryKind) {
  Settings s;
  CapturingLogSink sink;
  // Picks values at the edges: 16 is the top of factor's range, 0 the bottom of ratio's, and label
  // is empty, which a text allows although an integer does not. count is left out and
  // json_file_dir is not declared by Settings; neither makes the read fail.
  const ModuleParamSet params{{"factor", "16"},
                              {"budget", "999999999999"},
                              {"ratio", "0"},
                              {"gain", "-2.5"},
                              {"verbose", "false"},
                              {"label", ""},
                              {"topics", "[\"x\", \"y/z\"]"},
                              {"speed", "auto"},
                              {"color", "0,128,255"},
                              {"name", "front door"},
                              {"json_file_dir", "/somewhere"}};
  EXPECT_TRUE(s.contract.Check("m", params));
  ASSERT_TRUE(s.contract.Read("m", params));
  EXPECT_EQ(s.factor, 16);
  // Too large for 32 bits and just under the limit of 1000000000000, so a conversion through a
  // 32-bit int would show.
  EXPECT_EQ(s.budget, 999999999999);
  EXPECT_EQ(s.ratio, 0.0);
  EXPECT_EQ(s.gain, -2.5);
  EXPECT_FALSE(s.verbose);
  EXPECT_EQ(s.label, "");
  EXPECT_EQ(s.topics, (std::vector<std::string>{"x", "y/z"}));
  EXPECT_EQ(s.speed, Speed::kAuto);
  EXPECT_EQ(s.color, (Color{0, 128, 255}));
  EXPECT_EQ(s.name, "front door");
  EXPECT_TRUE(sink.Messages(SEVERITY_ERROR).empty());

  // One bare text is a list of one.
  ASSERT_TRUE(s.contract.Read("m", {{"topics", "alarms"}, {"name", "n"}}));
  EXPECT_EQ(s.topics, (std::vector<std::string>{"alarms"}));
}

// Each row is one bad value and the one line it must cause. Check and Read run on the same
// parameters because both must refuse in the same words.
TEST(Contract, RefusedValuesNameModuleParameterValueAndWhatIsAccepted) {
  struct Row {
    const char* param;
    const char* value;
    const char* line;
  };
  // The values have the wrong form or lie out of range. An empty text is no integer, "1e3" is
  // refused for an integer although it writes a whole number, and an empty list has a line of its
  // own.
  const std::vector<Row> rows{
      {"factor", "17", "[m]: parameter [factor] must be an integer from 1 to 16, not [17]"},
      {"factor", "0", "[m]: parameter [factor] must be an integer from 1 to 16, not [0]"},
      {"factor", "two", "[m]: parameter [factor] must be an integer from 1 to 16, not [two]"},
      {"factor", "", "[m]: parameter [factor] must be an integer from 1 to 16, not []"},
      {"count", "3000000000",
       "[m]: parameter [count] must be an integer from 0 to 2147483647, not [3000000000]"},
      {"budget", "1e3",
       "[m]: parameter [budget] must be an integer from 0 to 1000000000000, not [1e3]"},
      {"ratio", "2", "[m]: parameter [ratio] must be a number from 0 to 1, not [2]"},
      {"gain", "loud", "[m]: parameter [gain] must be a number, not [loud]"},
      {"gain", "inf", "[m]: parameter [gain] must be a number, not [inf]"},
      {"verbose", "yes", "[m]: parameter [verbose] must be true or false, not [yes]"},
      {"topics", "[1]", "[m]: parameter [topics] must be a list of non-empty strings, not [1]"},
      {"topics", "[]", "[m]: parameter [topics] is an empty list"},
      {"speed", "medium", "[m]: parameter [speed] must be fast, slow or auto, not [medium]"},
      {"color", "300,0,0", "[m]: parameter [color] must be r,g,b, each 0 to 255, not [300,0,0]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.param) + "=" + row.value);
    Settings s;
    // The name is supplied so that the bad value is the sole cause of failure and the sole line
    // logged.
    const ModuleParamSet params{{"name", "n"}, {row.param, row.value}};
    CapturingLogSink sink;
    EXPECT_FALSE(s.contract.Check("m", params));
    EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "CTEST"), std::vector<std::string>{row.line});
    // Drops the line from Check; otherwise the next comparison would see two.
    sink.Clear();
    EXPECT_FALSE(s.contract.Read("m", params));
    EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "CTEST"), std::vector<std::string>{row.line});
    // The refused parameter keeps its default; the others were read.
    EXPECT_TRUE(AtDefaults(s));
    EXPECT_EQ(s.name, "n");
  }
}

TEST(Contract, UnknownAndMissingParameters) {
  Settings s;
  CapturingLogSink sink;
  // A misspelt name and a missing required one in the same set: a single call reports both, the
  // unknown one first. json_file_dir passes without being declared.
  const ModuleParamSet params{{"facter", "3"}, {"json_file_dir", "/d"}};
  EXPECT_FALSE(s.contract.Check("m", params));
  EXPECT_EQ(
      sink.Messages(SEVERITY_ERROR, "CTEST"),
      (std::vector<std::string>{"[m]: unknown parameter [facter]; known parameters: factor, "
                                "count, budget, ratio, gain, verbose, label, topics, speed, color, "
                                "name",
                                "[m]: parameter [name] is missing"}));

  // A contract without parameters says so.
  Contract none("CTEST");
  sink.Clear();
  EXPECT_FALSE(none.Check("m", {{"x", "1"}}));
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR),
            std::vector<std::string>{"[m]: unknown parameter [x]; known parameters: none"});
  EXPECT_TRUE(none.Check("m", {{"json_file_dir", "/d"}}));
}

// Tries one set that passes and one that fails, since checking must leave the members alone in
// both cases.
TEST(Contract, CheckChangesNoMember) {
  Settings s;
  CapturingLogSink sink;
  EXPECT_TRUE(s.contract.Check("m", {{"factor", "4"},
                                     {"speed", "fast"},
                                     {"topics", "t"},
                                     {"color", "1,2,3"},
                                     {"name", "n"},
                                     {"label", "x"},
                                     {"verbose", "false"},
                                     {"ratio", "0.1"}}));
  // factor is refused here while gain and name are good; a Check that stored good values as it
  // went would turn gain into 3.
  EXPECT_FALSE(s.contract.Check("m", {{"factor", "40"}, {"gain", "3"}, {"name", "n"}}));
  EXPECT_TRUE(AtDefaults(s));
  EXPECT_EQ(s.name, "");
}

// A module opened twice, the second time with fewer parameters, must not keep
// the first run's values.
TEST(Contract, ReadPutsDefaultsBackFirst) {
  Settings s;
  ASSERT_TRUE(s.contract.Read("m", {{"factor", "4"},
                                    {"budget", "5"},
                                    {"gain", "7"},
                                    {"verbose", "false"},
                                    {"label", "x"},
                                    {"topics", "t"},
                                    {"speed", "fast"},
                                    {"color", "1,2,3"},
                                    {"name", "n"}}));
  // Guards the test itself: if the first read had changed nothing, the defaults seen after the
  // second would prove nothing.
  ASSERT_FALSE(AtDefaults(s));
  ASSERT_TRUE(s.contract.Read("m", {{"name", "other"}}));
  EXPECT_TRUE(AtDefaults(s));
  EXPECT_EQ(s.name, "other");
}

TEST(Contract, KeysInDeclarationOrder) {
  // No category is given, so the log category falls back to "MODULE".
  Contract c;
  c.Describe("Draws boxes.")
      .ChangesInPlace(kPicture, "draws on it when alone")
      .ReadsOneOf(kSmallPicture, kPicture)
      .Reads(kDetections)
      .ReadsIfPresent(kFrameTime)
      .Writes(kDrawnPicture)
      .Sink();
  EXPECT_EQ(c.description(), "Draws boxes.");
  EXPECT_TRUE(c.is_sink());
  EXPECT_FALSE(c.is_source());
  EXPECT_STREQ(c.log_category(), "MODULE");
  const std::vector<KeyDecl>& keys = c.keys();
  // Five entries from five key calls: ReadsOneOf makes a single entry holding both alternatives in
  // the order given, and Describe and Sink add none.
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].use, KeyUse::kChangesInPlace);
  EXPECT_EQ(keys[0].note, "draws on it when alone");
  EXPECT_EQ(keys[1].use, KeyUse::kReads);
  ASSERT_EQ(keys[1].keys.size(), 2u);
  EXPECT_EQ(keys[1].keys[0], kSmallPicture.Info());
  EXPECT_EQ(keys[1].keys[1], kPicture.Info());
  EXPECT_EQ(keys[2].keys[0].name, "ordalo.detections");
  EXPECT_EQ(keys[3].use, KeyUse::kReadsIfPresent);
  EXPECT_EQ(keys[4].use, KeyUse::kWrites);
  EXPECT_STREQ(KeyUseName(keys[0].use), "changes in place");
  EXPECT_TRUE(Contract().Source().is_source());
}

}  // namespace
}  // namespace frames
}  // namespace ordalo
