// JsonLinesSink in real pipelines: exact lines, order per stream, lines on
// disk at the end of each stream, parameters, files it must not touch, and a
// full disk.
#include <gtest/gtest.h>
#include <ordalo/broker/json_lines_sink.h>
#include <ordalo/broker/result_message.h>
#include <ordalo/frames/events.h>
#include <ordalo/ordalo_pipeline.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../../params/tests/small_disk.h"
#include "stamp_module.h"
#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::ExpectedMessage;
using test::ManualHandler;
using test::Stamped;
using test::TempDir;

// A missing file gives an empty list, the same as an empty one. std::getline also drops the
// newline, so a last line without its newline looks whole here; a test that cares must look at the
// raw bytes.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the sink either inside a pipeline, through Graph and Build, or on its own, with Open,
// Process and Close called by the test. In the second case log lines begin with [J] and not with
// [pipe/J].
class JsonLinesSinkTest : public test::PipelineFixture {
 protected:
  // This override hides the base one, so it has to call it. The stamp module is registered here
  // because each graph made by Graph names StampDetections as a class.
  void SetUp() override {
    PipelineFixture::SetUp();
    test::RegisterStampModule();
  }

  // S -> D (stamps results) -> J (the sink), with the sink's parameters.
  std::string Graph(const std::string& sink_params, int parallelism = 1,
                    const std::string& stamp_params = R"({"skip_every": 3})") {
    // Both parameter strings are pasted in as they are, so each must be a complete JSON object.
    // The one parallelism goes to D and J alike.
    return R"({
      "S": {"class_name": "TestSource", "next_modules": ["D"]},
      "D": {"class_name": "StampDetections", "parallelism": )" +
           std::to_string(parallelism) + R"(, "next_modules": ["J"],
            "custom_params": )" +
           stamp_params + R"(},
      "J": {"class_name": "JsonLinesSink", "parallelism": )" +
           std::to_string(parallelism) + R"(, "custom_params": )" + sink_params + R"(}
    })";
  }

  // Looked up at each call, as some tests replace pipeline_ and a kept pointer would outlive its
  // module. Null when J is not a JsonLinesSink.
  broker::JsonLinesSink* Sink() {
    return dynamic_cast<broker::JsonLinesSink*>(pipeline_->GetModule("J"));
  }

  // GoogleTest makes a new fixture object for each test, so each test gets a folder object of its
  // own.
  TempDir dir_;
};

TEST_F(JsonLinesSinkTest, WritesOneExactLinePerFrameWithResultsAndFlushesAtEndOfStream) {
  const std::string path = dir_.File("results.jsonl");
  // The pieces join to {"path": "<folder>/results.jsonl"}. The path is not escaped, so it must
  // hold no quote or backslash.
  ASSERT_TRUE(Build(Graph(R"({"path": ")" + path + R"("})")));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "cam-0");
  std::vector<std::string> expected;
  for (int64_t t = 0; t < 30; ++t) {
    ASSERT_TRUE(cam->Send(t));
    // The 3 has to match skip_every in Graph's default stamp parameters: it decides which frames
    // are expected to have a line.
    if (Stamped(t, 3)) expected.push_back(ExpectedMessage("cam-0", t));
  }
  ASSERT_TRUE(cam->SendEos());
  // The file may be read only after this wait: until the end of the stream has come through, lines
  // can still be on their way.
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "cam-0"));
  // Before Stop: the end of the stream flushed the file.
  EXPECT_EQ(ReadLines(path), expected);
  EXPECT_EQ(Sink()->Written(), expected.size());
  EXPECT_EQ(Sink()->Failed(), 0u);
  // Frames without results went on all the same.
  EXPECT_EQ(Done("cam-0").size(), 31u);
  pipeline_->Stop();
  // Stopping must neither add a line nor write one a second time.
  EXPECT_EQ(ReadLines(path), expected);
}

