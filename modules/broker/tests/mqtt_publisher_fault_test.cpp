// MqttPublisher when the broker goes away and comes back: the pipeline keeps
// running, losses are counted and reported, and the publisher reconnects.
#include <gtest/gtest.h>
#include <ordalo/broker/mqtt_publisher.h>
#include <ordalo/ordalo_pipeline.h>

#include "stamp_module.h"
#include "test_broker.h"
#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::ExpectedMessage;
using test::ManualHandler;
using test::TestSubscriber;
using test::WaitFor;

class MqttPublisherFaultTest : public test::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    test::RegisterStampModule();
    // The broker has to run before a graph is built, because BuildWith puts its port into the
    // parameters. If it fails to start, gtest skips the test body.
    ASSERT_TRUE(broker_.Start());
  }

  // S -> D (every frame gets results) -> P, reconnecting every second.
  bool BuildWith(const std::string& extra_params) {
    // The extra parameters land inside the object after the last entry, so they must be empty or
    // begin with a comma. D gets no skip_every and falls back to 0, which makes the number of
    // messages equal the number of frames.
    return Build(R"({
      "S": {"class_name": "TestSource", "next_modules": ["D"]},
      "D": {"class_name": "StampDetections", "next_modules": ["P"]},
      "P": {"class_name": "MqttPublisher", "custom_params": {"port": )" +
                 std::to_string(broker_.port()) + R"(, "reconnect_max_s": 1)" + extra_params +
                 R"(}}
    })");
  }

  broker::MqttPublisher* Publisher() {
    return dynamic_cast<broker::MqttPublisher*>(pipeline_->GetModule("P"));
  }

  // This is how the publisher's log messages name the broker; the loopback address is what they
  // show when no host parameter is given.
  std::string Where() const { return "[127.0.0.1:" + std::to_string(broker_.port()) + "]"; }

  test::MosquittoBroker broker_;
};

TEST_F(MqttPublisherFaultTest, BrokerStoppedMidRunLosesMessagesWithoutStallingThenReconnects) {
  CapturingLogSink logs;
  ASSERT_TRUE(BuildWith(""));
  ASSERT_TRUE(pipeline_->Start());
  broker::MqttPublisher* publisher = Publisher();
  // A message published before the connection stands would count as lost and upset the exact
  // numbers below.
  ASSERT_TRUE(WaitFor([&] { return publisher->Connected(); }));
  ManualHandler* cam = Stream("S", "cam-0");
  {
    TestSubscriber before;
    ASSERT_TRUE(before.Subscribe(broker_.port(), "ordalo/#", 0));
    for (int64_t t = 0; t < 20; ++t) ASSERT_TRUE(cam->Send(t));
    // All 20 messages must have arrived before the broker stops, or some could be lost with it and
    // the count of 30 would no longer hold.
    ASSERT_TRUE(before.WaitCount(20));
  }

  broker_.Stop();
  // The publisher needs a moment to notice. Sending starts after that, so that each of the next 30
  // frames meets a known broken connection.
  ASSERT_TRUE(WaitFor([&] { return !publisher->Connected(); }));
  EXPECT_TRUE(WaitFor([&] {
    return logs.Has(SEVERITY_WARNING,
                    "[pipe/P]: lost the connection to " + Where() + "; reconnecting");
  }));
  // Every frame still goes through the whole pipeline.
  for (int64_t t = 20; t < 50; ++t) ASSERT_TRUE(cam->Send(t));
  ASSERT_TRUE(WaitFor([&] { return Done("cam-0").size() == 50u; }));
  EXPECT_EQ(publisher->Lost(), 30u);
  // The 30 losses of one outage give a single log message.
  EXPECT_EQ(logs.Count("[pipe/P]: cannot publish to " + Where()), 1u);

  // The port is fixed in the built graph, so the publisher can find the broker again just on the
  // port it had before.
  ASSERT_TRUE(broker_.Restart());
  ASSERT_TRUE(WaitFor([&] { return publisher->Connected(); }));
  // The first subscriber ended with its block, so a new one is needed, and it must be subscribed
  // before frame 50 is sent.
  TestSubscriber after;
  ASSERT_TRUE(after.Subscribe(broker_.port(), "ordalo/#", 0));
  for (int64_t t = 50; t < 60; ++t) ASSERT_TRUE(cam->Send(t));
  ASSERT_TRUE(after.WaitCount(10));
  ASSERT_TRUE(cam->SendEos());
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "cam-0"));
  std::vector<std::string> payloads;
  for (const auto& m : after.Messages()) payloads.push_back(m.payload);
  std::vector<std::string> expected;
  for (int64_t t = 50; t < 60; ++t) expected.push_back(ExpectedMessage("cam-0", t));
  // The list starts at 50: messages lost during the outage are dropped for good, not sent late
  // after the reconnect.
  EXPECT_EQ(payloads, expected);
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING,
                       "[pipe/P]: 30 of 60 messages of stream [cam-0] could not be "
                       "sent to " +
                           Where()));
  pipeline_->Stop();
  EXPECT_EQ(publisher->Lost(), 30u);
  // Published counts the lost messages too: 60 are 30 delivered, 20 before and 10 after the
  // outage, and 30 lost.
  EXPECT_EQ(publisher->Published(), 60u);
  EXPECT_EQ(publisher->Delivered(), 30u);
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[pipe/P]: 30 of 60 messages could not be sent to " +
                                             Where() + " (0 never acknowledged)"));
}

