// MqttPublisher against a real mosquitto on a loopback port: every message
// arrives with its exact text and topic, at every QoS; topics; parameters.
#include <gtest/gtest.h>
#include <ordalo/broker/mqtt_publisher.h>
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

class MqttPublisherTest : public test::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    test::RegisterStampModule();
    ASSERT_TRUE(broker_.Start());
  }

  // S -> D (stamps results, none on multiples of 4) -> P (the publisher).
  std::string Graph(const std::string& publisher_params, int parallelism = 1) {
    // The publisher's parameters are pasted in as a complete JSON object, unlike a single value. D
    // and P share the same parallelism.
    return R"({
      "S": {"class_name": "TestSource", "next_modules": ["D"]},
      "D": {"class_name": "StampDetections", "parallelism": )" +
           std::to_string(parallelism) + R"(, "next_modules": ["P"],
            "custom_params": {"skip_every": 4}},
      "P": {"class_name": "MqttPublisher", "parallelism": )" +
           std::to_string(parallelism) + R"(, "custom_params": )" + publisher_params + R"(}
    })";
  }

  std::string Port() const { return std::to_string(broker_.port()); }

  // Null if P is missing or of another class; the pipeline must have been built first.
  broker::MqttPublisher* Publisher() {
    return dynamic_cast<broker::MqttPublisher*>(pipeline_->GetModule("P"));
  }

  test::MosquittoBroker broker_;
};

TEST_F(MqttPublisherTest, EveryMessageArrivesExactlyOnceOnItsStreamsTopicAtEveryQos) {
  for (int qos = 0; qos <= 2; ++qos) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    CapturingLogSink logs;
    TestSubscriber subscriber;
    // A broker delivers at the lower of the publishing and the subscribed QoS, so the subscriber
    // asks for the same level; otherwise the check of m.qos below could not hold.
    ASSERT_TRUE(subscriber.Subscribe(broker_.port(), "results/#", qos));
    // Each round has its own client id, pub-0 to pub-2, because a broker drops an existing session
    // when the same id connects again.
    ASSERT_TRUE(Build(Graph(R"({"port": )" + Port() + R"(, "qos": )" + std::to_string(qos) +
                                R"(, "topic": "results/{stream_id}/boxes", "client_id": "pub-)" +
                                std::to_string(qos) + R"("})",
                            2)));
    ASSERT_TRUE(pipeline_->Start());
    // Messages published before the connection is up would be counted as lost, and Lost must stay
    // 0.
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
        // Of 80 frames the 20 multiples of 4 carry no results, so each stream gives 60 messages
        // and the three together 180.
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
    // Arrival at the subscriber and acknowledgement to the publisher are separate events, so
    // Delivered may lag behind and gets its own wait.
    ASSERT_TRUE(WaitFor([&] { return publisher->Delivered() == total; }));
    pipeline_->Stop();

    // Order is promised within a stream but not between streams, so the payloads are compared
    // topic by topic.
    std::map<std::string, std::vector<std::string>> received;
    for (const auto& m : subscriber.Messages()) {
      received[m.topic].push_back(m.payload);
      EXPECT_EQ(m.qos, qos) << m.topic;
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(publisher->Published(), total);
    EXPECT_EQ(publisher->Lost(), 0u);
    EXPECT_TRUE(logs.Messages(SEVERITY_WARNING, "BROKER").empty());
    EXPECT_TRUE(logs.Has(SEVERITY_INFO, "[pipe/P]: connected to [127.0.0.1:" + Port() + "]"));
    // Nothing arrives late or twice.
    EXPECT_EQ(subscriber.Count(), total);
    // The next round builds a new pipeline with the same stream names. The handlers are dropped
    // along with the pipeline they were made for.
    pipeline_.reset();
    handlers_.clear();
  }
}

TEST_F(MqttPublisherTest, TopicCarriesTheStreamIdAsPatternOrAfterAPrefix) {
  struct Case {
    std::string topic;
    std::string stream_id;
    std::string expected;
  };
  // A topic without the placeholder is a prefix: the stream id follows after one slash, which is
  // not doubled if the topic already ends in one. With the placeholder, every occurrence is
  // replaced. Slashes in an id stay and make further topic levels, while + and # become
  // underscores, since MQTT reserves them as wildcards and forbids them in a topic to publish to.
  const std::vector<Case> cases = {
      {"", "cam-0", "ordalo/cam-0/detections"},  // the default
      {"plant/line-3", "cam-0", "plant/line-3/cam-0"},
      {"plant/", "cam-0", "plant/cam-0"},
      {"{stream_id}", "rtsp://host:554/live", "rtsp://host:554/live"},
      {"a/{stream_id}/b/{stream_id}", "x", "a/x/b/x"},
      {"w/{stream_id}", "cam+1#2", "w/cam_1_2"},
  };
  for (const auto& c : cases) {
    broker::MqttPublisher publisher("P");
    ModuleParamSet params = {{"port", Port()}};
    // An empty topic in the table means that the parameter is left out, because an empty value
    // would be refused by Open.
    if (!c.topic.empty()) params["topic"] = c.topic;
    ASSERT_TRUE(publisher.Open(params)) << c.topic;
    EXPECT_EQ(publisher.TopicFor(c.stream_id), c.expected) << c.topic;
    publisher.Close();
  }
}

TEST_F(MqttPublisherTest, RefusesBadParametersNamingThem) {
  struct Case {
    ModuleParamSet params;
    std::string error;
  };
  // Each case breaks one rule, so that its message is the one logged. 18x shows that a number must
  // fill the whole value. HOME is normally set, so that case gets past the lookup and fails for
  // want of a username. A and b need not exist, as giving both is refused already.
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
      {{{"reconnect_min_s", "5"}, {"reconnect_max_s", "2"}},
       "[P]: parameter [reconnect_max_s] (2) must not be below [reconnect_min_s] (5)"},
      {{{"max_pending", "0"}},
       "[P]: parameter [max_pending] must be an integer from 1 to 10000000, not [0]"},
      {{{"qso", "1"}}, "[P]: unknown parameter [qso]"},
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
    CapturingLogSink logs;
    broker::MqttPublisher publisher("P");
    // CheckParamSet refuses all of these, including the unset variable and the unreadable password
    // file, so it looks beyond the text of the parameters.
    EXPECT_FALSE(publisher.CheckParamSet(c.params)) << c.error;
    EXPECT_FALSE(publisher.Open(c.params)) << c.error;
    EXPECT_TRUE(logs.Has(SEVERITY_ERROR, c.error)) << c.error;
    // A refused Open must not leave a connection behind.
    EXPECT_FALSE(publisher.Connected());
  }
}

TEST_F(MqttPublisherTest, TakesThePasswordFromAFileBesideTheGraphAndNeverLogsIt) {
  test::TempDir dir;
  const std::string secret = "s3cr3t-Pa55";
  dir.Write("broker.pass", secret + "\n");
  CapturingLogSink logs;
  broker::MqttPublisher publisher("P");
  // There is no graph file here, so json_file_dir is given by hand; the relative name of the
  // password file is resolved against it.
  ASSERT_TRUE(publisher.Open({{"port", Port()},
                              {"username", "ordalo"},
                              {"password_file", "broker.pass"},
                              {"json_file_dir", dir.path() + "/"}}));
  ASSERT_TRUE(WaitFor([&] { return publisher.Connected(); }));
  // Closed before the logs are searched, so that messages logged while connecting and while
  // closing are covered as well.
  publisher.Close();
  for (const auto& log : logs.Logs()) EXPECT_EQ(log.message.find(secret), std::string::npos);
}

}  // namespace
}  // namespace ordalo
