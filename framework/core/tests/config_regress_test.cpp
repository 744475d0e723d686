// Inputs found while fuzzing the graph-file readers and building huge graph
// files: each once crashed a reader or made it return a wrong result.
#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;

std::string Nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct Reader {
  const char* name;  // as the parse-error message names it
  std::function<bool(const std::string&)> parse;
  // Wraps a JSON value so that this reader meets it at the given extra depth.
  std::function<std::string(const std::string&)> wrap;
};

std::vector<Reader> Readers() {
  return {
      {"graph", [](const std::string& t) { return ODGraphConfig().ParseByJSONStr(t); },
       [](const std::string& v) {
         return R"({"m":{"class_name":"A","custom_params":{"x":)" + v + "}}}";
       }},
      {"module", [](const std::string& t) { return ODModuleConfig().ParseByJSONStr(t); },
       [](const std::string& v) {
         return R"({"class_name":"A","custom_params":{"x":)" + v + "}}";
       }},
      {"subgraph", [](const std::string& t) { return ODSubgraphConfig().ParseByJSONStr(t); },
       [](const std::string& v) { return R"({"config_path":"s.json","ignored":)" + v + "}"; }},
      {"profiler", [](const std::string& t) { return ProfilerConfig().ParseByJSONStr(t); },
       [](const std::string& v) { return R"({"enable_tracing":)" + v + "}"; }},
  };
}

// Every reader, its writer and the graph reader's copies recurse once per
// level: a few megabytes of brackets used to overflow the stack.
TEST(RegressConfigTest, DeepNestingIsAParseErrorNotACrash) {
  for (const Reader& reader : Readers()) {
    SCOPED_TRACE(reader.name);
    CapturingLogSink sink;
    EXPECT_FALSE(reader.parse(reader.wrap(Nested(1000000))));
    EXPECT_EQ(sink.Count(std::string("Parse ") + reader.name +
                         " configuration failed. Error code [16] Offset ["),
              1u);
  }
}

TEST(RegressConfigTest, NestingWellBelowTheLimitStillReads) {
  ODModuleConfig module;
  ASSERT_TRUE(module.ParseByJSONStr(R"({"class_name":"A","custom_params":{"x":)" +
                                    Nested(400, "1") + "}}"));
  EXPECT_EQ(module.custom_params["x"], Nested(400, "1"));
}

// RapidJSON takes a number with a fraction beyond the double range as
// infinity, which its writer cannot write back: the graph reader then handed
// a truncated member to the module reader, and a module read directly kept an
// empty parameter. It is the same "number too big" error as 1e400.
TEST(RegressConfigTest, NumberBeyondTheDoubleRangeIsTooBig) {
  for (const char* number : {"2.5e310", "-1.5e309", "1e400"}) {
    for (const Reader& reader : Readers()) {
      SCOPED_TRACE(std::string(reader.name) + " " + number);
      CapturingLogSink sink;
      EXPECT_FALSE(reader.parse(reader.wrap(number)));
      EXPECT_EQ(sink.Count(std::string("Parse ") + reader.name +
                           " configuration failed. Error code [13] Offset ["),
                1u);
    }
  }
}

TEST(RegressConfigTest, LargestDoublesStillRead) {
  ODModuleConfig module;
  ASSERT_TRUE(module.ParseByJSONStr(
      R"({"class_name":"A","custom_params":{"max":1.7976931348623157e308,"tiny":5e-324}})"));
  EXPECT_EQ(module.custom_params["max"], "1.7976931348623157e308");
  EXPECT_EQ(module.custom_params["tiny"], "5e-324");
}

}  // namespace
}  // namespace ordalo
