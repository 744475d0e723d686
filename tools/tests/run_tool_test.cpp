// ordalo-run end to end: the executable runs in a child process on graph
// files written to a temporary folder, and the tests look at its exit code,
// its standard output (the report) and its standard error (logs, progress).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ordalo/profiler/trace_serialize_helper.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_child.h"
#include "test_util.h"

// Drives the ordalo-run executable with graphs and command lines and asserts on what comes back. A
// typical test writes a graph into a TempDir and passes its path to RunTool, which waits for the
// child and returns its exit code and both outputs as a Finished. Tests that must act while the
// child lives hold a Tool themselves, wait for a line on its standard error and then signal it.
// Similar tests are tables of case structs, whose name field becomes part of the test name. The
// recurring exit codes are 0 for a good run, 1 for a failure in a module or stream or for rejected
// parameters, 2 for a refused command line or graph, and 130 or 143 after a signal.
extern char** environ;

namespace {

using ordalo::test::TempDir;
using ordalo::test::Tool;
using ordalo::test::WaitFor;

// A file that cannot be opened gives the same empty string as an empty file. The callers rely on
// that: a check that the result is not empty tests at once that the file was written and that it
// has content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty part is found at position 0 of every text, so it counts as contained. The usage table
// relies on this: a row with "" as its expected output puts no demand on that stream.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether some line of the report starts with `first` and then, after the
// column's padding, has `second`.
bool HasRow(const std::string& report, const std::string& first, const std::string& second) {
  // Both texts are matched as prefixes, the second from the first column after the padding. The
  // search goes on after a row with the right first text and another second one, because a module
  // can have one row per process.
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // The added space ends the first column: a search for "sink" must not stop at a row for a
    // module whose name merely begins with "sink". rfind with position 0 looks at the start of the
    // line alone.
    if (line.rfind(first + " ", 0) != 0) continue;
    const size_t rest = line.find_first_not_of(' ', first.size());
    if (rest != std::string::npos && line.compare(rest, second.size(), second) == 0) return true;
  }
  return false;
}

// Matches may overlap, since the search resumes one character after the last hit: "aa" is found
// twice in "aaa". The texts counted here cannot overlap themselves, so the result is the plain
// number of occurrences. With "\n" as the part it counts lines.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Holds copies of what the child left, so a test can go on using them after the Tool that ran it
// is gone.
struct Finished {
  int exit_code;
  std::string out;
  std::string err;
};

// The checks in here are EXPECT and not ASSERT, because a fatal assertion needs a function that
// returns void. After a failed start or an expired wait the function therefore still returns, and
// the caller's own checks run on whatever was collected. Entries of env have the form NAME=value.
Finished RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::string& cwd = "") {
  Tool tool(args, env, cwd);
  EXPECT_TRUE(tool.started());
  EXPECT_TRUE(tool.Wait()) << "ordalo-run did not finish; stderr so far:\n" << tool.err();
  return {tool.exit_code(), tool.out(), tool.err()};
}

// The folder comes from the build as a macro. Tests either use a graph there as it is or write a
// changed copy to their own temporary folder; nothing is written back to it.
std::string DemoPath(const std::string& file) {
  return std::string(ORDALO_RUN_GRAPHS_DIR) + "/" + file;
}

// The demo on the synthetic source (demo_synthetic.json), copied as
// demo.json beside its subgraph file, so that its pipeline is named "demo".
std::string CopySyntheticDemo(const TempDir& dir) {
  // The graph names its subgraph file relative to itself, so the second file has to lie in the
  // same folder or the graph does not build.
  dir.Write("demo_analysis.json", ReadFile(DemoPath("demo_analysis.json")));
  return dir.Write("demo.json", ReadFile(DemoPath("demo_synthetic.json")));
}

// The synthetic demo with its source's parameters replaced, written beside a
// copy of its subgraph file: the demo's topology, at a size that runs in moments.
std::string WriteDemo(const TempDir& dir, const std::string& name, int frames, double fps) {
  // The comments flag is needed because a graph file may hold comments, which plain JSON parsing
  // refuses. The writer below emits none, so the copy is plain JSON.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseCommentsFlag>(ReadFile(DemoPath("demo_synthetic.json")).c_str());
  EXPECT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError());
  // RapidJSON's operator[] asserts on a member that does not exist. The demo file must therefore
  // keep a module named source with custom_params, and each parameter set below must already be in
  // it.
  rapidjson::Value& params = doc["source"]["custom_params"];
  params["frames_per_stream"].SetInt(frames);
  params["width"].SetInt(160);
  params["height"].SetInt(120);
  params["square_size"].SetInt(12);
  // Tests that want the frames as fast as they come pass 0. The endless demo passes 20, so that it
  // neither ends nor loads the machine while a test waits to stop it.
  params["fps"].SetDouble(fps);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  doc.Accept(writer);
  dir.Write("demo_analysis.json", ReadFile(DemoPath("demo_analysis.json")));
  // The file name without its extension becomes the pipeline's name, which is the prefix of module
  // names in logs: "demo.json" gives "[demo/sink]", "small.json" gives a report for pipeline
  // "small". Changing a name passed here changes the texts a test has to expect.
  return dir.Write(name, text.GetString());
}

// Must equal the number of streams in demo_synthetic.json, which WriteDemo leaves as it is.
// Several tests also have the number written into their texts, such as "4 of 4", or into totals
// such as 40 frames for 10 per stream.
constexpr int kDemoStreams = 4;

// With 30 frames on each of 4 streams, 4 * 30 = 120 frames leave the pipeline and 4 * 29 = 116
// detections are checked. The -v is needed for the sink's verdict, an INFO line that the default
// output leaves out.
TEST(RunToolDemo, RunsToTheEndMatchesEveryDetectionAndWritesALoadableTrace) {
  TempDir dir;
  const int frames = 30;
  const std::string graph = WriteDemo(dir, "demo.json", frames, 0);
  const std::string trace = dir.File("trace.json");
  const Finished run = RunTool({graph, "--trace", trace, "-v"});

  ASSERT_EQ(run.exit_code, 0) << run.err;
  const int detections = kDemoStreams * (frames - 1);  // the first frame of a stream has none
  EXPECT_TRUE(Contains(
      run.err, "[demo/sink]: all " + std::to_string(detections) + " detections matched the path"))
      << run.err;
  EXPECT_TRUE(Contains(run.out, "stopped: every stream ended (4 of 4)")) << run.out;
  EXPECT_TRUE(Contains(run.out, "frames: 120 out")) << run.out;
  EXPECT_TRUE(HasRow(run.out, "source", "PROCESS")) << run.out;
  // These four modules have a row for their input queue. The source is left out because it is the
  // root of the graph, has no queue and reports PROCESS alone.
  for (const char* module : {"preprocess", "analysis/detector", "analysis/stats", "sink"}) {
    EXPECT_TRUE(HasRow(run.out, module, "INPUT_QUEUE")) << module << "\n" << run.out;
  }
  EXPECT_TRUE(HasRow(run.out, "(pipeline)", "OVERALL")) << run.out;
  // The progress line's last word, also when standard error is no terminal.
  EXPECT_TRUE(Contains(run.err, "frames out")) << run.err;
  // A clean run: the sources stopped before the pipeline did.
  EXPECT_FALSE(Contains(run.err, "pipeline is not running")) << run.err;

  ordalo::TraceSerializeHelper loaded;
  // Fatal on failure: the counts below would otherwise run on a document that was not filled and
  // bury the real cause under failures of their own.
  ASSERT_TRUE(ordalo::TraceSerializeHelper::DeserializeFromJSONFile(trace, &loaded));
  // The counts search the library's own serialisation of the loaded trace and not the file's text,
  // so they depend on one known spacing and member order, and they also prove that the events
  // survived loading.
  const std::string events = loaded.ToJsonStr();
  // Every frame of the whole run left the pipeline once, and went through
  // each of the five modules' PROCESS.
  EXPECT_EQ(CountOf(events, "\"cat\":\"video0_pipeline_OVERALL\""), static_cast<size_t>(frames));
  // This counts over all streams, 4 * 30 = 120, where the line above counts stream video0 alone
  // and expects 30.
  EXPECT_EQ(CountOf(events, "\"name\":\"OVERALL\""), static_cast<size_t>(kDemoStreams * frames));
  // Each frame leaves two entries for a module's PROCESS, so the 30 frames of stream video3 give
  // 60. The adjacent literals join into one search text that pins module, stream and process
  // together.
  EXPECT_EQ(CountOf(events,
                    "\"pid\":\"demo/analysis/detector\",\"cat\":\"video3_demo/analysis/"
                    "detector_PROCESS\""),
            static_cast<size_t>(2 * frames));
}

// A graph file of examples/graphs with members replaced: each change is a
// path of member names (the last one set to the value) and a JSON value.
std::string WriteGraphWith(
    const TempDir& dir, const std::string& from, const std::string& name,
    const std::vector<std::pair<std::vector<std::string>, std::string>>& changes) {
  // Applies the changes in the order given, so a later change may reach into a value that an
  // earlier one put in. A path must have at least one name, since its last one is always taken as
  // the member to set.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseCommentsFlag>(ReadFile(DemoPath(from)).c_str());
  EXPECT_FALSE(doc.HasParseError()) << from;
  for (const auto& change : changes) {
    rapidjson::Value* at = &doc;
    // Walks down all names but the last. Each of them must exist, because operator[] asserts on an
    // absent member. A path of one name skips the loop, and the change then applies to the top of
    // the document.
    for (size_t i = 0; i + 1 < change.first.size(); ++i) at = &(*at)[change.first[i].c_str()];
    // The value is parsed with the allocator of the target document, so that its memory lives as
    // long as the document it ends up in. The value is JSON text, which is why callers put quotes
    // of their own around strings: a path is passed as "\"" + clip + "\"".
    rapidjson::Document value(&doc.GetAllocator());
    value.Parse(change.second.c_str());
    EXPECT_FALSE(value.HasParseError()) << change.second;
    // Copies the name into the document's allocator. A key that only pointed at the caller's
    // string would tie the document to the lifetime of the list of changes.
    rapidjson::Value key(change.first.back().c_str(), doc.GetAllocator());
    // AddMember does not look for an existing member of the same name, so without the removal the
    // object would hold the key twice. Removing an absent member does nothing, which lets a change
    // also add a parameter the file does not have.
    at->RemoveMember(change.first.back().c_str());
    at->AddMember(key, rapidjson::Value(value, doc.GetAllocator()), doc.GetAllocator());
  }
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  doc.Accept(writer);
  return dir.Write(name, text.GetString());
}

