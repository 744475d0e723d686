// The message text both sinks write, and which frames carry results.
#include <gtest/gtest.h>
#include <ordalo/broker/result_message.h>

#include <cmath>
#include <limits>

namespace ordalo {
namespace {

using frames::Box;
using frames::Detections;

// One row of the table: the first three fields after the name are the arguments, and the whole
// returned text must equal the expected one, so key order, spacing and number format all count.
struct MessageCase {
  const char* what;
  std::string stream_id;
  int64_t pts;
  Detections detections;
  std::string expected;
};

TEST(ResultMessageTest, WritesCompactJsonWithFixedKeysAndOrder) {
  Detections one;
  one.frame_width = 640;
  one.frame_height = 480;
  one.boxes.push_back({120, 80, 32, 32, "motion", 0.9f});
  // Copied at this point, so the motion box comes first here and the box added next does not reach
  // the one-box case.
  Detections two = one;
  // The label holds quotes, a backslash and a newline, which must come out as JSON escapes. A
  // score of 1.0f is written as 1, without a fraction.
  two.boxes.push_back({-3, 0, 1, 2, "a \"quoted\"\\label\n", 1.0f});
  Detections odd_scores;
  // JSON has no number for NaN or infinity, so both of these scores are expected as null.
  odd_scores.boxes.push_back({0, 0, 0, 0, "", std::numeric_limits<float>::quiet_NaN()});
  odd_scores.boxes.push_back({0, 0, 0, 0, "", std::numeric_limits<float>::infinity()});
  odd_scores.boxes.push_back({0, 0, 0, 0, "", 1e-7f});
  // In float arithmetic this sum rounds to the same value as 0.3f, so 0.3 is expected. Widened to
  // double and written with 17 digits it would read 0.30000001192092896.
  odd_scores.boxes.push_back({0, 0, 0, 0, "", 0.1f + 0.2f});
  // A pts of -1 is written as it stands, not as null. The large one is 2^53 and must appear with
  // its full integer digits, not in exponent form. Without a clock argument both time keys are
  // present and null.
  const std::vector<MessageCase> cases = {
      {"no boxes", "cam-0", 0, Detections{},
       R"({"stream_id":"cam-0","pts":0,"time_base":null,"time":null,)"
       R"("frame_width":0,"frame_height":0,"detections":[]})"},
      {"one box", "cam-0", 40, one,
       R"({"stream_id":"cam-0","pts":40,"time_base":null,"time":null,)"
       R"("frame_width":640,"frame_height":480,"detections":[)"
       R"({"x":120,"y":80,"width":32,"height":32,"label":"motion","score":0.9}]})"},
      {"escapes, negative coordinates, unset pts", "rtsp://h/\"s\"", -1, two,
       R"({"stream_id":"rtsp://h/\"s\"","pts":-1,"time_base":null,"time":null,)"
       R"("frame_width":640,"frame_height":480,)"
       R"("detections":[{"x":120,"y":80,"width":32,"height":32,"label":"motion","score":0.9},)"
       R"({"x":-3,"y":0,"width":1,"height":2,"label":"a \"quoted\"\\label\n","score":1}]})"},
      {"large pts", "s", int64_t{1} << 53, Detections{},
       R"({"stream_id":"s","pts":9007199254740992,"time_base":null,"time":null,)"
       R"("frame_width":0,"frame_height":0,)"
       R"("detections":[]})"},
      {"scores that are not plain", "s", 1, odd_scores,
       R"({"stream_id":"s","pts":1,"time_base":null,"time":null,)"
       R"("frame_width":0,"frame_height":0,"detections":[)"
       R"({"x":0,"y":0,"width":0,"height":0,"label":"","score":null},)"
       R"({"x":0,"y":0,"width":0,"height":0,"label":"","score":null},)"
       R"({"x":0,"y":0,"width":0,"height":0,"label":"","score":1e-07},)"
       R"({"x":0,"y":0,"width":0,"height":0,"label":"","score":0.3}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker::ResultMessage(c.stream_id, c.pts, c.detections), c.expected) << c.what;
  }
}

TEST(ResultMessageTest, ScoresReadBackAsTheSameFloat) {
  // The values include 1/3, which has no short decimal form, one near the top of the float range
  // and the smallest normal float. Negative zero compares equal to zero, so its sign is not
  // checked.
  for (float score : {0.9f, 0.1f, 1.0f / 3.0f, 0.123456789f, 3.4e38f, 1.17549435e-38f, -0.0f}) {
    Detections d;
    d.boxes.push_back({0, 0, 0, 0, "", score});
    const std::string text = broker::ResultMessage("s", 0, d);
    // The key with its quotes and colon is 8 characters long, so the position lands on the first
    // character of the number. There is one box, hence one score to find.
    const size_t at = text.find("\"score\":") + 8;
    // Parsing straight to float avoids a second rounding through double; strtof stops at the brace
    // that follows the number.
    const float back = std::strtof(text.c_str() + at, nullptr);
    EXPECT_EQ(back, score) << text;
  }
}

