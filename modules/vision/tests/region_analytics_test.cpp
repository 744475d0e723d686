// RegionAnalytics on scripted tracks: which events each script gives, in
// which frame, and the counts they leave.
#include "region_analytics.h"

#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/events.h>
#include <ordalo/frames/frame_time.h>
#include <ordalo/frames/module.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace vision {
namespace {

using ordalo::test::CapturingLogSink;
using ordalo::test::ManualHandler;

// One tracked object in one frame, placed by where it stands (the bottom
// centre of its box).
struct Obj {
  // Copied to the box's track_id. The untracked case passes -1 here and expects no events for it.
  int64_t id;
  int x;
  int y;
  const char* label = "person";
};
using Script = std::vector<std::vector<Obj>>;

// A line from (0,100) to (200,100): going down the picture is "in".
const char kDoor[] = R"([{"name":"door","points":[[0,100],[200,100]]}])";
// A square zone from (300,300) to (400,400).
const char kBench[] = R"([{"name":"bench","points":[[300,300],[400,300],[400,400],[300,400]]}])";

// The time stamp doubles as the frame time in tenths of a second, so a pts of 41 reads as 4.1 s. A
// width and height of 0 give detections that do not tell the size of their picture.
std::shared_ptr<ODFrameInfo> MakeFrame(const std::string& stream, int64_t pts,
                                       const std::vector<Obj>& objects, int width = 640,
                                       int height = 480) {
  auto frame = ODFrameInfo::Create(stream);
  frame->timestamp = pts;
  frames::Detections found;
  found.frame_width = width;
  found.frame_height = height;
  for (const Obj& o : objects) {
    // Boxes are given by their top left corner, so the standing point is shifted back by half the
    // width and the full height. An object at (50,110) becomes a box at (40,70) of 20 x 40, whose
    // bottom centre is (50,110) again.
    frames::Box box(o.x - 10, o.y - 40, 20, 40, o.label, 0.9f);
    box.track_id = o.id;
    found.boxes.push_back(box);
  }
  frames::kDetections.Put(*frame, std::move(found));
  // Ten frames a second.
  frames::kFrameTime.Put(*frame, frames::FrameTime{pts, 1, 10});
  return frame;
}

// "frame kind region [direction] #track", frames counted from 1.
std::string Describe(int frame, const frames::Event& e) {
  // Direction and track are left out when the event has none: a crossing reads "5 line_crossed
  // door in #1", while overcrowding, which belongs to the zone and not to one object, reads "4
  // overcrowded bench".
  std::string text = std::to_string(frame) + " " + frames::EventKindName(e.kind) + " " + e.region;
  if (!e.direction.empty()) text += " " + e.direction;
  if (e.track_id >= 0) text += " #" + std::to_string(e.track_id);
  return text;
}

// Opens a RegionAnalytics with `params` and runs `script` through it as one
// stream; every event, described.
std::vector<std::string> RunScript(RegionAnalytics* module, const ModuleParamSet& params,
                                   const Script& script, const std::string& stream = "cam") {
  std::vector<std::string> events;
  // Parameters that Open refuses give a one-word result that matches no expected event list, so
  // the case fails in its comparison and no frame is processed.
  if (!module->Open(params)) return {"refused"};
  for (size_t i = 0; i < script.size(); ++i) {
    // Time stamps start at 0 while the descriptions count frames from 1, so frame n of a script is
    // at (n - 1) / 10 seconds. The loitering and crowding cases depend on this.
    auto frame = MakeFrame(stream, static_cast<int64_t>(i), script[i]);
    EXPECT_EQ(module->Process(frame), 0);
    if (const frames::Events* found = frames::kEvents.Find(*frame)) {
      // Find gives null on a frame without events. A record that is there must hold at least one,
      // so a consumer can take its presence to mean that something happened.
      EXPECT_FALSE(found->events.empty());
      for (const frames::Event& e : found->events) {
        events.push_back(Describe(static_cast<int>(i) + 1, e));
      }
    }
  }
  return events;
}

// The frames of one object walking through `ys` at x = `x`.
Script Walk(int64_t id, int x, const std::vector<int>& ys, const char* label = "person") {
  // One frame per entry of `ys`, each holding just this object, so the position of a y in the list
  // is the frame it is seen in.
  Script script;
  for (int y : ys) script.push_back({Obj{id, x, y, label}});
  return script;
}

// Frames side by side: frame i holds the objects of frame i of each.
Script Together(const std::vector<Script>& scripts) {
  // The result is as long as the longest script. An object whose script is shorter is simply
  // missing from the later frames, which the module sees as an object out of sight.
  Script script;
  for (const Script& s : scripts) {
    // Grown before the copying below, which indexes `script` by the frames of `s`. A shorter
    // script that comes later must not shrink it, hence the test.
    if (s.size() > script.size()) script.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      // Objects keep the order of the scripts within a frame. The expected events of one frame are
      // listed in that order too, #1 before #2, and the comparison is sensitive to it.
      script[i].insert(script[i].end(), s[i].begin(), s[i].end());
    }
  }
  return script;
}