// Encodes `frames` 160x120 frames of the demo's square (side 12) into
// `clip` with the demo's own clip graph.
void MakeDemoClip(const TempDir& dir, const std::string& clip, int frames) {
  // The function returns void so that it can use a fatal assertion. Such a failure leaves this
  // function but not the test that called it, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to avoid going on without a clip. The clip's path goes into the JSON unescaped and must hold
  // no quote or backslash.
  const Finished made = RunTool(
      {WriteGraphWith(dir, "demo_clip.json", "clip.json",
                      {{{"source", "custom_params", "frames_per_stream"}, std::to_string(frames)},
                       {{"source", "custom_params", "width"}, "160"},
                       {{"source", "custom_params", "height"}, "120"},
                       {{"source", "custom_params", "square_size"}, "12"},
                       {{"encoder", "custom_params", "path"}, "\"" + clip + "\""}}),
       "--noprogress"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

TEST(RunToolDemo, OnVideoMatchesEveryDetectionAndWritesVideoSnapshotsAndLines) {
#ifndef ORDALO_RUN_TEST_HAS_MEDIA
  // GTEST_SKIP returns from the test, and the rest of the body is still compiled. The body can
  // therefore use no name that exists only in a build with these modules.
  GTEST_SKIP() << "built without the media or broker modules";
#endif
  TempDir dir;
  // One clip of 40 frames gives one stream, video0. From it follow 40 written frames, 39
  // detections and, with a snapshot every 10 frames, pictures of frames 0, 10, 20 and 30.
  const int frames = 40;
  const std::string clip = dir.File("clip.mp4");
  ASSERT_NO_FATAL_FAILURE(MakeDemoClip(dir, clip, frames));
  dir.Write("demo_analysis.json", ReadFile(DemoPath("demo_analysis.json")));
  // Everything the run writes is redirected into the temporary folder, and the sink is told the
  // side of 12 that the clip was made with. If the two sizes differ, the sink compares the
  // detections with a different square from the one in the clip.
  const std::string graph = WriteGraphWith(
      dir, "demo.json", "demo.json",
      {{{"source", "custom_params", "urls"}, "[\"" + clip + "\"]"},
       {{"sink", "custom_params", "square_size"}, "12"},
       {{"writer", "custom_params", "path"}, "\"" + dir.File("out/{stream}.mp4") + "\""},
       {{"snapshot", "custom_params", "path"}, "\"" + dir.File("out/{stream}_{frame}.png") + "\""},
       {{"snapshot", "custom_params", "every"}, "\"10\""},
       {{"results", "custom_params", "path"}, "\"" + dir.File("detections.jsonl") + "\""}});
  const Finished run = RunTool({graph, "-v", "--noprogress"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const int detections = frames - 1;  // the first frame has none
  EXPECT_TRUE(Contains(
      run.err, "[demo/sink]: all " + std::to_string(detections) + " detections matched the path"))
      << run.err;
  EXPECT_TRUE(
      Contains(run.err, "[demo/writer]: [video0] wrote 40 frames to " + dir.File("out/video0.mp4")))
      << run.err;
  // The file names show how the pattern is filled in: the stream's name, then the frame number
  // with six digits, counted from 0. The last multiple of 10 below 40 is 30, hence four files.
  for (const char* png :
       {"video0_000000.png", "video0_000010.png", "video0_000020.png", "video0_000030.png"}) {
    EXPECT_FALSE(ReadFile(dir.File(std::string("out/") + png)).empty()) << png;
  }
  // Each detection is one labelled entry in the results file, so the label's count has to agree
  // with the number the sink matched, 39. The two modules get the detections independently of each
  // other.
  EXPECT_EQ(CountOf(ReadFile(dir.File("detections.jsonl")), "\"label\":\"motion\""),
            static_cast<size_t>(detections));
}

// A source that opens each stream on its own thread can end one stream (a
// file that is not there) before another has sent anything: the run must
// still wait for every stream the source serves.
TEST(RunToolDemo, AnInputThatFailsAtOnceDoesNotEndTheRunOfTheOthers) {
#ifndef ORDALO_RUN_TEST_HAS_MEDIA
  // The source under test reads video files, so this test needs the same modules as the one above
  // and is skipped on the same condition.
  GTEST_SKIP() << "built without the media or broker modules";
#endif
  TempDir dir;
  const int frames = 30;
  const std::string clip = dir.File("clip.mp4");
  ASSERT_NO_FATAL_FAILURE(MakeDemoClip(dir, clip, frames));
  const std::string graph = dir.Write("two.json", R"({
    "source": {"class_name": "VideoSource",
               "custom_params": {"urls": ["missing.mp4", "clip.mp4"], "pixel_format": "grey"}}
  })");
  // Which stream ends first depends on how the threads are scheduled, and a run that stops too
  // early may do so only now and then. Five rounds give that order five chances to come out badly.
  for (int round = 0; round < 5; ++round) {
    const Finished run = RunTool({graph, "--json", "--noprogress"});
    // The stream that cannot be opened makes the exit code 1, although the other one runs to its
    // end. The checks below make sure of that: all 30 frames came out, and both streams count as
    // ended, the failed one included.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    rapidjson::Document report;
    report.Parse(run.out.c_str());
    ASSERT_FALSE(report.HasParseError()) << run.out;
    EXPECT_EQ(report["frames_out"].GetUint64(), static_cast<uint64_t>(frames)) << run.out;
    EXPECT_EQ(report["streams"]["ended"].GetUint64(), 2u) << run.out;
    // Searches the raw report text, so the system's reason is found wherever the report puts it.
    EXPECT_TRUE(Contains(run.out, "No such file or directory")) << run.out;
  }
}

TEST(RunToolDemo, JsonReportHasEveryModuleProcessAndStream) {
  TempDir dir;
  const std::string graph = WriteDemo(dir, "small.json", 10, 0);
  // With --json the report is one JSON object on standard output. The parse below fails if
  // anything else is printed there, so this also guards against stray output.
  const Finished run = RunTool({graph, "--json", "--per_stream", "--noprogress"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  rapidjson::Document report;
  report.Parse(run.out.c_str());
  ASSERT_FALSE(report.HasParseError()) << "standard output is not one JSON object:\n" << run.out;
  EXPECT_STREQ(report["pipeline"].GetString(), "small");
  EXPECT_STREQ(report["stopped_by"].GetString(), "streams_ended");
  EXPECT_EQ(report["frames_out"].GetUint64(), 40u);
  EXPECT_EQ(report["streams"]["started"].GetUint64(), 4u);
  EXPECT_EQ(report["streams"]["ended"].GetUint64(), 4u);
  EXPECT_EQ(report["exit_code"].GetInt(), 0);
  EXPECT_EQ(report["errors"].Size(), 0u);

  const rapidjson::Value& modules = report["modules"];
  std::vector<std::string> names;
  for (const auto& m : modules.GetArray()) names.push_back(m["name"].GetString());
  // Walk order: the source, the downscaler, the subgraph's two modules, the sink.
  ASSERT_EQ(names.size(), 5u);
  // The first, second and last names are fixed here. The two names in between belong to the
  // subgraph, and their order is left open in this test.
  EXPECT_EQ(names.front(), "source");
  EXPECT_EQ(names[1], "preprocess");
  EXPECT_EQ(names.back(), "sink");
  for (const auto& m : modules.GetArray()) {
    const bool root = std::string(m["name"].GetString()) == "source";
    const rapidjson::Value& processes = m["processes"];
    // A root has the single process PROCESS. Each other module has INPUT_QUEUE first and PROCESS
    // second, so index 0 is checked by name only when the module is no root. The fatal check keeps
    // the indexing within the array.
    ASSERT_EQ(processes.Size(), root ? 1u : 2u) << m["name"].GetString();
    if (!root) {
      EXPECT_STREQ(processes[0]["name"].GetString(), "INPUT_QUEUE");
    }
    for (const auto& p : processes.GetArray()) {
      EXPECT_EQ(p["completed"].GetUint64(), 40u);
      // A root's frames start inside it: no latency there.
      EXPECT_EQ(p["latency_avg_ms"].IsNull(), root) << m["name"].GetString();
      ASSERT_EQ(p["streams"].Size(), 4u) << "per-stream figures after every stream ended";
      // The 40 frames of a process must split evenly, 10 for each of 4 streams. A total alone
      // would also accept frames booked under the wrong stream.
      for (const auto& s : p["streams"].GetArray()) EXPECT_EQ(s["completed"].GetUint64(), 10u);
    }
  }
  EXPECT_EQ(report["overall"]["completed"].GetUint64(), 40u);
  EXPECT_EQ(report["overall"]["streams"].Size(), 4u);
  // Every frame's way through the whole pipeline, over all streams and per stream.
  std::vector<const rapidjson::Value*> overall = {&report["overall"]};
  // The pointers refer to values inside the report, which is not changed after this point, so they
  // stay valid for the loop below.
  for (const auto& s : report["overall"]["streams"].GetArray()) overall.push_back(&s);
  for (const rapidjson::Value* o : overall) {
    const rapidjson::Value& f = *o;
    SCOPED_TRACE(f["name"].GetString());
    // GetDouble asserts on a null, which the report does use where there is no latency, so the
    // types are checked first and fatally.
    ASSERT_TRUE(f["latency_avg_ms"].IsNumber() && f["latency_min_ms"].IsNumber() &&
                f["latency_max_ms"].IsNumber() && f["latency_p99_ms"].IsNumber());
    EXPECT_GT(f["latency_min_ms"].GetDouble(), 0);
    EXPECT_LE(f["latency_min_ms"].GetDouble(), f["latency_avg_ms"].GetDouble());
    EXPECT_LE(f["latency_avg_ms"].GetDouble(), f["latency_max_ms"].GetDouble());
    // The p99 is only held between minimum and maximum. It has no fixed order with the average:
    // 999 frames of 1 ms and one of 1000 ms average about 2 ms, while their p99 is 1 ms.
    EXPECT_LE(f["latency_p99_ms"].GetDouble(), f["latency_max_ms"].GetDouble());
    EXPECT_GE(f["latency_p99_ms"].GetDouble(), f["latency_min_ms"].GetDouble());
  }
}

// A run that would go on for hours, at a pace that leaves the machine alone.
std::string WriteEndlessDemo(const TempDir& dir) {
  // 1,000,000 frames at 20 per second take 50,000 seconds, close to 14 hours, so within a test's
  // time the run can end only because something stops it.
  return WriteDemo(dir, "long.json", 1000000, 20);
}

TEST(RunToolStop, CtrlCStopsCleanlyAndReports) {
  TempDir dir;
  // -v: the pipeline's Start line says when the signal can come.
  Tool tool({WriteEndlessDemo(dir), "--per_stream", "-v"});
  ASSERT_TRUE(tool.started());
  // The wait looks for the text again and again until it is there or the limit passes. Two minutes
  // is far more than a start takes; it only bounds a hang on a loaded machine.
  ASSERT_TRUE(WaitFor([&] { return Contains(tool.err(), "Pipeline[long] Start"); },
                      std::chrono::seconds(120)))
      << tool.err();
  tool.Signal(SIGINT);
  ASSERT_TRUE(tool.Wait()) << tool.err();

  // 130 is 128 plus the signal's number, 2 for SIGINT, which is how a shell reports a process
  // ended by that signal.
  EXPECT_EQ(tool.exit_code(), 130) << tool.err();
  EXPECT_TRUE(Contains(tool.out(), "stopped: interrupted (SIGINT); ")) << tool.out();
  EXPECT_TRUE(HasRow(tool.out(), "(pipeline)", "OVERALL")) << tool.out();
  EXPECT_TRUE(Contains(tool.err(), "Pipeline[long] Stop")) << tool.err();
  // An orderly stop ends the sources before the pipeline. The other way round, a source would
  // still hand over frames and log that the pipeline is not running.
  EXPECT_FALSE(Contains(tool.err(), "pipeline is not running")) << tool.err();
  // Being cut off in the middle must not look like a wrong result: the sink may find fewer
  // detections than a full run has, but none that fail to match.
  EXPECT_FALSE(Contains(tool.err(), "did not match")) << tool.err();
}

// A stop by --duration is a planned end, so the exit code is 0, unlike the 130 or 143 after a
// signal. Half a second at 20 frames per second is about 10 frames per stream.
TEST(RunToolStop, DurationStopsTheRun) {
  TempDir dir;
  const Finished run = RunTool({WriteEndlessDemo(dir), "--duration", "0.5", "--noprogress"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Endless streams do not end: the run stopped them.
  EXPECT_TRUE(Contains(run.out, "stopped: --duration passed; ")) << run.out;
  EXPECT_TRUE(Contains(run.out, " streams stopped, after ")) << run.out;
  // A second run is needed because standard output holds either the readable report or the JSON
  // one. The JSON figures allow a stricter check: no stream ended by itself, and each one that
  // started counts as stopped.
  const Finished json =
      RunTool({WriteEndlessDemo(dir), "--duration", "0.5", "--noprogress", "--json"});
  rapidjson::Document report;
  report.Parse(json.out.c_str());
  ASSERT_FALSE(report.HasParseError()) << json.out;
  EXPECT_GT(report["streams"]["started"].GetUint64(), 0u) << json.out;
  EXPECT_EQ(report["streams"]["ended"].GetUint64(), 0u) << json.out;
  EXPECT_EQ(report["streams"]["stopped"].GetUint64(), report["streams"]["started"].GetUint64())
      << json.out;
}

// A stop signal while Start is still creating workers ends the run as
// promptly as one while it runs (Start is bounded by the worker limits, and
// the stop handlers are in place before it).
TEST(RunToolStop, SignalDuringALongStartEndsTheRun) {
  // Four modules with 64 workers each make 256 threads, which stretches the start long enough for
  // a signal to land inside it.
  TempDir dir;
  // The demo's topology with 256 workers.
  const std::string json = R"({
    "source": {"class_name": "SyntheticVideoSource", "next_modules": ["pre"],
               "custom_params": {"streams": 1, "frames_per_stream": 1000000, "fps": 20,
                                 "width": 160, "height": 120, "square_size": 12}},
    "pre": {"class_name": "Downscale", "parallelism": 64, "next_modules": ["det", "stats"],
            "custom_params": {"factor": 2}},
    "det": {"class_name": "FrameDiffDetector", "parallelism": 64, "next_modules": ["sink"]},
    "stats": {"class_name": "HistogramStats", "parallelism": 64, "next_modules": ["sink"]},
    "sink": {"class_name": "DetectionSink", "parallelism": 64}})";
  Tool tool({dir.Write("wide.json", json), "--noprogress"});
  ASSERT_TRUE(tool.started());
  // Workers exist: Start has begun, after the stop handlers were installed.
  ASSERT_TRUE(WaitFor([&] { return tool.ThreadCount() >= 16; }, std::chrono::seconds(120)))
      << tool.err();
  // The wait above returns at 16 threads, a small part of the 256, so the signal can arrive while
  // workers are still being created. The test passes too if the start has finished by then,
  // because the result must be the same.
  tool.Signal(SIGTERM);
  ASSERT_TRUE(tool.Wait(std::chrono::seconds(120))) << tool.err();
  // 143 is 128 plus 15, the number of SIGTERM.
  EXPECT_EQ(tool.exit_code(), 143) << tool.err();
  EXPECT_TRUE(Contains(tool.out(), "stopped: interrupted (SIGTERM)")) << tool.out();
}

// --- stop signals ------------------------------------------------------------------------

struct StopSignalCase {
  // Serves both as the end of the test's name, where only letters, digits and underscores are
  // allowed, and as the signal's name in the report's "interrupted (SIGINT)".
  const char* name;
  int signal;
  int exit_code;
};

// GoogleTest finds this function by the type of its argument, so it has to stay in the same
// namespace as the struct. Without it a failure would show a case as a dump of its bytes. The
// PrintTo functions further down do the same for their own structs.
void PrintTo(const StopSignalCase& c, std::ostream* os) { *os << c.name; }

// ordalo-run on an endless synthetic stream through SlowOpen, a module that
// takes `open_ms` to open and looks at nothing meanwhile; signalled at one
// point of its life.
class RunToolSignal : public testing::TestWithParam<StopSignalCase> {
 protected:
  // The file is always slow.json, so the pipeline and its module share a name and log as
  // "[slow/slow]". A second call in one test overwrites the file, which is fine once the child
  // that read it has finished.
  std::string Graph(int open_ms) {
    return dir_.Write("slow.json", R"({
      "source": {"class_name": "SyntheticVideoSource", "next_modules": ["slow"],
                 "custom_params": {"streams": 2, "frames_per_stream": 1000000, "fps": 20,
                                   "width": 32, "height": 32, "square_size": 4}},
      "slow": {"class_name": "SlowOpen", "custom_params": {"sleep_ms": )" +
                                       std::to_string(open_ms) + "}}}");
  }
  // The default switches the progress line off. A test that passes another option replaces that
  // default, so with "-v" the progress line is on.
  std::vector<std::string> Args(int open_ms, const std::string& extra = "--noprogress") {
    return {Graph(open_ms), "--plugin", ORDALO_RUN_TEST_PLUGIN, extra};
  }
  // SlowOpen prints this line as a WARNING just before it sleeps. It therefore shows without -v,
  // and once it is seen the module is inside its Open.
  static bool Opening(const Tool& tool) { return Contains(tool.err(), "[slow/slow]: opening for"); }

  // Ended by the signal, with the report of what there was.
  void ExpectReported(Tool* tool) {
    // Being fatal, this assertion leaves only the helper: the exit code and the report are not
    // looked at while the child is still running, but the calling test goes on.
    ASSERT_TRUE(tool->Wait()) << tool->err();
    EXPECT_EQ(tool->exit_code(), GetParam().exit_code) << tool->err();
    EXPECT_TRUE(Contains(tool->out(), "== ordalo-run report: pipeline slow (")) << tool->out();
    EXPECT_TRUE(
        Contains(tool->out(), std::string("stopped: interrupted (") + GetParam().name + ")"))
        << tool->out();
    // A single signal must be counted once. If it were handled twice, the run would take it for a
    // second interrupt and force the exit without a report.
    EXPECT_FALSE(Contains(tool->err(), "second interrupt")) << tool->err();
  }

  // Declared in the fixture, so it outlives each Tool that a test creates in its body. The graph
  // file must not vanish while a child may still read it.
  TempDir dir_;
};

TEST_P(RunToolSignal, RightAfterExecGivesTheReport) {
  // Held until ordalo-run's first instruction unblocks it: the earliest a
  // signal can reach it.
  Tool tool(Args(0), {}, "", /*hold_stop_signals=*/true);
  ASSERT_TRUE(tool.started());
  // The signal is blocked in the child at this point and stays pending until the child unblocks
  // it. It is delivered then, however quickly the test got here, so there is no race with the
  // start of the program.
  tool.Signal(GetParam().signal);
  ExpectReported(&tool);
  EXPECT_TRUE(Contains(tool.out(), "before the pipeline started\n")) << tool.out();
  // SlowOpen announces itself before sleeping, so the absence of its line proves that no module
  // was opened, even with a sleep of 0.
  EXPECT_FALSE(Opening(tool)) << "the run stopped before the modules opened:\n" << tool.err();
}

TEST_P(RunToolSignal, AtAnyMomentOfTheStartGivesTheReport) {
  // From the first instruction through reading, building, opening and the
  // first frames: whichever step it lands in, the run stops and reports.
  for (int delay_ms : {0, 1, 2, 5, 10, 20, 40, 80, 160, 320}) {
    SCOPED_TRACE(delay_ms);
    // Open takes 100 ms here. The short delays fall into the start of the program, and the long
    // ones, up to 320 ms, can fall into Open or into the running pipeline.
    Tool tool(Args(100), {}, "", /*hold_stop_signals=*/true);
    ASSERT_TRUE(tool.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    tool.Signal(GetParam().signal);
    // Which step a given delay hits differs from run to run, so the loop checks only what holds
    // for all of them: exit code, report header and stop reason. The trace above names the delay
    // that failed.
    ExpectReported(&tool);
  }
}

TEST_P(RunToolSignal, DuringASlowOpenStopsAsSoonAsOpenReturns) {
  // 1.5 seconds leave time for the test to see the line and send the signal while Open is still
  // asleep. SlowOpen does not look at anything during that sleep, so the stop can take effect only
  // after Open has returned.
  Tool tool(Args(1500));
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(WaitFor([&] { return Opening(tool); }, std::chrono::seconds(120))) << tool.err();
  tool.Signal(GetParam().signal);
  ExpectReported(&tool);
  // Start had begun, so the pipeline ran and was stopped.
  EXPECT_FALSE(Contains(tool.out(), "before the pipeline started")) << tool.out();
  // The report must tell this case from a signal before the start: ", after " gives the time the
  // pipeline ran, where the earlier test expects "before the pipeline started".
  EXPECT_TRUE(Contains(tool.out(), "stopped: interrupted (")) << tool.out();
  EXPECT_TRUE(Contains(tool.out(), ", after ")) << tool.out();
}

TEST_P(RunToolSignal, WhileRunningStopsAndReports) {
  // The -v is required, since the Start and Stop lines of the pipeline are INFO lines that the
  // default output hides.
  Tool tool(Args(0, "-v"));
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(WaitFor([&] { return Contains(tool.err(), "Pipeline[slow] Start"); },
                      std::chrono::seconds(120)))
      << tool.err();
  tool.Signal(GetParam().signal);
  ExpectReported(&tool);
  EXPECT_TRUE(Contains(tool.err(), "Pipeline[slow] Stop")) << tool.err();
  EXPECT_TRUE(Contains(tool.out(), "\nframes: ")) << tool.out();
}

TEST_P(RunToolSignal, ASecondOneForcesTheExitAndSaysSo) {
  // An Open that would take ten minutes: only the second signal ends it.
  Tool tool(Args(600000));
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(WaitFor([&] { return Opening(tool); }, std::chrono::seconds(120))) << tool.err();
  // The first signal only asks for a stop, which cannot happen while Open sleeps, so the child
  // must still be alive for the second one.
  tool.Signal(GetParam().signal);
  // Two pending signals of one kind would merge into one: the first must
  // have been taken before the second is sent.
  ASSERT_TRUE(WaitFor([&] { return !tool.SignalPending(GetParam().signal); })) << tool.err();
  tool.Signal(GetParam().signal);
  // One minute is well short of the ten that Open would take, so a child that has ended by then
  // was ended by the second signal and not by Open returning.
  ASSERT_TRUE(tool.Wait(std::chrono::seconds(60))) << tool.err();
  EXPECT_EQ(tool.exit_code(), GetParam().exit_code);
  EXPECT_TRUE(Contains(tool.err(), "ordalo-run: second interrupt: forcing the exit\n"))
      << tool.err();
  // The forced exit skips the report altogether, while the exit code stays that of the signal. A
  // partial report would show up here, because the whole output is compared.
  EXPECT_EQ(tool.out(), "") << "no report after a forced exit";
}

// Each of the five tests above runs once per signal, which makes ten. The generator at the end
// turns the case's name into the test's suffix, so names must be unique within a suite.
INSTANTIATE_TEST_SUITE_P(Signals, RunToolSignal,
                         testing::Values(StopSignalCase{"SIGINT", SIGINT, 130},
                                         StopSignalCase{"SIGTERM", SIGTERM, 143}),
                         [](const testing::TestParamInfo<StopSignalCase>& info) {
                           return info.param.name;
                         });

// --- what modules delivered, and their streams' health -----------------------------------

struct StatusCase {
  const char* name;
  // Given without the enclosing braces, because WriteStatusGraph puts them around it. An empty
  // text would give an empty object.
  std::string params;  // members of the FixedStatus module's custom_params
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> present;  // each somewhere in the report
  std::vector<std::string> absent;   // none anywhere in the report
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// One short stream through FixedStatus, which tells ordalo-run the figures
// its parameters give.
std::string WriteStatusGraph(const TempDir& dir, const std::string& params) {
  return dir.Write("p.json", R"({
    "source": {"class_name": "SyntheticVideoSource", "next_modules": ["status"],
               "custom_params": {"streams": 1, "frames_per_stream": 5, "width": 32,
                                 "height": 32, "square_size": 4}},
    "status": {"class_name": "FixedStatus", "custom_params": {)" +
                                 params + "}}}");
}

// Has no state of its own; it exists to tie the table of cases to the test below. The same holds
// for the other empty fixtures in the tests that follow.
class RunToolStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RunToolStatus, ReportAndExitCodeFollowDeliveriesAndStreamHealth) {
  const StatusCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {WriteStatusGraph(dir, c.params), "--plugin",
                                   ORDALO_RUN_TEST_PLUGIN};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Finished run = RunTool(args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
  // The source ends its stream normally in each case, whatever FixedStatus claims about it. Any
  // exit code other than 0 therefore comes from the reported figures or the posted stream error
  // and not from the run itself.
  EXPECT_TRUE(Contains(run.out, "stopped: every stream ended (1 of 1)")) << run.out;
  for (const std::string& part : c.present) {
    EXPECT_TRUE(Contains(run.out, part)) << part << "\n" << run.out;
  }
  for (const std::string& part : c.absent) {
    EXPECT_FALSE(Contains(run.out, part)) << part << "\n" << run.out;
  }
}

// Leaves out "pending", which FixedStatus then takes as 0, so the report has no PENDING column.
// The number 402 reappears in the texts that the tests expect and has to be changed together with
// them.
const char kLoss[] = R"("unit": "messages", "sent": 597, "lost": 402)";

// Loss fails a run only with --fail-on-loss. A failed stream, or one still reconnecting at the
// end, fails it at once, while one that came back or ended does not. A posted stream error counts
// by itself only if the module reports no health for that stream. The rows are compared with their
// padding, and columns are as wide as their widest cell: with "lines" as the unit, five spaces
// stand before the 5, two between the columns and three to right-align it under SENT.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunToolStatus,
    testing::Values(
        StatusCase{"LossWithoutTheFlagIsReportedOnly",
                   kLoss,
                   {},
                   0,
                   {"losses: 402 messages lost by [p/status]\n", "deliveries:\n",
                    "  MODULE  UNIT      SENT  LOST\n", "  status  messages   597   402\n"},
                   {"PENDING", "stream health:"}},
        StatusCase{"LossWithTheFlagFailsTheRun",
                   kLoss,
                   {"--fail-on-loss"},
                   1,
                   {"losses: 402 messages lost by [p/status]\n"},
                   {}},
        StatusCase{"NothingLostWithTheFlag",
                   R"("unit": "lines", "sent": 5)",
                   {"--fail-on-loss"},
                   0,
                   {"  status  lines     5     0\n"},
                   {"losses:"}},
        StatusCase{"PendingIsShownWhenThereIsSome",
                   R"("unit": "messages", "sent": 10, "pending": 3)",
                   {},
                   0,
                   {"  MODULE  UNIT      SENT  LOST  PENDING\n",
                    "  status  messages    10     0        3\n"},
                   {"losses:"}},
        StatusCase{"FailedStream",
                   R"("health": [["video0", "failed", 0,
                                  "cannot open [gone.mp4]: No such file or directory"]])",
                   {},
                   1,
                   {"stream failed: module [p/status], stream [video0]: cannot open [gone.mp4]: "
                    "No such file or directory\n",
                    "stream health:\n", "  MODULE  STREAM  STATE   RECONNECTS  LAST ERROR\n",
                    "  status  video0  failed           0  cannot open [gone.mp4]"},
                   {"deliveries:"}},
        // Its stream errors came through the bus, and it came back: no error.
        StatusCase{"RecoveredStream",
                   R"("health": [["video0", "running", 2, "no data for 5000 ms"]],
                      "stream_error": "lost [udp://127.0.0.1:5004]: no data for 5000 ms")",
                   {},
                   0,
                   {"  status  video0  running           2  no data for 5000 ms\n"},
                   {"stream error:", "stream failed:", "stream not recovered:"}},
        StatusCase{"EndedAfterAnOutage",
                   R"("health": [["video0", "ended", 1, "no data for 5000 ms"]],
                      "stream_error": "lost it")",
                   {},
                   0,
                   {"  status  video0  ended           1  no data for 5000 ms\n"},
                   {"stream error:"}},
        StatusCase{"StillReconnectingAtTheEnd",
                   R"("health": [["video0", "reconnecting", 0, "Connection refused"],
                                 ["video1", "running", 0, ""]],
                      "stream_error": "lost it")",
                   {},
                   1,
                   {"stream not recovered: module [p/status], stream [video0], still reconnecting "
                    "at the end: Connection refused\n",
                    "  status  video1  running                0  -\n"},
                   {"stream error:", "video1]"}},
        StatusCase{"Counts",
                   R"("counts": [["video0", "door", "in", "", 12], ["video0", "door", "in",
                                 "person", 11], ["video0", "bench", "occupancy", "", 0]])",
                   {},
                   0,
                   {"counts:\n", "  MODULE  STREAM  REGION  COUNT      LABEL   VALUE\n",
                    "  status  video0  door    in         -          12\n",
                    "  status  video0  door    in         person     11\n",
                    "  status  video0  bench   occupancy  -           0\n"},
                   {"deliveries:", "stream health:"}},
        // A source that keeps no health: its stream error is one, with its reason.
        StatusCase{"StreamErrorOfAModuleWithoutHealth",
                   R"("stream_error": "lost [udp://127.0.0.1:5004]: no data for 5000 ms")",
                   {},
                   1,
                   {"stream error: module [p/status], stream [video0]: lost "
                    "[udp://127.0.0.1:5004]: no data for 5000 ms\n"},
                   {"stream health:", "deliveries:"}}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// The progress line is left on here, since its last state is the summary under test. The expected
// text includes the newline, so nothing may follow the loss on that line.
TEST(RunToolStatusSummary, TheLastLineOnStandardErrorSaysWhatWasLost) {
  TempDir dir;
  const Finished run = RunTool({WriteStatusGraph(dir, kLoss), "--plugin", ORDALO_RUN_TEST_PLUGIN});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "1/1 streams ended, ")) << run.err;
  EXPECT_TRUE(Contains(run.err, " s; 402 messages lost by [p/status]\n")) << run.err;
}

