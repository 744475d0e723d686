// Inputs found while fuzzing the trace-document loader.
#include <gtest/gtest.h>
#include <ordalo/profiler/trace_serialize_helper.h>

#include <string>

#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;

const char kOneEvent[] =
    R"([{"name":"PROCESS","ph":"b","ts":1,"pid":"m","cat":"s_m_PROCESS","id":0}])";

class RegressTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TraceSerializeHelper::DeserializeFromJSONStr(kOneEvent, &helper_));
  }

  // Loading `text` must fail with this error code and leave the events alone.
  void ExpectRefused(const std::string& text, int code) {
    CapturingLogSink sink;
    EXPECT_FALSE(TraceSerializeHelper::DeserializeFromJSONStr(text, &helper_));
    EXPECT_EQ(
        sink.Count("Parse trace data failed. Error code [" + std::to_string(code) + "] Offset ["),
        1u);
    EXPECT_EQ(helper_.ToJsonStr(), kOneEvent);
  }

  TraceSerializeHelper helper_;
};

// The loader, ToJsonStr, copies and Merge all recurse once per level.
TEST_F(RegressTraceTest, DeepNestingIsAParseErrorNotACrash) {
  ExpectRefused(std::string(1000000, '[') + std::string(1000000, ']'), 16);
}

TEST_F(RegressTraceTest, NestingWellBelowTheLimitLoadsAndRendersTheSame) {
  const std::string text = "[" + std::string(400, '[') + std::string(400, ']') + "]";
  ASSERT_TRUE(TraceSerializeHelper::DeserializeFromJSONStr(text, &helper_));
  EXPECT_EQ(helper_.ToJsonStr(), text);
  TraceSerializeHelper copy(helper_);
  copy.Merge(helper_);
  EXPECT_EQ(copy.ToJsonStr().size(), 2 * text.size() - 1);
}

// A number with a fraction beyond the double range used to load as infinity,
// and ToJsonStr then stopped at it: "[" for the document [2.5e310].
TEST_F(RegressTraceTest, NumberBeyondTheDoubleRangeIsTooBig) {
  ExpectRefused("[2.5e310]", 13);
  ExpectRefused(R"([{"ts":-1.5e309}])", 13);
}

}  // namespace
}  // namespace ordalo