// `count` empty frames: an object unseen.
Script Gap(size_t count) { return Script(count); }

// One script after the other in time. `first` is taken by value, so the caller's script stays as
// it was; nested calls build walk, gap, walk.
Script Then(Script first, const Script& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A row of the table below: the parameters to open with, the frames to feed, and the complete list
// of events expected. An empty list asserts that nothing is reported at all.
struct ScriptCase {
  const char* name;
  ModuleParamSet params;
  Script script;
  std::vector<std::string> events;
};

// Adds the door to `more`, replacing a "lines" entry already in it. A case that needs other lines,
// such as the normalized one, therefore has to spell out its parameters itself.
ModuleParamSet Lines(ModuleParamSet more = {}) {
  more["lines"] = kDoor;
  return more;
}
ModuleParamSet Zones(ModuleParamSet more = {}) {
  more["zones"] = kBench;
  return more;
}

// With inertia 3 a side has to hold for three frames in a row. In the jitter case the y values 105
// | 108, 112 | 104, 110 are the runs below the line, none longer than two, so nothing is counted.
// In the restart case 110, 120 is cut off by the 100 lying on the line, and the new run 110, 120,
// 130 completes in frame 7.
TEST(RegionAnalyticsTest, ScriptedTracksGiveTheirEvents) {
  // Two timings worth tracing. Lost inside: last seen in frame 4, max_gap 3, so frame 8 is the
  // fourth without the object and the first beyond the gap. Overcrowded: two inside since time 0
  // reach 0.3 s in frame 4; #2 is out in frame 7 and back in frame 8 at 0.7 s, and the script ends
  // at 0.9 s, too soon for a second episode.
  const std::vector<ScriptCase> cases = {
      // Lines, inertia 3: the third frame on the new side counts.
      {"CrossingDownIsIn",
       Lines(),
       Walk(1, 50, {80, 90, 110, 120, 130, 140}),
       {"5 line_crossed door in #1"}},
      {"CrossingUpIsOut",
       Lines(),
       Walk(1, 50, {130, 120, 90, 80, 70}),
       {"5 line_crossed door out #1"}},
      {"InertiaOneCountsAtOnce",
       Lines({{"inertia", "1"}}),
       Walk(1, 50, {80, 90, 110}),
       {"3 line_crossed door in #1"}},
      {"TouchingTheLineIsNoCrossing", Lines(), Walk(1, 50, {80, 90, 100, 100, 100, 90, 80}), {}},
      {"AFrameOnTheLineRestartsTheRun",
       Lines(),
       Walk(1, 50, {80, 110, 120, 100, 110, 120, 130}),
       {"7 line_crossed door in #1"}},
      {"JitterAroundTheLineIsNoCrossing",
       Lines(),
       Walk(1, 50, {90, 105, 95, 108, 112, 96, 104, 110, 93, 90}),
       {}},
      {"JitterCountsOnceWithoutInertia",
       Lines({{"inertia", "1"}}),
       Walk(1, 50, {90, 105, 95, 108, 92, 110}),
       {"2 line_crossed door in #1"}},
      {"EveryCrossingWhenNotOncePerTrack",
       Lines({{"inertia", "1"}, {"once_per_track", "false"}}),
       Walk(1, 50, {90, 105, 95, 108}),
       {"2 line_crossed door in #1", "3 line_crossed door out #1", "4 line_crossed door in #1"}},
      {"BackAndForthCountsOncePerTrack",
       Lines(),
       Walk(1, 50, {80, 120, 130, 140, 90, 80, 70, 120, 130, 140}),
       {"4 line_crossed door in #1"}},
      {"AroundTheEndOfTheLineIsNoCrossing", Lines(), Walk(1, 250, {80, 90, 110, 120, 130}), {}},
      {"OcclusionGapThenTheOtherSide",
       Lines(),
       Then(Then(Walk(1, 50, {80, 90}), Gap(10)), Walk(1, 50, {120, 130, 140})),
       {"15 line_crossed door in #1"}},
      // Unseen longer than max_gap: a new object, whose first side is just where it is.
      {"GapLongerThanMaxGapForgetsTheSide",
       Lines({{"max_gap", "5"}}),
       Then(Then(Walk(1, 50, {80, 90}), Gap(10)), Walk(1, 50, {120, 130, 140})),
       {}},
      {"TwoObjectsSwappingPlaces",
       Lines(),
       Together({Walk(1, 50, {80, 90, 110, 120, 130}), Walk(2, 60, {130, 120, 90, 80, 70})}),
       {"5 line_crossed door in #1", "5 line_crossed door out #2"}},
      {"UntrackedBoxesDoNotCount", Lines(), Walk(-1, 50, {80, 90, 110, 120, 130}), {}},
      {"OnlyTheLabelsAsked",
       Lines({{"labels", R"(["car"])"}}),
       Together(
           {Walk(1, 50, {80, 90, 110, 120, 130}), Walk(2, 60, {80, 90, 110, 120, 130}, "car")}),
       {"5 line_crossed door in #2"}},
      {"NormalizedCoordinates",
       {{"lines", R"([{"name":"door","points":[[0,0.25],[0.5,0.25]]}])"}, {"normalized", "true"}},
       Walk(1, 100, {100, 110, 130, 140, 150}),
       {"5 line_crossed door in #1"}},
      // Zones, inertia 3.
      {"EnterAndLeaveAZone",
       Zones(),
       Walk(1, 350, {250, 280, 320, 340, 360, 380, 420, 440, 460}),
       {"5 zone_entered bench #1", "9 zone_left bench #1"}},
      {"JitterOnTheBorderIsNoEntry", Zones(), Walk(1, 350, {290, 310, 295, 305, 290, 302}), {}},
      {"LostInsideLeavesTheZone",
       Zones({{"max_gap", "3"}}),
       Then(Walk(1, 350, {320, 330, 340, 350}), Gap(5)),
       {"3 zone_entered bench #1", "8 zone_left bench #1"}},
      // 0.1 s a frame: in from frame 1 (time 0), loitering at 0.5 s, once.
      {"LoiteringOncePerStay",
       Zones({{"loiter_seconds", "0.5"}}),
       Walk(1, 350, {320, 330, 340, 350, 360, 370, 360, 350, 340, 330}),
       {"3 zone_entered bench #1", "6 loitering bench #1"}},
      {"LoiteringAgainAfterComingBack",
       Zones({{"loiter_seconds", "0.3"}, {"inertia", "1"}}),
       Walk(1, 350, {320, 330, 340, 350, 450, 350, 340, 330, 320}),
       {"1 zone_entered bench #1", "4 loitering bench #1", "5 zone_left bench #1",
        "6 zone_entered bench #1", "9 loitering bench #1"}},
      {"ShortStayIsNoLoitering",
       Zones({{"loiter_seconds", "1"}}),
       Walk(1, 350, {320, 330, 340, 350, 450, 460, 470}),
       {"3 zone_entered bench #1", "7 zone_left bench #1"}},
      // Two inside from frame 1 (entered at frame 1 with inertia 1); more than one
      // for 0.3 s is overcrowded, once per episode.
      {"OvercrowdedOncePerEpisode",
       Zones({{"inertia", "1"}, {"max_occupancy", "1"}, {"crowd_seconds", "0.3"}}),
       Together({Walk(1, 350, {320, 330, 340, 350, 360, 370, 380, 390, 380, 370}),
                 Then(Walk(2, 360, {320, 330, 340, 350, 360, 370}),
                      Then(Walk(2, 360, {450}), Walk(2, 360, {370, 380, 390})))}),
       {"1 zone_entered bench #1", "1 zone_entered bench #2", "4 overcrowded bench",
        "7 zone_left bench #2", "8 zone_entered bench #2"}},
      {"OvercrowdedAtOnceWithoutAWindow",
       Zones({{"inertia", "1"}, {"max_occupancy", "1"}}),
       Together({Walk(1, 350, {320, 330}), Walk(2, 360, {320, 330})}),
       {"1 zone_entered bench #1", "1 zone_entered bench #2", "1 overcrowded bench"}},
      {"PeopleAndCarsInAZone",
       Zones({{"inertia", "1"}}),
       Together({Walk(1, 350, {320, 450}), Walk(2, 360, {320, 330}, "car")}),
       {"1 zone_entered bench #1", "1 zone_entered bench #2", "2 zone_left bench #1"}},
  };
  for (const ScriptCase& c : cases) {
    // A new module for each case, since sides, stays and the once-per-track memory would otherwise
    // carry over: the cases reuse the same stream name and track numbers.
    RegionAnalytics module("regions");
    EXPECT_EQ(RunScript(&module, c.params, c.script), c.events) << c.name;
    module.Close();
  }
}

// The figures after the event, and the time of the event.
TEST(RegionAnalyticsTest, EventsCarryTimeLabelAndFigures) {
  RegionAnalytics module("regions");
  ASSERT_TRUE(module.Open({{"lines", kDoor}, {"zones", kBench}, {"inertia", "1"}}));
  std::vector<frames::Event> events;
  // Gives four events: in the second frame #1 crosses down, #2 crosses up and #3 enters the zone;
  // in the fourth #3 leaves it. Inertia 1 makes each count in the frame where it happens.
  const Script script = Together(
      {Walk(1, 50, {80, 120}), Walk(2, 60, {130, 90}, "car"), Walk(3, 350, {250, 350, 350, 450})});
  for (size_t i = 0; i < script.size(); ++i) {
    // Starting at 40 keeps the time stamp, the time in seconds and the loop index apart: the
    // second frame has pts 41 and time 4.1, so a mix-up of the three would show.
    auto frame = MakeFrame("cam", static_cast<int64_t>(i) + 40, script[i]);
    ASSERT_EQ(module.Process(frame), 0);
    if (const frames::Events* found = frames::kEvents.Find(*frame)) {
      // Copied out because the frame, and the events it holds, may be gone after this turn of the
      // loop.
      events.insert(events.end(), found->events.begin(), found->events.end());
    }
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].direction, "in");
  EXPECT_EQ(events[0].label, "person");
  EXPECT_EQ(events[0].pts, 41);
  EXPECT_TRUE(events[0].timed);
  EXPECT_DOUBLE_EQ(events[0].time, 4.1);
  // The figures are running totals as of this event, not of the whole frame. The two crossings
  // share a frame, yet the first says 1 in and 0 out, the second 1 in and 1 out.
  EXPECT_EQ(events[0].in, 1);
  EXPECT_EQ(events[0].out, 0);
  EXPECT_EQ(events[1].direction, "out");
  EXPECT_EQ(events[1].label, "car");
  EXPECT_EQ(events[1].in, 1);
  EXPECT_EQ(events[1].out, 1);
  EXPECT_EQ(events[2].kind, frames::Event::Kind::kZoneEntered);
  EXPECT_EQ(events[2].occupancy, 1);
  EXPECT_EQ(events[3].kind, frames::Event::Kind::kZoneLeft);
  EXPECT_EQ(events[3].occupancy, 0);
  // Entered at 4.1 s and left at 4.3 s. The difference of two such doubles need not be exactly
  // 0.2, hence the tolerance.
  EXPECT_NEAR(events[3].duration, 0.2, 1e-9);

  // Without a frame time, the time stamp stands for the time.
  auto frame = ODFrameInfo::Create("plain");
  frame->timestamp = 7;
  frames::Detections found;
  found.frame_width = 640;
  found.frame_height = 480;
  // Passed as a copy, not moved, since `found` gets a box added and is used again for the next
  // frame.
  frames::kDetections.Put(*frame, found);
  ASSERT_EQ(module.Process(frame), 0);
  frame = ODFrameInfo::Create("plain");
  frame->timestamp = 9;
  // Bottom centre at (340 + 10, 310 + 40) = (350,350), inside the bench, so with inertia 1 it
  // enters in the first frame it is seen.
  frames::Box box(340, 310, 20, 40, "person");
  box.track_id = 5;
  found.boxes.push_back(box);
  frames::kDetections.Put(*frame, found);
  ASSERT_EQ(module.Process(frame), 0);
  const frames::Events* entered = frames::kEvents.Find(*frame);
  ASSERT_NE(entered, nullptr);
  ASSERT_EQ(entered->events.size(), 1u);
  // `timed` tells a consumer that `time` is not in seconds: here it is the bare time stamp 9.
  EXPECT_FALSE(entered->events[0].timed);
  EXPECT_DOUBLE_EQ(entered->events[0].time, 9);
}

