// The worker watch reads what a worker is busy with while the worker goes on
// without a lock: a reader must never copy a stream id the worker has let go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ordalo_worker_watch.h"

namespace ordalo {
namespace test {
namespace {

TEST(WorkerWatchTest, ReadersNeverCopyAnIdTheWorkerHasLetGo) {
  constexpr int kFrames = 3000;
  // Long enough to live on the heap, so that a copy after release shows.
  const std::string kPrefix = "stream-with-a-long-name-";
  internal::WorkerWatch watch;
  internal::WorkerSlot* slot = watch.Add("m", 0);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<bool> give_up{false};
  std::thread worker([&] {
    watch.RunAs(slot, [&] {
      for (int i = 0; i < kFrames && !give_up.load(); ++i) {
        auto id = std::make_unique<std::string>(kPrefix + std::to_string(i));
        {
          const internal::WorkerWatch::ProcessingMark mark(*id, std::chrono::steady_clock::now());
          // Ends the mark just after a read has begun, so that the two meet.
          const int before = reads.load();
          while (reads.load() == before && !give_up.load()) std::this_thread::yield();
        }
        // What a reader would find if it copied the id after the mark ended.
        id->assign(id->size(), 'X');
      }
    });
    done.store(true);
  });
  int seen = 0;
  std::string wrong;
  while (!done.load()) {
    reads.fetch_add(1);
    const std::string text = watch.DescribeBusy(std::chrono::milliseconds(0));
    if (text.empty()) continue;
    ++seen;
    if (text.find("[" + kPrefix) == std::string::npos || text.find('X') != std::string::npos) {
      wrong = text;
      give_up.store(true);
      break;
    }
  }
  worker.join();
  EXPECT_EQ(wrong, "") << "a reader copied a stream id after the worker let it go";
  watch.WaitForAll("test");
  EXPECT_TRUE(watch.DescribeBusy(std::chrono::milliseconds(0)).empty());
  EXPECT_GT(seen, 0) << "the reader never found the worker in Process";
}

}  // namespace
}  // namespace test
}  // namespace ordalo
