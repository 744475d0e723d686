// MqttPublisher against a real mosquitto on a loopback port: every message
// arrives with its exact text and topic, at every QoS; topics; parameters.
#include <gtest/gtest.h>
#include <ordalo/broker/mqtt_publisher.h>
#include <ordalo/broker/result_message.h>
#include <ordalo/frames/events.h>
#include <ordalo/ordalo_pipeline.h>

#include <cstdlib>
#include <map>
#include <set>

#include "stamp_module.h"
#include "test_broker.h"
#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::ExpectedMessage;
using test::ManualHandler;
using test::Stamped;
using test::TestSubscriber;
using test::WaitFor;

// GoogleTest makes a new fixture for each test, so no test sees another's broker or messages. Some
// tests run the publisher as module P of a built pipeline and find its log lines under "[pipe/P]";
// the others open a bare publisher themselves, which logs as "[P]".
class MqttPublisherTest : public test::PipelineFixture {
 protected:
  // The graph names StampDetections by class, so the module has to be registered before a test
  // calls Build. If the broker does not start, the fatal assertion here keeps the test body from
  // running.
  void SetUp() override {
    PipelineFixture::SetUp();
    test::RegisterStampModule();
    ASSERT_TRUE(broker_.Start());
  }

  // S -> D (stamps results, none on multiples of 4) -> P (the publisher).
  std::string Graph(const std::string& publisher_params, int parallelism = 1) {
    // publisher_params is pasted in as it is, so it must be a whole JSON object with its braces.
    // The parallelism applies to D and P alike; S is left without one.
    return R"({
      "S": {"class_name": "TestSource", "next_modules": ["D"]},
      "D": {"class_name": "StampDetections", "parallelism": )" +
           std::to_string(parallelism) + R"(, "next_modules": ["P"],
            "custom_params": {"skip_every": 4}},
      "P": {"class_name": "MqttPublisher", "parallelism": )" +
           std::to_string(parallelism) + R"(, "custom_params": )" + publisher_params + R"(}
    })";
  }

  // Text rather than a number, because it goes into JSON, parameter sets and expected log lines.
  std::string Port() const { return std::to_string(broker_.port()); }

  broker::MqttPublisher* Publisher() {
    // The cast gives null if P is not an MqttPublisher. The pointer belongs to the pipeline: it
    // can still be used after Stop, but not once pipeline_ is reset.
    return dynamic_cast<broker::MqttPublisher*>(pipeline_->GetModule("P"));
  }

  test::MosquittoBroker broker_;
};