TEST_F(JsonLinesSinkTest, LinesOfConcurrentStreamsNeverInterleaveAndKeepTheirOrder) {
  const std::string path = dir_.File("many.jsonl");
  // Lines longer than the file's buffer, so that one line takes several
  // writes of the C library underneath.
  const std::string label(9000, 'x');
  // With skip_every 0 the test expects a line for each frame, 8 * 60 = 480 in all.
  ASSERT_TRUE(Build(Graph(R"({"path": ")" + path + R"("})", 4,
                          R"({"skip_every": 0, "label": ")" + label + R"("})")));
  ASSERT_TRUE(pipeline_->Start());
  constexpr int kStreams = 8;
  constexpr int64_t kFrames = 60;
  std::vector<ManualHandler*> cams;
  for (int s = 0; s < kStreams; ++s) cams.push_back(Stream("S", "cam-" + std::to_string(s)));
  // One thread feeds each stream, so that frames of different streams reach the sink at the same
  // time. The lambda copies cam, since the loop variable changes with each turn; kFrames is a
  // constant and needs no capture.
  std::vector<std::thread> feeders;
  for (ManualHandler* cam : cams) {
    feeders.emplace_back([cam] {
      // The result of Send is not checked in the thread: a frame that was refused shows up later
      // as a missing line.
      for (int64_t t = 0; t < kFrames; ++t) cam->Send(t);
      cam->SendEos();
    });
  }
  for (auto& f : feeders) f.join();
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, kStreams));
  pipeline_->Stop();

  // Lines of different streams may come in any order, so they are sorted by stream first, and only
  // the order within a stream is compared.
  std::map<std::string, std::vector<std::string>> by_stream;
  for (const std::string& line : ReadLines(path)) {
    // The text searched for has 13 characters and must start right after the opening brace, at 1,
    // so the id begins at 14. For cam-0 the closing quote is at 19 and substr takes 5 characters.
    // Only 80 characters of a bad line are printed, as each is over 9000 long.
    const size_t start = line.find("\"stream_id\":\"");
    ASSERT_EQ(start, 1u) << line.substr(0, 80);
    const size_t end = line.find('"', 14);
    by_stream[line.substr(14, end - 14)].push_back(line);
  }
  ASSERT_EQ(by_stream.size(), static_cast<size_t>(kStreams));
  for (int s = 0; s < kStreams; ++s) {
    const std::string id = "cam-" + std::to_string(s);
    std::vector<std::string> expected;
    for (int64_t t = 0; t < kFrames; ++t) expected.push_back(ExpectedMessage(id, t, label));
    // Compares whole lines, so a piece of another stream's line inside one, a lost line or a
    // swapped pair all fail here.
    EXPECT_EQ(by_stream[id], expected) << id;
  }
  EXPECT_EQ(Sink()->Written(), static_cast<uint64_t>(kStreams * kFrames));
}

