// MqttPublisher when the broker goes away and comes back: the pipeline keeps
// running, losses are counted and reported, and the publisher reconnects.
#include <gtest/gtest.h>
#include <ordalo/broker/mqtt_publisher.h>
#include <ordalo/ordalo_pipeline.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "stamp_module.h"
#include "test_broker.h"
#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::ExpectedMessage;
using test::ManualHandler;
using test::MosquittoBroker;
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
  broker_.Stop();
  CapturingLogSink logs;
  {
    // Away all the time: Open succeeds, Close returns and reports the loss.
    broker::MqttPublisher publisher("P");
    ASSERT_TRUE(
        publisher.Open({{"port", std::to_string(broker_.port())}, {"connect_timeout_ms", "100"}}));
    EXPECT_TRUE(logs.Has(SEVERITY_WARNING,
                         "[P]: not connected to " + Where() + " yet; retrying in the background"));
    auto frame = ODFrameInfo::Create("cam-2", false, nullptr);
    frame->timestamp = 1;
    frames::kDetections.Put(*frame, test::StampFor(1));
    EXPECT_EQ(publisher.Process(frame), 0);
    publisher.OnEos("cam-2");
    publisher.Close();
    EXPECT_EQ(publisher.Lost(), 1u);
    EXPECT_TRUE(logs.Has(SEVERITY_WARNING,
                         "[P]: 1 of 1 messages of stream [cam-2] could not be sent to " + Where()));
  }
  broker::MqttPublisher publisher("P");
  ASSERT_TRUE(publisher.Open({{"port", std::to_string(broker_.port())},
                              {"reconnect_max_s", "1"},
                              {"connect_timeout_ms", "0"}}));
  ASSERT_TRUE(broker_.Restart());
  EXPECT_TRUE(WaitFor([&] { return publisher.Connected(); }));
  publisher.Close();
  EXPECT_FALSE(publisher.Connected());
}

TEST_F(MqttPublisherFaultTest, CloseCountsWhatABrokerThatHangsNeverAcknowledged) {
  CapturingLogSink logs;
  broker::MqttPublisher publisher("P");
  ASSERT_TRUE(publisher.Open(
      {{"port", std::to_string(broker_.port())}, {"qos", "1"}, {"close_timeout_ms", "100"}}));
  ASSERT_TRUE(WaitFor([&] { return publisher.Connected(); }));
  broker_.Pause();
  for (int64_t t = 0; t < 5; ++t) {
    auto frame = ODFrameInfo::Create("cam-3", false, nullptr);
    frame->timestamp = t;
    frames::kDetections.Put(*frame, test::StampFor(t));
    EXPECT_EQ(publisher.Process(frame), 0);
  }
  frames::Deliveries d;
  ASSERT_TRUE(publisher.GetDeliveries(&d));
  EXPECT_EQ(d.unit, "messages");
  EXPECT_EQ(d.pending, 5u);
  publisher.Close();
  broker_.Resume();
  ASSERT_TRUE(publisher.GetDeliveries(&d));
  EXPECT_EQ(d.sent, 0u);
  EXPECT_EQ(d.lost, 5u);
  EXPECT_EQ(d.pending, 0u);
  EXPECT_EQ(publisher.Published(), publisher.Delivered() + publisher.Lost());
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[P]: 5 of 5 messages could not be sent to " + Where() +
                                             " (5 never acknowledged)"));
}

// Two outages of one kind in one run, at one QoS, on two streams whose
// frames alternate. Each outage comes while nothing is on its way, so which
// message is delivered and which lost is known exactly; the subscribers
// listen on the broker's side port and are subscribed before the publisher
// may reconnect, so they see everything the broker took.
enum class Fault {
  kAbsentAtStart,  // no broker at Open; the second outage is a crash
  kTerm,           // SIGTERM, restarted on the same port
  kKill,           // SIGKILL, restarted on the same port
  kFreeze,         // SIGSTOP, then SIGCONT: the connection stays up
};

struct OutageCase {
  const char* name;
  Fault fault;
  int qos;
};