// Every frame says where the lines and zones are, in the detections'
// pixels also when given normalized, and what they have counted so far.
TEST(RegionAnalyticsTest, EveryFrameCarriesTheRegionsAndTheirFigures) {
  RegionAnalytics module("regions");
  // On the 640 x 480 picture the door becomes (0,120) to (320,120), and the zone becomes the whole
  // picture. The points checked below are these pixel values.
  ASSERT_TRUE(module.Open({{"lines", R"([{"name":"door","points":[[0,0.25],[0.5,0.25]]}])"},
                           {"zones", R"([{"name":"all","points":[[0,0],[1,0],[1,1],[0,1]]}])"},
                           {"normalized", "true"},
                           {"inertia", "1"}}));
  // The door lies at y = 120, so the object is above it in the first frame and below it from the
  // second on. The third frame brings no event but must still carry the regions.
  const Script script = Walk(1, 100, {100, 130, 140});
  for (size_t i = 0; i < script.size(); ++i) {
    auto frame = MakeFrame("cam", static_cast<int64_t>(i), script[i]);
    ASSERT_EQ(module.Process(frame), 0);
    const frames::Regions* regions = frames::kRegions.Find(*frame);
    ASSERT_NE(regions, nullptr) << i;
    EXPECT_EQ(regions->frame_width, 640);
    EXPECT_EQ(regions->frame_height, 480);
    // Lines come before zones, which the indexes below rely on.
    ASSERT_EQ(regions->regions.size(), 2u);
    const frames::RegionView& door = regions->regions[0];
    EXPECT_EQ(door.shape, frames::RegionView::Shape::kLine);
    EXPECT_EQ(door.name, "door");
    ASSERT_EQ(door.points.size(), 2u);
    EXPECT_DOUBLE_EQ(door.points[1].x, 320);
    EXPECT_DOUBLE_EQ(door.points[1].y, 120);
    EXPECT_EQ(door.in, i == 0 ? 0 : 1) << i;
    const frames::RegionView& all = regions->regions[1];
    EXPECT_EQ(all.shape, frames::RegionView::Shape::kZone);
    ASSERT_EQ(all.points.size(), 4u);
    EXPECT_DOUBLE_EQ(all.points[2].x, 640);
    EXPECT_DOUBLE_EQ(all.points[2].y, 480);
    // Holds from the first frame: an object first seen inside a zone counts as having entered. A
    // line differs, as the first side seen is only a starting point, so `in` is still 0 then.
    EXPECT_EQ(all.entered, 1);
    EXPECT_EQ(all.occupancy, 1);
  }
}

