// The people demo end to end, as `make run` runs it: the shipped graph file
// (examples/graphs/demo_people.json), unchanged, run by ordalo-run in a
// child process with OpenCV's own threads, in a folder that holds the first
// seconds of vtest.avi under the name the graph reads. What it must show:
// people found and followed across frames, a crossing of the walkway's line
// and entries to and exits from the junction counted in the report, and the
// annotated video, the snapshot and the JSON lines written, the events in
// the lines agreeing with the report's counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"
#include "vision_test_util.h"

extern "C" {
#include <libavformat/avformat.h>
}

extern char** environ;

namespace ordalo {
namespace vision {
namespace test {
namespace {

#ifdef ORDALO_RUN_BINARY

using ordalo::test::ReadWholeFile;
using ordalo::test::TempDir;

// Frames of vtest.avi the run gets: enough for a crossing of the walkway's
// line (frame 22) and for people entering and leaving the junction.
constexpr int kFrames = 30;

// Copies the first `frames` packets of the video stream of `from` into `to`
// as they are (vtest.avi's codec has no reordered frames: one packet, one
// frame), so that the run reads the demo's own pixels.
bool CopyFirstFrames(const std::string& from, const std::string& to, int frames) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0) return false;
  AVFormatContext* out = nullptr;
  AVPacket* packet = av_packet_alloc();
  bool ok = false;
  const int video = avformat_find_stream_info(in, nullptr) < 0
                        ? -1
                        : av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0 && packet != nullptr &&
      avformat_alloc_output_context2(&out, nullptr, nullptr, to.c_str()) >= 0) {
    AVStream* copy = avformat_new_stream(out, nullptr);
    const AVStream* source = in->streams[video];
    if (copy != nullptr && avcodec_parameters_copy(copy->codecpar, source->codecpar) >= 0 &&
        avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) >= 0) {
      copy->time_base = source->time_base;
      ok = avformat_write_header(out, nullptr) >= 0;
      for (int n = 0; ok && n < frames && av_read_frame(in, packet) >= 0;) {
        if (packet->stream_index == video) {
          packet->stream_index = 0;
          av_packet_rescale_ts(packet, source->time_base, copy->time_base);
          ok = av_interleaved_write_frame(out, packet) >= 0;
          ++n;
        }
        av_packet_unref(packet);
      }
      ok = av_write_trailer(out) >= 0 && ok;
      avio_closep(&out->pb);
    }
  }
  av_packet_free(&packet);
  avformat_free_context(out);
  avformat_close_input(&in);
  return ok;
}

struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// ordalo-run in `dir` with `args`, its standard output and error in files
// there; the library's ORDALO_* settings of the tests' environment left out,
// `env` added.
Finished RunTool(const TempDir& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  Finished run;
  const std::string out = dir.File("run.out");
  const std::string err = dir.File("run.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::vector<std::string> all = {ORDALO_RUN_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> extra = env;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("ORDALO_", 0) != 0) envp.push_back(*e);
  }
  for (std::string& e : extra) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, ORDALO_RUN_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = ReadWholeFile(out);
  run.err = ReadWholeFile(err);
  return run;
}

// The report's count `name` of `region` over every label (label null).
int64_t CountOf(const rapidjson::Document& report, const std::string& region,
                const std::string& name) {
  for (const auto& c : report["counts"].GetArray()) {
    if (c["region"].GetString() == region && c["name"].GetString() == name && c["label"].IsNull()) {
      return c["value"].GetInt64();
    }
  }
  ADD_FAILURE() << "the report has no count " << name << " of " << region;
  return -1;
}