// The same output file goes through three pipelines, one for each way of treating a file that
// exists: refuse it, empty it, add to it.
TEST_F(JsonLinesSinkTest, RelativePathIsBesideTheGraphFileAndAppendKeepsEarlierLines) {
  // The graph is read from a file in dir_, which gives the relative path a folder to be resolved
  // against.
  const std::string graph_file = dir_.Write("graph.json", Graph(R"({"path": "out.jsonl"})"));
  const std::string out = dir_.File("out.jsonl");
  dir_.Write("out.jsonl", "earlier\n");
  ODGraphConfig config;
  ASSERT_TRUE(config.ParseByJSONFile(graph_file));

  // Default: an existing file is left alone, and the pipeline does not start.
  {
    CapturingLogSink logs;
    pipeline_ = std::make_unique<Pipeline>("pipe");
    // Building succeeds although the output file exists: the refusal comes at Start, when the sink
    // opens it.
    ASSERT_TRUE(pipeline_->BuildPipeline(config));
    EXPECT_FALSE(pipeline_->Start());
    EXPECT_TRUE(logs.Has(SEVERITY_ERROR,
                         "[pipe/J]: cannot open [" + out +
                             "]: the file exists and parameter [overwrite] is not true, so it "
                             "was left as it is"));
    EXPECT_EQ(ReadLines(out), std::vector<std::string>{"earlier"});
  }

  // With "overwrite": true it is emptied.
  config.module_configs.clear();
  ASSERT_TRUE(config.ParseByJSONStr(Graph(R"({"path": "out.jsonl", "overwrite": true})")));
  // A graph parsed from a string has no file of its own, so the test sets the folder by hand, with
  // its trailing slash.
  for (auto& m : config.module_configs) m.custom_params["json_file_dir"] = dir_.path() + "/";
  pipeline_ = std::make_unique<Pipeline>("pipe");
  ASSERT_TRUE(pipeline_->BuildPipeline(config));
  ASSERT_TRUE(pipeline_->Start());
  EXPECT_EQ(Sink()->Path(), out);
  // No frame has been sent yet, so it is the opening that emptied the file, not a first write.
  EXPECT_TRUE(ReadLines(out).empty());
  pipeline_->Stop();

  // With "append": true the earlier line stays, whatever "overwrite" says.
  dir_.Write("out.jsonl", "earlier\n");
  config.module_configs.clear();
  ASSERT_TRUE(
      config.ParseByJSONStr(Graph(R"({"path": "out.jsonl", "append": true, "overwrite": true})")));
  for (auto& m : config.module_configs) m.custom_params["json_file_dir"] = dir_.path() + "/";
  pipeline_ = std::make_unique<Pipeline>("pipe");
  // This pipeline does not come from the fixture's Build, so the observer is attached by hand.
  // Without it the wait for the end of the stream below would see no message.
  pipeline_->SetStreamMsgObserver(&msgs_);
  ASSERT_TRUE(pipeline_->BuildPipeline(config));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "cam-a");
  ASSERT_TRUE(cam->Send(1));
  ASSERT_TRUE(cam->SendEos());
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "cam-a"));
  pipeline_->Stop();
  // The frame's time stamp is 1, one that the default skip_every of 3 leaves with a result; a
  // skipped one would add no line.
  EXPECT_EQ(ReadLines(out), (std::vector<std::string>{"earlier", ExpectedMessage("cam-a", 1)}));
}

// Each case opens a sink of its own outside a pipeline and expects one particular error. The files
// and links are made once and shared by all cases, so the checks after the loop cover everything
// the refused sinks might have done to them.
TEST_F(JsonLinesSinkTest, RefusesBadParametersAndUnopenableFilesNamingThem) {
  struct Case {
    const char* what;
    ModuleParamSet params;
    std::string error;
  };
  const std::string missing_dir = dir_.File("no/such/dir/x.jsonl");
  const std::string existing = dir_.Write("existing.jsonl", "kept\n");
  const std::string victim = dir_.Write("victim", "precious\n");
  const std::string link = dir_.File("link.jsonl");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string dangling = dir_.File("dangling.jsonl");
  // The target does not exist. An open that followed this link in order to append would create it,
  // which the last check of the test would notice.
  ASSERT_EQ(::symlink(dir_.File("nowhere").c_str(), dangling.c_str()), 0);
  const std::string not_followed = "]: it is a symbolic link, which is not followed";
  const std::vector<Case> cases = {
      {"no path", {}, "[J]: parameter [path] is missing"},
      {"empty path", {{"path", ""}}, "[J]: parameter [path] is required"},
      {"misspelt parameter",
       {{"path", dir_.File("a")}, {"apend", "true"}},
       "[J]: unknown parameter [apend]; known parameters: path, append, overwrite, events"},
      {"append not a boolean",
       {{"path", dir_.File("a")}, {"append", "yes"}},
       "[J]: parameter [append] must be true or false, not [yes]"},
      {"folder missing",
       {{"path", missing_dir}},
       "[J]: cannot open [" + missing_dir + "]: No such file or directory"},
      {"a folder",
       {{"path", dir_.path()}},
       "[J]: cannot open [" + dir_.path() + "]: Is a directory"},
      {"existing file",
       {{"path", existing}},
       "[J]: cannot open [" + existing +
           "]: the file exists and parameter [overwrite] is not true, so it was left as it is"},
      {"link", {{"path", link}}, "[J]: cannot open [" + link + not_followed},
      {"link, overwrite",
       {{"path", link}, {"overwrite", "true"}},
       "[J]: cannot open [" + link + not_followed},
      {"link, append",
       {{"path", link}, {"append", "true"}},
       "[J]: cannot open [" + link + not_followed},
      {"dangling link, append",
       {{"path", dangling}, {"append", "true"}},
       "[J]: cannot open [" + dangling + not_followed},
      {"overwrite not a boolean",
       {{"path", dir_.File("b")}, {"overwrite", "1"}},
       "[J]: parameter [overwrite] must be true or false, not [1]"},
  };
  for (const auto& c : cases) {
    CapturingLogSink logs;
    broker::JsonLinesSink sink("J");
    EXPECT_FALSE(sink.Open(c.params)) << c.what;
    EXPECT_TRUE(logs.Has(SEVERITY_ERROR, c.error)) << c.what;
    // Errors about opening depend on the disk and are expected from Open alone. The others follow
    // from the parameters, so CheckParamSet has to refuse them too, without opening a file.
    if (c.error.find("cannot open") == std::string::npos) {
      EXPECT_FALSE(sink.CheckParamSet(c.params)) << c.what;
    }
  }
  // Nothing it refused was touched, nor created through a link.
  EXPECT_EQ(ReadLines(existing), std::vector<std::string>{"kept"});
  EXPECT_EQ(ReadLines(victim), std::vector<std::string>{"precious"});
  // Looks at the link's target and not at the link, which is there all along.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("nowhere")));
}

