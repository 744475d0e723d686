// The removed-stream table answers without its lock while no stream is
// marked. The count behind that shortcut must follow every mark and unmark of
// every stream, or one stream's calls would hide another stream's mark.
#include <gtest/gtest.h>
#include <ordalo/ordalo_frame.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace ordalo {
namespace {

struct Sequence {
  const char* name;
  std::vector<bool> sets;  // SetStreamRemoved calls on the second stream, in order
  bool removed;            // its IsStreamRemoved afterwards
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class RemovedCountTest : public testing::TestWithParam<Sequence> {};

TEST_P(RemovedCountTest, CallsOnOneStreamNeverHideAnotherStreamsMark) {
  const std::string marked = std::string("count-marked-") + GetParam().name;
  const std::string other = std::string("count-other-") + GetParam().name;
  SetStreamRemoved(marked, true);
  for (bool value : GetParam().sets) {
    SetStreamRemoved(other, value);
    EXPECT_TRUE(IsStreamRemoved(marked));
  }
  EXPECT_EQ(IsStreamRemoved(other), GetParam().removed);
  // And the other way round: unmarking the first leaves the second's answer.
  SetStreamRemoved(marked, false);
  EXPECT_FALSE(IsStreamRemoved(marked));
  EXPECT_EQ(IsStreamRemoved(other), GetParam().removed);
  SetStreamRemoved(other, false);
  SetStreamRemoved(other, false);
  EXPECT_FALSE(IsStreamRemoved(other));
}

INSTANTIATE_TEST_SUITE_P(Sequences, RemovedCountTest,
                         testing::Values(Sequence{"none", {}, false}, Sequence{"set", {true}, true},
                                         Sequence{"set_twice", {true, true}, true},
                                         Sequence{"set_then_clear", {true, false}, false},
                                         Sequence{"clear_absent", {false}, false},
                                         Sequence{"clear_absent_twice", {false, false}, false},
                                         Sequence{"clear_absent_then_set", {false, true}, true},
                                         Sequence{"set_clear_clear", {true, false, false}, false},
                                         Sequence{"set_clear_set", {true, false, true}, true}),
                         [](const testing::TestParamInfo<Sequence>& info) {
                           return info.param.name;
                         });

// Readers on many threads while one thread marks and unmarks, announcing
// each change before and after it, like a sequence lock: an answer read
// between two equal, even announcements must be that round's state, and a
// stream nobody marks is never reported. Under TSan this also checks the
// lock-free path.
TEST(RemovedCountTest, ReadersSeeTheStateAnnouncedToThem) {
  constexpr int kRounds = 2000;
  std::atomic<int> version{0};  // odd while the marker changes the table
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int before = version.load();
        const bool removed = IsStreamRemoved("race-marked");
        if (before % 2 == 0 && version.load() == before) {
          // Stable state number before / 2: marked in odd-numbered states.
          if (removed != ((before / 2) % 2 == 1)) ++wrong;
        }
        if (IsStreamRemoved("race-never")) ++wrong;
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    version.fetch_add(1);
    SetStreamRemoved("race-marked", round % 2 == 0);
    version.fetch_add(1);
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  SetStreamRemoved("race-marked", false);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ordalo
