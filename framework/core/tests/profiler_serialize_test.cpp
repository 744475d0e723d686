/*
 * Pins the JSON text that TraceSerializeHelper makes from a PipelineTrace, and how it reads such
 * text back. Traces are built by hand or taken from a PipelineTracer, passed to Serialize and
 * mostly compared with exact ToJsonStr output, so member order and spacing count. Most loading
 * tests first fill the helper with the decoder events, since a successful load must replace them
 * and a refused one must leave them as they were.
 */
#include <gtest/gtest.h>
#include <ordalo/profiler/pipeline_tracer.h>
#include <ordalo/profiler/trace.h>
#include <ordalo/profiler/trace_serialize_helper.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "profiler/trace_serialize_helper_pri.h"
#include "test_util.h"

namespace ordalo {
namespace {

using ordalo::test::CapturingLogSink;

// Counts from the clock's epoch, so the argument comes back unchanged as "ts": AtUs(1500) renders
// as 1500.
TimePoint AtUs(int64_t us) { return TimePoint(std::chrono::microseconds(us)); }

TraceElem Elem(const std::string& stream, int64_t ts, TimePoint time, TraceEvent::Type type) {
  return TraceElem(TraceEvent(FrameKey(stream, ts)).SetTime(time).SetType(type));
}

// cam0's frame 40 spends 250 microseconds in the decoder's PROCESS.
PipelineTrace DecoderTrace() {
  PipelineTrace trace;
  // The outer key becomes "pid" and the inner one "name", which is why Elem sets neither module
  // nor process.
  auto& elems = trace.module_events["decoder"]["PROCESS"];
  elems.push_back(Elem("cam0", 40, AtUs(1500), TraceEvent::START));
  elems.push_back(Elem("cam0", 40, AtUs(1750), TraceEvent::END));
  return trace;
}

// START renders as "ph":"b" without args, END as "e" with args placed before "ts". Both events
// share "cat" and "id", which ties the end to its begin. This is an array and not a pointer
// because a later test takes its length with sizeof.
const char kDecoderJson[] =
    R"([{"name":"PROCESS","ph":"b","ts":1500,"pid":"decoder",)"
    R"("cat":"cam0_decoder_PROCESS","id":40},)"
    R"({"name":"PROCESS","ph":"e","args":{"stream_name":"cam0","timestamp":40},"ts":1750,)"
    R"("pid":"decoder","cat":"cam0_decoder_PROCESS","id":40}])";

TEST(TraceSerializeTest, NewAndEmptySerializersRenderAnEmptyArray) {
  TraceSerializeHelper helper;
  EXPECT_EQ(helper.ToJsonStr(), "[]");
  helper.Serialize(PipelineTrace());
  EXPECT_EQ(helper.ToJsonStr(), "[]");
}

TEST(TraceSerializeTest, ModuleEventsRenderInMemberOrder) {
  TraceSerializeHelper helper;
  helper.Serialize(DecoderTrace());
  EXPECT_EQ(helper.ToJsonStr(), kDecoderJson);
}

// Events of this level have no module, so the word "pipeline" fills its place in both "pid" and
// "cat".
TEST(TraceSerializeTest, PipelineEventsUseThePipelinePid) {
  PipelineTrace trace;
  trace.pipeline_events["OVERALL"].push_back(Elem("cam0", 40, AtUs(2000), TraceEvent::END));
  TraceSerializeHelper helper;
  helper.Serialize(trace);
  EXPECT_EQ(helper.ToJsonStr(),
            R"([{"name":"OVERALL","ph":"e","args":{"stream_name":"cam0","timestamp":40},)"
            R"("ts":2000,"pid":"pipeline","cat":"cam0_pipeline_OVERALL","id":40}])");
}

// The tracer keeps ids, not names: the document of what went through it is
// the document of the names, whatever ids they were given and by which path.
TEST(TraceSerializeTest, TracedEventsRenderTheSameDocumentWhateverTheirIds) {
  struct Event {
    const char* module;  // "" for the pipeline-wide process
    const char* process;
    int64_t us;
    TraceEvent::Type type;
  };
  const std::vector<Event> events = {
      {"decoder", "PROCESS", 1500, TraceEvent::START},
      {"decoder", "PROCESS", 1750, TraceEvent::END},
      {"", "OVERALL", 2000, TraceEvent::END},
  };
  // Cuts the final bracket off the decoder text and goes on with a third element: "[a,b]" becomes
  // "[a,b" plus ",c]".
  const std::string expected =
      std::string(kDecoderJson).substr(0, std::string(kDecoderJson).size() - 1) +
      R"(,{"name":"OVERALL","ph":"e","args":{"stream_name":"cam0","timestamp":40},)"
      R"("ts":2000,"pid":"pipeline","cat":"cam0_pipeline_OVERALL","id":40}])";

  PipelineTracer by_name(10);
  for (const Event& e : events) {
    by_name.RecordEvent(
        TraceEvent(FrameKey("cam0", 40))
            .SetModuleName(e.module)
            .SetProcessName(e.process)
            .SetLevel(e.module[0] == '\0' ? TraceEvent::PIPELINE : TraceEvent::MODULE)
            .SetTime(AtUs(e.us))
            .SetType(e.type));
  }
  // Other names first, and these in the reverse order, so that no id matches.
  PipelineTracer by_id(10);
  for (const char* name : {"cam1", "encoder", "OVERALL", "PROCESS", "decoder", "cam0"}) {
    by_id.InternName(name);
  }
  for (const Event& e : events) {
    // Does by hand what recording by name leaves to the tracer. The ids must come from by_id
    // itself, and a name it already knows gets its old id back.
    TraceRecord record;
    record.timestamp = 40;
    record.time = AtUs(e.us);
    record.stream = by_id.InternName("cam0");
    record.module = by_id.InternName(e.module);
    record.process = by_id.InternName(e.process);
    record.level = e.module[0] == '\0' ? TraceEvent::PIPELINE : TraceEvent::MODULE;
    record.type = e.type;
    by_id.RecordEvent(record);
  }
  // A window leaves out its start and includes its end; min() to max() covers the three events of
  // either tracer.
  for (PipelineTracer* tracer : {&by_name, &by_id}) {
    TraceSerializeHelper helper;
    helper.Serialize(tracer->GetTrace(TimePoint::min(), TimePoint::max()));
    EXPECT_EQ(helper.ToJsonStr(), expected);
  }
}

TEST(TraceSerializeTest, OtherTypesHaveNeitherPhNorArgs) {
  PipelineTrace trace;
  // Type 0 is neither START nor END, so "ph" and "args" are left out while the other members stay.
  // The timestamp of -3 shows that "id" keeps its sign.
  trace.module_events["m"]["P"].push_back(Elem("s", -3, AtUs(7), static_cast<TraceEvent::Type>(0)));
  TraceSerializeHelper helper;
  helper.Serialize(trace);
  EXPECT_EQ(helper.ToJsonStr(), R"([{"name":"P","ts":7,"pid":"m","cat":"s_m_P","id":-3}])");
}

TEST(TraceSerializeTest, TimesAreTruncatedToMicroseconds) {
  // Pairs of nanoseconds and expected microseconds. The remainder is dropped, not rounded: 1999
  // gives 1.
  const std::vector<std::pair<int64_t, uint64_t>> cases = {
      {0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {1500000, 1500}, {1234567891, 1234567}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " ns");
    const TimePoint time{std::chrono::nanoseconds(c.first)};
    EXPECT_EQ(ToUs(time), c.second);
    PipelineTrace trace;
    trace.pipeline_events["OVERALL"].push_back(Elem("s", 1, time, TraceEvent::START));
    TraceSerializeHelper helper;
    helper.Serialize(trace);
    // The comma closes the match; without it an expected 1 would also be found in "ts":1500.
    EXPECT_NE(helper.ToJsonStr().find("\"ts\":" + std::to_string(c.second) + ","),
              std::string::npos);
  }
}

TEST(TraceSerializeTest, GenerateValueCopiesStringsIntoTheDocument) {
  rapidjson::Document doc;
  doc.SetArray();
  {
    std::string pid = "temporary-pid-longer-than-small-strings";
    // PushBack moves the value into the array, so it is built with the allocator of that same
    // document.
    doc.PushBack(GenerateValue(Elem("cam1", 2, AtUs(5), TraceEvent::START), pid, "PROCESS",
                               doc.GetAllocator()),
                 doc.GetAllocator());
    // Overwrites the characters in place, as the length is the same, before the block destroys the
    // string. A value that only pointed at it would no longer show the old text below.
    pid.assign(pid.size(), 'x');
  }
  EXPECT_STREQ(doc[0]["pid"].GetString(), "temporary-pid-longer-than-small-strings");
  EXPECT_STREQ(doc[0]["cat"].GetString(), "cam1_temporary-pid-longer-than-small-strings_PROCESS");
  EXPECT_TRUE(doc[0]["ts"].IsUint64());
  EXPECT_TRUE(doc[0]["id"].IsInt64());
}

TEST(TraceSerializeTest, ModuleEventsComeBeforePipelineEventsAndCallsAppend) {
  PipelineTrace trace;
  // Added first and also earlier in time, at 1 against 900, so neither insertion nor time can
  // explain the module event coming first in the text.
  trace.pipeline_events["OVERALL"].push_back(Elem("cam0", 1, AtUs(1), TraceEvent::END));
  trace.module_events["decoder"]["PROCESS"].push_back(
      Elem("cam0", 1, AtUs(900), TraceEvent::START));
  TraceSerializeHelper helper;
  helper.Serialize(trace);
  helper.Serialize(DecoderTrace());
  const std::string json = helper.ToJsonStr();
  const size_t module_event = json.find("\"ts\":900");
  const size_t pipeline_event = json.find("\"pid\":\"pipeline\"");
  const size_t second_call = json.find("\"ts\":1500");
  // npos is the largest size_t, so a missing second_call would pass the order check below; the
  // positions must be proven first.
  ASSERT_NE(module_event, std::string::npos);
  ASSERT_NE(pipeline_event, std::string::npos);
  ASSERT_NE(second_call, std::string::npos);
  EXPECT_LT(module_event, pipeline_event);
  EXPECT_LT(pipeline_event, second_call);

  helper.Reset();
  EXPECT_EQ(helper.ToJsonStr(), "[]");
}

TEST(TraceSerializeTest, RenderedTextSurvivesARoundTrip) {
  PipelineTrace trace = DecoderTrace();
  // Names that need escaping, and UTF-8 that must pass through.
  trace.module_events["d\"ec\\od\xC3\xA9r"]["PRO\tCESS"].push_back(
      Elem("cam\"1", 9, AtUs(3), TraceEvent::END));
  TraceSerializeHelper helper;
  helper.Serialize(trace);
  const std::string json = helper.ToJsonStr();
  // Raw literals do not process escapes, so the two UTF-8 bytes are spliced in from an ordinary
  // literal. The key's quote and backslash must come out escaped, the two bytes unchanged.
  EXPECT_NE(json.find(R"("pid":"d\"ec\\od)"
                      "\xC3\xA9"
                      R"(r")"),
            std::string::npos);
  EXPECT_NE(json.find(R"("name":"PRO\tCESS")"), std::string::npos);

  TraceSerializeHelper loaded;
  ASSERT_TRUE(TraceSerializeHelper::DeserializeFromJSONStr(json, &loaded));
  EXPECT_EQ(loaded.ToJsonStr(), json);
}

TEST(TraceSerializeTest, LoadingAcceptsAnyArrayAndComments) {
  // Each pair is an input and its rendering. Comments and spaces vanish, and elements need not
  // look like events.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,2]", "[1,2]"},
      {"[ 1 , /* two */ 2 ] // done", "[1,2]"},
      {"[]", "[]"},
      {R"([{"free":"form"}])", R"([{"free":"form"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    CapturingLogSink sink;
    TraceSerializeHelper helper;
    helper.Serialize(DecoderTrace());
    ASSERT_TRUE(TraceSerializeHelper::DeserializeFromJSONStr(c.first, &helper));
    EXPECT_EQ(helper.ToJsonStr(), c.second);  // the earlier events are replaced
    EXPECT_TRUE(sink.Logs().empty());
  }
}

TEST(TraceSerializeTest, RootThatIsNotAnArrayFailsSilently) {
  // These are well-formed JSON, so there is no parse error to log: the false result is the one
  // sign of failure.
  for (const std::string text : {"{}", "42", "\"text\"", "null"}) {
    SCOPED_TRACE(text);
    CapturingLogSink sink;
    TraceSerializeHelper helper;
    helper.Serialize(DecoderTrace());
    EXPECT_FALSE(TraceSerializeHelper::DeserializeFromJSONStr(text, &helper));
    EXPECT_EQ(helper.ToJsonStr(), kDecoderJson);
    EXPECT_TRUE(sink.Logs().empty());
  }
}

TEST(TraceSerializeTest, MalformedTextLogsCodeAndOffsetAndKeepsTheTarget) {
  struct BadCase {
    std::string text;
    std::string message;
  };
  // Offsets count characters from 0: in {"a":} the parser stops at the brace, position 5, and a
  // number too large is reported where it begins. Nesting fails just after the 513th bracket, so a
  // million brackets stop at the same offset.
  const std::vector<BadCase> cases = {
      {"[1,2", "Parse trace data failed. Error code [7] Offset [4]"},
      {R"({"a":})", "Parse trace data failed. Error code [3] Offset [5]"},
      {"", "Parse trace data failed. Error code [1] Offset [0]"},
      // Numbers beyond the double range could never be rendered again.
      {"[1e400]", "Parse trace data failed. Error code [13] Offset [1]"},
      {"[1.8e308]", "Parse trace data failed. Error code [13] Offset [1]"},
      {R"([{"ts":-1.5e309}])", "Parse trace data failed. Error code [13] Offset [7]"},
      // Nesting deeper than 512 levels would overflow the stack of every
      // recursive walk over the document.
      {std::string(513, '[') + std::string(513, ']'),
       "Parse trace data failed. Error code [16] Offset [513]"},
      {std::string(1000000, '[') + std::string(1000000, ']'),
       "Parse trace data failed. Error code [16] Offset [513]"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    CapturingLogSink sink;
    TraceSerializeHelper helper;
    helper.Serialize(DecoderTrace());
    EXPECT_FALSE(TraceSerializeHelper::DeserializeFromJSONStr(c.text, &helper));
    EXPECT_EQ(helper.ToJsonStr(), kDecoderJson);
    EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "PROFILER"), std::vector<std::string>{c.message});
  }
}

TEST(TraceSerializeTest, NestingUpToTheLimitLoadsAndRenders) {
  // Exactly 512 arrays around one number: the limit itself is accepted, while 513 is refused
  // above.
  const std::string text = std::string(512, '[') + "1.5" + std::string(512, ']');
  TraceSerializeHelper helper;
  ASSERT_TRUE(TraceSerializeHelper::DeserializeFromJSONStr(text, &helper));
  EXPECT_EQ(helper.ToJsonStr(), text);
  // Copying and merging must cope with the same depth. Merge adds the root's elements, not the
  // root: "[x]" merged with "[x]" is "[x,x]".
  TraceSerializeHelper copy(helper);
  copy.Merge(helper);
  EXPECT_EQ(copy.ToJsonStr(), text.substr(0, text.size() - 1) + "," + text.substr(1));
}

TEST(TraceSerializeTest, LoadsAStoredFile) {
  TraceSerializeHelper helper;
  ASSERT_TRUE(TraceSerializeHelper::DeserializeFromJSONFile(
      ordalo::test::DataPath("profiler/two_events.json"), &helper));
  EXPECT_EQ(helper.ToJsonStr(), kDecoderJson);
}

TEST(TraceSerializeTest, MissingFileLogsItsPath) {
  CapturingLogSink sink;
  ordalo::test::TempDir dir;
  const std::string path = dir.File("no_such_trace.json");
  TraceSerializeHelper helper;
  helper.Serialize(DecoderTrace());
  EXPECT_FALSE(TraceSerializeHelper::DeserializeFromJSONFile(path, &helper));
  EXPECT_EQ(helper.ToJsonStr(), kDecoderJson);
  // A failed open is logged under CORE, whereas a parse failure is logged under PROFILER.
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "CORE"),
            std::vector<std::string>{"File open failed :" + path});
}