// One text per count, in the order GetCounts gives them, so that the comparison checks the order
// as well. A total reads "cam door in 2", a count for one label "cam door in/car 1".
std::vector<std::string> CountsText(const RegionAnalytics& module) {
  std::vector<std::string> out;
  for (const frames::Count& c : module.GetCounts()) {
    out.push_back(c.stream_id + " " + c.region + " " + c.name +
                  (c.label.empty() ? "" : "/" + c.label) + " " + std::to_string(c.value));
  }
  return out;
}

TEST(RegionAnalyticsTest, CountsPerStreamRegionAndLabelOutliveTheStream) {
  RegionAnalytics module("regions");
  ASSERT_TRUE(module.Open({{"lines", kDoor}, {"zones", kBench}, {"inertia", "1"}}));
  // Two go in, a person and a car, and one person goes out, so the total of 2 in splits into 1 and
  // 1. Object #4 stands in the zone in both frames and never leaves.
  const Script cam = Together({Walk(1, 50, {80, 120}), Walk(2, 60, {80, 120}, "car"),
                               Walk(3, 70, {130, 90}), Walk(4, 350, {350, 350})});
  const Script other = Walk(1, 350, {250, 350, 450});
  for (size_t i = 0; i < 3; ++i) {
    const auto pts = static_cast<int64_t>(i);
    // The cam script has two frames and the other three, so the last turn feeds only "other".
    if (i < cam.size()) {
      ASSERT_EQ(module.Process(MakeFrame("cam", pts, cam[i])), 0);
    }
    ASSERT_EQ(module.Process(MakeFrame("other", pts, other[i])), 0);
  }
  // The end of the stream does not empty its zones: #4 is still expected as occupancy 1 with 0
  // left.
  module.OnEos("cam");
  // Totals come before the counts by label, and a region nobody has used still lists its totals as
  // 0. Rows by label appear only for labels counted there, then in both directions, which is why
  // "out/car 0" is present while "other door" has no label rows.
  const std::vector<std::string> expected = {
      "cam door in 2",
      "cam door out 1",
      "cam door in/car 1",
      "cam door out/car 0",
      "cam door in/person 1",
      "cam door out/person 1",
      "cam bench entered 1",
      "cam bench left 0",
      "cam bench occupancy 1",
      "cam bench peak 1",
      "cam bench loitering 0",
      "cam bench overcrowded 0",
      "cam bench entered/person 1",
      "cam bench left/person 0",
      "other door in 0",
      "other door out 0",
      "other bench entered 1",
      "other bench left 1",
      "other bench occupancy 0",
      "other bench peak 1",
      "other bench loitering 0",
      "other bench overcrowded 0",
      "other bench entered/person 1",
      "other bench left/person 1",
  };
  EXPECT_EQ(CountsText(module), expected);
  module.Close();
  // Close keeps the counts, so they can still be read after the module has shut down.
  EXPECT_EQ(CountsText(module), expected);
  // A new Open starts again.
  ASSERT_TRUE(module.Open({{"lines", kDoor}}));
  // Empty even though a door is set: rows belong to streams, and no frame has arrived since this
  // Open.
  EXPECT_TRUE(module.GetCounts().empty());
}

