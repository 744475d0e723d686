// The message text both sinks write, and which frames carry results.
#include <gtest/gtest.h>
#include <ordalo/broker/result_message.h>

#include <cmath>
#include <limits>

namespace ordalo {
namespace {

using frames::Box;
using frames::Detections;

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
  Detections two = one;
  two.boxes.push_back({-3, 0, 1, 2, "a \"quoted\"\\label\n", 1.0f});
  Detections odd_scores;
  odd_scores.boxes.push_back({0, 0, 0, 0, "", std::numeric_limits<float>::quiet_NaN()});
  odd_scores.boxes.push_back({0, 0, 0, 0, "", std::numeric_limits<float>::infinity()});
  odd_scores.boxes.push_back({0, 0, 0, 0, "", 1e-7f});
  odd_scores.boxes.push_back({0, 0, 0, 0, "", 0.1f + 0.2f});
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
  for (float score : {0.9f, 0.1f, 1.0f / 3.0f, 0.123456789f, 3.4e38f, 1.17549435e-38f, -0.0f}) {
    Detections d;
    d.boxes.push_back({0, 0, 0, 0, "", score});
    const std::string text = broker::ResultMessage("s", 0, d);
    const size_t at = text.find("\"score\":") + 8;
    const float back = std::strtof(text.c_str() + at, nullptr);
    EXPECT_EQ(back, score) << text;
  }
}

// The stream time travels with the time stamp, so that a reader need not
// know each source's time base (1/12800 for MP4, 1/90000 over UDP, ...).
TEST(ResultMessageTest, CarriesTheTimeBaseAndTheTimeInSeconds) {
  struct TimeCase {
    const char* what;
    int64_t pts;
    frames::FrameTime time;
    const char* expected_keys;
  };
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
    EXPECT_NE(text.find(c.expected_keys), std::string::npos) << c.what << ": " << text;
  }

  auto frame = ODFrameInfo::Create("s", false, nullptr);
  ASSERT_NE(frame, nullptr);
  frame->timestamp = 1024;
  EXPECT_EQ(broker::FrameTimeOf(*frame), nullptr);
  EXPECT_NE(broker::FrameResultMessage(*frame, Detections{}).find(R"("time_base":null)"),
            std::string::npos);
  frame->collection.Add(frames::kFrameTime.name(), frames::FrameTime{1024, 1, 12800});
  EXPECT_NE(broker::FrameResultMessage(*frame, Detections{})
                .find(R"("pts":1024,"time_base":[1,12800],"time":0.08,)"),
            std::string::npos);
}

TEST(ResultMessageTest, FrameDetectionsOnlyForTheRecordUnderItsTag) {
  auto frame = ODFrameInfo::Create("s", false, nullptr);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(broker::FrameDetections(*frame), nullptr);

  auto wrong_type = ODFrameInfo::Create("s", false, nullptr);
  wrong_type->collection.Add(frames::kDetections.name(), 42);
  EXPECT_EQ(broker::FrameDetections(*wrong_type), nullptr);

  Detections d;
  d.frame_width = 7;
  frame->collection.Add(frames::kDetections.name(), d);
  const Detections* found = broker::FrameDetections(*frame);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->frame_width, 7);
}

}  // namespace
}  // namespace ordalo