TEST_F(MqttPublisherFaultTest, QosOneBoundsMessagesABrokerLeavesUnacknowledgedAndLosesNoneOfThem) {
  CapturingLogSink logs;
  // With qos 1 a message stays pending until the broker acknowledges it, and max_pending caps how
  // many may wait.
  ASSERT_TRUE(BuildWith(R"(, "qos": 1, "max_pending": 10)"));
  ASSERT_TRUE(pipeline_->Start());
  broker::MqttPublisher* publisher = Publisher();
  ASSERT_TRUE(WaitFor([&] { return publisher->Connected(); }));
  TestSubscriber subscriber;
  // The subscription has to be complete before the pause, since a paused broker could not answer
  // it.
  ASSERT_TRUE(subscriber.Subscribe(broker_.port(), "ordalo/#", 1));
  // A broker that hangs: connected, and nothing acknowledged.
  broker_.Pause();
  ManualHandler* cam = Stream("S", "cam-1");
  for (int64_t t = 0; t < 25; ++t) ASSERT_TRUE(cam->Send(t));
  // All 25 frames get through while the broker hangs, which shows that a full queue drops messages
  // instead of blocking the pipeline.
  ASSERT_TRUE(WaitFor([&] { return Done("cam-1").size() == 25u; }));
  // Ten wait for the broker; the rest is dropped and counted.
  EXPECT_EQ(publisher->Lost(), 15u);
  EXPECT_EQ(publisher->Delivered(), 0u);
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING,
                       "[pipe/P]: cannot publish to " + Where() +
                           " (too many messages waiting for acknowledgement); counting lost "
                           "messages"));
  broker_.Resume();
  ASSERT_TRUE(WaitFor([&] { return publisher->Delivered() == 10u; }));
  ASSERT_TRUE(subscriber.WaitCount(10));
  std::vector<std::string> payloads;
  for (const auto& m : subscriber.Messages()) payloads.push_back(m.payload);
  std::vector<std::string> expected;
  for (int64_t t = 0; t < 10; ++t) expected.push_back(ExpectedMessage("cam-1", t));
  // The first ten are kept and the later ones dropped, so frames 0 to 9 arrive, in order.
  EXPECT_EQ(payloads, expected);
  ASSERT_TRUE(cam->SendEos());
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "cam-1"));
  EXPECT_TRUE(
      logs.Has(SEVERITY_WARNING,
               "[pipe/P]: 15 of 25 messages of stream [cam-1] could not be sent to " + Where()));
  pipeline_->Stop();
  EXPECT_EQ(publisher->Published(), 25u);
  EXPECT_EQ(publisher->Lost(), 15u);
  // Counted again after Stop, so that a message sent twice or late would show.
  EXPECT_EQ(subscriber.Count(), 10u);
}

TEST_F(MqttPublisherFaultTest, OpensWithoutABrokerConnectsWhenItComesAndClosesWhileItIsAway) {
  // SetUp started the broker, so its port is known; stopping it now leaves that port with nobody
  // answering.
  broker_.Stop();
  CapturingLogSink logs;
  {
    // Away all the time: Open succeeds, Close returns and reports the loss.
    broker::MqttPublisher publisher("P");
    // Being unable to connect does not fail Open. The short timeout keeps the test from waiting
    // long for a broker that won't come.
    ASSERT_TRUE(
        publisher.Open({{"port", std::to_string(broker_.port())}, {"connect_timeout_ms", "100"}}));
    EXPECT_TRUE(logs.Has(SEVERITY_WARNING,
                         "[P]: not connected to " + Where() + " yet; retrying in the background"));
    // The module is driven by hand without a pipeline, which is why its log messages begin with
    // [P] and not [pipe/P].
    auto frame = ODFrameInfo::Create("cam-2", false, nullptr);
    frame->timestamp = 1;
    frame->collection.Add(results::kDetectionsTag, test::StampFor(1));
    EXPECT_EQ(publisher.Process(frame), 0);
    // The report per stream is made at the end of the stream, so OnEos has to be called here as
    // the pipeline would do.
    publisher.OnEos("cam-2");
    publisher.Close();
    EXPECT_EQ(publisher.Lost(), 1u);
    EXPECT_TRUE(logs.Has(SEVERITY_WARNING,
                         "[P]: 1 of 1 messages of stream [cam-2] could not be sent to " + Where()));
  }
  broker::MqttPublisher publisher("P");
  // The retry interval is capped at one second so that the reconnect falls within the time WaitFor
  // allows.
  ASSERT_TRUE(publisher.Open({{"port", std::to_string(broker_.port())},
                              {"reconnect_max_s", "1"},
                              {"connect_timeout_ms", "0"}}));
  ASSERT_TRUE(broker_.Restart());
  EXPECT_TRUE(WaitFor([&] { return publisher.Connected(); }));
  publisher.Close();
  // The broker is still up here, so it is Close that ended the connection.
  EXPECT_FALSE(publisher.Connected());
}

}  // namespace
}  // namespace ordalo