TEST(RegionAnalyticsTest, RefusesRegionsItCannotUse) {
  // `error` is a part of the message, chosen to tell the reason and, where there is one, the
  // region at fault. Any rewording of the module's messages has to keep these parts.
  const struct {
    const char* name;
    ModuleParamSet params;
    const char* error;
  } cases[] = {
      {"NoRegions", {}, "needs at least one line"},
      {"NotJson", {{"lines", "[{"}}, "not JSON"},
      {"NotAnArray",
       {{"zones", R"({"name":"a"})"}},
       "parameter [zones] must be [{\"name\": text, \"points\": [[x, y], ...]}, ...]: not a JSON "
       "array"},
      {"LineOfThreePoints",
       {{"lines", R"([{"name":"a","points":[[0,0],[1,1],[2,2]]}])"}},
       "[a] has 3 points, not 2"},
      {"ZoneOfTwoPoints",
       {{"zones", R"([{"name":"z","points":[[0,0],[1,1]]}])"}},
       "[z] has 2 points, not 3 or more"},
      {"RepeatedName",
       {{"lines", R"([{"name":"a","points":[[0,0],[1,1]]},{"name":"a","points":[[0,1],[1,1]]}])"}},
       "repeated name [a]"},
      {"LineAndZoneOfOneName",
       {{"lines", R"([{"name":"a","points":[[0,0],[1,1]]}])"},
        {"zones", R"([{"name":"a","points":[[0,0],[1,0],[1,1]]}])"}},
       "[a] names both a line and a zone"},
      {"BadPoint", {{"lines", R"([{"name":"a","points":[[0,0],[1]]}])"}}, "not [x, y]"},
      {"OutsideNormalized",
       {{"lines", R"([{"name":"a","points":[[0,0],[2,1]]}])"}, {"normalized", "true"}},
       "[a] has a point outside 0..1"},
      {"InertiaZero", {{"lines", kDoor}, {"inertia", "0"}}, "inertia"},
  };
  for (const auto& c : cases) {
    // Inside the loop, so that the count of exactly one error is for this case alone.
    CapturingLogSink logs;
    RegionAnalytics module("regions");
    EXPECT_FALSE(module.CheckParamSet(c.params)) << c.name;
    // One line, naming the module, says what is wrong.
    const std::vector<std::string> errors = logs.Messages(SEVERITY_ERROR);
    ASSERT_EQ(errors.size(), 1u) << c.name;
    // rfind with start 0 can only match at the very beginning, so this tests for the prefix.
    EXPECT_EQ(errors[0].rfind("[regions]: ", 0), 0u) << c.name << ": " << errors[0];
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.name << ": " << errors[0];
    // Open must refuse the same parameters by itself, without relying on the caller having checked
    // them. It comes after `errors` was taken, so what it logs does not disturb the count.
    EXPECT_FALSE(module.Open(c.params)) << c.name;
  }
}