TEST_F(JsonLinesSinkTest, CountsAndReportsLinesThatCannotBeWritten) {
  // /dev/full takes the open and refuses every write.
  CapturingLogSink logs;
  broker::JsonLinesSink sink("J");
  // The device already exists, so without [overwrite] the sink would refuse it and no write would
  // be tried.
  ASSERT_TRUE(sink.Open({{"path", "/dev/full"}, {"overwrite", "true"}}));
  for (int64_t t = 1; t <= 3; ++t) {
    auto frame = ODFrameInfo::Create("cam-f", false, nullptr);
    frame->timestamp = t;
    frames::kDetections.Put(*frame, test::StampFor(t, std::string(5000, 'y')));
    // Each call has to report its own failure: a line left in a buffer and refused only at the end
    // of the stream would return 0 here.
    EXPECT_EQ(sink.Process(frame), -1);
  }
  // End of stream and Close both come after the failures; the counts below show that neither
  // counts a lost line again.
  sink.OnEos("cam-f");
  sink.Close();
  EXPECT_EQ(sink.Failed(), 3u);
  EXPECT_EQ(sink.Written(), 0u);
  frames::Deliveries deliveries;
  ASSERT_TRUE(sink.GetDeliveries(&deliveries));
  EXPECT_EQ(deliveries.unit, "lines");
  EXPECT_EQ(deliveries.sent, 0u);
  EXPECT_EQ(deliveries.lost, 3u);
  // Three lines fail but the cause is logged once. How many were lost is told by the separate "3
  // of 3 lines" message.
  EXPECT_EQ(logs.Count("[J]: cannot "), 1u);
  EXPECT_TRUE(logs.HasSubstring("No space left on device"));
  EXPECT_TRUE(logs.HasSubstring("[J]: " + std::to_string(sink.Failed()) +
                                " of 3 lines could not be written to [/dev/full]"));
}

// Only a frames::Detections record under the detections key makes a line: a
// value of another type there is no result, and no reason to fail or stop.
TEST_F(JsonLinesSinkTest, AValueOfAnotherTypeUnderTheDetectionsKeyMakesNoLine) {
  const std::string path = dir_.File("typed.jsonl");
  CapturingLogSink logs;
  broker::JsonLinesSink sink("J");
  ASSERT_TRUE(sink.Open({{"path", path}}));
  auto other = ODFrameInfo::Create("cam-t", false, nullptr);
  other->timestamp = 5;
  // Added by the key's name, past the typed key, because Put on kDetections is how the tests store
  // a proper record.
  other->collection.Add(frames::kDetections.name(), std::string("not a record"));
  EXPECT_EQ(sink.Process(other), 0);
  auto stamped = ODFrameInfo::Create("cam-t", false, nullptr);
  stamped->timestamp = 7;
  frames::kDetections.Put(*stamped, test::StampFor(7));
  EXPECT_EQ(sink.Process(stamped), 0);
  // No end of stream was sent, so it is up to Close to have the line on disk before it is read.
  sink.Close();
  EXPECT_EQ(ReadLines(path), std::vector<std::string>{ExpectedMessage("cam-t", 7)});
  EXPECT_EQ(sink.Written(), 1u);
  EXPECT_EQ(sink.Failed(), 0u);
  EXPECT_TRUE(logs.Messages(SEVERITY_ERROR).empty());
}