TEST(RunToolStatusJson, ListsDeliveriesStreamHealthAndTheStreamsThatFailed) {
  TempDir dir;
  const Finished run =
      RunTool({WriteStatusGraph(dir, R"("unit": "messages", "sent": 7, "lost": 2, "pending": 1,
                               "health": [["video0", "running", 3, "no data for 5000 ms"],
                                          ["cam", "failed", 0, "gave up"],
                                          ["cam2", "ended", 0, ""]],
                               "stream_error": "lost it",
                               "counts": [["cam", "door", "out", "car", 3]])"),
               "--plugin", ORDALO_RUN_TEST_PLUGIN, "--json", "--noprogress"});
  // The exit code comes from stream cam, which has failed. Stream video0 also posts an error, but
  // its health says running after 3 reconnects, so that error does not count.
  EXPECT_EQ(run.exit_code, 1) << run.err;
  rapidjson::Document report;
  report.Parse(run.out.c_str());
  ASSERT_FALSE(report.HasParseError()) << run.out;
  EXPECT_EQ(report["exit_code"].GetInt(), 1);
  // A run that ended by itself has no signal, and the member is there with a null value, so a
  // reader need not test whether it exists.
  EXPECT_TRUE(report["signal"].IsNull());
  EXPECT_TRUE(report["pipeline_started"].GetBool());

  const rapidjson::Value& deliveries = report["deliveries"];
  // The size is checked fatally before the indexing, because RapidJSON asserts on an index past
  // the end of an array. The arrays below are handled the same way.
  ASSERT_EQ(deliveries.Size(), 1u) << run.out;
  EXPECT_STREQ(deliveries[0]["module"].GetString(), "status");
  EXPECT_STREQ(deliveries[0]["full_name"].GetString(), "p/status");
  EXPECT_STREQ(deliveries[0]["unit"].GetString(), "messages");
  EXPECT_EQ(deliveries[0]["sent"].GetUint64(), 7u);
  EXPECT_EQ(deliveries[0]["lost"].GetUint64(), 2u);
  EXPECT_EQ(deliveries[0]["pending"].GetUint64(), 1u);

  const rapidjson::Value& health = report["stream_health"];
  // The entries come in the order in which the module gave them. The streams cam and cam2 do not
  // exist in this graph, whose source has video0 alone: the report lists what a module says
  // without matching it against the source.
  ASSERT_EQ(health.Size(), 3u) << run.out;
  EXPECT_STREQ(health[0]["stream"].GetString(), "video0");
  EXPECT_STREQ(health[0]["state"].GetString(), "running");
  EXPECT_EQ(health[0]["reconnects"].GetUint64(), 3u);
  EXPECT_STREQ(health[0]["last_error"].GetString(), "no data for 5000 ms");
  EXPECT_STREQ(health[1]["state"].GetString(), "failed");
  // The module gave an empty text for cam2. The JSON report shows that as null, where the readable
  // report prints a dash.
  EXPECT_TRUE(health[2]["last_error"].IsNull());

  const rapidjson::Value& counts = report["counts"];
  ASSERT_EQ(counts.Size(), 1u) << run.out;
  EXPECT_STREQ(counts[0]["module"].GetString(), "status");
  EXPECT_STREQ(counts[0]["full_name"].GetString(), "p/status");
  EXPECT_STREQ(counts[0]["stream"].GetString(), "cam");
  EXPECT_STREQ(counts[0]["region"].GetString(), "door");
  EXPECT_STREQ(counts[0]["name"].GetString(), "out");
  EXPECT_STREQ(counts[0]["label"].GetString(), "car");
  EXPECT_EQ(counts[0]["value"].GetInt64(), 3);

  // The recovered stream's error is not one; the failed stream is.
  const rapidjson::Value& errors = report["errors"];
  ASSERT_EQ(errors.Size(), 1u) << run.out;
  // The type STREAM_FAILED says that the entry comes from the stream's health, and the reason is
  // the last error given there, not the "lost it" that came through the bus.
  EXPECT_STREQ(errors[0]["type"].GetString(), "STREAM_FAILED");
  EXPECT_STREQ(errors[0]["module"].GetString(), "p/status");
  EXPECT_STREQ(errors[0]["stream"].GetString(), "cam");
  EXPECT_STREQ(errors[0]["reason"].GetString(), "gave up");
}