TEST(RegionAnalyticsTest, FramesItCannotPlaceFail) {
  CapturingLogSink logs;
  RegionAnalytics module("regions");
  ASSERT_TRUE(module.Open({{"lines", kDoor}}));
  // No detections are put on this frame, which is different from detections with no boxes: those
  // are processed as usual, this one fails.
  auto bare = ODFrameInfo::Create("cam");
  bare->timestamp = 3;
  EXPECT_EQ(module.Process(bare), -1);
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[regions]: frame 3 of stream [cam] has no tracks"));

  ASSERT_TRUE(module.Open(
      {{"lines", R"([{"name":"a","points":[[0,0.5],[1,0.5]]}])"}, {"normalized", "true"}}));
  // Normalized points need the picture size to become pixels, and 0 x 0 gives none. Both frames
  // fail, but the reason is logged once, not per frame.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(module.Process(MakeFrame("cam", i, {Obj{1, 5, 5}}, 0, 0)), -1);
  }
  EXPECT_EQ(logs.Count("do not say the size of their picture"), 1u);

  // Events written upstream already: the frame fails, said once per stream.
  ASSERT_TRUE(module.Open({{"lines", kDoor}, {"inertia", "1"}}));
  // Only the middle frame has something to write. In frame 0 the object is first seen at 80, in
  // frame 1 it crosses to 120 and the event collides with the record already there, and in frame 2
  // it stays on its side, so the frame passes.
  for (int i = 0; i < 3; ++i) {
    auto frame = MakeFrame("cam", i, {Obj{1, 50, i == 0 ? 80 : 120}});
    // An empty record is enough to collide; what matters is that the slot is taken.
    frames::kEvents.Put(*frame, frames::Events{});
    EXPECT_EQ(module.Process(frame), i == 1 ? -1 : 0) << i;
  }
  EXPECT_EQ(logs.Count("holds events already; only one module may write them"), 1u);
}

