// A producer refused by a full conveyor waits for room: the worker's next pop
// ends the wait, and so do Stop and EmptyDataQueue; pushing itself never
// blocks. In a pipeline this keeps a worker's queue refilled while its
// upstream has frames, instead of leaving it idle behind a sleeping producer.
#include <gtest/gtest.h>
#include <ordalo/ordalo_connector.h>
#include <ordalo/ordalo_pipeline.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::WaitFor;

std::shared_ptr<ODFrameInfo> Frame(int64_t ts = 0) {
  auto f = ODFrameInfo::Create("wait-test");
  f->timestamp = ts;
  return f;
}

// Longer than any test's deadline: a wait that ends is one that was woken.
constexpr std::chrono::milliseconds kForever(std::chrono::minutes(10));

TEST(ConveyorWaitTest, RoomIsReportedAtOnceWithoutCountingARefusal) {
  struct Case {
    size_t capacity;
    size_t queued;
  };
  for (const Case& c : {Case{1, 0}, Case{3, 2}, Case{20, 0}, Case{20, 19}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", queued " << c.queued);
    Conveyor conveyor(c.capacity);
    for (size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(conveyor.PushDataBuffer(Frame()));
    std::atomic<bool> stop{false};
    EXPECT_TRUE(conveyor.WaitForRoom(kForever, stop));
    EXPECT_EQ(conveyor.GetFailTime(), 0u);
    EXPECT_EQ(conveyor.GetBufferSize(), c.queued);
  }
}

TEST(ConveyorWaitTest, FullConveyorTimesOutWithoutPushingOrCounting) {
  Conveyor conveyor(1);
  ASSERT_TRUE(conveyor.PushDataBuffer(Frame()));
  EXPECT_FALSE(conveyor.PushDataBuffer(Frame()));  // refused, not blocked
  std::atomic<bool> stop{false};
  EXPECT_FALSE(conveyor.WaitForRoom(std::chrono::milliseconds(1), stop));
  EXPECT_EQ(conveyor.GetFailTime(), 1u);
  EXPECT_EQ(conveyor.GetBufferSize(), 1u);
}

// A producer thread blocked in a wait for room on a full connector, and the
// result of that wait.
class WaitingProducer {
 public:
  explicit WaitingProducer(Connector* connector)
      : thread_([this, connector] {
          room_.store(connector->WaitForRoomInConveyor(0, kForever));
          done_.store(true);
        }) {}
  ~WaitingProducer() { thread_.join(); }
  bool done() const { return done_.load(); }
  bool room() const { return room_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> room_{false};
  std::thread thread_;
};

TEST(ConnectorWaitTest, WorkerPopEndsTheWait) {
  Connector connector(1, 2);
  ASSERT_TRUE(connector.PushDataBufferToConveyor(0, Frame(1)));
  ASSERT_TRUE(connector.PushDataBufferToConveyor(0, Frame(2)));
  WaitingProducer producer(&connector);
  auto popped = connector.PopDataBufferFromConveyor(0);
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->timestamp, 1);
  ASSERT_TRUE(WaitFor([&] { return producer.done(); }));
  EXPECT_TRUE(producer.room());
}

TEST(ConnectorWaitTest, StopEndsTheWaitWithoutRoom) {
  Connector connector(1, 1);
  ASSERT_TRUE(connector.PushDataBufferToConveyor(0, Frame()));
  WaitingProducer producer(&connector);
  connector.Stop();
  ASSERT_TRUE(WaitFor([&] { return producer.done(); }));
  EXPECT_FALSE(producer.room());
  EXPECT_EQ(connector.GetConveyorSize(0), 1u);
}

TEST(ConnectorWaitTest, EmptyDataQueueEndsTheWaitWithRoom) {
  Connector connector(1, 1);
  ASSERT_TRUE(connector.PushDataBufferToConveyor(0, Frame()));
  WaitingProducer producer(&connector);
  connector.EmptyDataQueue();
  ASSERT_TRUE(WaitFor([&] { return producer.done(); }));
  EXPECT_TRUE(producer.room());
}

TEST(ConnectorWaitTest, StoppedConnectorDoesNotWait) {
  Connector connector(1, 1);
  ASSERT_TRUE(connector.PushDataBufferToConveyor(0, Frame()));
  connector.Stop();
  EXPECT_FALSE(connector.WaitForRoomInConveyor(0, kForever));
}

// The producer's loop of the pipeline, push and wait for room on refusal,
// through a conveyor of one slot: every refusal is followed by exactly one
// wait, and every wait is ended by the consumer's pop, never by its timeout.
TEST(ConnectorWaitTest, EveryRefusalWaitsOnceAndThePopEndsIt) {
  constexpr int kFrames = 300;
  Connector connector(1, 1);
  std::atomic<int> refusals{0}, waits{0}, woken{0};
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) {
      while (!connector.PushDataBufferToConveyor(0, Frame(i))) {
        ++refusals;
        ++waits;
        if (connector.WaitForRoomInConveyor(0, kForever)) ++woken;
      }
    }
  });
  int next = 0;
  while (next < kFrames) {
    auto f = connector.PopDataBufferFromConveyor(0);
    if (!f) continue;
    ASSERT_EQ(f->timestamp, next);
    ++next;
  }
  producer.join();
  EXPECT_EQ(waits.load(), refusals.load());
  EXPECT_EQ(woken.load(), waits.load());
}