// The stream time travels with the time stamp, so that a reader need not
// know each source's time base (1/12800 for MP4, 1/90000 over UDP, ...).
TEST(ResultMessageTest, CarriesTheTimeBaseAndTheTimeInSeconds) {
  // The pts argument and the clock are separate fields, so that a row can make them disagree. The
  // expected text is a fragment of the message, not the whole.
  struct TimeCase {
    const char* what;
    int64_t pts;
    frames::FrameTime time;
    const char* expected_keys;
  };
  // The seconds are pts times the first number of the time base divided by the second: 512 * 1 /
  // 12800 = 0.04 and 10800 / 90000 = 0.12. A base of 0/0 gives null for both keys instead of a
  // division by zero. In the last row the argument 7 is used, not the 1 inside the clock.
  const std::vector<TimeCase> cases = {
      {"MP4 clock", 512, {512, 1, 12800}, R"("pts":512,"time_base":[1,12800],"time":0.04,)"},
      {"90 kHz clock",
       10800,
       {10800, 1, 90000},
       R"("pts":10800,"time_base":[1,90000],"time":0.12,)"},
      {"frame-rate clock", 3, {3, 1, 25}, R"("pts":3,"time_base":[1,25],"time":0.12,)"},
      {"unknown time base", 3, {3, 0, 0}, R"("pts":3,"time_base":null,"time":null,)"},
      {"the pts given wins", 7, {1, 1, 1}, R"("pts":7,"time_base":[1,1],"time":7,)"},
  };
  for (const auto& c : cases) {
    const std::string text = broker::ResultMessage("s", c.pts, Detections{}, &c.time);
    // The fragment spans pts, time_base and time with their commas, so the three must also stand
    // next to each other in this order.
    EXPECT_NE(text.find(c.expected_keys), std::string::npos) << c.what << ": " << text;
  }
}

// The frame's clock comes from its frames::kFrameTime record and nothing
// else: no record, or a value of another type under its key, leaves the
// time null (and never ends the process).
TEST(ResultMessageTest, FrameMessageTakesTheClockFromTheFramesTimeRecordOnly) {
  auto frame = ODFrameInfo::Create("s", false, nullptr);
  // An assertion, not an expectation: the test has to end here on null, because the next line
  // dereferences the frame.
  ASSERT_NE(frame, nullptr);
  frame->timestamp = 1024;
  // Checked before the record is put on the same frame, so the record is the one thing that
  // differs between this check and the next.
  EXPECT_NE(broker::FrameResultMessage(*frame, Detections{}).find(R"("time_base":null)"),
            std::string::npos);
  // 1024 / 12800 gives the 0.08 seconds expected below.
  frames::kFrameTime.Put(*frame, frames::FrameTime{1024, 1, 12800});
  EXPECT_NE(broker::FrameResultMessage(*frame, Detections{})
                .find(R"("pts":1024,"time_base":[1,12800],"time":0.08,)"),
            std::string::npos);

  auto other_type = ODFrameInfo::Create("s", false, nullptr);
  other_type->timestamp = 1024;
  // Stored under the key's name directly, so that a string sits where the reader expects a
  // FrameTime. The message must still come out, with null for both time keys.
  other_type->collection.Add(frames::kFrameTime.name(), std::string("1/12800"));
  EXPECT_NE(broker::FrameResultMessage(*other_type, Detections{})
                .find(R"("pts":1024,"time_base":null,"time":null,)"),
            std::string::npos);
}