TEST(RegionAnalyticsTest, Geometry) {
  const RegionPoint a{0, 0}, b{10, 0};
  EXPECT_EQ(SideOfLine(a, b, {5, 3}), 1);  // below, on the picture: to the right
  EXPECT_EQ(SideOfLine(a, b, {5, -3}), -1);
  // Beyond the end of the segment but on its extension, so the side is 0: sides refer to the
  // endless line. Whether a move passes between the two ends is left to StepMeetsSegment, and a
  // crossing needs both.
  EXPECT_EQ(SideOfLine(a, b, {50, 0}), 0);
  EXPECT_TRUE(StepMeetsSegment({5, -1}, {5, 1}, a, b));
  // The ends belong to the segment: a step exactly through (10,0) meets it, one at x = 11 does
  // not.
  EXPECT_TRUE(StepMeetsSegment({10, -1}, {10, 1}, a, b));
  EXPECT_FALSE(StepMeetsSegment({11, -1}, {11, 1}, a, b));
  const std::vector<RegionPoint> triangle = {{0, 0}, {10, 0}, {0, 10}};
  EXPECT_TRUE(InsidePolygon(triangle, {2, 2}));
  // Within the triangle's bounding box but past its slanted edge, where x + y = 10, so a mere box
  // test would get this wrong.
  EXPECT_FALSE(InsidePolygon(triangle, {6, 6}));
  EXPECT_FALSE(InsidePolygon(triangle, {-1, 2}));
}