// After a tracker, the frame holds its detections and the tracked boxes: the
// line is made of the tracked ones, which carry the track ids.
TEST_F(JsonLinesSinkTest, TrackedBoxesWinOverTheDetectionsTheyCameFrom) {
  const std::string path = dir_.File("tracked.jsonl");
  broker::JsonLinesSink sink("J");
  ASSERT_TRUE(sink.Open({{"path", path}}));
  auto frame = ODFrameInfo::Create("cam-k", false, nullptr);
  frame->timestamp = 3;
  frames::Detections found = test::StampFor(3);
  frames::Detections tracked = found;
  // Guards the access to boxes[0] in the next statement.
  ASSERT_FALSE(tracked.boxes.empty());
  // The only difference between the two records, so finding 12 in the line proves which of them
  // was used.
  tracked.boxes[0].track_id = 12;
  frames::kDetections.Put(*frame, found);
  frames::kTracks.Put(*frame, tracked);
  EXPECT_EQ(sink.Process(frame), 0);
  sink.Close();
  const std::vector<std::string> lines = ReadLines(path);
  // One line and not two: the tracked boxes replace the detections and are not written beside
  // them.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"track_id\":12"), std::string::npos) << lines[0];
}

// Builds an event with a known time; the fields not set here, kind among them, keep the defaults
// of Event. The cast comes before the division, so a pts of 7 gives 0.7 and not the 0 of an
// integer division.
frames::Event Crossing(const std::string& direction, int64_t track, int64_t pts) {
  frames::Event e;
  e.region = "door";
  e.direction = direction;
  e.track_id = track;
  e.label = "person";
  e.pts = pts;
  e.timed = true;
  e.time = static_cast<double>(pts) / 10;
  return e;
}

// A frame's events follow its detections line, each a line of its own; the
// detections line stays as it was. With "events" false they are left out.
TEST_F(JsonLinesSinkTest, EventsFollowTheirFramesLineUnlessTurnedOff) {
  for (const bool events : {true, false}) {
    SCOPED_TRACE(events ? "events" : "no events");
    // Each pass needs its own file: the second sink would refuse one left by the first.
    const std::string path = dir_.File(events ? "events.jsonl" : "plain.jsonl");
    broker::JsonLinesSink sink("J");
    ASSERT_TRUE(sink.Open({{"path", path}, {"events", events ? "true" : "false"}}));
    auto frame = ODFrameInfo::Create("cam", false, nullptr);
    frame->timestamp = 7;
    frames::kDetections.Put(*frame, test::StampFor(7));
    frames::Events record;
    record.events = {Crossing("in", 3, 7), Crossing("out", 4, 7)};
    frames::kEvents.Put(*frame, record);
    EXPECT_EQ(sink.Process(frame), 0);
    // Events without detections still make their lines.
    auto bare = ODFrameInfo::Create("cam", false, nullptr);
    bare->timestamp = 8;
    record.events = {Crossing("in", 5, 8)};
    frames::kEvents.Put(*bare, record);
    EXPECT_EQ(sink.Process(bare), 0);
    sink.Close();
    // With events on, 4 lines are expected: the detections of frame 7, its two events in the order
    // they were recorded, and the event of frame 8. With them off only the first remains, and the
    // frame without detections leaves nothing.
    std::vector<std::string> expected = {ExpectedMessage("cam", 7)};
    if (events) {
      expected.push_back(broker::EventMessage("cam", Crossing("in", 3, 7)));
      expected.push_back(broker::EventMessage("cam", Crossing("out", 4, 7)));
      expected.push_back(broker::EventMessage("cam", Crossing("in", 5, 8)));
    }
    EXPECT_EQ(ReadLines(path), expected);
    // Event lines count as written lines, the same as detections lines.
    EXPECT_EQ(sink.Written(), expected.size());
  }
}

// Takes nothing from JsonLinesSinkTest, as it needs no pipeline; the parameter picks how the disk
// is made small.
class JsonLinesSinkFullDiskTest : public testing::TestWithParam<test::SmallDisk::Kind> {};