// --- in a pipeline ----------------------------------------------------------------------

// Counts frames taken and, when it finishes each one, whether the producer had
// already filled the slot that taking the frame freed.
class RefillProbe : public Module {
 public:
  explicit RefillProbe(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override {
    const int taken = ++taken_;
    // Long enough for any producer that was woken by the pop to push again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (sent_->load() - taken >= kQueueSize) ++refilled_;
    return 0;
  }

  static constexpr int kQueueSize = 3;
  static std::atomic<int>* sent_;
  static std::atomic<int> taken_;
  static std::atomic<int> refilled_;
};
std::atomic<int>* RefillProbe::sent_ = nullptr;
std::atomic<int> RefillProbe::taken_{0};
std::atomic<int> RefillProbe::refilled_{0};

TEST(PipelineBackPressureTest, WorkerFindsItsQueueRefilledWhileTheProducerHasFrames) {
  test::RegisterTestModules();
  ModuleFactory::Instance()->Register("RefillProbe",
                                      [](const std::string& n) { return new RefillProbe(n); });
  Pipeline pipeline("refill");
  std::atomic<int> done{0};
  pipeline.SetFrameDoneCallback([&done](std::shared_ptr<ODFrameInfo>) { ++done; });
  ASSERT_TRUE(pipeline.BuildPipeline(test::GraphFromJson(R"({
    "S": {"class_name": "TestSource", "next_modules": ["B"]},
    "B": {"class_name": "RefillProbe", "max_input_queue_size": 3}
  })")));
  ASSERT_TRUE(pipeline.Start());
  auto* source = dynamic_cast<test::TestSource*>(pipeline.GetModule("S"));
  auto handler = std::make_shared<test::ManualHandler>(source, "refill-0");
  ASSERT_EQ(source->AddSource(handler), 0);

  constexpr int kFrames = 40;
  std::atomic<int> sent{0};
  RefillProbe::sent_ = &sent;
  RefillProbe::taken_.store(0);
  RefillProbe::refilled_.store(0);
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(handler->Send(i));
      ++sent;
    }
  });
  producer.join();
  ASSERT_TRUE(WaitFor([&] { return done.load() == kFrames; }));
  pipeline.Stop();
  // Only the frames finished while the producer still had frames can count:
  // the last kQueueSize find nothing more to come. A producer that slept a
  // fixed 20 ms after each refusal refilled none of them.
  const int could = kFrames - RefillProbe::kQueueSize;
  EXPECT_GE(RefillProbe::refilled_.load(), could / 2) << "of " << could;
  RefillProbe::sent_ = nullptr;
}

}  // namespace
}  // namespace ordalo
