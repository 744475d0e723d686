/*
 * Checks frames and two process-wide tables keyed by stream id: one tells whether a stream's
 * end-of-stream frame has been destroyed, the other which streams are marked as removed. Creating
 * an end-of-stream frame without a payload opens an entry, releasing its last holder marks the
 * entry reached, and CheckStreamEosReached reports that once and erases it. With true as its
 * second argument the check waits for the release, so some tests wait on one thread and release on
 * another. The parameterised cases replay sequences of SetStreamRemoved calls, and the last test
 * releases frames during process exit.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_frame.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::WaitFor;

// The per-stream tables are process-wide: every test uses stream ids of its own.

TEST(FrameTest, NewFrameHasItsDefaults) {
  auto frame = ODFrameInfo::Create("frame-defaults");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->stream_id, "frame-defaults");
  EXPECT_EQ(frame->timestamp, -1);
  EXPECT_EQ(frame->flags.load(), 0u);
  EXPECT_FALSE(frame->IsEos());
  EXPECT_FALSE(frame->IsInvalid());
  EXPECT_EQ(frame->GetStreamIndex(), INVALID_STREAM_IDX);
  EXPECT_EQ(frame->GetModulesMask(), 0u);
  EXPECT_EQ(frame->payload, nullptr);
  EXPECT_FALSE(frame->collection.HasValue("anything"));

  // The value has bits 63, 2 and 0 set, so keeping the mask in 32 bits would lose the top one.
  frame->SetModulesMask(0x8000000000000005ull);
  EXPECT_EQ(frame->GetModulesMask(), 0x8000000000000005ull);
  frame->SetStreamIndex(7);
  EXPECT_EQ(frame->GetStreamIndex(), 7u);
  frame->flags |= OD_FRAME_FLAG_INVALID;
  EXPECT_TRUE(frame->IsInvalid());
}

TEST(FrameTest, EmptyStreamIdIsRefused) {
  CapturingLogSink sink;
  // Refusal means a null pointer and exactly one error line, so callers have to check the result.
  EXPECT_EQ(ODFrameInfo::Create("", true), nullptr);
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "CORE"),
            std::vector<std::string>{"ODFrameInfo::Create() stream_id is empty string."});
  EXPECT_FALSE(CheckStreamEosReached("", false));
}

TEST(FrameTest, EosFrameIsReachedOnceAfterItsLastHolderLetsGo) {
  auto eos = ODFrameInfo::Create("eos-plain", true);
  ASSERT_NE(eos, nullptr);
  EXPECT_TRUE(eos->IsEos());
  EXPECT_EQ(eos->flags.load(), OD_FRAME_FLAG_EOS);
  // With two holders the first reset leaves the frame alive and the check false; only the second
  // reset destroys the frame and marks the entry.
  auto second_holder = eos;
  eos.reset();
  EXPECT_FALSE(CheckStreamEosReached("eos-plain", false));
  second_holder.reset();
  EXPECT_TRUE(CheckStreamEosReached("eos-plain", false));
  EXPECT_FALSE(CheckStreamEosReached("eos-plain", false)) << "the entry is erased once reached";
}

TEST(FrameTest, OrdinaryAndPayloadCarryingFramesAreNotTracked) {
  ODFrameInfo::Create("eos-untracked", false).reset();
  EXPECT_FALSE(CheckStreamEosReached("eos-untracked", false));

  auto inner = ODFrameInfo::Create("eos-untracked-inner");
  // The third argument becomes the payload. An end-of-stream frame that carries one still answers
  // true to IsEos, but its destruction leaves no entry in the table.
  auto outer = ODFrameInfo::Create("eos-untracked", true, inner);
  ASSERT_NE(outer, nullptr);
  EXPECT_TRUE(outer->IsEos());
  EXPECT_EQ(outer->payload, inner);
  // The outer frame still shares ownership, so the inner one lives on until outer is released.
  inner.reset();
  outer.reset();  // also frees the payload frame
  EXPECT_FALSE(CheckStreamEosReached("eos-untracked", false));
  EXPECT_FALSE(CheckStreamEosReached("eos-untracked-inner", false));
}

TEST(FrameTest, EosTableFollowsTheNewestEosFrame) {
  const std::string id = "eos-reused";
  auto first = ODFrameInfo::Create(id, true);
  first.reset();
  // A new end-of-stream frame of the same id resets a reached entry.
  auto second = ODFrameInfo::Create(id, true);
  EXPECT_FALSE(CheckStreamEosReached(id, false));
  auto third = ODFrameInfo::Create(id, true);
  // The table holds one entry per id and does not count frames, so releasing the second marks the
  // stream as reached even though the third is alive.
  second.reset();
  EXPECT_TRUE(CheckStreamEosReached(id, false));
  // The entry was erased while `third` lives; destroying it creates it again.
  EXPECT_FALSE(CheckStreamEosReached(id, false));
  third.reset();
  EXPECT_TRUE(CheckStreamEosReached(id, false));
}

// Without an entry there is nothing to wait for: the check returns false instead of blocking until
// such a frame is created.
TEST(FrameTest, SyncCheckOfAStreamWithoutEntryReturnsFalse) {
  EXPECT_FALSE(CheckStreamEosReached("eos-never", true));
}

TEST(FrameTest, SyncCheckReturnsOnceTheEosFrameIsDestroyed) {
  const std::string id = "eos-sync";
  // The frame must exist before the waiter starts, or the check would find no entry and return
  // false at once.
  auto eos = ODFrameInfo::Create(id, true);
  std::atomic<bool> done{false};
  std::atomic<bool> result{false};
  std::thread waiter([&] {
    result = CheckStreamEosReached(id, true);
    done = true;
  });
  // Holds whether or not the waiter has begun its check, because the frame is still alive here.
  EXPECT_FALSE(done.load());
  eos.reset();
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  waiter.join();
  EXPECT_TRUE(result.load()) << "the wait must not give up while the frame is alive";
  EXPECT_FALSE(CheckStreamEosReached(id, false));
}

// The waiter that sees the end erases the entry. The other then finds none, whether it was already
// waiting or started late, and must return false rather than wait forever.
TEST(FrameTest, OfTwoSyncWaitersOneSeesTheEndAndTheOtherTheErasedEntry) {
  const std::string id = "eos-two-waiters";
  auto eos = ODFrameInfo::Create(id, true);
  std::atomic<int> finished{0};
  std::atomic<int> reached{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      // Raised before finished, so that once finished is 2 the count of successes is final.
      if (CheckStreamEosReached(id, true)) ++reached;
      ++finished;
    });
  }
  eos.reset();
  EXPECT_TRUE(WaitFor([&] { return finished.load() == 2; }));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(reached.load(), 1);
}

TEST(FrameTest, EosFramesOfManyStreamsFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kStreams = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int s = 0; s < kStreams; ++s) {
        // Thread and stream number make each of the 4 * 50 = 200 ids distinct, for example
        // eos-many-2-17, so no two threads share an entry.
        const std::string id = "eos-many-" + std::to_string(t) + "-" + std::to_string(s);
        auto eos = ODFrameInfo::Create(id, true);
        // Moving the frame into the lambda makes the releaser its only holder, and mutable lets
        // the lambda reset its captured pointer. The release may come before or after the check
        // below begins, and the check must return true in both cases.
        std::thread releaser([frame = std::move(eos)]() mutable { frame.reset(); });
        EXPECT_TRUE(CheckStreamEosReached(id, true));
        releaser.join();
      }
    });
  }
  for (auto& th : threads) th.join();
}

// One run of calls on a single stream. The name is used in the stream id and in the test name, so
// it must be unique and made of letters, digits and underscores.
struct RemovedCase {
  const char* name;
  std::vector<bool> sets;  // SetStreamRemoved calls, in order
  bool removed;            // IsStreamRemoved afterwards
};

class StreamRemovedTest : public testing::TestWithParam<RemovedCase> {};

TEST_P(StreamRemovedTest, FollowsTheSetCalls) {
  const std::string id = std::string("removed-") + GetParam().name;
  // Relies on no earlier run having left a mark under this id, which is why the test clears the
  // mark at its end.
  EXPECT_FALSE(IsStreamRemoved(id));
  for (bool value : GetParam().sets) SetStreamRemoved(id, value);
  EXPECT_EQ(IsStreamRemoved(id), GetParam().removed);
  // The table is process-wide: leave no mark for a repeated run.
  SetStreamRemoved(id, false);
}

// Clearing a stream that is not marked must have no lasting effect: in clear_twice_then_set the
// single set after two clears still marks the stream.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StreamRemovedTest,
    testing::Values(RemovedCase{"none", {}, false}, RemovedCase{"set", {true}, true},
                    RemovedCase{"set_twice", {true, true}, true},
                    RemovedCase{"set_then_clear", {true, false}, false},
                    RemovedCase{"clear_absent", {false}, false},
                    RemovedCase{"clear_absent_then_set", {false, true}, true},
                    RemovedCase{"clear_twice_then_set", {false, false, true}, true},
                    RemovedCase{"set_clear_set", {true, false, true}, true},
                    RemovedCase{"set_clear_clear", {true, false, false}, false}),
    [](const testing::TestParamInfo<RemovedCase>& info) { return info.param.name; });

TEST(FrameTest, RemovedMarksOfOneStreamDoNotTouchOthers) {
  SetStreamRemoved("removed-a", true);
  EXPECT_TRUE(IsStreamRemoved("removed-a"));
  EXPECT_FALSE(IsStreamRemoved("removed-b"));
  SetStreamRemoved("removed-a", false);
  EXPECT_FALSE(IsStreamRemoved("removed-a"));
}

// The statement runs in a child process. std::exit destroys its statics, so both frames are
// released while the process shuts down. Releasing the end-of-stream frame updates its table,
// which must therefore still be usable at that point; a crash there would replace exit code 0 and
// fail the test.
TEST(FrameDeathTest, FramesReleasedDuringExitStillReachTheTables) {
  EXPECT_EXIT(
      {
        // Built before anything else in this process touches the tables, so it
        // is destroyed after any static destroyed in reverse order of creation.
        static struct Holder {
          std::shared_ptr<ODFrameInfo> eos;
          std::shared_ptr<ODFrameInfo> plain;
        } holder;
        holder.eos = ODFrameInfo::Create("exit-eos", true);
        holder.plain = ODFrameInfo::Create("exit-plain");
        SetStreamRemoved("exit-eos", true);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ordalo