TEST(TraceSerializeTest, NullTargetIsRefused) {
  CapturingLogSink sink;
  // The text itself would load, so the refusal is due to the target alone.
  EXPECT_FALSE(TraceSerializeHelper::DeserializeFromJSONStr("[1]", nullptr));
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "PROFILER").size(), 1u);
}

TEST(TraceSerializeTest, CopiesAreDeepAndMergeAppends) {
  TraceSerializeHelper original;
  original.Serialize(DecoderTrace());
  TraceSerializeHelper copy(original);
  TraceSerializeHelper assigned;
  assigned = original;
  // Empties the source once both copies exist: storage shared with it would show up as "[]" below.
  original.Reset();
  EXPECT_EQ(copy.ToJsonStr(), kDecoderJson);
  EXPECT_EQ(assigned.ToJsonStr(), kDecoderJson);

  TraceSerializeHelper merged;
  ASSERT_TRUE(TraceSerializeHelper::DeserializeFromJSONStr("[0]", &merged));
  merged.Merge(copy);
  // sizeof counts the terminating zero, so sizeof minus 3 is the length without the two brackets,
  // which leaves the bare element list.
  const std::string body = std::string(kDecoderJson).substr(1, sizeof(kDecoderJson) - 3);
  EXPECT_EQ(merged.ToJsonStr(), "[0," + body + "]");
  EXPECT_EQ(copy.ToJsonStr(), kDecoderJson);

  // Merging a serializer into itself doubles its events.
  copy.Merge(copy);
  // Here the array being read is also the one that grows, so the elements must be added exactly
  // once more and stay intact.
  EXPECT_EQ(copy.ToJsonStr(), "[" + body + "," + body + "]");
}

TEST(TraceSerializeTest, MovedFromSerializerIsAnEmptyArray) {
  TraceSerializeHelper source;
  source.Serialize(DecoderTrace());
  // The move must leave an empty array behind, not a null root, so that the source can be rendered
  // and filled again.
  TraceSerializeHelper moved(std::move(source));
  EXPECT_EQ(moved.ToJsonStr(), kDecoderJson);
  EXPECT_EQ(source.ToJsonStr(), "[]");  // NOLINT(bugprone-use-after-move)
  TraceSerializeHelper target;
  target = std::move(moved);
  EXPECT_EQ(target.ToJsonStr(), kDecoderJson);
  // A moved-from serializer stays usable.
  source.Serialize(DecoderTrace());
  // The assignment above emptied this target, so merging gives just the events of source, once.
  moved.Merge(source);
  EXPECT_EQ(moved.ToJsonStr(), kDecoderJson);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace ordalo
