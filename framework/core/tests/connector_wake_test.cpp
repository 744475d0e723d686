// Who wakes whom on a conveyor: producers asleep for room are all woken in
// the end, however many share one conveyor and however the wake-ups of a
// pop fall among them; and a pipeline worker leaves the wake-up of a
// sleeping worker downstream owed only as long as its policy says.
#include <gtest/gtest.h>
#include <ordalo/ordalo_connector.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ordalo_wake_batch.h"

namespace ordalo {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// Far longer than any wake-up takes on a loaded machine; a producer whose
// wait lasts this long was not woken when room came.
constexpr std::chrono::milliseconds kRoomWait(10000);

TEST(ConveyorWakeTest, EverySleepingProducerIsWokenWhenRoomComes) {
  struct Case {
    int producers;
    size_t capacity;
  };
  constexpr int kFrames = 300;
  for (const Case& c : {Case{2, 1}, Case{8, 1}, Case{8, 4}, Case{32, 20}}) {
    SCOPED_TRACE(testing::Message() << c.producers << " producers, capacity " << c.capacity);
    Conveyor conveyor(c.capacity);
    const std::atomic<bool> stop{false};
    std::atomic<int> slow_waits{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        for (int64_t i = 0; i < kFrames; ++i) {
          auto f = ODFrameInfo::Create("p" + std::to_string(p));
          f->timestamp = i;
          f->SetStreamIndex(static_cast<uint32_t>(p));
          while (!conveyor.PushDataBuffer(f)) {
            const Clock::time_point since = Clock::now();
            conveyor.WaitForRoom(kRoomWait, stop);
            if (Clock::now() - since >= kRoomWait / 2) ++slow_waits;
          }
        }
      });
    }
    std::vector<int64_t> next(c.producers, 0);
    for (int taken = 0; taken < c.producers * kFrames;) {
      auto f = conveyor.PopDataBuffer();
      if (!f) continue;
      const uint32_t p = f->GetStreamIndex();
      ASSERT_LT(p, next.size());
      ASSERT_EQ(f->timestamp, next[p]++) << "producer " << p;
      ++taken;
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(slow_waits.load(), 0) << "a producer slept through the room it waited for";
  }
}

TEST(WakeBatchTest, OwesUntilItsPolicySaysPay) {
  using Step = void (*)(internal::WakeBatch&, Clock::time_point);
  struct Case {
    const char* what;
    std::vector<Step> steps;  // after one conveyor is owed
    bool still_owes;
  };
  const auto fast = [](internal::WakeBatch& b, Clock::time_point t) {
    b.BeforeFrame(t);
    b.AfterFrame();
  };
  const auto slow_then_next = [](internal::WakeBatch& b, Clock::time_point t) {
    b.BeforeFrame(t - internal::WakeBatch::kSlowFrame * 2);
    b.BeforeFrame(t);
  };
  const auto pay = [](internal::WakeBatch& b, Clock::time_point) { b.Pay(); };
  const std::vector<Step> seven_fast(internal::WakeBatch::kMaxOwedFrames - 1, fast);
  std::vector<Step> eight_fast = seven_fast;
  eight_fast.push_back(fast);
  const Case cases[] = {
      {"nothing happened yet", {}, true},
      {"fewer fast frames than the limit", seven_fast, true},
      {"as many fast frames as the limit", eight_fast, false},
      {"the frame before took long", {slow_then_next}, false},
      {"paid", {pay}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conveyor conveyor(20);
    internal::WakeBatch batch;
    ASSERT_EQ(internal::WakeBatch::Current(), &batch);
    const Clock::time_point start = Clock::now();
    batch.BeforeFrame(start);
    ASSERT_TRUE(batch.Owe(&conveyor));
    Clock::time_point t = start;
    for (Step step : c.steps) step(batch, t += std::chrono::microseconds(1));
    EXPECT_EQ(batch.Owes(), c.still_owes);
  }
  EXPECT_EQ(internal::WakeBatch::Current(), nullptr);
}

TEST(WakeBatchTest, HoldsAFewConveyorsOnceEach) {
  std::vector<std::unique_ptr<Conveyor>> conveyors;
  for (size_t i = 0; i <= internal::WakeBatch::kMaxOwed; ++i) {
    conveyors.emplace_back(new Conveyor(4));
  }
  internal::WakeBatch batch;
  for (size_t i = 0; i < internal::WakeBatch::kMaxOwed; ++i) {
    EXPECT_TRUE(batch.Owe(conveyors[i].get()));
    EXPECT_TRUE(batch.Owe(conveyors[i].get())) << "owing one conveyor twice takes no room";
  }
  EXPECT_FALSE(batch.Owe(conveyors.back().get()))
      << "a full batch leaves the wake-up to the caller";
  batch.Pay();
  EXPECT_FALSE(batch.Owes());
  EXPECT_TRUE(batch.Owe(conveyors.back().get()));
}

// A worker that owes a wake-up and then finds its own queue empty, or the
// next queue full, pays before it waits: nobody sleeps on a frame it owes.
TEST(WakeBatchTest, WaitingPaysFirst) {
  const std::atomic<bool> stop{true};  // the waits return without sleeping
  Conveyor downstream(20);
  {
    Conveyor own(4);
    internal::WakeBatch batch;
    ASSERT_TRUE(batch.Owe(&downstream));
    EXPECT_EQ(own.PopDataBuffer(stop), nullptr);
    EXPECT_FALSE(batch.Owes()) << "waiting for a frame";
  }
  {
    Conveyor full(1);
    ASSERT_TRUE(full.PushDataBuffer(ODFrameInfo::Create("s")));
    internal::WakeBatch batch;
    ASSERT_TRUE(batch.Owe(&downstream));
    EXPECT_FALSE(full.WaitForRoom(std::chrono::milliseconds(1), stop));
    EXPECT_FALSE(batch.Owes()) << "waiting for room";
  }
}

}  // namespace
}  // namespace test
}  // namespace ordalo