// The three rounds share one broker, while each has its own log sink, subscriber, pipeline and
// client id.
TEST_F(MqttPublisherTest, EveryMessageArrivesExactlyOnceOnItsStreamsTopicAtEveryQos) {
  for (int qos = 0; qos <= 2; ++qos) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    CapturingLogSink logs;
    TestSubscriber subscriber;
    // The subscription must exist before anything is published, since a broker passes messages
    // that are not retained only to those already subscribed. It asks for the round's own QoS
    // because a broker delivers at the lower of the publisher's and the subscriber's; a lower one
    // here would break the check of m.qos below.
    ASSERT_TRUE(subscriber.Subscribe(broker_.port(), "results/#", qos));
    // Parallelism 2 puts D and P under concurrent processing, and the order within a stream must
    // still hold.
    ASSERT_TRUE(Build(Graph(R"({"port": )" + Port() + R"(, "qos": )" + std::to_string(qos) +
                                R"(, "topic": "results/{stream_id}/boxes", "client_id": "pub-)" +
                                std::to_string(qos) + R"("})",
                            2)));
    ASSERT_TRUE(pipeline_->Start());
    // At QoS 0 a message made while disconnected is lost, so the first frame has to wait for the
    // connection.
    ASSERT_TRUE(WaitFor([&] { return Publisher()->Connected(); }));
    constexpr int kStreams = 3;
    constexpr int64_t kFrames = 80;
    std::map<std::string, std::vector<std::string>> expected;  // topic -> payloads in order
    size_t total = 0;
    for (int s = 0; s < kStreams; ++s) {
      const std::string id = "cam-" + std::to_string(s);
      ManualHandler* cam = Stream("S", id);
      for (int64_t t = 0; t < kFrames; ++t) {
        ASSERT_TRUE(cam->Send(t));
        // Frames without results make no message. Of the timestamps 0 to 79, the 20 multiples of 4
        // are skipped, which leaves 60 messages a stream and a total of 180.
        if (Stamped(t, 4)) {
          expected["results/" + id + "/boxes"].push_back(ExpectedMessage(id, t));
          ++total;
        }
      }
      ASSERT_TRUE(cam->SendEos());
    }
    ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, kStreams));
    ASSERT_TRUE(subscriber.WaitCount(total));
    broker::MqttPublisher* publisher = Publisher();
    // The subscriber may have a message before the publisher has processed its acknowledgement, so
    // the delivered count is waited for separately, and before Stop.
    ASSERT_TRUE(WaitFor([&] { return publisher->Delivered() == total; }));
    pipeline_->Stop();

    // Grouping by topic keeps the order within each stream and ignores how the streams interleave,
    // which is not fixed.
    std::map<std::string, std::vector<std::string>> received;
    for (const auto& m : subscriber.Messages()) {
      received[m.topic].push_back(m.payload);
      EXPECT_EQ(m.qos, qos) << m.topic;
    }
    // One comparison covers topics, payload text, order within a topic, and missing or repeated
    // messages.
    EXPECT_EQ(received, expected);
    EXPECT_EQ(publisher->Published(), total);
    EXPECT_EQ(publisher->Lost(), 0u);
    EXPECT_TRUE(logs.Messages(SEVERITY_WARNING, "BROKER").empty());
    EXPECT_TRUE(logs.Has(SEVERITY_INFO, "[pipe/P]: connected to [127.0.0.1:" + Port() + "]"));
    // Nothing arrives late or twice.
    EXPECT_EQ(subscriber.Count(), total);
    // The next round builds a new pipeline with the same stream ids, so the old pipeline and the
    // handlers kept for it must go first.
    pipeline_.reset();
    handlers_.clear();
  }
}

// The topics are only computed here, never published to, so no case waits for a connection.
TEST_F(MqttPublisherTest, TopicCarriesTheStreamIdAsPatternOrAfterAPrefix) {
  struct Case {
    std::string topic;
    std::string stream_id;
    std::string expected;
  };
  // Every {stream_id} in the pattern is replaced; a topic without one is a prefix, and the id
  // follows after exactly one "/", whether or not the prefix ends in one. "+" and "#" in an id
  // become "_" because they are wildcards, which a topic name may not hold. The id with a NUL
  // needs its explicit length of 5, or the string would end at "cam".
  const std::vector<Case> cases = {
      {"", "cam-0", "ordalo/cam-0/detections"},  // the default
      {"plant/line-3", "cam-0", "plant/line-3/cam-0"},
      {"plant/", "cam-0", "plant/cam-0"},
      {"{stream_id}", "rtsp://host:554/live", "rtsp://host:554/live"},
      {"a/{stream_id}/b/{stream_id}", "x", "a/x/b/x"},
      {"w/{stream_id}", "cam+1#2", "w/cam_1_2"},
      // NUL and the other control characters, one "_" each; C1 controls
      // are two bytes of UTF-8 and one character.
      {"w/{stream_id}", std::string("cam\0x", 5), "w/cam_x"},
      {"w/{stream_id}", "a\x01\x1f\x7f\tb\n", "w/a____b_"},
      {"w/{stream_id}", "a\xc2\x85\xc2\x9f", "w/a__"},
      // Other characters stay, "/" a level separator as before.
      {"w/{stream_id}", "caf\xc3\xa9\xc2\xa0/2", "w/caf\xc3\xa9\xc2\xa0/2"},
  };
  for (const auto& c : cases) {
    broker::MqttPublisher publisher("P");
    ModuleParamSet params = {{"port", Port()}};
    // An empty topic stands for leaving the parameter out, which selects the default; passing it
    // as an empty string would make Open fail.
    if (!c.topic.empty()) params["topic"] = c.topic;
    ASSERT_TRUE(publisher.Open(params)) << c.topic;
    EXPECT_EQ(publisher.TopicFor(c.stream_id), c.expected) << c.topic;
    publisher.Close();
  }
}

