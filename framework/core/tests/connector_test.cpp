/*
 * Pins down the queue rules of a Conveyor and of the Connector that reaches several of them by
 * index. Frames carry small timestamps, so a test can tell which one came out and in what order. A
 * push into a full conveyor returns false, and a pop from an empty one returns null after a
 * bounded wait. The death tests use indexes outside the conveyor list, first with the fatal log
 * record active, then with it filtered out.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_connector.h>
#include <ordalo/ordalo_logging_flags.h>

#include <thread>

#include "test_util.h"

namespace ordalo {
namespace {

std::shared_ptr<ODFrameInfo> Frame(const std::string& stream, int64_t ts) {
  auto f = ODFrameInfo::Create(stream);
  f->timestamp = ts;
  return f;
}

// With one slot, frame 0 fits and frames 1 and 2 are refused, so the count goes 0, 1, 2. Popping
// frame 0 frees the slot, and accepting frame 3 sets the count back to 0.
TEST(ConveyorTest, RefusalsAreCountedUntilTheNextAcceptedPush) {
  Conveyor conveyor(1);
  EXPECT_TRUE(conveyor.PushDataBuffer(Frame("conv-a", 0)));
  EXPECT_EQ(conveyor.GetFailTime(), 0u);
  EXPECT_FALSE(conveyor.PushDataBuffer(Frame("conv-a", 1)));
  EXPECT_EQ(conveyor.GetFailTime(), 1u);
  EXPECT_FALSE(conveyor.PushDataBuffer(Frame("conv-a", 2)));
  EXPECT_EQ(conveyor.GetFailTime(), 2u);
  ASSERT_NE(conveyor.PopDataBuffer(), nullptr);
  EXPECT_TRUE(conveyor.PushDataBuffer(Frame("conv-a", 3)));
  EXPECT_EQ(conveyor.GetFailTime(), 0u);
}

TEST(ConveyorTest, FramesComeOutInPushOrder) {
  Conveyor conveyor(8);
  for (int64_t i = 0; i < 8; ++i) ASSERT_TRUE(conveyor.PushDataBuffer(Frame("conv-b", i)));
  EXPECT_EQ(conveyor.GetBufferSize(), 8u);
  for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(conveyor.PopDataBuffer()->timestamp, i);
  EXPECT_EQ(conveyor.PopDataBuffer(), nullptr);  // after the bounded wait
}

TEST(ConveyorTest, PopAllReturnsEverythingOldestFirst) {
  Conveyor conveyor(4);
  for (int64_t i = 0; i < 3; ++i) conveyor.PushDataBuffer(Frame("conv-c", i));
  auto all = conveyor.PopAllDataBuffer();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->timestamp, 0);
  EXPECT_EQ(all[2]->timestamp, 2);
  EXPECT_EQ(conveyor.GetBufferSize(), 0u);
}

TEST(ConveyorTest, APushWakesAWaitingPop) {
  Conveyor conveyor(2);
  std::shared_ptr<ODFrameInfo> got;
  std::thread consumer([&] {
    // Keep waiting in 20 ms rounds until the frame arrives.
    while (!got) got = conveyor.PopDataBuffer();
  });
  // The push may land before or during the consumer's wait; its loop copes with both. The consumer
  // thread writes got, so it must not be read here until join has returned.
  conveyor.PushDataBuffer(Frame("conv-d", 42));
  consumer.join();
  EXPECT_EQ(got->timestamp, 42);
}

TEST(ConnectorTest, ConveyorsAndCapacity) {
  Connector connector(3, 2);
  EXPECT_EQ(connector.GetConveyorCount(), 3u);
  EXPECT_EQ(connector.GetConveyorCapacity(), 2u);
  EXPECT_TRUE(connector.IsConveyorEmpty(1));
  EXPECT_TRUE(connector.PushDataBufferToConveyor(1, Frame("conn-a", 0)));
  EXPECT_FALSE(connector.IsConveyorFull(1));
  EXPECT_TRUE(connector.PushDataBufferToConveyor(1, Frame("conn-a", 1)));
  EXPECT_TRUE(connector.IsConveyorFull(1));
  EXPECT_FALSE(connector.PushDataBufferToConveyor(1, Frame("conn-a", 2)));
  EXPECT_EQ(connector.GetFailTime(1), 1u);
  EXPECT_EQ(connector.GetConveyorSize(1), 2u);
  EXPECT_TRUE(connector.IsConveyorEmpty(0));
  EXPECT_EQ(connector.GetConveyor(1), connector.GetConveyorByIdx(1));
}

TEST(ConnectorTest, EmptyDataQueueReleasesEveryFrame) {
  Connector connector(2, 4);
  std::weak_ptr<ODFrameInfo> watched;
  {
    // f must leave scope before the queues are emptied: while it lives it shares ownership, and
    // watched could not expire even after the conveyor let its frame go.
    auto f = Frame("conn-b", 0);
    watched = f;
    connector.PushDataBufferToConveyor(0, f);
    connector.PushDataBufferToConveyor(1, Frame("conn-b", 1));
  }
  connector.EmptyDataQueue();
  EXPECT_TRUE(connector.IsConveyorEmpty(0));
  EXPECT_TRUE(connector.IsConveyorEmpty(1));
  EXPECT_TRUE(watched.expired());
}

TEST(ConnectorTest, StopFlagDoesNotChangeTheQueues) {
  Connector connector(1, 2);
  EXPECT_FALSE(connector.IsStopped());
  connector.Stop();
  EXPECT_TRUE(connector.IsStopped());
  EXPECT_TRUE(connector.PushDataBufferToConveyor(0, Frame("conn-c", 0)));
  EXPECT_NE(connector.PopDataBufferFromConveyor(0), nullptr);
  connector.Start();
  EXPECT_FALSE(connector.IsStopped());
  EXPECT_TRUE(connector.PushDataBufferToConveyor(0, Frame("conn-c", 1)));
}

TEST(ConnectorDeathTest, BadIndexIsFatal) {
  Connector connector(2, 2);
  EXPECT_DEATH(connector.GetConveyorByIdx(-1), "Connector::GetConveyorByIdx\\(\\) idx < 0.");
  // Valid indexes are 0 and 1, so 2 is the first past the end. Each death statement runs in a
  // child process, which leaves this connector usable after the first.
  EXPECT_DEATH(connector.GetConveyorByIdx(2),
               "Connector::GetConveyorByIdx\\(\\) idx outpace conveyors size");
}

// The filter changes in the child process, so other tests keep theirs. Exit code 0 needs all five
// calls to fall back: null from the lookup and the pop, false from the push, 0 from the size and
// the fail count.
TEST(ConnectorDeathTest, SuppressedFatalLeavesBadIndexHarmless) {
  // With the CORE category filtered out, the FATAL record is discarded: the
  // bad index must then never reach outside the conveyor list.
  EXPECT_EXIT(
      {
        FLAGS_log_filter = "OTHER:6";
        Connector connector(2, 2);
        bool ok = connector.GetConveyorByIdx(5) == nullptr &&
                  !connector.PushDataBufferToConveyor(-3, Frame("conn-d", 0)) &&
                  connector.PopDataBufferFromConveyor(7) == nullptr &&
                  connector.GetConveyorSize(9) == 0 && connector.GetFailTime(-1) == 0;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ordalo