// The sink's own answers are the measure: a line belongs in the file exactly when Process returned
// 0 for it. The file, the counters, the deliveries and the log must then all agree with that.
TEST_P(JsonLinesSinkFullDiskTest, FileHoldsExactlyTheLinesCountedWrittenEachWhole) {
  TempDir dir;
  const std::string folder = dir.File("small");
  const std::string path = folder + "/out.jsonl";
  std::vector<std::string> expected;
  uint64_t refused = 0;
  CapturingLogSink logs;
  broker::JsonLinesSink sink("J");
  {
    // Lives in an inner block, so it is gone before dir, whose folder it uses. The file is read
    // inside the block, while the disk is still there.
    test::SmallDisk disk(GetParam(), folder, 64 * 1024);
    // Where the small disk cannot be set up, the test is skipped with the reason and does not
    // fail.
    if (!disk.Ready()) GTEST_SKIP() << disk.reason();
    ASSERT_TRUE(sink.Open({{"path", path}}));
    // Lines of many lengths, so that some fail part way and a shorter one
    // may still fit after a longer one did not.
    for (int64_t t = 0; t < 400; ++t) {
      // The label has 100 to 1599 characters: t = 3 gives 100 + 1191 = 1291, and t = 4 gives 100 +
      // 88 = 188. As 397 and 1500 share no factor, all 400 lengths differ, so the labels alone
      // take at least 100 + 101 + ... + 499 = 119800 bytes, more than the 65536 there are.
      const std::string label(100 + static_cast<size_t>(t * 397 % 1500), 'z');
      auto frame = ODFrameInfo::Create("cam-d", false, nullptr);
      frame->timestamp = t;
      frames::kDetections.Put(*frame, test::StampFor(t, label));
      if (sink.Process(frame) == 0) {
        expected.push_back(test::ExpectedMessage("cam-d", t, label));
      } else {
        ++refused;
      }
    }
    // Closed before the limit is lifted, so that nothing still waiting in the sink can reach the
    // file with the space given back.
    sink.Close();
    disk.Lift();
    EXPECT_EQ(ReadLines(path), expected);
    // Read again as raw bytes, because ReadLines cannot tell a last line that lacks its newline
    // from a whole one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    // Has to be an ASSERT: back() on an empty string is undefined.
    ASSERT_FALSE(whole.str().empty());
    EXPECT_EQ(whole.str().back(), '\n');
  }
  // These two keep the test from passing for nothing: the disk must really have filled up, and
  // only after a fair number of lines had been written.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(expected.size(), 10u);
  EXPECT_EQ(sink.Written(), expected.size());
  EXPECT_EQ(sink.Failed(), refused);
  frames::Deliveries deliveries;
  ASSERT_TRUE(sink.GetDeliveries(&deliveries));
  EXPECT_EQ(deliveries.sent, expected.size());
  EXPECT_EQ(deliveries.lost, refused);
  // The two ways to run out of room fail with different system errors, and the log must name the
  // one that happened.
  const std::string reason =
      GetParam() == test::SmallDisk::Kind::kTmpfs ? "No space left on device" : "File too large";
  EXPECT_EQ(logs.Count("[J]: cannot "), 1u);
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[J]: cannot write to [" + path + "]: " + reason));
  // The total of 400 counts written and refused lines together, one for each turn of the loop.
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[J]: " + std::to_string(refused) + " of 400 lines " +
                                             "could not be written to [" + path + "]"));
}

INSTANTIATE_TEST_SUITE_P(Disks, JsonLinesSinkFullDiskTest,
                         testing::Values(test::SmallDisk::Kind::kTmpfs,
                                         test::SmallDisk::Kind::kFileSizeLimit),
                         [](const testing::TestParamInfo<test::SmallDisk::Kind>& info) {
                           // The name becomes the end of the test's name, such as ".../Tmpfs". Any
                           // other kind falls to the second name, and GoogleTest wants names to be
                           // unique, so a third kind needs a branch here.
                           return info.param == test::SmallDisk::Kind::kTmpfs
                                      ? std::string("Tmpfs")
                                      : std::string("FileSizeLimit");
                         });

}  // namespace
}  // namespace ordalo