// For tests that call Process themselves. The detections are made from t alone, so ExpectedMessage
// with the same stream id and t gives the payload to expect.
std::shared_ptr<ODFrameInfo> FrameWithResults(const std::string& stream_id, int64_t t) {
  auto frame = ODFrameInfo::Create(stream_id, false, nullptr);
  frame->timestamp = t;
  frames::kDetections.Put(*frame, test::StampFor(t));
  return frame;
}

// Each event is a message of its own on the events topic, after the frame's
// detections message; an empty events topic publishes none.
TEST_F(MqttPublisherTest, EachEventIsAMessageOnTheEventsTopic) {
  struct Case {
    const char* what;
    ModuleParamSet params;
    std::string events_topic;  // empty: no events expected
  };
  // The events topic follows the same pattern and prefix rules as the detections topic, except
  // that an empty value is allowed and turns events off.
  const std::vector<Case> cases = {
      {"default topic", {}, "ordalo/cam-1/events"},
      {"a pattern", {{"events_topic", "site/{stream_id}/ev"}}, "site/cam-1/ev"},
      {"a prefix", {{"events_topic", "counts"}}, "counts/cam-1"},
      {"turned off", {{"events_topic", ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSubscriber subscriber;
    // Listening to "#" also catches a message sent to a wrong topic, such as an event published
    // although events are off. The wildcard does not match the broker's own topics that begin with
    // "$".
    ASSERT_TRUE(subscriber.Subscribe(broker_.port(), "#", 1));
    broker::MqttPublisher publisher("P");
    ModuleParamSet params = c.params;
    params["port"] = Port();
    params["qos"] = "1";
    ASSERT_TRUE(publisher.Open(params));
    // With events turned off, the topic returned is empty too.
    EXPECT_EQ(publisher.EventsTopicFor("cam-1"), c.events_topic);
    ASSERT_TRUE(WaitFor([&] { return publisher.Connected(); }));
    std::vector<frames::Event> events(2);
    events[0].region = "door";
    events[0].direction = "in";
    events[0].track_id = 3;
    events[0].label = "person";
    events[0].pts = 5;
    events[0].timed = true;
    events[0].time = 0.2;
    // The second event is a copy with another kind, region and occupancy, so the two payloads
    // differ and a swapped order would show.
    events[1] = events[0];
    events[1].kind = frames::Event::Kind::kZoneEntered;
    events[1].region = "bench";
    events[1].occupancy = 1;
    auto frame = FrameWithResults("cam-1", 5);
    frames::kEvents.Put(*frame, frames::Events{events});
    EXPECT_EQ(publisher.Process(frame), 0);
    // A frame with events alone.
    auto bare = ODFrameInfo::Create("cam-1", false, nullptr);
    // This frame has no detections, so it must add one event message and no detections message.
    bare->timestamp = 6;
    frames::kEvents.Put(*bare, frames::Events{{events[0]}});
    EXPECT_EQ(publisher.Process(bare), 0);

    // With events on, four messages are expected: the detections and two events of the first
    // frame, then the single event of the bare one. With events off, only the detections message
    // remains.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"ordalo/cam-1/detections", ExpectedMessage("cam-1", 5)}};
    if (!c.events_topic.empty()) {
      for (const frames::Event& e : {events[0], events[1], events[0]}) {
        expected.emplace_back(c.events_topic, broker::EventMessage("cam-1", e));
      }
    }
    ASSERT_TRUE(subscriber.WaitCount(expected.size()));
    ASSERT_TRUE(WaitFor([&] { return publisher.Delivered() == expected.size(); }));
    publisher.Close();
    // Kept as one list rather than by topic, so the order between detections and events is checked
    // as well.
    std::vector<std::pair<std::string, std::string>> received;
    for (const auto& m : subscriber.Messages()) received.emplace_back(m.topic, m.payload);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(publisher.Published(), expected.size());
    EXPECT_EQ(publisher.Lost(), 0u);
  }
}

// Open on an open publisher closes the first connection before the next one
// takes the new parameters (those not given back at their defaults); an Open
// that refuses its parameters leaves the running connection alone.
TEST_F(MqttPublisherTest, OpenAgainReconnectsWithTheNewParametersAndARefusedOneKeepsTheOld) {
  CapturingLogSink logs;
  TestSubscriber subscriber;
  ASSERT_TRUE(subscriber.Subscribe(broker_.port(), "#", 1));
  broker::MqttPublisher publisher("P");
  ASSERT_TRUE(publisher.Open({{"port", Port()}, {"topic", "first/"}, {"qos", "1"}}));
  ASSERT_TRUE(WaitFor([&] { return publisher.Connected(); }));
  // Nothing waits for this message to be delivered before the next Open, yet it must arrive: the
  // subscriber below expects all three.
  EXPECT_EQ(publisher.Process(FrameWithResults("cam", 1)), 0);

  // Leaving out qos puts it back to its default of 0, which the received QoS of the second and
  // third messages confirms.
  ASSERT_TRUE(publisher.Open({{"port", Port()}, {"topic", "second/"}}));
  ASSERT_TRUE(WaitFor([&] { return publisher.Connected(); }));
  EXPECT_EQ(publisher.TopicFor("cam"), "second/cam");
  EXPECT_EQ(publisher.Process(FrameWithResults("cam", 2)), 0);

  // The wildcard makes this Open fail. The connection is then checked at once, without WaitFor,
  // because it must not have dropped even briefly.
  EXPECT_FALSE(publisher.Open({{"port", Port()}, {"topic", "third/#"}}));
  EXPECT_TRUE(publisher.Connected());
  EXPECT_EQ(publisher.TopicFor("cam"), "second/cam");
  EXPECT_EQ(publisher.Process(FrameWithResults("cam", 3)), 0);
  ASSERT_TRUE(subscriber.WaitCount(3));
  publisher.Close();

  const auto messages = subscriber.Messages();
  ASSERT_EQ(messages.size(), 3u);
  const std::vector<std::pair<std::string, int>> expected = {
      {"first/cam", 1}, {"second/cam", 0}, {"second/cam", 0}};
  // Messages were sent with timestamps 1, 2 and 3, so the one at index i carries timestamp i + 1.
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].topic, expected[i].first) << i;
    EXPECT_EQ(messages[i].qos, expected[i].second) << i;
    EXPECT_EQ(messages[i].payload, ExpectedMessage("cam", static_cast<int64_t>(i) + 1)) << i;
  }
  // The figures count from the latest Open that succeeded.
  EXPECT_EQ(publisher.Published(), 2u);
  EXPECT_EQ(publisher.Lost(), 0u);
  // One connection for each Open that succeeded; the refused one must not have caused another.
  EXPECT_EQ(logs.Count("[P]: connected to [127.0.0.1:" + Port() + "]"), 2u);
}