// Class, track and attributes appear only when a module set them, after the
// keys every consumer knows, so that boxes without them read as before.
TEST(ResultMessageTest, WritesClassTrackAndAttributesOnlyWhenSet) {
  // Builds boxes that differ just in the optional fields; the geometry, label and score match the
  // text in plain.
  auto box = [](int class_id, int64_t track_id, std::vector<frames::Attribute> attributes) {
    Box b(1, 2, 3, 4, "car", 0.5f);
    b.class_id = class_id;
    b.track_id = track_id;
    b.attributes = std::move(attributes);
    return b;
  };
  // The closing brace is left off so that each case can append its optional keys and then close
  // the object.
  const std::string plain = R"({"x":1,"y":2,"width":3,"height":4,"label":"car","score":0.5)";
  struct BoxCase {
    const char* what;
    Box box;
    std::string expected;  // the box's object
  };
  // An id counts as set from 0 upwards, and a negative one leaves its key out. 2^40 =
  // 1099511627776 would be cut short in a 32-bit integer. For red, vw, blue under color, make,
  // color, the second color replaces the first value in place, so the object has no duplicate key.
  const std::vector<BoxCase> cases = {
      {"nothing set", box(-1, -1, {}), plain + "}"},
      {"class 0 is a class", box(0, -1, {}), plain + R"(,"class_id":0})"},
      {"class only", box(7, -1, {}), plain + R"(,"class_id":7})"},
      {"track 0 is a track", box(-1, 0, {}), plain + R"(,"track_id":0})"},
      {"a track id past 32 bits", box(-1, int64_t{1} << 40, {}),
       plain + R"(,"track_id":1099511627776})"},
      {"negative ids are unset", box(-5, -2, {}), plain + "}"},
      {"attributes in their order, escaped",
       box(-1, -1, {{"color", "red"}, {"plate", "AB \"12\""}, {"", "x\n"}}),
       plain + R"(,"attributes":{"color":"red","plate":"AB \"12\"","":"x\n"}})"},
      {"a repeated name once, at its first place, with its last value",
       box(-1, -1, {{"color", "red"}, {"make", "vw"}, {"color", "blue"}}),
       plain + R"(,"attributes":{"color":"blue","make":"vw"}})"},
      {"all three, in this order", box(2, 9, {{"color", "red"}}),
       plain + R"(,"class_id":2,"track_id":9,"attributes":{"color":"red"}})"},
  };
  for (const auto& c : cases) {
    Detections d;
    d.frame_width = 8;
    d.frame_height = 6;
    d.boxes.push_back(c.box);
    EXPECT_EQ(broker::ResultMessage("s", 1, d),
              R"({"stream_id":"s","pts":1,"time_base":null,"time":null,)"
              R"("frame_width":8,"frame_height":6,"detections":[)" +
                  c.expected + "]}")
        << c.what;
  }
}

// The defaults the cases share: 41 / 25 = 1.64 seconds when timed. Untimed, the time field holds
// the pts number itself, so a writer that ignored the timed flag would print 41 where null is
// expected.
frames::Event MakeEvent(frames::Event::Kind kind, bool timed = true) {
  frames::Event e;
  e.kind = kind;
  e.region = "door";
  e.track_id = 7;
  e.label = "person";
  e.pts = 41;
  e.timed = timed;
  e.time = timed ? 1.64 : 41;
  return e;
}

// Each kind writes its own set of keys: a crossing has direction and counters, an entry has
// occupancy, and the other three have occupancy and duration. Fields a kind does not use stay out
// of the text.
TEST(ResultMessageTest, EventsAreMessagesOfTheirOwnWithTheKeysOfTheirKind) {
  using Kind = frames::Event::Kind;
  frames::Event crossed = MakeEvent(Kind::kLineCrossed);
  crossed.direction = "in";
  crossed.in = 5;
  crossed.out = 2;
  // Class 0 is a real class and must be written; the other events leave the class unset and have
  // no class_id key.
  crossed.class_id = 0;
  frames::Event entered = MakeEvent(Kind::kZoneEntered);
  entered.region = "a \"bench\"";
  entered.occupancy = 3;
  frames::Event left = MakeEvent(Kind::kZoneLeft);
  // As a double this is 0.30000000000000004, and the message is expected to round it to 0.3.
  left.duration = 0.1 + 0.2;
  frames::Event loitering = MakeEvent(Kind::kLoitering, false);
  // The event has no clock, so these 20 are not known to be seconds and the duration is expected
  // as null, like the time.
  loitering.duration = 20;
  frames::Event crowded = MakeEvent(Kind::kOvercrowded);
  // A negative track id and an empty label drop their keys from the message, instead of being
  // written as -1 and an empty string.
  crowded.track_id = -1;
  crowded.label.clear();
  crowded.occupancy = 9;
  crowded.duration = 4.5;
  const struct {
    const char* what;
    frames::Event event;
    std::string expected;
  } cases[] = {
      {"a crossing", crossed,
       R"({"type":"event","stream_id":"cam","pts":41,"time":1.64,"event":"line_crossed",)"
       R"("region":"door","direction":"in","track_id":7,"label":"person","class_id":0,)"
       R"("in":5,"out":2})"},
      {"an entry, escaped", entered,
       R"({"type":"event","stream_id":"cam","pts":41,"time":1.64,"event":"zone_entered",)"
       R"("region":"a \"bench\"","track_id":7,"label":"person","occupancy":3})"},
      {"an exit", left,
       R"({"type":"event","stream_id":"cam","pts":41,"time":1.64,"event":"zone_left",)"
       R"("region":"door","track_id":7,"label":"person","occupancy":0,"duration":0.3})"},
      {"without a clock, no time", loitering,
       R"({"type":"event","stream_id":"cam","pts":41,"time":null,"event":"loitering",)"
       R"("region":"door","track_id":7,"label":"person","occupancy":0,"duration":null})"},
      {"a crowd has no track", crowded,
       R"({"type":"event","stream_id":"cam","pts":41,"time":1.64,"event":"overcrowded",)"
       R"("region":"door","occupancy":9,"duration":4.5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(broker::EventMessage("cam", c.event), c.expected) << c.what;
}

}  // namespace
}  // namespace ordalo