TEST(PeopleDemo, CountsTrackedPeopleAndWritesVideoSnapshotsAndEvents) {
  TempDir dir;
  ASSERT_TRUE(CopyFirstFrames(ORDALO_VTEST_VIDEO, dir.File("vtest.avi"), kFrames));
  const std::string graph = dir.Write("demo_people.json", ReadWholeFile(ORDALO_PEOPLE_DEMO_GRAPH));
  const Finished run =
      RunTool(dir, {"--json", "--noprogress", graph}, {"ORDALO_OPENCV_THREADS=default"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  rapidjson::Document report;
  report.Parse(run.out.c_str());
  ASSERT_FALSE(report.HasParseError()) << run.out;
  EXPECT_EQ(report["frames_out"].GetUint64(), static_cast<uint64_t>(kFrames));
  EXPECT_STREQ(report["stopped_by"].GetString(), "streams_ended");
  EXPECT_EQ(report["errors"].Size(), 0u) << run.out;

  // The lines: one per frame with the tracked boxes, one per event.
  std::ifstream lines(dir.File("people.jsonl"));
  int frame_lines = 0;
  int frames_with_people = 0;
  std::map<int, int> frames_of_track;
  std::map<std::string, int> events;  // "region event direction" -> how many
  for (std::string text; std::getline(lines, text);) {
    rapidjson::Document line;
    line.Parse(text.c_str());
    ASSERT_FALSE(line.HasParseError()) << text;
    EXPECT_STREQ(line["stream_id"].GetString(), "video0") << text;
    if (line.HasMember("type")) {
      ASSERT_STREQ(line["type"].GetString(), "event") << text;
      std::string key = std::string(line["region"].GetString()) + " " + line["event"].GetString();
      if (line.HasMember("direction")) key += std::string(" ") + line["direction"].GetString();
      ++events[key];
      continue;
    }
    ++frame_lines;
    const auto& boxes = line["detections"].GetArray();
    if (!boxes.Empty()) ++frames_with_people;
    std::set<int> ids;
    for (const auto& box : boxes) {
      ASSERT_TRUE(box.HasMember("track_id")) << text;
      EXPECT_STREQ(box["label"].GetString(), "person") << text;
      EXPECT_TRUE(ids.insert(box["track_id"].GetInt()).second) << "one id twice: " << text;
      ++frames_of_track[box["track_id"].GetInt()];
    }
  }
  EXPECT_EQ(frame_lines, kFrames);
  EXPECT_GE(frames_with_people, kFrames / 2);
  // Followed: some people keep their id over most of the run.
  int long_tracks = 0;
  for (const auto& track : frames_of_track) long_tracks += track.second >= kFrames / 2 ? 1 : 0;
  EXPECT_GE(long_tracks, 2) << frames_of_track.size() << " tracks";

  // Someone walks right across the walkway's line, and people enter and
  // leave the junction; the report counts what the lines tell.
  EXPECT_GE(events["walkway line_crossed in"], 1);
  EXPECT_GE(events["junction zone_entered"], 2);
  EXPECT_GE(events["junction zone_left"], 2);
  EXPECT_EQ(CountOf(report, "walkway", "in"), events["walkway line_crossed in"]);
  EXPECT_EQ(CountOf(report, "walkway", "out"), events["walkway line_crossed out"]);
  EXPECT_EQ(CountOf(report, "junction", "entered"), events["junction zone_entered"]);
  EXPECT_EQ(CountOf(report, "junction", "left"), events["junction zone_left"]);

  // The annotated video holds every frame and no more, at the picture's
  // size; the snapshot of the first frame is a PNG.
  const std::vector<frames::VideoFrame> video = DecodeFrames(
      dir.File("out_people/video0.mp4"), {0, kFrames - 1, kFrames}, frames::PixelFormat::kBgr);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].width, 768);
  EXPECT_EQ(video[0].height, 576);
  EXPECT_EQ(ReadWholeFile(dir.File("out_people/video0_000000.png")).substr(1, 3), "PNG");
}

#else

TEST(PeopleDemo, CountsTrackedPeopleAndWritesVideoSnapshotsAndEvents) {
  GTEST_SKIP() << "built without ordalo-run (as the sanitizer builds are) or without the media "
                  "and broker modules";
}

#endif

}  // namespace
}  // namespace test
}  // namespace vision
}  // namespace ordalo