TEST_F(MqttPublisherTest, TopicsTheProtocolCannotCarryAreRefusedWithTheReasonOncePerStream) {
  // "t/" + id: the longest topic has 65535 bytes.
  const std::string longest(65533, 'x');
  struct Case {
    std::string stream_id;
    std::string topic;  // where its messages arrive; empty: refused
    std::string warning;
  };
  // With the two bytes of "t/", an id of 65533 bytes just fits at 65535, and one more byte is
  // refused. A NUL is replaced and the message goes out, but the byte 0xff can never occur in
  // UTF-8, so that topic is refused. Warnings show only the first 64 bytes of an overlong id,
  // followed by its full size.
  const std::vector<Case> cases = {
      {"cam-ok", "t/cam-ok", ""},
      {std::string("cam\0x", 5), "t/cam_x", ""},
      {longest, "t/" + longest, ""},
      {longest + "y", "",
       "[P]: cannot publish the messages of stream [" + std::string(64, 'x') +
           "... (65534 bytes)] to [127.0.0.1:" + Port() +
           "]: the topic is 65536 bytes long, more than the 65535 an MQTT topic can hold; "
           "counting them lost"},
      {std::string(70000, 'z'), "",
       "[P]: cannot publish the messages of stream [" + std::string(64, 'z') +
           "... (70000 bytes)] to [127.0.0.1:" + Port() +
           "]: the topic is 70002 bytes long, more than the 65535 an MQTT topic can hold; "
           "counting them lost"},
      {"cam\xff", "",
       "[P]: cannot publish the messages of stream [cam\xff] to [127.0.0.1:" + Port() +
           "]: the topic is not valid UTF-8; counting them lost"},
  };
  // More than one message per stream is needed to show that the warning is not repeated.
  constexpr uint64_t kMessages = 3;
  CapturingLogSink logs;
  TestSubscriber subscriber;
  ASSERT_TRUE(subscriber.Subscribe(broker_.port(), "t/#", 1));
  broker::MqttPublisher publisher("P");
  ASSERT_TRUE(publisher.Open({{"port", Port()}, {"qos", "1"}, {"topic", "t/"}}));
  ASSERT_TRUE(WaitFor([&] { return publisher.Connected(); }));
  std::map<std::string, size_t> expected;  // topic -> messages
  size_t refused = 0;
  // The streams take turns, so the publisher must remember for each stream that it has warned, not
  // just for the latest one.
  for (uint64_t t = 0; t < kMessages; ++t) {
    for (const auto& c : cases) {
      // Process returns 0 for a refused topic too: the loss is counted and is not an error of the
      // module.
      EXPECT_EQ(publisher.Process(FrameWithResults(c.stream_id, static_cast<int64_t>(t))), 0);
      if (c.topic.empty()) {
        ++refused;
      } else {
        ++expected[c.topic];
      }
    }
  }
  // Three of the six streams are refused, so of 18 messages 9 are lost and 9 delivered.
  const size_t delivered = kMessages * cases.size() - refused;
  ASSERT_TRUE(subscriber.WaitCount(delivered));
  ASSERT_TRUE(WaitFor([&] { return publisher.Delivered() == delivered; }));
  for (const auto& c : cases) {
    frames::Deliveries d;
    // The figures are looked up by the original stream id, not by the topic with its replaced
    // characters.
    ASSERT_TRUE(publisher.GetStreamDeliveries(c.stream_id, &d));
    EXPECT_EQ(d.lost, c.topic.empty() ? kMessages : 0u) << c.warning;
    EXPECT_EQ(d.sent, c.topic.empty() ? 0u : kMessages) << c.warning;
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.Count(c.warning), 1u) << c.warning;
    }
  }
  publisher.Close();
  EXPECT_EQ(publisher.Lost(), refused);
  EXPECT_EQ(publisher.Published(), publisher.Delivered() + publisher.Lost());
  std::map<std::string, size_t> received;
  for (const auto& m : subscriber.Messages()) ++received[m.topic];
  EXPECT_EQ(received, expected);
  // A refused topic is no outage: nothing is said about the broker but the
  // total at Close.
  EXPECT_EQ(logs.Count("cannot publish to"), 0u);
  // One warning for each of the three refused streams and one for the total. OnEos is not called
  // here, and the count leaves no room for a summary line per stream.
  EXPECT_EQ(logs.Messages(SEVERITY_WARNING, "BROKER").size(), 3u + 1u);
}