class MqttPublisherOutageTest : public MqttPublisherFaultTest,
                                public testing::WithParamInterface<OutageCase> {
 protected:
  static constexpr int kBefore = 10;  // messages made while connected, before an outage
  static constexpr int kDuring = 40;  // made during it
  static constexpr int kAfter = 10;   // made after it ended
  // At QoS 1 and 2, the messages kept during an outage. QoS 0 gets room for
  // a whole burst: its messages wait only for the network thread to write.
  static constexpr int kMaxPending = 25;
  static constexpr int kMaxPendingQos0 = 1000;

  void Send(int n) {
    for (int i = 0; i < n; ++i, ++next_) {
      ASSERT_TRUE(cams_[next_ % 2]->Send(next_));
      made_.push_back(next_);
    }
    const auto half = static_cast<size_t>((next_ + 1) / 2);
    ASSERT_TRUE(WaitFor([&] {
      return Done("cam-a").size() == half &&
             Done("cam-b").size() == static_cast<size_t>(next_) - half;
    }));
  }

  std::string Id(int64_t t) const { return t % 2 == 0 ? "cam-a" : "cam-b"; }

  frames::Deliveries Totals() {
    frames::Deliveries d;
    EXPECT_TRUE(Publisher()->GetDeliveries(&d));
    return d;
  }

  // With the pipeline idle: the streams' figures add up to the totals, and
  // every message made is delivered, lost or pending.
  void ExpectFiguresAgree() {
    const frames::Deliveries total = Totals();
    frames::Deliveries a, b;
    ASSERT_TRUE(Publisher()->GetStreamDeliveries("cam-a", &a));
    ASSERT_TRUE(Publisher()->GetStreamDeliveries("cam-b", &b));
    EXPECT_EQ(a.sent + b.sent, total.sent);
    EXPECT_EQ(a.lost + b.lost, total.lost);
    EXPECT_EQ(a.pending + b.pending, total.pending);
    EXPECT_EQ(total.sent + total.lost + total.pending, made_.size());
    EXPECT_EQ(Publisher()->Published(), made_.size());
  }

  bool Settled() {
    const frames::Deliveries d = Totals();
    return d.pending == 0 && d.sent + d.lost == made_.size();
  }

  // The messages the subscribers have received, each counted once.
  std::set<std::string> Seen() {
    std::set<std::string> seen(received_.begin(), received_.end());
    if (subscriber_ != nullptr) {
      for (const auto& m : subscriber_->Messages()) seen.insert(m.payload);
    }
    return seen;
  }

  // Keeps what `subscriber_` received and drops it.
  void Collect() {
    if (subscriber_ == nullptr) return;
    for (const auto& m : subscriber_->Messages()) received_.push_back(m.payload);
    subscriber_.reset();
  }

  bool Subscribe() {
    subscriber_ = std::make_unique<TestSubscriber>();
    return subscriber_->Subscribe(broker_.side_port(), "ordalo/#", 2);
  }

  ManualHandler* cams_[2] = {nullptr, nullptr};
  int64_t next_ = 0;
  std::vector<int64_t> made_;
  std::unique_ptr<TestSubscriber> subscriber_;
  std::vector<std::string> received_;
};

