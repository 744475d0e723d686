// The Tracker module on scripted detections: which id each object gets, when
// ids change and when they must not, with either algorithm; what the tracks
// record holds; and the state it keeps per stream.
#include "tracker.h"

#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_module.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace vision {

// Keeps the tracks record of every frame that reaches it, per stream, in the
// order the frames came.
class TrackCollector : public Module {
 public:
  explicit TrackCollector(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::Detections* tracks = frames::kTracks.Find(*frame);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_[frame->stream_id].push_back(tracks != nullptr ? *tracks : frames::Detections{});
    return 0;
  }
  std::vector<frames::Detections> Seen(const std::string& stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_[stream_id];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<frames::Detections>> seen_ ORDALO_GUARDED_BY(mutex_);
};

ORDALO_REGISTER_MODULE(TrackCollector, "TrackCollector");

namespace {

// One detection of a script, named after the object it stands for; the name
// travels in an attribute, which the tracker must keep.
struct Seen {
  std::string object;
  int x, y, width, height;
  std::string label = "person";
};

using Script = std::vector<std::vector<Seen>>;  // the detections of each frame

// `object`, width x height, at (x0 + vx * f, y0 + vy * f) in frames f of [from, to).
void Move(Script* script, const std::string& object, int from, int to, int x0, int y0, int vx,
          int vy, int width = 40, int height = 80, const std::string& label = "person") {
  if (script->size() < static_cast<size_t>(to)) script->resize(static_cast<size_t>(to));
  for (int f = from; f < to; ++f) {
    (*script)[f].push_back({object, x0 + vx * f, y0 + vy * f, width, height, label});
  }
}

std::unique_ptr<Module> Opened(const ModuleParamSet& params) {
  std::unique_ptr<Module> module(ModuleFactory::Instance()->Create("Tracker", "t"));
  if (module == nullptr) {
    ADD_FAILURE() << "no module class Tracker";
  } else if (!module->Open(params)) {
    ADD_FAILURE() << "Tracker does not open";
  }
  return module;
}

frames::Detections Found(const std::vector<Seen>& seen) {
  frames::Detections found;
  found.frame_width = 768;
  found.frame_height = 576;
  for (const Seen& s : seen) {
    frames::Box box(s.x, s.y, s.width, s.height, s.label, 0.8f);
    box.attributes.push_back({"object", s.object});
    found.boxes.push_back(box);
  }
  return found;
}

std::shared_ptr<ODFrameInfo> Frame(const std::string& stream, int64_t timestamp,
                                   const std::vector<Seen>& seen) {
  std::shared_ptr<ODFrameInfo> frame = ODFrameInfo::Create(stream);
  frame->timestamp = timestamp;
  frames::kDetections.Put(*frame, Found(seen));
  return frame;
}

std::string ObjectOf(const frames::Box& box) {
  for (const frames::Attribute& a : box.attributes) {
    if (a.name == "object") return a.value;
  }
  return "";
}

// What the tracker reported for each frame of a script.
std::vector<frames::Detections> RunScript(Module& tracker, const Script& script,
                                          const std::string& stream = "cam0", int64_t first = 0) {
  std::vector<frames::Detections> reported;
  for (size_t f = 0; f < script.size(); ++f) {
    auto frame = Frame(stream, first + static_cast<int64_t>(f), script[f]);
    EXPECT_EQ(tracker.Process(frame), 0);
    const frames::Detections* tracks = frames::kTracks.Find(*frame);
    if (tracks == nullptr) {
      ADD_FAILURE() << "frame " << f << " has no tracks";
      reported.emplace_back();
    } else {
      reported.push_back(*tracks);
    }
  }
  return reported;
}

// Each object's ids in the order it got them (each once), from its reports.
std::map<std::string, std::vector<int64_t>> IdsOf(const std::vector<frames::Detections>& run) {
  std::map<std::string, std::vector<int64_t>> ids;
  for (const frames::Detections& tracks : run) {
    for (const frames::Box& box : tracks.boxes) {
      std::vector<int64_t>& got = ids[ObjectOf(box)];
      if (got.empty() || got.back() != box.track_id) got.push_back(box.track_id);
    }
  }
  return ids;
}

struct TrackCase {
  const char* name;
  ModuleParamSet params;
  Script script;
  std::map<std::string, std::vector<int64_t>> ids;  // objects never reported are absent
};

void PrintTo(const TrackCase& c, std::ostream* out) { *out << c.name; }

Script Steady() {
  Script s;
  Move(&s, "a", 0, 40, 100, 200, 5, 1);
  return s;
}

// Two people walking towards each other and past, a little apart in height:
// at the frame they are 5 pixels apart, each one's last box overlaps the
// other's new box more than its own.
Script Crossing() {
  Script s;
  Move(&s, "a", 0, 50, 0, 100, 6, 0);
  Move(&s, "b", 0, 50, 305, 104, -6, 0);
  return s;
}

// A still object hidden for `gap` frames.
Script StillWithGap(int gap) {
  Script s;
  Move(&s, "a", 0, 10, 300, 200, 0, 0);
  s.resize(10 + static_cast<size_t>(gap));
  Move(&s, "a", 10 + gap, 20 + gap, 300, 200, 0, 0);
  return s;
}

// An object walking 4 pixels a frame, hidden for 10 frames: it reappears
// 44 pixels on, clear of the 40 pixel wide box it was last seen in.
Script WalkingWithGap() {
  Script s;
  Move(&s, "a", 0, 20, 100, 200, 4, 0);
  s.resize(30);
  Move(&s, "a", 30, 45, 100, 200, 4, 0);
  return s;
}

// Three objects one after the other in the same place, each gone for longer
// than max_age before the next comes.
Script OneAfterAnother() {
  Script s;
  Move(&s, "a", 0, 10, 300, 200, 0, 0);
  Move(&s, "b", 20, 30, 300, 200, 0, 0);
  Move(&s, "c", 40, 50, 300, 200, 0, 0);
  return s;
}

// The same box, first a person, then (the detector changing its mind) a car.
Script ChangesClass() {
  Script s;
  Move(&s, "person", 0, 10, 300, 200, 0, 0);
  Move(&s, "car", 10, 20, 300, 200, 0, 0, 40, 80, "car");
  return s;
}

// A flicker: seen twice, then gone; then seen twice again after a frame.
Script Flicker() {
  Script s;
  Move(&s, "a", 0, 2, 300, 200, 0, 0);
  Move(&s, "a", 3, 5, 300, 200, 0, 0);
  s.resize(8);
  return s;
}

const ModuleParamSet kIou = {{"algorithm", "iou"}};
const ModuleParamSet kSort = {{"algorithm", "sort"}};

ModuleParamSet With(ModuleParamSet params, const std::string& key, const std::string& value) {
  params[key] = value;
  return params;
}

class TrackerScriptTest : public testing::TestWithParam<TrackCase> {};

TEST_P(TrackerScriptTest, GivesEachObjectTheIdsExpected) {
  const TrackCase& c = GetParam();
  auto tracker = Opened(c.params);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(IdsOf(RunScript(*tracker, c.script)), c.ids);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TrackerScriptTest,
    testing::Values(
        TrackCase{"SteadyIou", kIou, Steady(), {{"a", {1}}}},
        TrackCase{"SteadySort", kSort, Steady(), {{"a", {1}}}},
        // Only the velocity tells them apart where they pass each other.
        TrackCase{"CrossingIouSwaps", kIou, Crossing(), {{"a", {1, 2}}, {"b", {2, 1}}}},
        TrackCase{"CrossingSortKeeps", kSort, Crossing(), {{"a", {1}}, {"b", {2}}}},
        // A track survives max_age frames unmatched, and not one more.
        TrackCase{"GapOfMaxAgeIou", With(kIou, "max_age", "5"), StillWithGap(5), {{"a", {1}}}},
        TrackCase{"GapOfMaxAgeSort", With(kSort, "max_age", "5"), StillWithGap(5), {{"a", {1}}}},
        TrackCase{"GapPastMaxAgeIou", With(kIou, "max_age", "5"), StillWithGap(6), {{"a", {1, 2}}}},
        TrackCase{
            "GapPastMaxAgeSort", With(kSort, "max_age", "5"), StillWithGap(6), {{"a", {1, 2}}}},
        TrackCase{
            "GapPastMaxAgeZero", With(kSort, "max_age", "0"), StillWithGap(1), {{"a", {1, 2}}}},
        // Through a gap the filter carries the track on; the last box cannot.
        TrackCase{"WalkingGapIou", kIou, WalkingWithGap(), {{"a", {1, 2}}}},
        TrackCase{"WalkingGapSort", kSort, WalkingWithGap(), {{"a", {1}}}},
        // Ids go up with each new track and never come back.
        TrackCase{"IdsNotReused",
                  With(kSort, "max_age", "5"),
                  OneAfterAnother(),
                  {{"a", {1}}, {"b", {2}}, {"c", {3}}}},
        TrackCase{"ClassesApart", kSort, ChangesClass(), {{"person", {1}}, {"car", {2}}}},
        TrackCase{"ClassesTogether",
                  With(kSort, "per_class", "false"),
                  ChangesClass(),
                  {{"person", {1}}, {"car", {1}}}},
        // A new track must be seen min_hits frames in a row to be reported.
        TrackCase{"FlickerNeverReported", kSort, Flicker(), {}},
        TrackCase{"FlickerReportedAtOneHit", With(kSort, "min_hits", "1"), Flicker(), {{"a", {1}}}},
        TrackCase{
            "FlickerReportedAtTwoHits", With(kIou, "min_hits", "2"), Flicker(), {{"a", {1}}}}),
    [](const testing::TestParamInfo<TrackCase>& info) { return info.param.name; });

// A track is reported from its min_hits-th frame on, with its age counted
// from its first; its boxes are the detections with the id and age added.
TEST(Tracker, ReportsATrackFromItsMinHitsFrameWithTheDetectionAsItWas) {
  for (int min_hits : {1, 3, 5}) {
    SCOPED_TRACE(testing::Message() << "min_hits " << min_hits);
    auto tracker = Opened({{"min_hits", std::to_string(min_hits)}});
    ASSERT_NE(tracker, nullptr);
    Script script;
    Move(&script, "a", 0, 8, 10, 20, 3, 2, 30, 60);
    const std::vector<frames::Detections> run = RunScript(*tracker, script);
    for (size_t f = 0; f < run.size(); ++f) {
      SCOPED_TRACE(testing::Message() << "frame " << f);
      EXPECT_EQ(run[f].frame_width, 768);
      EXPECT_EQ(run[f].frame_height, 576);
      if (static_cast<int>(f) < min_hits - 1) {
        EXPECT_TRUE(run[f].boxes.empty());
        continue;
      }
      ASSERT_EQ(run[f].boxes.size(), 1u);
      const frames::Box& box = run[f].boxes[0];
      EXPECT_EQ(box.track_id, 1);
      EXPECT_EQ(box.track_age, static_cast<int>(f));
      EXPECT_EQ(box.x, 10 + 3 * static_cast<int>(f));
      EXPECT_EQ(box.y, 20 + 2 * static_cast<int>(f));
      EXPECT_EQ(box.width, 30);
      EXPECT_EQ(box.height, 60);
      EXPECT_EQ(box.label, "person");
      EXPECT_FLOAT_EQ(box.score, 0.8f);
      EXPECT_EQ(ObjectOf(box), "a");
    }
  }
}

// Out of several detections, only those of reported tracks, in the
// detections' order: not a box without area, not a track's prediction
// while its object is unseen.
TEST(Tracker, ReportsOnlyTheMatchedDetectionsInTheirOrder) {
  auto tracker = Opened({{"min_hits", "1"}});
  ASSERT_NE(tracker, nullptr);
  Script script(3);
  script[0] = {{"a", 10, 10, 20, 20}, {"b", 100, 10, 20, 20}, {"flat", 200, 10, 20, 0}};
  script[1] = {{"b", 101, 10, 20, 20}, {"flat", 200, 10, 0, 20}, {"a", 11, 10, 20, 20}};
  script[2] = {{"a", 12, 10, 20, 20}};
  const std::vector<frames::Detections> run = RunScript(*tracker, script);
  auto objects = [](const frames::Detections& tracks) {
    std::vector<std::string> names;
    for (const frames::Box& box : tracks.boxes) names.push_back(ObjectOf(box));
    return names;
  };
  EXPECT_EQ(objects(run[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(objects(run[1]), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(objects(run[2]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(run[1].boxes[0].track_id, 2);
  EXPECT_EQ(run[1].boxes[1].track_id, 1);
}

// Each stream has its own tracks and its own ids, whatever the order in
// which their frames come; a stream that ends forgets its tracks, so that a
// new stream of the same name starts from id 1 and must confirm anew.
TEST(Tracker, KeepsTracksPerStreamAndForgetsThemAtTheEndOfTheStream) {
  auto tracker = Opened({});
  ASSERT_NE(tracker, nullptr);
  auto report = [&](const std::string& stream, int64_t n, const std::vector<Seen>& seen) {
    auto frame = Frame(stream, n, seen);
    EXPECT_EQ(tracker->Process(frame), 0);
    const frames::Detections* tracks = frames::kTracks.Find(*frame);
    std::vector<int64_t> ids;
    if (tracks != nullptr) {
      for (const frames::Box& box : tracks->boxes) ids.push_back(box.track_id);
    }
    return ids;
  };
  const std::vector<Seen> one = {{"a", 10, 10, 40, 80}};
  const std::vector<Seen> two = {{"b", 300, 10, 40, 80}, {"c", 500, 10, 40, 80}};
  for (int64_t n = 0; n < 2; ++n) {
    EXPECT_TRUE(report("cam0", n, one).empty());
    EXPECT_TRUE(report("cam1", n, two).empty());
  }
  EXPECT_EQ(report("cam1", 2, two), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(report("cam0", 2, one), (std::vector<int64_t>{1}));

  tracker->OnEos("cam1");
  EXPECT_EQ(report("cam0", 3, one), (std::vector<int64_t>{1}));
  const std::vector<Seen> later = {{"d", 500, 10, 40, 80}};
  EXPECT_TRUE(report("cam1", 0, later).empty());
  EXPECT_TRUE(report("cam1", 1, later).empty());
  EXPECT_EQ(report("cam1", 2, later), (std::vector<int64_t>{1}));

  // Open forgets every stream too.
  ASSERT_TRUE(tracker->Open({}));
  EXPECT_TRUE(report("cam0", 4, one).empty());
}

// A frame without detections (the detector did not look) passes untouched
// and does not count as a frame in which the objects were missed.
TEST(Tracker, AFrameWithoutDetectionsPassesAndAgesNoTrack) {
  auto tracker = Opened({{"max_age", "0"}, {"min_hits", "1"}});
  ASSERT_NE(tracker, nullptr);
  Script script;
  Move(&script, "a", 0, 3, 10, 10, 0, 0);
  RunScript(*tracker, script);
  for (int64_t n = 3; n < 6; ++n) {
    auto bare = ODFrameInfo::Create("cam0");
    bare->timestamp = n;
    EXPECT_EQ(tracker->Process(bare), 0);
    EXPECT_FALSE(frames::kTracks.Has(*bare));
  }
  EXPECT_EQ(IdsOf(RunScript(*tracker, script, "cam0", 6)),
            (std::map<std::string, std::vector<int64_t>>{{"a", {1}}}));
}

// Tracks already in the frame (a second tracker on the same path) are an
// error, and the stream's tracks stay as they were.
TEST(Tracker, RefusesAFrameThatAlreadyHasTracks) {
  auto tracker = Opened({{"min_hits", "1"}});
  ASSERT_NE(tracker, nullptr);
  auto frame = Frame("cam0", 7, {{"a", 10, 10, 20, 20}});
  frames::kTracks.Put(*frame, frames::Detections{});
  test::CapturingLogSink logs;
  EXPECT_EQ(tracker->Process(frame), -1);
  EXPECT_EQ(logs.Messages(SEVERITY_ERROR, "VISION"),
            (std::vector<std::string>{"[t]: frame 7 of stream [cam0] already has tracks"}));
  Script script;
  Move(&script, "b", 0, 1, 10, 10, 0, 0, 20, 20);
  EXPECT_EQ(RunScript(*tracker, script)[0].boxes.at(0).track_id, 1);
}

// In a pipeline whose tracker has two workers, streams interleaved frame by
// frame each get what the script alone gives, and the end of each stream
// reaches the tracker.
using TrackerPipelineTest = test::PipelineFixture;

TEST_F(TrackerPipelineTest, StreamsOnSeveralWorkersEachGetTheirOwnIds) {
  ASSERT_TRUE(Build(R"({
    "S": {"class_name": "TestSource", "next_modules": ["T"]},
    "T": {"class_name": "Tracker", "parallelism": 2, "next_modules": ["C"]},
    "C": {"class_name": "TrackCollector"}
  })"));
  ASSERT_TRUE(pipeline_->Start());
  const Script script = Crossing();
  std::vector<std::pair<std::string, test::ManualHandler*>> streams;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "cam" + std::to_string(i);
    streams.emplace_back(id, Stream("S", id));
  }
  for (size_t f = 0; f < script.size(); ++f) {
    for (auto& stream : streams) {
      auto frame = stream.second->Make();
      frame->timestamp = static_cast<int64_t>(f);
      frames::kDetections.Put(*frame, Found(script[f]));
      ASSERT_TRUE(stream.second->SendFrame(frame));
    }
  }
  for (auto& stream : streams) ASSERT_TRUE(stream.second->SendEos());
  auto* collector = dynamic_cast<TrackCollector*>(pipeline_->GetModule("C"));
  ASSERT_NE(collector, nullptr);
  for (auto& stream : streams) {
    ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, stream.first));
    const std::vector<frames::Detections> seen = collector->Seen(stream.first);
    ASSERT_EQ(seen.size(), script.size()) << stream.first;
    EXPECT_EQ(IdsOf(seen), (std::map<std::string, std::vector<int64_t>>{{"a", {1}}, {"b", {2}}}))
        << stream.first;
  }
  pipeline_->Stop();
}

TEST(Tracker, RefusesParametersOutsideTheirRanges) {
  struct Case {
    ModuleParamSet params;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"algorithm", "iou"}, {"iou_threshold", "0"}, {"max_age", "0"}, {"min_hits", "1"}}, true},
      {{{"algorithm", "kalman"}}, false},
      {{{"iou_threshold", "1.5"}}, false},
      {{{"max_age", "-1"}}, false},
      {{{"min_hits", "0"}}, false},
      {{{"per_class", "maybe"}}, false},
      {{{"max_hits", "3"}}, false},
  };
  std::unique_ptr<Module> tracker(ModuleFactory::Instance()->Create("Tracker", "t"));
  ASSERT_NE(tracker, nullptr);
  for (const Case& c : cases) {
    test::CapturingLogSink logs;
    EXPECT_EQ(tracker->CheckParamSet(c.params), c.accepted);
    EXPECT_EQ(logs.Messages(SEVERITY_ERROR).size(), c.accepted ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vision
}  // namespace ordalo