// Two objects per stream, tracked: #1 walks down across the door line from
// frame 0 (crossing at frame 8), #2 walks up across it.
class Walkers : public frames::ContractModule {
 public:
  explicit Walkers(const std::string& name) : ContractModule(name, "VTEST") {
    // Declares the detections as this module's output; Process must put them on each frame to keep
    // to that.
    contract().Describe("Two tracked walkers.").Writes(frames::kDetections);
  }
  // Positions follow from the time stamp alone and nothing is kept between frames, so one instance
  // can serve several streams on two workers.
  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const int t = static_cast<int>(frame->timestamp);
    frames::Detections found;
    found.frame_width = 640;
    found.frame_height = 480;
    // The feet of #1 are at y = 60 + 5t: on the line at t = 8, below it from t = 9, counted at t =
    // 10 with inertia 2. Those of #2 are at 160 - 5t: on the line at t = 12, above it from t = 13,
    // counted at t = 14.
    found.boxes = {frames::Box(40, 20 + 5 * t, 20, 40, "person"),
                   frames::Box(60, 120 - 5 * t, 20, 40, "car")};
    // The same two numbers in each stream, so the module would confuse the objects if it looked
    // them up by track alone.
    found.boxes[0].track_id = 1;
    found.boxes[1].track_id = 2;
    frames::kDetections.Put(*frame, std::move(found));
    return 0;
  }
};

class RegionAnalyticsPipelineTest : public test::PipelineFixture {};

// Streams on two workers at once, counts read meanwhile: each stream's
// counts are its own.
TEST_F(RegionAnalyticsPipelineTest, StreamsOnSeveralWorkersCountApart) {
  // Registered ahead of Build, because the configuration names this class.
  ModuleFactory::Instance()->Register("RegionTestWalkers",
                                      [](const std::string& name) { return new Walkers(name); });
  // The lines are JSON inside a JSON string. Raw strings keep the backslashes, the outer parser
  // removes them, and the module receives the same text as kDoor.
  ASSERT_TRUE(Build(std::string(R"({
    "S": {"class_name": "TestSource", "next_modules": ["W"]},
    "W": {"class_name": "RegionTestWalkers", "parallelism": 2, "next_modules": ["R"]},
    "R": {"class_name": "RegionAnalytics", "parallelism": 2,
          "custom_params": {"inertia": 2, "lines": ")") +
                    R"([{\"name\":\"door\",\"points\":[[0,100],[200,100]]}])" + R"("}}
  })"));
  ASSERT_TRUE(pipeline_->Start());
  auto* regions = dynamic_cast<RegionAnalytics*>(pipeline_->GetModule("R"));
  ASSERT_NE(regions, nullptr);
  constexpr int kStreams = 6;
  // Enough for both walkers to be counted, the later one at t = 14, with many frames after that in
  // which a second count would show.
  constexpr int64_t kFrames = 30;
  std::vector<ManualHandler*> cams;
  for (int s = 0; s < kStreams; ++s) cams.push_back(Stream("S", "cam-" + std::to_string(s)));
  for (int64_t t = 0; t < kFrames; ++t) {
    // One frame of each stream per turn, so that the streams are interleaved and the workers have
    // different streams to handle at the same time.
    for (ManualHandler* cam : cams) ASSERT_TRUE(cam->Send(t));
    (void)regions->GetCounts();
  }
  for (ManualHandler* cam : cams) ASSERT_TRUE(cam->SendEos());
  // Waiting for the end of each stream before Stop makes sure its frames have gone through;
  // stopping earlier could cut off counts.
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, kStreams));
  pipeline_->Stop();
  std::map<std::string, int64_t> totals;
  for (const frames::Count& c : regions->GetCounts()) {
    // Summed over the streams under keys such as "in/" for the total and "in/car" for a label.
    totals[c.name + "/" + c.label] += c.value;
    // Checked per stream as well, since the sums alone would hide a crossing credited to the wrong
    // stream, 2 in one and 0 in another.
    if (c.label.empty()) {
      EXPECT_EQ(c.value, 1) << c.stream_id << " " << c.name;
    }
  }
  const std::map<std::string, int64_t> expected = {{"in/", kStreams},       {"out/", kStreams},
                                                   {"in/person", kStreams}, {"out/person", 0},
                                                   {"in/car", 0},           {"out/car", kStreams}};
  EXPECT_EQ(totals, expected);
  EXPECT_EQ(msgs_.Count(ERROR_MSG), 0u);
}

}  // namespace
}  // namespace vision
}  // namespace ordalo