struct GraphCase {
  const char* name;
  // The text is placed in g.json, so the graph is named g in messages and its modules appear as
  // "[g/a]" in theirs.
  const char* graph;  // written as g.json; "" for a file that does not exist
  int exit_code;
  std::vector<std::string> expected;   // each somewhere in standard error
  // The two members from here on have defaults, so a row that needs neither can simply stop after
  // its expected texts. A row with arguments but no subgraph must still give "" in this place.
  const char* subgraph = "";           // written as sub.json when not empty
  std::vector<std::string> args = {};  // after "--check"
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class RunToolCheck : public testing::TestWithParam<GraphCase> {};

TEST_P(RunToolCheck, ReportsEveryProblemAndStartsNothing) {
  const GraphCase& c = GetParam();
  TempDir dir;
  // TempDir's File is used here for a path that nothing writes, which is how a row with an empty
  // graph tests a file that does not exist.
  const std::string graph =
      std::string(c.graph).empty() ? dir.File("missing.json") : dir.Write("g.json", c.graph);
  if (std::string(c.subgraph).size() > 0) dir.Write("sub.json", c.subgraph);
  std::vector<std::string> args = {graph, "--check"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Finished run = RunTool(args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  for (std::string part : c.expected) {
    // "DIR/" stands for the folder the files are in.
    const size_t at = part.find("DIR/");
    // The loop variable is a copy, so it can be rewritten without touching the case. Only the
    // first "DIR/" is replaced: the 4 skips its length, and all that follows goes through File, so
    // "DIR/g.json is refused" becomes the folder's path followed by "g.json is refused".
    if (at != std::string::npos) part = part.substr(0, at) + dir.File(part.substr(at + 4));
    EXPECT_TRUE(Contains(run.err, part)) << part << "\n" << run.err;
  }
  // Leaves out the pipeline's name, so the line of a started pipeline would be found under any
  // name.
  EXPECT_FALSE(Contains(run.err, "] Start")) << run.err;
}

// Exit code 2 means that the graph is refused, 1 that only parameters are rejected, 0 that it
// builds, if with a warning. TrailingComma counts both ways: the last brace has offset 34 from 0,
// which is column 35 from 1. The worker totals leave out the source, which has no queue: 100000 +
// 1 = 100001 in AboveTheLimits, and 4 * 1024 + 1 = 4097 in AboveTheWorkerBudget, one above the
// limit. NoWorkers likewise expects no complaint about a parallelism of 0 on its source.
INSTANTIATE_TEST_SUITE_P(
    Graphs, RunToolCheck,
    testing::Values(
        GraphCase{"MissingClassName",
                  R"({"source": {"next_modules": ["sink"]}})",
                  2,
                  {"Module has to have a class_name.",
                   "Parse module config failed. Module name : [source]", "cannot read graph file"}},
        GraphCase{"TrailingComma",
                  R"({"a": {"class_name": "Downscale"},})",
                  2,
                  {"Parse graph configuration failed. Error code [4] Offset [34]. ",
                   "DIR/g.json:1:35: Missing a name for object member.", "cannot read graph file"}},
        GraphCase{"MissingFile",
                  "",
                  2,
                  {"Config file open failed :", "DIR/missing.json: No such file or directory",
                   "cannot read graph file"}},
        GraphCase{
            "Ring",
            R"({"s": {"class_name": "SyntheticVideoSource", "next_modules": ["a"]},
                      "a": {"class_name": "Downscale", "next_modules": ["b"]},
                      "b": {"class_name": "Downscale", "next_modules": ["a"]}})",
            2,
            {"[Graph:g]: Ring detected.", "[Graph:g]: The ring: a -> b -> a", "does not build"}},
        GraphCase{"ErrorInsideASubgraph",
                  R"({"s": {"class_name": "SyntheticVideoSource", "next_modules": ["subgraph:x"]},
                      "subgraph:x": {"config_path": "sub.json"}})",
                  2,
                  {"[Graph:g/x]: Unable to find a downstream node named [nowhere] for module [a].",
                   "[Graph:g]: Init subgraph[subgraph:x] failed.",
                   "[Graph:g]: Subgraph[subgraph:x] is read from the file DIR/sub.json",
                   "does not build"},
                  R"({"a": {"class_name": "Downscale", "next_modules": ["nowhere"]}})"},
        GraphCase{"MisspeltKeyStillBuilds",
                  R"({"s": {"class_name": "SyntheticVideoSource", "next_modules": ["a"]},
                      "a": {"class_name": "Downscale", "paralelism": 2}})",
                  0,
                  {R"(Module [a]: unknown key "paralelism" is ignored; did you mean )"
                   R"("parallelism"?)"}},
        GraphCase{"StrictRefusesAMisspeltKey",
                  R"({"s": {"class_name": "SyntheticVideoSource", "next_modules": ["a"]},
                      "a": {"class_name": "Downscale", "paralelism": 2, "colour": "red"}})",
                  2,
                  {R"(Module [a]: unknown key "paralelism" is ignored; did you mean )",
                   R"(ordalo-run: ERROR: module [a]: unknown key "paralelism" in the graph file; )"
                   R"(did you mean "parallelism"?)",
                   R"(ordalo-run: ERROR: module [a]: unknown key "colour" in the graph file)",
                   "ordalo-run: graph file DIR/g.json is refused: 2 errors"},
                  "",
                  {"--strict"}},
        GraphCase{"StrictNamesTheModuleOfASubgraphFile",
                  R"({"s": {"class_name": "SyntheticVideoSource", "next_modules": ["subgraph:x"]},
                      "subgraph:x": {"config_path": "sub.json"}})",
                  2,
                  {R"(ordalo-run: ERROR: module [x/a]: unknown key "paralelism" in the graph )"
                   R"(file; did you mean "parallelism"?)",
                   "is refused: 1 error"},
                  R"({"a": {"class_name": "Downscale", "paralelism": 2}})",
                  {"--strict"}},
        // The misspelt link leaves [a] without a parent: a branch no frame reaches.
        GraphCase{
            "NextModuleTypoLeavesABranchNoFrameReaches",
            R"({"s": {"class_name": "SyntheticVideoSource", "next_module": ["a"]},
                      "a": {"class_name": "Downscale"}})",
            2,
            {R"(Module [s]: unknown key "next_module" is ignored; did you mean )"
             R"("next_modules"?)",
             "ordalo-run: ERROR: module [a]", "ordalo-run: graph file DIR/g.json is refused"}},
        GraphCase{"NextModuleTypoWithStrict",
                  R"({"s": {"class_name": "SyntheticVideoSource", "next_module": ["a"]},
                      "a": {"class_name": "Downscale"}})",
                  2,
                  {R"(ordalo-run: ERROR: module [s]: unknown key "next_module" in the graph )"
                   R"(file; did you mean "next_modules"?)",
                   "ordalo-run: ERROR: module [a]", "is refused"},
                  "",
                  {"--strict"}},
        // The reader ignores a subgraph entry's unknown key without a word.
        GraphCase{"NextModuleTypoInASubgraphEntry",
                  R"({"s": {"class_name": "SyntheticVideoSource", "next_modules": ["subgraph:x"]},
                      "subgraph:x": {"config_path": "sub.json", "next_module": ["b"]},
                      "b": {"class_name": "Downscale"}})",
                  2,
                  {"ordalo-run: WARNING: Subgraph [subgraph:x] in DIR/g.json: unknown key "
                   R"("next_module" is ignored; did you mean "next_modules"?)",
                   "ordalo-run: ERROR: module [b]", "is refused"},
                  R"({"a": {"class_name": "Downscale"}})"},
        GraphCase{
            "StrictRefusesASubgraphEntrysUnknownKey",
            R"({"s": {"class_name": "SyntheticVideoSource", "next_modules": ["subgraph:x"]},
                      "subgraph:x": {"config_path": "sub.json", "colour": "red"}})",
            2,
            {R"(ordalo-run: ERROR: subgraph [subgraph:x] in DIR/g.json: unknown key "colour")",
             "is refused: 1 error"},
            R"({"a": {"class_name": "Downscale"}})",
            {"--strict"}},
        // Every problem at once: the rejected parameters too, and yet exit 2.
        GraphCase{"ABranchNoFrameReachesWinsOverRejectedParameters",
                  R"({"s": {"class_name": "SyntheticVideoSource"},
                      "a": {"class_name": "Downscale", "custom_params": {"factor": 99}}})",
                  2,
                  {"[g/a]: parameter [factor] must be an integer from 1 to 16, not [99]",
                   "ordalo-run: ERROR: module [a]", "is refused"}},
        GraphCase{"RootsThatProduceNothing",
                  R"({"a": {"class_name": "Downscale", "next_modules": ["b"]},
                      "b": {"class_name": "Downscale"}})",
                  2,
                  {"module [a] is a root of the graph but no source module: no frame will come "
                   "from it",
                   "no root of graph file", "the run would never end; give --duration"}},
        GraphCase{"UnknownDownstream",
                  R"({"a": {"class_name": "Downscale", "next_modules": ["nowhere"]}})",
                  2,
                  {"Unable to find a downstream node named [nowhere]", "does not build"}},
        GraphCase{"EveryUnknownClass",
                  R"({"a": {"class_name": "Foo", "next_modules": ["b"]},
                      "b": {"class_name": "Bar"}})",
                  2,
                  {"module [a]: no module class named [Foo] is registered",
                   "module [b]: no module class named [Bar] is registered",
                   "registered module classes:", "SyntheticVideoSource", "does not build"}},
        GraphCase{"NoWorkers",
                  R"({"a": {"class_name": "SyntheticVideoSource", "parallelism": 0,
                            "next_modules": ["b"]},
                      "b": {"class_name": "Downscale", "parallelism": 0,
                            "max_input_queue_size": 0}})",
                  2,
                  {"module [b]: parallelism must be at least 1, not 0",
                   "module [b]: max_input_queue_size must be at least 1, not 0", "does not build"}},
        GraphCase{"SubgraphIsADevice",
                  R"({"a": {"class_name": "SyntheticVideoSource", "next_modules": ["subgraph:z"]},
                      "subgraph:z": {"config_path": "../../../../../../../../../dev/zero"}})",
                  2,
                  {"Config file open failed :", "a character device, not a regular file",
                   "does not build"}},
        GraphCase{"AboveTheLimits",
                  R"({"a": {"class_name": "SyntheticVideoSource", "next_modules": ["b", "c"]},
                      "b": {"class_name": "Downscale", "parallelism": 100000},
                      "c": {"class_name": "Downscale", "max_input_queue_size": 2000000}})",
                  2,
                  {"module [b]: parallelism must be at most 1024, not 100000",
                   "module [c]: max_input_queue_size must be at most 1048576, not 2000000",
                   "the graph needs 100001 worker threads; a pipeline runs at most 4096",
                   "does not build"}},
        // Within each module's limit, above the pipeline's.
        GraphCase{"AboveTheWorkerBudget",
                  R"({"a": {"class_name": "SyntheticVideoSource", "next_modules": ["b"]},
                      "b": {"class_name": "Downscale", "parallelism": 1024,
                            "next_modules": ["c"]},
                      "c": {"class_name": "Downscale", "parallelism": 1024,
                            "next_modules": ["d"]},
                      "d": {"class_name": "Downscale", "parallelism": 1024,
                            "next_modules": ["e"]},
                      "e": {"class_name": "Downscale", "parallelism": 1024,
                            "next_modules": ["f"]},
                      "f": {"class_name": "Downscale"}})",
                  2,
                  {"the graph needs 4097 worker threads; a pipeline runs at most 4096",
                   "does not build"}},
        GraphCase{
            "RejectedParameters",
            R"({"a": {"class_name": "SyntheticVideoSource", "next_modules": ["b"],
                            "custom_params": {"streams": "many", "colour": "red"}},
                      "b": {"class_name": "Downscale", "custom_params": {"factor": 99}}})",
            1,
            {"[g/a]: parameter [streams] must be an integer from 1 to 128, not [many]",
             "[g/a]: unknown parameter [colour]",
             "[g/b]: parameter [factor] must be an integer from 1 to 16, not [99]",
             "module [a] rejects its custom_params", "module [b] rejects its custom_params"}}),
    [](const testing::TestParamInfo<GraphCase>& info) { return info.param.name; });

