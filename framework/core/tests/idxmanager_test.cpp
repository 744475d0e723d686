/*
 * Exercises an IdxManager, which hands out stream indices by string id and module indices without
 * an id. The tests run it from an empty table to a full one and check that the lowest free index
 * comes first, that a returned index is reused, and that requests on a full table get the invalid
 * constants. The single-threaded tests share a fixture whose manager starts fresh for each test.
 * The last test drives one manager from several threads and looks at the combined results after
 * joining them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ordalo_idxmanager.h"

namespace ordalo {
namespace {

class IdxManagerTest : public testing::Test {
 protected:
  // Takes every stream index, for "s0" ... "s127".
  void FillStreams() {
    for (uint32_t i = 0; i < MAX_STREAM_NUM; ++i) {
      ASSERT_EQ(manager_.GetStreamIndex("s" + std::to_string(i)), i);
    }
  }
  // Takes every module index.
  void FillModules() {
    for (size_t i = 0; i < GetMaxModuleNumber(); ++i) ASSERT_EQ(manager_.GetModuleIdx(), i);
  }

  IdxManager manager_;
};

TEST_F(IdxManagerTest, StreamsGetTheLowestFreeIndex) {
  EXPECT_EQ(manager_.GetStreamIndex("a"), 0u);
  EXPECT_EQ(manager_.GetStreamIndex("b"), 1u);
  EXPECT_EQ(manager_.GetStreamIndex("c"), 2u);
  manager_.ReturnStreamIndex("b");
  // Index 1 was freed by "b" while 2 is still held, so "d" fills the gap and "e" then goes past
  // "c" to 3.
  EXPECT_EQ(manager_.GetStreamIndex("d"), 1u);
  EXPECT_EQ(manager_.GetStreamIndex("e"), 3u);
  manager_.ReturnStreamIndex("a");
  manager_.ReturnStreamIndex("c");
  EXPECT_EQ(manager_.GetStreamIndex("f"), 0u);
  EXPECT_EQ(manager_.GetStreamIndex("g"), 2u);
}

TEST_F(IdxManagerTest, AskingTwiceKeepsOneIndex) {
  EXPECT_EQ(manager_.GetStreamIndex("a"), 0u);
  EXPECT_EQ(manager_.GetStreamIndex("a"), 0u);
  EXPECT_EQ(manager_.GetStreamIndex("b"), 1u);
  // One return frees it: the id no longer holds an index.
  manager_.ReturnStreamIndex("a");
  // A repeated return must not free anything further: "c" gets 0 below, and "b" still holds 1.
  manager_.ReturnStreamIndex("a");
  EXPECT_EQ(manager_.GetStreamIndex("c"), 0u);
  EXPECT_EQ(manager_.GetStreamIndex("b"), 1u);
  // "a" has lost its old place: 0 now belongs to "c" and 1 to "b", so it gets 2.
  EXPECT_EQ(manager_.GetStreamIndex("a"), 2u);
}

TEST_F(IdxManagerTest, ReturningAnUnknownStreamChangesNothing) {
  EXPECT_EQ(manager_.GetStreamIndex("a"), 0u);
  manager_.ReturnStreamIndex("unknown");
  manager_.ReturnStreamIndex("");
  EXPECT_EQ(manager_.GetStreamIndex("a"), 0u);
  EXPECT_EQ(manager_.GetStreamIndex("b"), 1u);
}

TEST_F(IdxManagerTest, StreamIndicesRunOutAt128) {
  FillStreams();
  EXPECT_EQ(manager_.GetStreamIndex("one too many"), INVALID_STREAM_IDX);
  EXPECT_EQ(manager_.GetStreamIndex("s77"), 77u) << "a held index is still found when full";
  manager_.ReturnStreamIndex("one too many");  // holds nothing
  // The refused id was not recorded, so returning it opened no slot.
  EXPECT_EQ(manager_.GetStreamIndex("another"), INVALID_STREAM_IDX);
  manager_.ReturnStreamIndex("s77");
  EXPECT_EQ(manager_.GetStreamIndex("one too many"), 77u);
  EXPECT_EQ(manager_.GetStreamIndex("another"), INVALID_STREAM_IDX);
}

TEST_F(IdxManagerTest, ModuleIndicesRunOutAt64AndAreRecycled) {
  FillModules();
  EXPECT_EQ(manager_.GetModuleIdx(), INVALID_MODULE_ID);
  manager_.ReturnModuleIdx(40);
  EXPECT_EQ(manager_.GetModuleIdx(), 40u);
  EXPECT_EQ(manager_.GetModuleIdx(), INVALID_MODULE_ID);
  // Given back high first, yet 0 comes out before 63: the order of return does not decide, the
  // lowest index does.
  manager_.ReturnModuleIdx(63);
  manager_.ReturnModuleIdx(0);
  EXPECT_EQ(manager_.GetModuleIdx(), 0u);
  EXPECT_EQ(manager_.GetModuleIdx(), 63u);
}

TEST_F(IdxManagerTest, ReturningOutOfRangeModuleIdsChangesNothing) {
  FillModules();
  // A full table makes a wrong release visible. If 64 wrapped round to 0, for example, the next
  // request would get 0 instead of INVALID_MODULE_ID.
  for (size_t id : {INVALID_MODULE_ID, size_t{64}, size_t{65}, size_t{128}}) {
    manager_.ReturnModuleIdx(id);
    EXPECT_EQ(manager_.GetModuleIdx(), INVALID_MODULE_ID) << "after returning " << id;
  }
}

TEST_F(IdxManagerTest, ModuleAndStreamIndicesAreIndependent) {
  EXPECT_EQ(manager_.GetStreamIndex("a"), 0u);
  EXPECT_EQ(manager_.GetModuleIdx(), 0u);
  // Releasing module 0 must leave stream 0 with "a", so "b" gets 1.
  manager_.ReturnModuleIdx(0);
  EXPECT_EQ(manager_.GetStreamIndex("b"), 1u);
  manager_.ReturnStreamIndex("a");
  EXPECT_EQ(manager_.GetModuleIdx(), 0u);
}

class IdxManagerConcurrencyTest : public testing::TestWithParam<int> {};

TEST_P(IdxManagerConcurrencyTest, ConcurrentRequestsGetDistinctIndices) {
  const int threads = GetParam();
  const int streams_per_thread = static_cast<int>(MAX_STREAM_NUM) / threads;
  const int modules_per_thread = static_cast<int>(GetMaxModuleNumber()) / threads;
  IdxManager manager;
  // Sized before the threads start, so each worker appends to its own inner vector and the outer
  // one never reallocates.
  std::vector<std::vector<uint32_t>> streams(threads);
  std::vector<std::vector<size_t>> modules(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Churn first: take and give back, so that returns race with requests.
      for (int round = 0; round < 20; ++round) {
        const std::string id = "churn-" + std::to_string(t);
        manager.GetStreamIndex(id);
        manager.ReturnStreamIndex(id);
        manager.ReturnModuleIdx(manager.GetModuleIdx());
      }
      for (int i = 0; i < streams_per_thread; ++i) {
        streams[t].push_back(
            manager.GetStreamIndex("t" + std::to_string(t) + "-" + std::to_string(i)));
      }
      for (int i = 0; i < modules_per_thread; ++i) modules[t].push_back(manager.GetModuleIdx());
    });
  }
  for (auto& w : workers) w.join();

  std::set<uint32_t> all_streams;
  std::set<size_t> all_modules;
  for (int t = 0; t < threads; ++t) {
    all_streams.insert(streams[t].begin(), streams[t].end());
    all_modules.insert(modules[t].begin(), modules[t].end());
  }
  // Distinct and, since every churned index came back, exactly the lowest ones.
  ASSERT_EQ(all_streams.size(), static_cast<size_t>(streams_per_thread * threads));
  EXPECT_EQ(*all_streams.rbegin(), static_cast<uint32_t>(streams_per_thread * threads - 1));
  ASSERT_EQ(all_modules.size(), static_cast<size_t>(modules_per_thread * threads));
  EXPECT_EQ(*all_modules.rbegin(), static_cast<size_t>(modules_per_thread * threads - 1));
}

// These counts divide 128 and 64 without remainder, so both tables end up full: 8 threads take 16
// streams and 8 modules each.
INSTANTIATE_TEST_SUITE_P(Threads, IdxManagerConcurrencyTest, testing::Values(2, 4, 8));

}  // namespace
}  // namespace ordalo