TEST_F(MqttPublisherTest, RefusesBadParametersNamingThem) {
  struct Case {
    ModuleParamSet params;
    std::string error;
  };
  // The texts are compared in full, so rewording an error or adding a parameter to the known list
  // means changing them here. The literal with \x01 is split in two because a hex escape would
  // otherwise take the following "b" as another digit. In the errors a control character appears
  // escaped, while the byte 0xff is passed through as it is.
  const std::vector<Case> cases = {
      {{{"port", "0"}}, "[P]: parameter [port] must be an integer from 1 to 65535, not [0]"},
      {{{"port", "18x"}}, "[P]: parameter [port] must be an integer from 1 to 65535, not [18x]"},
      {{{"qos", "3"}}, "[P]: parameter [qos] must be an integer from 0 to 2, not [3]"},
      {{{"keepalive", "2"}},
       "[P]: parameter [keepalive] must be an integer from 5 to 65535, not [2]"},
      {{{"retain", "1"}}, "[P]: parameter [retain] must be true or false, not [1]"},
      {{{"host", ""}}, "[P]: parameter [host] must not be empty"},
      {{{"topic", "a/#"}}, "[P]: parameter [topic] must be a topic name without + or #, not [a/#]"},
      {{{"topic", ""}}, "[P]: parameter [topic] must be a topic name without + or #, not []"},
      {{{"topic",
         "a\x01"
         "b"}},
       "[P]: parameter [topic] must be valid UTF-8 without control characters, at most 65535 "
       "bytes, not [a\\x01b]"},
      {{{"topic", "a/\xff"}},
       "[P]: parameter [topic] must be valid UTF-8 without control characters, at most 65535 "
       "bytes, not [a/\xff]"},
      {{{"events_topic", "a/+/events"}},
       "[P]: parameter [events_topic] must be a topic name without + or #, not [a/+/events]"},
      {{{"events_topic", "e/\xff"}},
       "[P]: parameter [events_topic] must be valid UTF-8 without control characters, at most "
       "65535 bytes, not [e/\xff]"},
      {{{"reconnect_min_s", "5"}, {"reconnect_max_s", "2"}},
       "[P]: parameter [reconnect_max_s] (2) must not be below [reconnect_min_s] (5)"},
      {{{"max_pending", "0"}},
       "[P]: parameter [max_pending] must be an integer from 1 to 10000000, not [0]"},
      {{{"qso", "1"}},
       "[P]: unknown parameter [qso]; known parameters: host, port, client_id, qos, retain, "
       "topic, events_topic, keepalive, username, password_env, password_file, reconnect_min_s, "
       "reconnect_max_s, max_pending, connect_timeout_ms, close_timeout_ms"},
      {{{"username", "u"}, {"password_env", "ORDALO_TEST_SURELY_UNSET_VARIABLE"}},
       "[P]: environment variable [ORDALO_TEST_SURELY_UNSET_VARIABLE] of parameter "
       "[password_env] is not set"},
      {{{"username", "u"}, {"password_env", "A"}, {"password_file", "b"}},
       "[P]: parameters [password_env] and [password_file] exclude each other"},
      {{{"password_file", "/no/such/file"}, {"username", "u"}},
       "[P]: cannot read the password file [/no/such/file]"},
      {{{"password_env", "HOME"}}, "[P]: a password needs parameter [username]"},
  };
  for (const auto& c : cases) {
    // A new sink and publisher for each case, so that an error logged for an earlier case cannot
    // satisfy this one.
    CapturingLogSink logs;
    broker::MqttPublisher publisher("P");
    // The parameters must be refused both by the check alone and by Open.
    EXPECT_FALSE(publisher.CheckParamSet(c.params)) << c.error;
    EXPECT_FALSE(publisher.Open(c.params)) << c.error;
    EXPECT_TRUE(logs.Has(SEVERITY_ERROR, c.error)) << c.error;
    EXPECT_FALSE(publisher.Connected());
  }
}

TEST_F(MqttPublisherTest, TakesThePasswordFromAFileBesideTheGraphAndNeverLogsIt) {
  test::TempDir dir;
  const std::string secret = "s3cr3t-Pa55";
  dir.Write("broker.pass", secret + "\n");
  CapturingLogSink logs;
  broker::MqttPublisher publisher("P");
  // The password file is given by its bare name and found through json_file_dir. Open fails when
  // it cannot read the file, so its success shows that the name was resolved against that
  // directory.
  ASSERT_TRUE(publisher.Open({{"port", Port()},
                              {"username", "ordalo"},
                              {"password_file", "broker.pass"},
                              {"json_file_dir", dir.path() + "/"}}));
  ASSERT_TRUE(WaitFor([&] { return publisher.Connected(); }));
  publisher.Close();
  // Searched after Close, so that messages logged while opening, connecting and closing are all
  // covered.
  for (const auto& log : logs.Logs()) EXPECT_EQ(log.message.find(secret), std::string::npos);
}

}  // namespace
}  // namespace ordalo