#ifdef ORDALO_RUN_TEST_HAS_BROKER
// The result sinks come with the example modules: found without --plugin,
// and their parameters are checked like any other module's.
TEST(RunToolCheckBroker, ResultSinksAreLoadedByDefaultAndCheckTheirParameters) {
  // The one misspelt key "pth" must give two messages: it is unknown itself, and the required path
  // is then not set. Both sinks are reported in the same run, so the check does not stop at the
  // first module that rejects its parameters.
  TempDir dir;
  const std::string graph = dir.Write("g.json", R"({
    "a": {"class_name": "SyntheticVideoSource", "next_modules": ["detector"]},
    "detector": {"class_name": "FrameDiffDetector", "next_modules": ["b", "c"]},
    "b": {"class_name": "JsonLinesSink", "custom_params": {"pth": "out.jsonl"}},
    "c": {"class_name": "MqttPublisher", "custom_params": {"qos": 5}}})");
  const Finished run = RunTool({graph, "--check"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  for (const char* part :
       {"[g/b]: unknown parameter [pth]", "[g/b]: parameter [path] is ",
        "[g/c]: parameter [qos] must be an integer from 0 to 2, not [5]",
        "module [b] rejects its custom_params", "module [c] rejects its custom_params"}) {
    EXPECT_TRUE(Contains(run.err, part)) << part << "\n" << run.err;
  }
}
#endif

TEST(RunToolCheckDemo, DemoGraphBuildsAndDrawsWithSubgraphCluster) {
  TempDir dir;
  // The file keeps the name demo because CopySyntheticDemo writes demo.json. The node names in the
  // drawing are the full module names, which begin with the pipeline's name.
  const std::string dot = dir.File("demo.dot");
  const Finished run = RunTool({CopySyntheticDemo(dir), "--check", "--dot", dot});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "the graph builds: 5 modules (roots: 1, inside subgraphs: 2)"))
      << run.out;
  EXPECT_FALSE(Contains(run.err, "Start")) << run.err;

  const std::string text = ReadFile(dot);
  EXPECT_TRUE(Contains(text, "digraph \"demo\" {")) << text;
  // The "\n" here is a real line break in the DOT file. In the labels below "\\n" stands for a
  // backslash and an n, which Graphviz itself turns into a line break inside the box.
  EXPECT_TRUE(Contains(text, "subgraph cluster_0 {\n    label=\"subgraph:analysis\";")) << text;
  EXPECT_TRUE(Contains(text,
                       "\"demo/analysis/detector\" [label=\"detector\\nFrameDiffDetector\\n"
                       "parallelism 2, queue 20\"];"))
      << text;
  EXPECT_TRUE(Contains(text,
                       "\"demo/source\" [label=\"source\\nSyntheticVideoSource\\nroot, no "
                       "input queue\", peripheries=2];"))
      << text;
  for (const char* edge : {"\"demo/source\" -> \"demo/preprocess\";",
                           "\"demo/preprocess\" -> \"demo/analysis/detector\";",
                           "\"demo/preprocess\" -> \"demo/analysis/stats\";",
                           "\"demo/analysis/detector\" -> \"demo/sink\";",
                           "\"demo/analysis/stats\" -> \"demo/sink\";"}) {
    EXPECT_TRUE(Contains(text, edge)) << edge << "\n" << text;
  }
  // The loop above shows that the five edges are there, and this count shows that there are no
  // others. The subgraph is drawn as a frame around its modules and has no edge of its own:
  // preprocess leads straight to detector and stats.
  EXPECT_EQ(CountOf(text, " -> "), 5u);
}

// The demo's topology with two modules inline: --check names them, --dot
// draws them without a queue, and the run checks every detection as ever.
TEST(RunToolCheckDemo, InlineModulesAreReportedDrawnAndRun) {
  TempDir dir;
  const std::string graph = dir.Write("inline.json", R"({
    "source": {"class_name": "SyntheticVideoSource", "next_modules": ["preprocess"],
               "custom_params": {"streams": 2, "frames_per_stream": 30, "width": 160,
                                 "height": 120, "fps": 0, "square_size": 16}},
    "preprocess": {"class_name": "Downscale", "inline": true,
                   "next_modules": ["detector", "stats"], "custom_params": {"factor": 2}},
    "detector": {"class_name": "FrameDiffDetector", "inline": true, "next_modules": ["sink"]},
    "stats": {"class_name": "HistogramStats", "parallelism": 2, "next_modules": ["sink"]},
    "sink": {"class_name": "DetectionSink", "inline": true}})");
  const std::string dot = dir.File("inline.dot");
  // The same graph is first only checked and then run, since a graph that builds might still lose
  // or reorder frames once modules share a thread.
  const Finished check = RunTool({graph, "--check", "--dot", dot});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_TRUE(Contains(check.out,
                       "the graph builds: 5 modules (roots: 1, inside subgraphs: 0, inline: 3)\n"
                       "  module [preprocess] is inline: no input queue, no workers; it runs on "
                       "the thread that hands it each frame\n"))
      << check.out;
  for (const char* module : {"detector", "sink"}) {
    EXPECT_TRUE(Contains(check.out, std::string("  module [") + module + "] is inline"))
        << module << "\n"
        << check.out;
  }
  // The module stats has parallelism 2 and workers of its own. Its absence here shows that the
  // inline marks belong to single modules and do not spread to the neighbours.
  EXPECT_FALSE(Contains(check.out, "module [stats] is inline")) << check.out;
  // The node names begin with "inline/" only because the file is called inline.json. The mark of
  // an inline module is the text in its label and the dashed outline.
  const std::string text = ReadFile(dot);
  EXPECT_TRUE(Contains(text,
                       "\"inline/preprocess\" [label=\"preprocess\\nDownscale\\ninline, no input "
                       "queue\", style=\"rounded,dashed\"];"))
      << text;
  EXPECT_TRUE(Contains(text, "stats\\nHistogramStats\\nparallelism 2, queue 20\"];")) << text;

  const Finished run = RunTool({graph});
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

// An inline root is refused before anything starts, with every other problem.
TEST(RunToolRefused, AnInlineRootIsRefused) {
  TempDir dir;
  const std::string graph = dir.Write("g.json", R"({
    "source": {"class_name": "SyntheticVideoSource", "inline": true,
               "next_modules": ["preprocess"]},
    "preprocess": {"class_name": "Downscale"}})");
  const Finished run = RunTool({graph, "--check"});
  // An inline module runs on the thread of the module before it, and a root has none before it.
  // The fault is found while the graph is built, hence 2 and not 1.
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_TRUE(Contains(run.err,
                       "module [source]: a root module cannot be inline: no upstream module "
                       "hands it frames to run on its thread"))
      << run.err;
}

TEST(RunToolCheckDemo, EveryShippedGraphPassesTheStrictCheck) {
  std::vector<std::string> graphs = {"demo_synthetic.json"};
#ifdef ORDALO_RUN_TEST_HAS_MEDIA
  // The list grows with the modules in the build, because the check needs each class a graph names
  // to be registered. The graph for people needs the video modules and the vision modules
  // together.
  graphs.insert(graphs.end(), {"demo.json", "demo_clip.json", "demo_live.json"});
#endif
#if defined(ORDALO_RUN_TEST_HAS_MEDIA) && defined(ORDALO_RUN_TEST_HAS_VISION)
  graphs.push_back("demo_people.json");
#endif
  for (const std::string& graph : graphs) {
    // The shipped files are used in place, so their subgraph files are found beside them. With
    // --strict a misspelt key, otherwise only a warning, fails the test.
    const Finished run = RunTool({DemoPath(graph), "--check", "--strict"});
    EXPECT_EQ(run.exit_code, 0) << graph << "\n" << run.err;
    EXPECT_TRUE(Contains(run.out, "the graph builds")) << graph << "\n" << run.out;
    EXPECT_FALSE(Contains(run.err, "ERROR")) << graph << "\n" << run.err;
  }
}

// What --check refuses, a run refuses before it starts anything.
TEST(RunToolRefused, ARunIsRefusedBeforeItStarts) {
  // Each pair is a graph and its extra options. The first is refused in any case, because the
  // misspelt link leaves [a] without a parent. The second builds with a warning and is refused
  // only because of --strict.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"s": {"class_name": "SyntheticVideoSource", "next_module": ["a"]},
           "a": {"class_name": "Downscale"}})",
       {}},
      {R"({"s": {"class_name": "SyntheticVideoSource", "next_modules": ["a"]},
           "a": {"class_name": "Downscale", "paralelism": 2}})",
       {"--strict"}}};
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {dir.Write("g.json", c.first), "-v", "--noprogress"};
    args.insert(args.end(), c.second.begin(), c.second.end());
    const Finished run = RunTool(args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(Contains(run.err, "ordalo-run: graph file " + dir.File("g.json") + " is refused"))
        << run.err;
    // The -v passed above gives this check its force: a pipeline that did start would print this
    // line.
    EXPECT_FALSE(Contains(run.err, "Pipeline[g] Start")) << run.err;
    // The report goes to standard output, so an empty one means that the tool gave up before there
    // was anything to report.
    EXPECT_EQ(run.out, "");
  }
}

#ifdef ORDALO_RUN_TEST_HAS_MEDIA
// Whether some "ordalo-run: ERROR:" line of `err` holds every one of `parts`.
bool HasErrorLine(const std::string& err, const std::vector<std::string>& parts) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ordalo-run: ERROR: ", 0) != 0) continue;
    // All parts have to be on one line. Separate searches through the whole text would also accept
    // a module named in one message and a record type named in another.
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return Contains(line, part); })) {
      return true;
    }
  }
  return false;
}

struct MiswiredCase {
  const char* name;
  const char* module;  // its class and name in the graph, after the video source
  // A complete JSON object with its braces, in contrast to the params of StatusCase.
  const char* params;
  const char* record_type;  // the type of what it reads and nothing upstream writes
};

void PrintTo(const MiswiredCase& c, std::ostream* os) { *os << c.name; }

class RunToolMiswired : public testing::TestWithParam<MiswiredCase> {};

// Straight after the video source, without the modules in between that
// write what they read: refused with the module and the record named,
// whether checked or run.
TEST_P(RunToolMiswired, IsRefusedNamingTheModuleAndTheRecord) {
  const MiswiredCase& c = GetParam();
  TempDir dir;
  const std::string graph = dir.Write("g.json", std::string(R"({
    "src": {"class_name": "VideoSource", "next_modules": ["next"],
            "custom_params": {"urls": ["clip.mp4"], "pixel_format": "grey"}},
    "next": {"class_name": ")") + c.module + R"(", "custom_params": )" +
                                                    c.params + "}}");
  // The first round only checks the graph and the second one would run it. Both must refuse it
  // with the same message, so that --check can be relied on to predict a run.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--check"}, std::vector<std::string>{"-v", "--noprogress"}}) {
    std::vector<std::string> args = {graph};
    args.insert(args.end(), extra.begin(), extra.end());
    const Finished run = RunTool(args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(HasErrorLine(run.err, {"next", c.record_type})) << run.err;
    EXPECT_TRUE(Contains(run.err, "is refused")) << run.err;
    EXPECT_FALSE(Contains(run.err, "Pipeline[g] Start")) << run.err;
    EXPECT_FALSE(Contains(run.err, "has no")) << run.err;
  }
  // Opening for reading does not create the file, so the stream is good only if the sink had
  // opened its output.
  EXPECT_FALSE(std::ifstream(dir.File("out.jsonl")).good()) << "a refused run wrote its file";
}

INSTANTIATE_TEST_SUITE_P(Graphs, RunToolMiswired,
                         testing::Values(MiswiredCase{"IntoOverlay", "Overlay", "{}", "Detections"},
                                         MiswiredCase{"IntoJsonLinesSink", "JsonLinesSink",
                                                      R"({"path": "out.jsonl"})", "Detections"}),
                         [](const testing::TestParamInfo<MiswiredCase>& info) {
                           return info.param.name;
                         });
#endif