TEST_P(MqttPublisherOutageTest, DeliversOrCountsEveryMessageOnceAndResumesAfterEachOutage) {
  const OutageCase c = GetParam();
  CapturingLogSink logs;
  if (c.fault == Fault::kAbsentAtStart) {
    broker_.Stop();
  } else {
    ASSERT_TRUE(Subscribe());
  }
  ASSERT_TRUE(BuildWith(R"(, "qos": )" + std::to_string(c.qos) + R"(, "max_pending": )" +
                        std::to_string(c.qos > 0 ? kMaxPending : kMaxPendingQos0) +
                        R"(, "close_timeout_ms": 10000, "connect_timeout_ms": )" +
                        (c.fault == Fault::kAbsentAtStart ? "0" : "10000")));
  ASSERT_TRUE(pipeline_->Start());
  broker::MqttPublisher* publisher = Publisher();
  cams_[0] = Stream("S", "cam-a");
  cams_[1] = Stream("S", "cam-b");

  std::set<int64_t> lost;  // the messages that must be counted lost
  int disconnections = 0, loss_outages = 0, gated_restarts = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("outage " + std::to_string(round + 1));
    const Fault fault = c.fault == Fault::kAbsentAtStart && round == 1 ? Fault::kKill : c.fault;
    if (!(c.fault == Fault::kAbsentAtStart && round == 0)) {
      ASSERT_TRUE(WaitFor([&] { return publisher->Connected(); }));
      Send(kBefore);
      ASSERT_TRUE(WaitFor([&] { return Settled(); }));
      // Also at QoS 0, where delivered means written: the broker has passed
      // everything on before it fails.
      ASSERT_TRUE(WaitFor([&] { return Seen().size() == Totals().sent; }));
      switch (fault) {
        case Fault::kTerm:
          broker_.Stop();
          break;
        case Fault::kKill:
          broker_.Kill();
          break;
        case Fault::kFreeze:
          broker_.Pause();
          break;
        case Fault::kAbsentAtStart:
          break;
      }
      if (fault != Fault::kFreeze) {
        Collect();
        ASSERT_TRUE(WaitFor([&] { return !publisher->Connected(); }));
        ++disconnections;
      }
    }
    // The outage: QoS 1 and 2 keep max_pending messages and lose the rest;
    // QoS 0 loses all while disconnected, and a frozen broker's socket still
    // takes them.
    const int64_t first = next_;
    Send(kDuring);
    for (int64_t t = first; t < next_; ++t) {
      const bool kept = c.qos > 0 ? t - first < kMaxPending : fault == Fault::kFreeze;
      if (!kept) lost.insert(t);
    }
    // Said once until the next connection: a frozen broker that comes back
    // has not reconnected.
    if (!lost.empty() && *lost.rbegin() >= first && (round == 0 || fault != Fault::kFreeze)) {
      ++loss_outages;
    }
    // QoS 0 messages the library took while it was still connecting go
    // when the attempt fails.
    ASSERT_TRUE(WaitFor(
        [&] { return Totals().pending == (c.qos > 0 ? static_cast<uint64_t>(kMaxPending) : 0u); }));
    EXPECT_EQ(Totals().lost, lost.size());
    // The network thread logs what it counted just after.
    EXPECT_TRUE(WaitFor([&] {
      return logs.Count("[pipe/P]: cannot publish to " + Where()) ==
             static_cast<size_t>(loss_outages);
    })) << loss_outages;
    ExpectFiguresAgree();
    if (fault == Fault::kFreeze) {
      broker_.Resume();
    } else {
      ASSERT_TRUE(broker_.Restart(MosquittoBroker::Access::kSideOnly));
      ++gated_restarts;
      ASSERT_TRUE(Subscribe());
      broker_.Admit();
    }
    ASSERT_TRUE(WaitFor([&] { return publisher->Connected() && Settled(); }));
    Send(kAfter);
    ASSERT_TRUE(WaitFor([&] { return Settled(); }));
    ExpectFiguresAgree();
  }
  ASSERT_TRUE(cams_[0]->SendEos());
  ASSERT_TRUE(cams_[1]->SendEos());
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 2));
  pipeline_->Stop();

  // The publisher's figures.
  const uint64_t made = made_.size();
  const frames::Deliveries total = Totals();
  EXPECT_EQ(total.lost, lost.size());
  EXPECT_EQ(total.sent, made - lost.size());
  EXPECT_EQ(total.pending, 0u);
  EXPECT_EQ(publisher->Published(), publisher->Delivered() + publisher->Lost());
  ExpectFiguresAgree();

  // The subscribers' side: exactly the messages counted delivered arrived.
  std::set<std::string> expected;
  std::map<std::string, uint64_t> made_of, lost_of;
  for (int64_t t : made_) {
    ++made_of[Id(t)];
    if (lost.count(t) != 0) {
      ++lost_of[Id(t)];
    } else {
      expected.insert(ExpectedMessage(Id(t), t));
    }
  }
  ASSERT_TRUE(WaitFor([&] { return Seen().size() >= expected.size(); }));
  Collect();
  const std::set<std::string> received(received_.begin(), received_.end());
  EXPECT_EQ(received, expected);
  // At most once at QoS 0, exactly once at QoS 2; QoS 1 may repeat one.
  if (c.qos != 1) {
    EXPECT_EQ(received_.size(), received.size());
  }

  // What the log says: one line per outage and kind, true numbers.
  size_t warnings = 0;
  EXPECT_EQ(logs.Count("[pipe/P]: lost the connection to " + Where() + "; reconnecting"),
            static_cast<size_t>(disconnections));
  warnings += disconnections;
  EXPECT_EQ(logs.Count("[pipe/P]: cannot publish to " + Where()),
            static_cast<size_t>(loss_outages));
  warnings += loss_outages;
  const size_t refused = logs.Count(" refused the connection: ");
  EXPECT_LE(refused, static_cast<size_t>(gated_restarts));
  warnings += refused;
  if (c.fault == Fault::kAbsentAtStart) {
    EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[pipe/P]: not connected to " + Where() +
                                               " yet; retrying in the background"));
    ++warnings;
  }
  for (const std::string id : {"cam-a", "cam-b"}) {
    if (lost_of[id] == 0) continue;
    EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[pipe/P]: " + std::to_string(lost_of[id]) + " of " +
                                               std::to_string(made_of[id]) +
                                               " messages of stream [" + id +
                                               "] could not be sent to " + Where()))
        << id;
    ++warnings;
  }
  if (!lost.empty()) {
    EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[pipe/P]: " + std::to_string(lost.size()) + " of " +
                                               std::to_string(made) +
                                               " messages could not be sent to " + Where() +
                                               " (0 never acknowledged)"));
    ++warnings;
  }
  EXPECT_EQ(logs.Messages(SEVERITY_WARNING, "BROKER").size(), warnings);
}

std::vector<OutageCase> OutageCases() {
  std::vector<OutageCase> cases;
  const std::pair<const char*, Fault> faults[] = {{"AbsentAtStart", Fault::kAbsentAtStart},
                                                  {"Term", Fault::kTerm},
                                                  {"Kill", Fault::kKill},
                                                  {"Freeze", Fault::kFreeze}};
  for (const auto& f : faults) {
    for (int qos = 0; qos <= 2; ++qos) cases.push_back({f.first, f.second, qos});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FaultAndQos, MqttPublisherOutageTest, testing::ValuesIn(OutageCases()),
                         [](const testing::TestParamInfo<OutageCase>& info) {
                           return std::string(info.param.name) + "Qos" +
                                  std::to_string(info.param.qos);
                         });

}  // namespace
}  // namespace ordalo
