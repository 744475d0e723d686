// Several producers and consumers on one conveyor at once: the frames of each
// producer leave in its order, the queue never holds more than its capacity,
// and a frame is taken exactly once even when the pipeline's Stop empties the
// conveyor while its worker pops.
#include <gtest/gtest.h>
#include <ordalo/ordalo_connector.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ordalo {
namespace {

constexpr std::chrono::milliseconds kRoomWait(20);

std::shared_ptr<ODFrameInfo> Frame(int producer, int64_t ts) {
  auto f = ODFrameInfo::Create("p" + std::to_string(producer));
  f->timestamp = ts;
  f->SetStreamIndex(static_cast<uint32_t>(producer));
  return f;
}

// Pushes `frames` frames of its own, waiting for room after each refusal.
void Produce(Conveyor* conveyor, int producer, int frames, std::atomic<int>* refusals) {
  const std::atomic<bool> stop{false};
  for (int64_t i = 0; i < frames; ++i) {
    auto f = Frame(producer, i);
    while (!conveyor->PushDataBuffer(f)) {
      ++*refusals;
      conveyor->WaitForRoom(kRoomWait, stop);
    }
  }
}

TEST(ConveyorConcurrencyTest, ManyProducersKeepTheirOrderWithinTheCapacity) {
  struct Case {
    int producers;
    size_t capacity;
  };
  constexpr int kFrames = 1000;
  for (const Case& c : {Case{1, 1}, Case{4, 1}, Case{4, 3}, Case{8, 20}, Case{16, 7}}) {
    SCOPED_TRACE(testing::Message() << c.producers << " producers, capacity " << c.capacity);
    Conveyor conveyor(c.capacity);
    std::atomic<int> refusals{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back(Produce, &conveyor, p, kFrames, &refusals);
    }
    std::vector<int64_t> next(c.producers, 0);
    int taken = 0;
    size_t most = 0;
    while (taken < c.producers * kFrames) {
      most = std::max<size_t>(most, conveyor.GetBufferSize());
      auto f = conveyor.PopDataBuffer();
      if (!f) continue;
      const uint32_t p = f->GetStreamIndex();
      ASSERT_LT(p, next.size());
      ASSERT_EQ(f->timestamp, next[p]) << "producer " << p;
      ++next[p];
      ++taken;
    }
    for (std::thread& t : producers) t.join();
    EXPECT_LE(most, c.capacity);
    EXPECT_EQ(conveyor.GetBufferSize(), 0u);
    EXPECT_EQ(conveyor.PopAllDataBuffer().size(), 0u);
  }
}

TEST(ConveyorConcurrencyTest, EmptyingWhileTheWorkerPopsTakesEachFrameOnce) {
  constexpr int kProducers = 4;
  constexpr int kFrames = 3000;
  Conveyor conveyor(5);
  std::atomic<int> refusals{0};
  std::atomic<bool> produced{false};
  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kFrames, 0));
  std::vector<std::vector<int>> emptied(kProducers, std::vector<int>(kFrames, 0));
  std::thread emptier([&] {
    // Stands for Pipeline::Stop emptying the conveyor: a second consumer.
    while (!produced.load()) {
      for (const auto& f : conveyor.PopAllDataBuffer()) {
        ++emptied[f->GetStreamIndex()][f->timestamp];
      }
      std::this_thread::yield();
    }
  });
  std::thread worker([&] {
    std::vector<int64_t> last(kProducers, -1);
    while (!produced.load() || conveyor.GetBufferSize() != 0) {
      auto f = conveyor.PopDataBuffer();
      if (!f) continue;
      const uint32_t p = f->GetStreamIndex();
      // What the worker gets of one producer still comes in its order.
      EXPECT_GT(f->timestamp, last[p]);
      last[p] = f->timestamp;
      ++seen[p][f->timestamp];
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back(Produce, &conveyor, p, kFrames, &refusals);
  }
  for (std::thread& t : producers) t.join();
  produced.store(true);
  emptier.join();
  worker.join();
  for (const auto& f : conveyor.PopAllDataBuffer()) ++emptied[f->GetStreamIndex()][f->timestamp];
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(seen[p][i] + emptied[p][i], 1) << "producer " << p << ", frame " << i;
    }
  }
}

TEST(ConnectorConcurrencyTest, StopEndsAWaitingPopButLeavesTheFramesPoppable) {
  Connector connector(2, 1);
  ASSERT_TRUE(connector.PushDataBufferToConveyor(1, Frame(1, 0)));
  std::thread worker([&] {
    // Conveyor 0 stays empty: only the stop ends this loop.
    while (!connector.IsStopped()) EXPECT_EQ(connector.PopDataBufferFromConveyor(0), nullptr);
  });
  connector.Stop();
  worker.join();
  EXPECT_EQ(connector.PopDataBufferFromConveyor(0), nullptr);
  EXPECT_NE(connector.PopDataBufferFromConveyor(1), nullptr);
}

}  // namespace
}  // namespace ordalo