#ifdef ORDALO_RUN_TEST_HAS_MEDIA
// One picture type from the source on: the analysis modules read the video
// source's pictures as they read the smaller ones of Downscale.
TEST(RunToolCheckDemo, TheVideoSourceFeedsTheAnalysisModulesDirectly) {
  // No clip.mp4 is written to the folder, and the check passes all the same: it judges the graph
  // by what the modules declare, without opening the inputs.
  TempDir dir;
  const std::string graph = dir.Write("g.json", R"({
    "src": {"class_name": "VideoSource", "next_modules": ["motion", "stats"],
            "custom_params": {"urls": ["clip.mp4"]}},
    "motion": {"class_name": "FrameDiffDetector"},
    "stats": {"class_name": "HistogramStats"}})");
  const Finished run = RunTool({graph, "--check", "--strict"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Stricter than the exit code: a mere warning about the types or keys would also fail here.
  EXPECT_EQ(run.err, "");
}
#endif

TEST(RunToolCheckDemo, WithoutTheExampleModulesTheirClassesAreUnknown) {
  TempDir dir;
  // The example classes are loaded by default, so the graph that builds in the other tests now
  // fails for want of its classes.
  const Finished run = RunTool({CopySyntheticDemo(dir), "--check", "--noexample_modules"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Contains(run.err, "no module class named [SyntheticVideoSource]")) << run.err;
}

// Describes one command line. An empty expected text matches any output, so a row only fills in
// the stream it is about.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::string expected_out;
  std::string expected_err;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class RunToolUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(RunToolUsage, ExitCodeAndOneClearLine) {
  const UsageCase& c = GetParam();
  const Finished run = RunTool(c.args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_TRUE(Contains(run.out, c.expected_out)) << run.out;
  EXPECT_TRUE(Contains(run.err, c.expected_err)) << run.err;
  if (c.exit_code == 2) {
    // A usage error must be a single line. This also shows that the tool stops at the first such
    // error: no row's graph file is written, and a second message about that would add a line.
    EXPECT_EQ(CountOf(run.err, "\n"), 1u) << run.err;
  }
}

// The Help row adds an unknown option to show that --help is answered before the other options are
// judged. The Version row holds the release number and has to change with it.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RunToolUsage,
    testing::Values(
        UsageCase{"NoGraph", {}, 2, "", "ordalo-run: no graph file given (see --help)"},
        UsageCase{"UnknownFlag", {"g.json", "--bogus=1"}, 2, "", "unknown option --bogus"},
        UsageCase{"BadValue",
                  {"g.json", "--duration", "soon"},
                  2,
                  "",
                  "invalid value 'soon' for --duration"},
        UsageCase{"MissingValue", {"g.json", "--dot"}, 2, "", "option --dot needs a value"},
        UsageCase{"NegativeDuration",
                  {"g.json", "--duration=-1"},
                  2,
                  "",
                  "--duration must be a number of seconds"},
        UsageCase{"TwoGraphs", {"a.json", "b.json"}, 2, "", "one graph file expected, got 2"},
        UsageCase{"BadLoggingFlag",
                  {"g.json", "--min_log_level=x"},
                  2,
                  "",
                  "invalid value 'x' for --min_log_level"},
        UsageCase{"Help", {"--help", "--bogus"}, 0, "usage: ordalo-run GRAPH.json [options]", ""},
        UsageCase{"Version", {"--version"}, 0, "ordalo-run v6.1.0", ""}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST(RunToolUsageHelp, NamesTheExampleModulesItLoads) {
  const Finished run = RunTool({"-h"});
  EXPECT_EQ(run.exit_code, 0);
  // The slash right after the label means that the path is absolute, so the help tells where the
  // modules really come from, whatever the current folder is.
  EXPECT_TRUE(Contains(run.out, "Example modules: /")) << run.out;
  EXPECT_TRUE(Contains(run.out, "libordalo_examples.so")) << run.out;
}

TEST(RunToolPluginLoad, UnloadablePluginIsAUsageError) {
  TempDir dir;
  // File only joins a path, so nothing.so does not exist. The graph itself is a real one, which
  // leaves the plugin as the only thing to complain about.
  const Finished run = RunTool({DemoPath("demo.json"), "--plugin", dir.File("nothing.so")});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Contains(run.err, "ordalo-run: cannot load plugin " + dir.File("nothing.so")))
      << run.err;
}

TEST(RunToolLogging, LibraryFlagsWorkOnTheSameCommandLine) {
  TempDir dir;
  const std::string graph = WriteDemo(dir, "quiet.json", 5, 0);
  const Finished errors_only = RunTool({graph, "--min_log_level=1", "--noprogress"});
  EXPECT_EQ(errors_only.exit_code, 0) << errors_only.err;
  // At level 1 the INFO lines are gone, and a good run has nothing more serious to say, so the
  // output must be empty.
  EXPECT_EQ(errors_only.err, "");

  const Finished examples_only = RunTool({graph, "--log_filter=example:3", "--noprogress"});
  EXPECT_EQ(examples_only.exit_code, 0);
  EXPECT_TRUE(Contains(examples_only.err, "ORDALO EXAMPLE I")) << examples_only.err;
  EXPECT_FALSE(Contains(examples_only.err, "ORDALO CORE")) << examples_only.err;
}

TEST(RunToolLogging, LogDirGetsTheLogFile) {
  TempDir dir;
  const std::string graph = WriteDemo(dir, "logged.json", 5, 0);
  // Neither logs nor deeper exists, so the tool has to create the whole chain of folders before it
  // opens the log.
  const std::string logs = dir.File("logs/deeper");
  const Finished run = RunTool({graph, "--log-dir", logs, "--noprogress"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string log = ReadFile(logs + "/ORDALO.log");
  // The run is made without -v, which hides this INFO line on standard error. The log file gets it
  // nevertheless.
  EXPECT_TRUE(Contains(log, "Pipeline[logged] Start")) << log;
  EXPECT_TRUE(Contains(log, "detections matched the path")) << log;
}

// Graphs with the modules of the tests' own plugin.
class RunToolPlugin : public testing::Test {
 protected:
  // The graph is always written to p.json, so its modules appear as "p/NAME" in the expected
  // texts. A test may call this twice: RunTool returns only after the child has ended, so the file
  // can be overwritten.
  Finished RunWith(const std::string& graph, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {dir_.Write("p.json", graph), "--plugin",
                                     ORDALO_RUN_TEST_PLUGIN, "--noprogress"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }
  TempDir dir_;
};

TEST_F(RunToolPlugin, AFailingModuleMakesTheExitCodeOne) {
  const Finished run = RunWith(R"({
    "source": {"class_name": "SyntheticVideoSource", "next_modules": ["fail"],
               "custom_params": {"streams": 2, "frames_per_stream": 8, "width": 32,
                                 "height": 32, "square_size": 4}},
    "fail": {"class_name": "FailOnThird"}})");
  // FailOnThird returns -1 for the frame with timestamp 3 and 0 for the others. Two streams of 8
  // frames make 16; one fails in each, so 14 leave the pipeline and the error is logged twice.
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "[p/fail]: p/fail process failed, return number: -1")) << run.err;
  // Both streams fail once; each is in the report, not only the first.
  EXPECT_TRUE(Contains(run.out, "module error: module [p/fail], stream [video0], 1 frame failed"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "module error: module [p/fail], stream [video1], 1 frame failed"))
      << run.out;
  EXPECT_EQ(CountOf(run.err, "process failed, return number: -1"), 2u) << run.err;
  // Both streams still ran to their end.
  EXPECT_TRUE(Contains(run.out, "stopped: every stream ended (2 of 2)")) << run.out;
  // A failed frame does not count as out, and it does not stop its stream either: the frames after
  // it still come through.
  EXPECT_TRUE(Contains(run.out, "frames: 14 out")) << run.out;
}

TEST_F(RunToolPlugin, AModuleThatDoesNotOpenMakesTheExitCodeOne) {
  const Finished run = RunWith(R"({
    "source": {"class_name": "SyntheticVideoSource", "next_modules": ["closed"]},
    "closed": {"class_name": "NeverOpens"}})");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "p/closed open failed!")) << run.err;
  // NeverOpens returns false from Open. That is a failure of a module and not of the graph, which
  // builds well, so the exit code is 1 where a refused graph gives 2.
  EXPECT_TRUE(Contains(run.err,
                       "ordalo-run: the pipeline did not start: module [p/closed] did "
                       "not open\n"))
      << run.err;
}

// The graph check's grants reach the modules before they open: alone on
// its branch a module may change the picture in place, beside another
// module that may use it at the same time it may not.
TEST_F(RunToolPlugin, InPlaceChangesAreGrantedBeforeTheModulesOpen) {
  // The fragment stops inside the source's object. Each run below adds its own next_modules and
  // the closing brace, so the two graphs differ in nothing but the branches.
  const std::string source = R"("source": {"class_name": "SyntheticVideoSource",
      "custom_params": {"streams": 1, "frames_per_stream": 3, "width": 32, "height": 32,
                        "square_size": 4}, )";
  const Finished alone = RunWith("{" + source + R"("next_modules": ["probe"]},
    "probe": {"class_name": "InPlaceProbe"}})");
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_TRUE(Contains(alone.err, "[p/probe]: in place: yes")) << alone.err;

  // Both modules now get the same picture from the source and may handle it at the same time.
  // Neither may change it, so both must say no, not only the one that opens second.
  const Finished beside = RunWith("{" + source + R"("next_modules": ["probe", "other"]},
    "probe": {"class_name": "InPlaceProbe"},
    "other": {"class_name": "InPlaceProbe"}})");
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_TRUE(Contains(beside.err, "[p/probe]: in place: no")) << beside.err;
  EXPECT_TRUE(Contains(beside.err, "[p/other]: in place: no")) << beside.err;
}

TEST(RunToolHello, GettingStartedApplicationRuns) {
  std::string out;
  {
    // The macro is a string literal and joins with the redirection into one shell command.
    // Standard error is dropped, so the checks see standard output alone.
    FILE* pipe = popen(ORDALO_RUN_HELLO_BINARY " 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    // fgets reads at most 511 characters at a time. A longer line comes in pieces, which the loop
    // joins again by appending them.
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    // pclose gives the child's wait status, and 0 means that it exited normally with code 0.
    EXPECT_EQ(pclose(pipe), 0) << out;
  }
  // The numbers 0 to 99 add up to 100 * 99 / 2 = 4950, so a single lost or doubled frame above 0
  // changes the sum.
  EXPECT_TRUE(Contains(out, "stream ended: yes, sum of 0..99: 4950")) << out;
  EXPECT_TRUE(Contains(out, "hello          OVERALL       100 frames out")) << out;
}

// --- what reaches standard error ---------------------------------------------------------

struct OutputCase {
  const char* name;
  std::vector<std::string> args;  // after the graph
  // Settings for the child in the form NAME=value. They let a row show that an environment
  // variable has the same effect as the flag of that name.
  std::vector<std::string> env;
  std::vector<std::string> present;  // each somewhere in standard error
  std::vector<std::string> absent;   // none anywhere in standard error
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class RunToolOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(RunToolOutput, ShowsWhatTheModeAsksFor) {
  const OutputCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {WriteDemo(dir, "out.json", 5, 0)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Finished run = RunTool(args, c.env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The report is on standard output in every mode, so -q and the log settings change only what
  // goes to standard error.
  EXPECT_TRUE(Contains(run.out, "stopped: every stream ended (4 of 4)")) << run.out;
  for (const std::string& part : c.present) {
    EXPECT_TRUE(Contains(run.err, part)) << part << "\n" << run.err;
  }
  for (const std::string& part : c.absent) {
    EXPECT_FALSE(Contains(run.err, part)) << part << "\n" << run.err;
  }
  // Standard error is a pipe here: no colour escapes, whatever the mode.
  EXPECT_FALSE(Contains(run.err, "\033")) << run.err;
}

// Log lines begin with "ORDALO" and the category, so the bare word in an absent list rules out log
// lines of every category, while "frames out" stands for the progress line. The two are switched
// separately: --nolog_to_stderr silences the log but keeps the progress, and --noprogress does the
// reverse.
INSTANTIATE_TEST_SUITE_P(
    Modes, RunToolOutput,
    testing::Values(
        OutputCase{
            "Default", {}, {}, {"frames out"}, {"ORDALO CORE I", "got eos", "ORDALO EXAMPLE I"}},
        OutputCase{"Verbose",
                   {"-v"},
                   {},
                   {"frames out", "] [video0] got eos.", "Pipeline[out] Start",
                    "Pipeline[out] Stop", "detections matched the path"},
                   {}},
        OutputCase{"VerboseLongForm", {"--verbose"}, {}, {"got eos."}, {}},
        OutputCase{"Quiet", {"-q"}, {}, {}, {"frames out", "ORDALO"}},
        // The library's own settings win over the tool's quiet default.
        OutputCase{
            "LibraryFlagWins", {"-q", "--min_log_level=3"}, {}, {"got eos."}, {"frames out"}},
        OutputCase{"LibraryVariableWins",
                   {"--noprogress"},
                   {"ORDALO_min_log_level=3"},
                   {"got eos."},
                   {"frames out"}},
        OutputCase{"LibraryFilterWins",
                   {"-q", "--log_filter=core:3"},
                   {},
                   {"ORDALO CORE I", "got eos."},
                   {"ORDALO EXAMPLE"}},
        OutputCase{"NoStandardError", {"-v", "--nolog_to_stderr"}, {}, {"frames out"}, {"ORDALO"}},
        // What `make run` passes: the sink's verdict, and no other INFO line.
        OutputCase{"InfoOfOneCategory",
                   {"--show-info=example"},
                   {},
                   {"ORDALO EXAMPLE I", "detections matched the path", "frames out"},
                   {"ORDALO CORE I", "got eos"}}),
    [](const testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

TEST(RunToolOutputQuiet, CleanQuietRunPrintsNothingOnStandardError) {
  TempDir dir;
  const Finished run = RunTool({WriteDemo(dir, "q.json", 5, 0), "-q"});
  EXPECT_EQ(run.exit_code, 0);
  // Compares the whole text, so it also catches a summary line or a warning that the table's lists
  // do not name.
  EXPECT_EQ(run.err, "");
}

TEST(RunToolUsageHelp, MentionsTheLibrarysEnvironmentVariables) {
  const Finished run = RunTool({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  for (const char* variable :
       {"ORDALO_min_log_level", "ORDALO_log_filter", "ORDALO_log_to_stderr", "ORDALO_log_to_file",
        "ORDALO_flush_log_file_secs", "ORDALO_PLUGIN_PATH"}) {
    EXPECT_TRUE(Contains(run.out, variable)) << variable << "\n" << run.out;
  }
  for (const char* flag : {"-v, --verbose", "-q, --quiet", "--list", "--inspect CLASS",
                           "--trace-view FILE", "--show-info CATS", "--fail-on-loss", "--strict",
                           "[source] and [sink]", "130 stopped by SIGINT, 143 by SIGTERM"}) {
    EXPECT_TRUE(Contains(run.out, flag)) << flag << "\n" << run.out;
  }
}

// --- --list and --inspect ----------------------------------------------------------------

// The example modules and what they document.
struct ClassDoc {
  const char* name;
  const char* description;
  // In the order in which --inspect must print them; the test that uses the list searches forward
  // only.
  std::vector<std::string> params;
};

// Covers the classes present in each build, so no macro is needed here. Descriptions are fragments
// of the real texts, which leaves the rest of the wording free.
const ClassDoc kExampleClasses[] = {
    {"SyntheticVideoSource",
     "Streams of grey pictures",
     {"streams", "frames_per_stream", "width", "height", "fps", "square_size"}},
    {"Downscale", "Shrinks the picture by an integer factor", {"factor"}},
    {"FrameDiffDetector", "Finds the moving square", {"diff_threshold", "bright_threshold"}},
    {"HistogramStats", "Grey-level histogram", {"bright_threshold"}},
    {"DetectionSink", "Checks each detection", {"tolerance"}},
};

TEST(RunToolList, ListsEveryExampleClassWithItsDescription) {
  const Finished run = RunTool({"--list"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const ClassDoc& c : kExampleClasses) {
    std::istringstream lines(run.out);
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      // The space after the name keeps a class from being found through a longer name that begins
      // with it. A line that starts with the name but lacks the description leaves found false,
      // and the search goes on.
      if (line.rfind(std::string(c.name) + " ", 0) == 0) found = Contains(line, c.description);
      if (found) break;
    }
    EXPECT_TRUE(found) << c.name << "\n" << run.out;
  }
  // This placeholder is what a class without a contract gets. Its absence covers all the listed
  // classes, also those that the table above does not name.
  EXPECT_FALSE(Contains(run.out, "(no description)")) << run.out;
  EXPECT_EQ(run.err, "");
}

// A class's mark in --list ("" for none), and the columns where marks and
// descriptions start, which must be one for every line.
struct ListLine {
  std::string mark;
  size_t mark_column = 0;
  size_t description_column = 0;
};

std::map<std::string, ListLine> ReadList(const std::string& text) {
  std::map<std::string, ListLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // For "Snap  [sink]  Writes", the name ends at column 4 and the mark starts at 6. The closing
    // bracket is at 11, so the mark is the 6 characters "[sink]" and the description starts at 14.
    // Each line needs a name, a space and some text after it, or the columns below are not valid
    // positions.
    const size_t name_end = line.find(' ');
    ListLine entry;
    // Both columns start out equal and stay so for a line without a mark. A description that
    // itself began with a bracket would be read as a mark.
    entry.mark_column = entry.description_column = line.find_first_not_of(' ', name_end);
    if (line[entry.mark_column] == '[') {
      const size_t close = line.find(']', entry.mark_column);
      entry.mark = line.substr(entry.mark_column, close + 1 - entry.mark_column);
      entry.description_column = line.find_first_not_of(' ', close + 1);
    }
    lines[line.substr(0, name_end)] = entry;
  }
  return lines;
}

TEST(RunToolList, MarksSourcesAndSinksInAColumnOfTheirOwn) {
  const Finished run = RunTool({"--list", "--plugin", ORDALO_RUN_TEST_PLUGIN});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::map<std::string, ListLine> lines = ReadList(run.out);
  // Only classes named here are checked for their mark. The blocks below add those that exist when
  // the build has the modules, so the test does not ask for a class that was not compiled.
  std::map<std::string, std::string> marks = {{"SyntheticVideoSource", "[source]"},
                                              {"ContractProbe", "[sink]"},
                                              {"Downscale", ""},
                                              {"FrameDiffDetector", ""},
                                              {"FailOnThird", ""}};
#ifdef ORDALO_RUN_TEST_HAS_MEDIA
  marks.insert({{"VideoSource", "[source]"},
                {"VideoWriter", "[sink]"},
                {"Snapshot", "[sink]"},
                {"Overlay", ""}});
#endif
#ifdef ORDALO_RUN_TEST_HAS_BROKER
  marks.insert({{"JsonLinesSink", "[sink]"}, {"MqttPublisher", "[sink]"}});
#endif
#ifdef ORDALO_RUN_TEST_HAS_VISION
  marks.insert({{"MotionDetector", ""},
                {"PeopleDetector", ""},
                {"CascadeDetector", ""},
                {"DnnDetector", ""},
                {"Tracker", ""},
                {"RegionAnalytics", ""}});
#endif
  for (const auto& expected : marks) {
    const auto found = lines.find(expected.first);
    ASSERT_NE(found, lines.end()) << expected.first << "\n" << run.out;
    EXPECT_EQ(found->second.mark, expected.second) << expected.first << "\n" << run.out;
  }
  // The loop above has found at least SyntheticVideoSource with a fatal check, so the map is not
  // empty and begin can be read.
  const ListLine& first = lines.begin()->second;
  for (const auto& line : lines) {
    EXPECT_EQ(line.second.description_column, first.description_column) << line.first;
    // A line without a mark has no mark column to compare, as ReadList gives it the column of its
    // description. The column of the source's mark serves as the measure for the others.
    if (!line.second.mark.empty()) {
      EXPECT_LT(line.second.mark_column, line.second.description_column) << line.first;
      EXPECT_EQ(line.second.mark_column, lines.at("SyntheticVideoSource").mark_column)
          << line.first;
    }
  }
}

TEST(RunToolList, AddsThePluginsClasses) {
  const Finished run = RunTool({"--list", "--plugin", ORDALO_RUN_TEST_PLUGIN});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "FailOnThird")) << run.out;
  EXPECT_TRUE(Contains(run.out, "NeverOpens")) << run.out;
  // The plugin's classes are added to the example classes and do not take their place.
  EXPECT_TRUE(Contains(run.out, "Downscale")) << run.out;
}

TEST(RunToolInspect, PrintsEveryDocumentedParameterInOrder) {
  for (const ClassDoc& c : kExampleClasses) {
    SCOPED_TRACE(c.name);
    const Finished run = RunTool({"--inspect", c.name});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, std::string("Module class ") + c.name + "\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Parameters (custom_params):\n")) << run.out;
    size_t at = 0;
    for (const std::string& param : c.params) {
      // The line break and two spaces pin the name to the start of a table row, and the space
      // after it rules out longer names. Each search starts just behind the last hit, so a
      // parameter printed out of order is not found.
      const size_t found = run.out.find("\n  " + param + " ", at);
      ASSERT_NE(found, std::string::npos) << param << "\n" << run.out;
      at = found + 1;
    }
    // Compares two truths, so it demands the mark for the one source and forbids it for the four
    // others.
    EXPECT_EQ(Contains(run.out, "kind: source"), std::string(c.name) == "SyntheticVideoSource");
  }
}

TEST(RunToolInspect, PrintsTheContractOfAClassInAlignedColumns) {
  const Finished run = RunTool({"--inspect", "ContractProbe", "--plugin", ORDALO_RUN_TEST_PLUGIN});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Compared as a whole, so each space counts. Columns are as wide as their widest cell plus two:
  // under USE that is "reads if present" with 16 characters, so 15 spaces follow the heading
  // itself. Rows without a note end right after their last cell. The defaults are those of the
  // ContractProbe's fields: a list that is empty shows a dash, and a parameter that must be given
  // shows "required".
  EXPECT_EQ(run.out,
            "Module class ContractProbe\n"
            "  Declares one of each use of a key and kind of parameter.\n"
            "  kind: sink\n"
            "\n"
            "Frame records:\n"
            "  KEY                                     TYPE                        USE        "
            "       NOTE\n"
            "  ordalo.small_picture or ordalo.picture  ordalo::frames::VideoFrame  reads one of\n"
            "  ordalo.frame_time                       ordalo::frames::FrameTime   reads if "
            "present  for the time of each line\n"
            "  ordalo.drawn_picture                    ordalo::frames::VideoFrame  changes in "
            "place\n"
            "  ordalo.detections                       ordalo::frames::Detections  writes     "
            "       one box per frame\n"
            "\n"
            "Parameters (custom_params):\n"
            "  NAME    ACCEPTS                    DEFAULT   DESCRIPTION\n"
            "  count   an integer from 1 to 100   10        frames to take\n"
            "  ratio   a number from 0 to 1       0.5       share of them kept\n"
            "  loud    true or false              false     say more\n"
            "  topic   a text                     required  where the lines go\n"
            "  mode    fast or exact              exact     how to compare\n"
            "  labels  a list of non-empty texts  -         labels kept\n");
  EXPECT_EQ(run.err, "");
}

TEST(RunToolInspect, AClassWithoutAContractSaysNothingIsChecked) {
  const Finished run = RunTool({"--inspect", "FailOnThird", "--plugin", ORDALO_RUN_TEST_PLUGIN});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // FailOnThird derives from the plain Module and declares nothing, so the tool has to say so in
  // words instead of printing empty tables.
  EXPECT_EQ(run.out,
            "Module class FailOnThird\n"
            "  (no description)\n"
            "  kind: processing module\n"
            "  no contract: nothing is checked\n"
            "\n"
            "Parameters (custom_params): none documented\n");
}

// Every shipped module has a contract: sources say what they write, the
// others what they read.
TEST(RunToolInspect, EveryShippedClassShowsWhatItReadsAndWrites) {
  // The classes are taken from the tool's own list, so a module added to the examples is tested
  // here without any change to this test.
  const Finished list = RunTool({"--list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const std::map<std::string, ListLine> classes = ReadList(list.out);
  ASSERT_GE(classes.size(), 5u) << list.out;
  for (const auto& c : classes) {
    SCOPED_TRACE(c.first);
    const Finished run = RunTool({"--inspect", c.first});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(Contains(run.out, "no contract")) << run.out;
    const size_t records = run.out.find("\nFrame records:\n  KEY ");
    ASSERT_NE(records, std::string::npos) << run.out;
    // The table ends at the first blank line. If there is none, the length passed to substr
    // becomes huge and is cut at the end of the text, so the rest of the output is taken.
    const std::string table = run.out.substr(records, run.out.find("\n\n", records + 1) - records);
    // The two spaces are the gap between columns, so the word is looked for at the start of the
    // USE cell and not within a note or a key.
    const bool reads = Contains(table, "  reads");
    const bool writes = Contains(table, "  writes") || Contains(table, "  changes in place");
    // A source has to write something and any other class to read something. What a source reads
    // or another class writes is not asked for.
    EXPECT_TRUE(c.second.mark == "[source]" ? writes : reads) << run.out;
  }
}

TEST(RunToolInspect, UnknownClassIsAUsageError) {
  const Finished run = RunTool({"--inspect", "NoSuchClass"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Contains(run.err, "no module class named [NoSuchClass] is registered")) << run.err;
}

// --- --trace-view ------------------------------------------------------------------------

// Checks a Trace Event Format file strictly: the rules the viewers rely on.
class TraceViewChecker {
 public:
  // Only parses. Check has to run before the query methods, because it fills the tables that they
  // read.
  explicit TraceViewChecker(const std::string& text) { doc_.Parse(text.c_str()); }

  // Returns void so that fatal assertions can be used. A failure leaves the tables partly filled,
  // so the caller wraps the call in ASSERT_NO_FATAL_FAILURE before it asks for tracks or events.
  void Check() {
    ASSERT_FALSE(doc_.HasParseError()) << rapidjson::GetParseError_En(doc_.GetParseError());
    ASSERT_TRUE(doc_.IsObject());
    // HasMember comes first throughout, because RapidJSON asserts when an absent member is read. A
    // bad file should fail this test with a message and not abort the test program.
    ASSERT_TRUE(doc_.HasMember("traceEvents") && doc_["traceEvents"].IsArray());
    ASSERT_TRUE(doc_.HasMember("displayTimeUnit") && doc_["displayTimeUnit"].IsString());
    // The key is a process and thread pair, which is one track in a viewer. The values are start
    // and end times, and they are judged after the loop because the file need not list them in
    // order of time.
    std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> completes;
    // One stack per track with the names of the begins that are still open.
    std::map<std::pair<int, int>, std::vector<std::string>> open_begins;
    std::set<std::pair<int, int>> used_tracks;
    std::set<int> used_pids;
    for (const auto& e : doc_["traceEvents"].GetArray()) {
      ASSERT_TRUE(e.IsObject());
      ASSERT_TRUE(e.HasMember("name") && e["name"].IsString()) << Text(e);
      ASSERT_TRUE(e.HasMember("ph") && e["ph"].IsString()) << Text(e);
      ASSERT_TRUE(e.HasMember("ts") && e["ts"].IsNumber()) << Text(e);
      ASSERT_TRUE(e.HasMember("pid") && e["pid"].IsInt()) << Text(e);
      ASSERT_TRUE(e.HasMember("tid") && e["tid"].IsInt()) << Text(e);
      const std::string ph = e["ph"].GetString();
      const std::string name = e["name"].GetString();
      const std::pair<int, int> track(e["pid"].GetInt(), e["tid"].GetInt());
      // Metadata only names and sorts tracks, so it leaves the loop before anything is marked as
      // used. A track that is named but has no events is therefore accepted.
      if (ph == "M") {
        ASSERT_TRUE(e.HasMember("args") && e["args"].IsObject()) << Text(e);
        if (name == "process_sort_index" || name == "thread_sort_index") {
          ASSERT_TRUE(e["args"].HasMember("sort_index") && e["args"]["sort_index"].IsInt())
              << Text(e);
          const int index = e["args"]["sort_index"].GetInt();
          if (name == "process_sort_index") {
            process_sort_[track.first] = index;
          } else {
            thread_sort_[track] = index;
          }
          continue;
        }
        ASSERT_TRUE(e["args"].HasMember("name") && e["args"]["name"].IsString()) << Text(e);
        if (name == "process_name") {
          process_names_[track.first] = e["args"]["name"].GetString();
        } else if (name == "thread_name") {
          thread_names_[track] = e["args"]["name"].GetString();
        } else {
          ADD_FAILURE() << "unexpected metadata " << Text(e);
        }
        continue;
      }
      // From here on the event is real data, and its process must have a name. The names are
      // looked up after the loop, since the metadata may come later in the file than the events.
      used_pids.insert(track.first);
      events_.push_back(&e);
      // A counter belongs to a process and is told apart by its name, so its thread is not added
      // to the used tracks and needs no name.
      if (ph == "C") {
        ASSERT_TRUE(e.HasMember("args") && e["args"].IsObject()) << Text(e);
        for (const auto& series : e["args"].GetObject()) {
          ASSERT_TRUE(series.value.IsNumber()) << Text(e);
          EXPECT_GE(series.value.GetDouble(), 0) << Text(e);
        }
        counters_[std::make_pair(track.first, name)].push_back(&e);
        continue;
      }
      // The thread of the remaining kinds of event must be named. The loops after this one check
      // that.
      used_tracks.insert(track);
      if (ph == "X") {
        ASSERT_TRUE(e.HasMember("dur") && e["dur"].IsNumber()) << Text(e);
        ASSERT_GE(e["dur"].GetDouble(), 0) << Text(e);
        completes[track].emplace_back(e["ts"].GetDouble(),
                                      e["ts"].GetDouble() + e["dur"].GetDouble());
      } else if (ph == "B") {
        open_begins[track].push_back(name);
      } else if (ph == "E") {
        // An end closes the begin opened last on its track. Only the balance is checked; the names
        // are not compared.
        ASSERT_FALSE(open_begins[track].empty()) << "an end without a begin: " << Text(e);
        open_begins[track].pop_back();
      } else {
        // Only complete events, begins, ends and instants are expected besides metadata and
        // counters. Any other kind fails here.
        ASSERT_EQ(ph, "i") << Text(e);
      }
    }
    for (const auto& t : open_begins) EXPECT_TRUE(t.second.empty()) << "a begin without an end";
    for (int pid : used_pids) EXPECT_TRUE(process_names_.count(pid)) << "unnamed process " << pid;
    for (const auto& track : used_tracks) {
      EXPECT_TRUE(thread_names_.count(track))
          << "unnamed thread " << track.first << "/" << track.second;
    }
    // Complete events on one track either follow each other or nest.
    for (auto& t : completes) {
      std::sort(t.second.begin(), t.second.end(),
                [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
                  // With equal starts the longer span comes first, so that an outer event is seen
                  // before the one inside it. For spans from 0 to 4 and from 0 to 10, the other
                  // order would take correct nesting for an overlap.
                  return a.first != b.first ? a.first < b.first : a.second > b.second;
                });
      // Holds the end times of the spans around the current one, the innermost last. Spans that
      // end at or before the new start are dropped first, so events that merely touch count as
      // following each other.
      std::vector<double> ends;
      for (const auto& span : t.second) {
        while (!ends.empty() && ends.back() <= span.first) ends.pop_back();
        // A span from 0 to 10 followed by one from 2 to 5 passes, since 5 lies within 10. A span
        // from 4 to 12 after them fails: the one ending at 5 is still open at 4, and 12 lies
        // beyond it.
        ASSERT_TRUE(ends.empty() || span.second <= ends.back())
            << "events overlap without nesting on " << t.first.first << "/" << t.first.second;
        ends.push_back(span.second);
      }
    }
  }

  // The process track named `name`, or -1.
  int PidOf(const std::string& name) const {
    // The map is ordered by process id, so if two tracks had the same name the lower id would be
    // returned.
    for (const auto& p : process_names_) {
      if (p.second == name) return p.first;
    }
    return -1;
  }
  std::vector<const rapidjson::Value*> Events(int pid, const std::string& ph) const {
    std::vector<const rapidjson::Value*> out;
    // Keeps the order of the file. Metadata is not among these events, so asking for "M" gives an
    // empty list.
    for (const rapidjson::Value* e : events_) {
      if ((*e)["pid"].GetInt() == pid && ph == (*e)["ph"].GetString()) out.push_back(e);
    }
    return out;
  }
  // The named process tracks as a viewer lists them: by sort index.
  std::vector<std::string> ProcessOrder() const {
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& p : process_names_) {
      auto index = process_sort_.find(p.first);
      // A track without a sort index is placed by its id. Equal indexes fall back to the name,
      // because pairs compare by their second part next, so the result does not depend on the
      // order in the file.
      sorted.emplace_back(index == process_sort_.end() ? p.first : index->second, p.second);
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> out;
    for (const auto& p : sorted) out.push_back(p.second);
    return out;
  }
  // The thread tracks of `pid` by sort index.
  std::vector<std::string> ThreadOrder(int pid) const {
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& t : thread_names_) {
      if (t.first.first != pid) continue;
      auto index = thread_sort_.find(t.first);
      // The same rule as for processes, with the thread id as the fallback. The list holds all
      // named tracks of the process, not only those that carry events.
      sorted.emplace_back(index == thread_sort_.end() ? t.first.second : index->second, t.second);
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> out;
    for (const auto& t : sorted) out.push_back(t.second);
    return out;
  }
  std::vector<const rapidjson::Value*> Counter(int pid, const std::string& name) const {
    auto found = counters_.find(std::make_pair(pid, name));
    // An unknown counter gives an empty list and no failure here, so the caller has to check the
    // size before it looks at the last value.
    return found == counters_.end() ? std::vector<const rapidjson::Value*>{} : found->second;
  }

  // Turns an event back into JSON for failure messages, so that the offending entry can be found
  // in the file.
  static std::string Text(const rapidjson::Value& e) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    e.Accept(writer);
    return text.GetString();
  }

 private:
  // Owns all the values that events_ and counters_ point to. It must not be parsed again or
  // changed after Check, or those pointers would dangle.
  rapidjson::Document doc_;
  std::map<int, std::string> process_names_;
  std::map<std::pair<int, int>, std::string> thread_names_;
  std::map<int, int> process_sort_;
  std::map<std::pair<int, int>, int> thread_sort_;
  std::vector<const rapidjson::Value*> events_;
  std::map<std::pair<int, std::string>, std::vector<const rapidjson::Value*>> counters_;
};

TEST(RunToolTraceView, WritesAStrictTraceEventFileWithATrackPerModuleAndStream) {
  TempDir dir;
  const int frames = 12;
  const std::string graph = WriteDemo(dir, "view.json", frames, 0);
  const std::string view = dir.File("view-trace.json");
  const std::string trace = dir.File("trace.json");
  // Both trace files come from one run, which shows that the view does not take the place of the
  // library's own document.
  const Finished run = RunTool({graph, "--trace-view", view, "--trace", trace, "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "\ntrace view: " + view + "\n")) << run.out;

  TraceViewChecker checker(ReadFile(view));
  ASSERT_NO_FATAL_FAILURE(checker.Check());
  // 4 streams of 12 frames make 48, the number of events expected for each module and for the
  // pipeline.
  const size_t all_frames = static_cast<size_t>(kDemoStreams * frames);
  const std::vector<std::string> streams = {"video0", "video1", "video2", "video3"};
  // The pipeline, then the modules in the graph's walk order, as the report lists them.
  EXPECT_EQ(checker.ProcessOrder(),
            std::vector<std::string>({"view (pipeline)", "source", "preprocess", "analysis/stats",
                                      "analysis/detector", "sink"}));

  // A source's frames begin inside it: its PROCESS gives one instant per frame.
  const int source = checker.PidOf("source");
  ASSERT_GE(source, 0);
  // With no time of entry there is no span to draw, so the source's events are instants, where the
  // other modules have complete events with a duration.
  EXPECT_EQ(checker.Events(source, "i").size(), all_frames);
  for (const char* module : {"preprocess", "analysis/detector", "analysis/stats", "sink"}) {
    SCOPED_TRACE(module);
    const int pid = checker.PidOf(module);
    ASSERT_GE(pid, 0);
    const auto completes = checker.Events(pid, "X");
    EXPECT_EQ(completes.size(), all_frames);
    // Together with the 48 events, seeing four stream names here rules out that the events were
    // all booked on one stream. The comparison of the tracks further down then fixes the names and
    // their order.
    std::set<std::string> seen_streams;
    for (const rapidjson::Value* e : completes) {
      const rapidjson::Value& args = (*e)["args"];
      EXPECT_EQ(std::string(args["module"].GetString()), std::string("view/") + module);
      EXPECT_STREQ(args["process"].GetString(), "PROCESS");
      ASSERT_TRUE(args["timestamp"].IsInt64());
      ASSERT_TRUE(args["input_queue_ms"].IsNumber()) << TraceViewChecker::Text(*e);
      const std::string stream = args["stream"].GetString();
      seen_streams.insert(stream);
      // One name per module and process, so that aggregate views have a row for each.
      EXPECT_EQ(std::string((*e)["name"].GetString()), std::string(module) + " PROCESS");
      EXPECT_EQ(std::string(args["frame"].GetString()),
                stream + " #" + std::to_string(args["timestamp"].GetInt64()));
    }
    EXPECT_EQ(seen_streams.size(), streams.size());
    // One track per stream, in the streams' order (beside the queue's counter).
    std::vector<std::string> threads;
    // Other tracks of the process, such as that of the counter, are filtered out first. What is
    // left must match the streams exactly, so a missing or doubled stream track is noticed.
    for (const std::string& name : checker.ThreadOrder(pid)) {
      if (std::find(streams.begin(), streams.end(), name) != streams.end()) {
        threads.push_back(name);
      }
    }
    EXPECT_EQ(threads, streams);
    // The input queue's depth: one step up and one down per frame, back to 0.
    const auto depth = checker.Counter(pid, "input queue");
    // One value when a frame enters the queue and one when it leaves make 2 * 48 = 96. The size is
    // checked fatally, because the next line reads the last element.
    ASSERT_EQ(depth.size(), 2 * all_frames);
    EXPECT_EQ((*depth.back())["args"]["depth"].GetInt(), 0);
  }
  // The pipeline's track: every frame leaves it once, with its latency.
  const int pipeline = checker.PidOf("view (pipeline)");
  ASSERT_GE(pipeline, 0);
  const auto overall = checker.Events(pipeline, "i");
  ASSERT_EQ(overall.size(), all_frames);
  for (const rapidjson::Value* e : overall) {
    EXPECT_STREQ((*e)["name"].GetString(), "OVERALL");
    EXPECT_STREQ((*e)["args"]["process"].GetString(), "OVERALL");
    // The latency belongs in the arguments because the event is an instant and has no duration of
    // its own.
    EXPECT_GE((*e)["args"]["latency_ms"].GetDouble(), 0);
  }

  // The library's own document of the same run is still written, and loads.
  ordalo::TraceSerializeHelper loaded;
  EXPECT_TRUE(ordalo::TraceSerializeHelper::DeserializeFromJSONFile(trace, &loaded));
}

TEST(RunToolTraceView, UnwritableFileIsAUsageError) {
  TempDir dir;
  // The folders no and such do not exist, and the tool does not create them for this file, unlike
  // the folders of --log-dir.
  const Finished run = RunTool({DemoPath("demo.json"), "--trace-view", dir.File("no/such/t.json")});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Contains(run.err, "cannot write " + dir.File("no/such/t.json"))) << run.err;
}

// --- plugins and the log folder ----------------------------------------------------------

// A copy of the tests' plugin under a bare file name in a folder of its own.
class RunToolPluginSearch : public testing::Test {
 protected:
  void SetUp() override {
    // The copy is byte by byte in binary mode. Both streams are closed at the end of this
    // function, so the library is complete on disk before a test starts the tool.
    std::ifstream in(ORDALO_RUN_TEST_PLUGIN, std::ios::binary);
    std::ofstream out(plugin_dir_.File("libsearched.so"), std::ios::binary);
    out << in.rdbuf();
  }
  TempDir plugin_dir_;
  // Holds no plugin. It serves as the current folder when the plugin must be found by another way,
  // and as a folder on the search path that has nothing to offer.
  TempDir elsewhere_;
};

TEST_F(RunToolPluginSearch, BareNameIsFoundInTheCurrentFolder) {
  // The name has no slash, so the system's loader by itself would not look in the current folder.
  // The child's working folder is set to the plugin's.
  const Finished run = RunTool({"--list", "--plugin", "libsearched.so"}, {}, plugin_dir_.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "FailOnThird")) << run.out;
}

TEST_F(RunToolPluginSearch, BareNameIsFoundOnThePluginPath) {
  // The child runs in the empty folder, so the plugin can come only from the search path. It is in
  // the second entry there, which shows that the search goes on after an entry without it.
  const Finished run = RunTool(
      {"--list", "--plugin", "libsearched.so"},
      {"ORDALO_PLUGIN_PATH=" + elsewhere_.path() + ":" + plugin_dir_.path()}, elsewhere_.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "FailOnThird")) << run.out;
}

TEST_F(RunToolPluginSearch, BareNameFoundNowhereIsAUsageError) {
  const Finished run = RunTool({"--list", "--plugin", "libsearched.so"},
                               {"ORDALO_PLUGIN_PATH=" + elsewhere_.path()}, elsewhere_.path());
  // The same name and the same kind of search path as above, but no entry holds the file, so the
  // tool must give up and not list the example classes alone.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Contains(run.err, "cannot load plugin libsearched.so")) << run.err;
}

TEST(RunToolPluginWarnings, PluginsThatRegisterNothingOrAKnownClassAreNamed) {
  // Four plugins are given and three warnings are expected. The empty one registers nothing, the
  // clashing one registers Downscale, which the example modules have already registered, and the
  // last one repeats the third. The first load of the tests' own plugin must stay silent.
  const Finished run = RunTool({"--list", "--plugin", ORDALO_RUN_EMPTY_PLUGIN, "--plugin",
                                ORDALO_RUN_CLASHING_PLUGIN, "--plugin", ORDALO_RUN_TEST_PLUGIN,
                                "--plugin", ORDALO_RUN_TEST_PLUGIN});
  // These are warnings and no errors: the list is still printed and the exit code is 0.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, std::string("ordalo-run: warning: plugin ") +
                                    ORDALO_RUN_EMPTY_PLUGIN + " registers no module class"))
      << run.err;
  EXPECT_TRUE(Contains(run.err, std::string("ordalo-run: warning: plugin ") +
                                    ORDALO_RUN_CLASHING_PLUGIN +
                                    " registers module class [Downscale], which was already "
                                    "registered: the plugin's class replaces it"))
      << run.err;
  EXPECT_TRUE(Contains(run.err, std::string("ordalo-run: warning: plugin ") +
                                    ORDALO_RUN_TEST_PLUGIN + " is already loaded"))
      << run.err;
  EXPECT_EQ(CountOf(run.err, "warning:"), 3u) << run.err;
}

struct LogDirCase {
  const char* name;
  // Any other text is used as it stands, which allows a fixed path of the system.
  std::string dir;  // "DIR/" stands for a fresh temporary folder
  std::string expected;
};

void PrintTo(const LogDirCase& c, std::ostream* os) { *os << c.name; }

class RunToolLogDir : public testing::TestWithParam<LogDirCase> {};

TEST_P(RunToolLogDir, FolderThatCannotTakeTheLogIsAUsageError) {
  TempDir tmp;
  // An ordinary empty file, used in place of a folder: once as the log folder itself and once as
  // the parent of one.
  tmp.Write("a_file", "");
  std::string dir = GetParam().dir;
  // The marker is replaced only at the start of the text, and the 4 is its length. TempDir then
  // supplies the real path, which the expected message also has to contain.
  if (dir.compare(0, 4, "DIR/") == 0) dir = tmp.File(dir.substr(4));
  const Finished run = RunTool({DemoPath("demo.json"), "--log-dir", dir});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  // The message must name the folder, followed by a colon. The rows leave the reason after it
  // empty, so its wording is not fixed here.
  EXPECT_TRUE(
      Contains(run.err, "ordalo-run: cannot use log folder " + dir + ": " + GetParam().expected))
      << run.err;
  // The folder is tried before the pipeline is started, so a run is not begun whose log would be
  // lost.
  EXPECT_FALSE(Contains(run.err, "Start")) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Folders, RunToolLogDir,
                         testing::Values(
                             // Exists, but no file can be made in it, even by root.
                             LogDirCase{"ExistsButNotWritable", "/proc", ""},
                             LogDirCase{"AFileNotAFolder", "DIR/a_file", ""},
                             LogDirCase{"BelowAFile", "DIR/a_file/logs", ""}),
                         [](const testing::TestParamInfo<LogDirCase>& info) {
                           return info.param.name;
                         });

}  // namespace
