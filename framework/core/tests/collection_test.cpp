/*
 * Tests the type-erased `any` holder and the Collection that stores such holders under string
 * tags. The typed tests run the same steps over three Tracked types, which differ in size and in
 * whether their move may throw, and check a live-instance count after each step and at the end.
 * The Collection tests cover lookup, refused additions, logging and concurrent use. The death
 * tests run the fatal paths in child processes, so the log filter that some of them set there does
 * not reach the other tests.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_collection.h>
#include <ordalo/ordalo_logging_flags.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;

// Counts live instances, so that a lost or doubled destruction shows up.
// kSize picks in-place or heap storage; kNoThrowMove false forces the heap.
template <size_t kSize, bool kNoThrowMove>
struct Tracked {
  // Each instantiation has a counter of its own, so the storage kinds do not disturb each other.
  static std::atomic<int> live;

  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& o) : value(o.value) { ++live; }
  Tracked(Tracked&& o) noexcept(kNoThrowMove) : value(o.value) {
    // The marker makes a read of a moved-from value fail its comparison. The source stays live
    // until its destructor runs, so a move raises the count just as a copy does.
    o.value = -1;
    ++live;
  }
  ~Tracked() { --live; }
  // Assignment creates and destroys no object, so the count stays as it is.
  Tracked& operator=(const Tracked&) = default;

  int value;
  // Fills the object up to kSize: with a 4-byte int, size 8 gets 4 bytes of padding and 256 gets
  // 252. The lower bound of 1 avoids an array of length zero.
  char pad[kSize > sizeof(int) ? kSize - sizeof(int) : 1] = {};
};
template <size_t kSize, bool kNoThrowMove>
std::atomic<int> Tracked<kSize, kNoThrowMove>::live{0};

template <typename T>
class AnyValueTest : public testing::Test {
 protected:
  // Runs after the test body, whose holders are gone by then, so each instance has to be destroyed
  // already.
  void TearDown() override { EXPECT_EQ(T::live.load(), 0) << "a held value leaked or died twice"; }
};

using StorageKinds = testing::Types<Tracked<8, true>,    // in place
                                    Tracked<256, true>,  // too large: heap
                                    Tracked<8, false>>;  // throwing move: heap
TYPED_TEST_SUITE(AnyValueTest, StorageKinds);

TYPED_TEST(AnyValueTest, CopyIsIndependentAndMoveEmptiesTheSource) {
  any a = TypeParam(7);
  // The temporary is gone by now; only the instance inside the holder counts.
  EXPECT_EQ(TypeParam::live.load(), 1);
  ASSERT_NE(any_cast<TypeParam>(&a), nullptr);

  any copy(a);
  any_cast<TypeParam>(&copy)->value = 8;
  EXPECT_EQ(any_cast<TypeParam>(&a)->value, 7);
  EXPECT_EQ(TypeParam::live.load(), 2);

  any moved(std::move(a));
  EXPECT_FALSE(a.has_value());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.type(), typeid(void));
  EXPECT_EQ(any_cast<TypeParam>(&moved)->value, 7);
  EXPECT_EQ(TypeParam::live.load(), 2);

  // The old value of `copy` has to be destroyed as the new one comes in, so the count stays at 2.
  copy = moved;
  EXPECT_EQ(any_cast<TypeParam>(&copy)->value, 7);
  EXPECT_EQ(TypeParam::live.load(), 2);
  // The value held by `moved` is replaced and `copy` becomes empty, which leaves one instance.
  moved = std::move(copy);
  EXPECT_EQ(TypeParam::live.load(), 1);
}

TYPED_TEST(AnyValueTest, ResetAssignAndSwapKeepOneLiveValueEach) {
  any a = TypeParam(1);
  // A second type in `b` makes the swap exchange values that differ in type, size and manner of
  // storage.
  any b = std::string("text");
  a.swap(b);
  EXPECT_EQ(a.type(), typeid(std::string));
  EXPECT_EQ(any_cast<TypeParam>(&b)->value, 1);
  // The free function has to undo what the member swap did.
  swap(a, b);
  EXPECT_EQ(any_cast<TypeParam>(&a)->value, 1);

  a = 5;  // a different type replaces the value
  EXPECT_EQ(TypeParam::live.load(), 0);
  EXPECT_EQ(*any_cast<int>(&a), 5);

  a.template emplace<TypeParam>(3);
  EXPECT_EQ(any_cast<TypeParam>(&a)->value, 3);
  a = a;  // self assignment keeps the value
  a = std::move(a);
  ASSERT_NE(any_cast<TypeParam>(&a), nullptr);
  EXPECT_EQ(any_cast<TypeParam>(&a)->value, 3);

  a.reset();
  EXPECT_FALSE(a.has_value());
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(TypeParam::live.load(), 0);
  a.reset();  // resetting an empty holder is harmless
}

TEST(AnyTest, EmptyHolderHasNoValueAndVoidType) {
  any a;
  EXPECT_FALSE(a.has_value());
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.type(), typeid(void));
  EXPECT_EQ(any_cast<int>(&a), nullptr);
  // The pointer form of the cast answers null for a null holder instead of reading it.
  EXPECT_EQ(any_cast<int>(static_cast<any*>(nullptr)), nullptr);
  any b(a);
  EXPECT_FALSE(b.has_value());
}

TEST(AnyTest, CastYieldsOnlyTheExactHeldType) {
  const any a = 42;
  EXPECT_EQ(a.type(), typeid(int));
  ASSERT_NE(any_cast<int>(&a), nullptr);
  // A const target still matches the held int, while long and unsigned do not, although 42 would
  // convert to either.
  EXPECT_EQ(*any_cast<const int>(&a), 42);
  EXPECT_EQ(any_cast<long>(&a), nullptr);
  EXPECT_EQ(any_cast<unsigned>(&a), nullptr);
  EXPECT_EQ(any_cast<std::string>(&a), nullptr);

  // A string literal decays: it is held as a pointer, not as a std::string.
  any text = "abc";
  EXPECT_EQ(text.type(), typeid(const char*));
  EXPECT_EQ(any_cast<std::string>(&text), nullptr);
}

// The noexcept move lets a value enter a holder without the copy that throws.
struct ThrowsOnCopy {
  ThrowsOnCopy() = default;
  ThrowsOnCopy(const ThrowsOnCopy&) { throw std::runtime_error("copy"); }
  ThrowsOnCopy(ThrowsOnCopy&&) noexcept = default;
};

TEST(AnyTest, ThrowingCopyLeavesTheTargetAsItWas) {
  any source = ThrowsOnCopy{};  // moved in: no copy yet
  any target = 9;
  // The copy has to succeed before the target gives up its 9, so the exception must leave the int
  // in place.
  EXPECT_THROW(target = source, std::runtime_error);
  ASSERT_NE(any_cast<int>(&target), nullptr);
  EXPECT_EQ(*any_cast<int>(&target), 9);
  EXPECT_EQ(source.type(), typeid(ThrowsOnCopy));
}

TEST(AnyTest, HeldValuesOwnTheirResources) {
  auto shared = std::make_shared<int>(1);
  {
    any a = shared;
    any b = a;
    // Three owners: `shared` itself and the copies held in `a` and `b`.
    EXPECT_EQ(shared.use_count(), 3);
    a.reset();
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(CollectionTest, StoresAndReadsBackValuesUnderTags) {
  Collection c;
  EXPECT_FALSE(c.HasValue("a"));
  // Add takes a ready holder or a plain value. Either way Type reports the inner type, here
  // std::string and not any.
  c.Add("a", std::unique_ptr<any>(new any(std::string("boxes"))));
  c.Add("b", 3);
  EXPECT_TRUE(c.AddIfNotExists("c", std::vector<int>{1, 2}));
  EXPECT_TRUE(c.HasValue("a"));
  EXPECT_TRUE(c.HasValue("b"));
  EXPECT_FALSE(c.HasValue("B"));
  EXPECT_EQ(c.Type("a"), typeid(std::string));
  EXPECT_EQ(c.Type("b"), typeid(int));
  EXPECT_EQ(c.Get<std::string>("a"), "boxes");

  // Get hands out the stored value itself, not a copy.
  c.Get<std::vector<int>>("c").push_back(3);
  EXPECT_EQ(c.Get<std::vector<int>>("c").size(), 3u);
  EXPECT_EQ(c.Get<const int>("b"), 3);
}

TEST(CollectionTest, AddIfNotExistsKeepsTheFirstValueAndTheCallersValue) {
  // The refusal is logged as DEBUG, so the level is lowered for this test and restored at its end.
  const int saved_level = FLAGS_min_log_level;
  FLAGS_min_log_level = SEVERITY_DEBUG;
  CapturingLogSink sink;
  Collection c;
  EXPECT_TRUE(c.AddIfNotExists("t", std::unique_ptr<any>(new any(1))));
  std::unique_ptr<any> second(new any(2.5));
  // std::move is only a cast; the pointer is emptied only if the callee takes it, which a refusal
  // must not do.
  EXPECT_FALSE(c.AddIfNotExists("t", std::move(second)));
  ASSERT_NE(second, nullptr) << "a refused value stays with the caller";
  EXPECT_EQ(*any_cast<double>(second.get()), 2.5);
  EXPECT_FALSE(c.AddIfNotExists("t", std::string("typed")));
  EXPECT_EQ(c.Get<int>("t"), 1);
  // Two records, one for the refused holder and one for the refused plain value.
  EXPECT_EQ(sink.Messages(SEVERITY_DEBUG, "COLLECTION"),
            std::vector<std::string>(2,
                                     "Data tagged by [t] had been added. Current data will "
                                     "not be added."));
  FLAGS_min_log_level = saved_level;
}

TEST(CollectionTest, NullValueReadsAsEmpty) {
  Collection c;
  // The tag exists although nothing is held under it, so HasValue is true while Type gives void,
  // as for an empty holder.
  c.Add("n", std::unique_ptr<any>());
  EXPECT_TRUE(c.HasValue("n"));
  EXPECT_EQ(c.Type("n"), typeid(void));
}

// TryGet answers "is there a T under this tag" without the FATAL of Get, and
// silently: a module probing for an optional input must not flood the log.
TEST(CollectionTest, TryGetIsNullOnAbsentNullOrOtherTypedValues) {
  const int saved_level = FLAGS_min_log_level;
  // Lets DEBUG records through, so the empty sink at the end covers them too.
  FLAGS_min_log_level = SEVERITY_DEBUG;
  CapturingLogSink sink;
  Collection c;
  c.Add("int", 7);
  c.Add("null", std::unique_ptr<any>());
  c.Add("text", std::string("boxes"));

  ASSERT_NE(c.TryGet<int>("int"), nullptr);
  EXPECT_EQ(*c.TryGet<const int>("int"), 7);
  // The stored value itself, as Get hands it out.
  EXPECT_EQ(c.TryGet<int>("int"), &c.Get<int>("int"));
  EXPECT_EQ(*c.TryGet<std::string>("text"), "boxes");

  // "int" is probed as double to get a type mismatch, and "Int" differs from a stored tag only in
  // its case.
  const struct {
    const char* tag;
    bool as_int;  // probe as int, else as double
  } kMisses[] = {
      {"absent", true}, {"null", true}, {"text", true}, {"int", false}, {"Int", true},
  };
  for (const auto& miss : kMisses) {
    SCOPED_TRACE(miss.tag);
    if (miss.as_int) {
      EXPECT_EQ(c.TryGet<int>(miss.tag), nullptr);
    } else {
      EXPECT_EQ(c.TryGet<double>(miss.tag), nullptr);
    }
  }
  EXPECT_TRUE(sink.Logs().empty());
  FLAGS_min_log_level = saved_level;
}

TEST(CollectionTest, ConcurrentWritersAndReaders) {
  Collection c;
  constexpr int kThreads = 8;
  constexpr int kTagsPerThread = 200;
  std::atomic<int> shared_tag_wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTagsPerThread; ++i) {
        // The thread number is part of the tag, as in "t3.17", so no two threads add the same one,
        // which would be fatal.
        const std::string tag = "t" + std::to_string(t) + "." + std::to_string(i);
        c.Add(tag, i);
        EXPECT_TRUE(c.HasValue(tag));
        EXPECT_EQ(c.Get<int>(tag), i);
        // The neighbour may not have added this tag yet, so the answer is ignored; the call puts a
        // read beside another thread's writes.
        c.HasValue("t" + std::to_string((t + 1) % kThreads) + "." + std::to_string(i));
      }
      // All 8 threads try this one tag, and exactly one may win.
      if (c.AddIfNotExists("shared", t)) ++shared_tag_wins;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared_tag_wins.load(), 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(c.Get<int>("t" + std::to_string(t) + "." + std::to_string(kTagsPerThread - 1)),
              kTagsPerThread - 1);
  }
}

TEST(CollectionDeathTest, AddingATagTwiceIsFatal) {
  Collection c;
  c.Add("dup", 1);
  // The pattern is a regular expression, hence the escaped brackets. The types appear as mangled
  // names: "i" is int, and the second is the start of libstdc++'s name for std::string.
  EXPECT_DEATH(c.Add("dup", std::string("x")),
               "Data tagged by \\[dup\\] had been added, and value type is \\[i\\]. Current type "
               "is \\[NSt7__cxx1112basic_string");
}

TEST(CollectionDeathTest, TypeOfAnAbsentTagIsFatal) {
  Collection c;
  EXPECT_DEATH(c.Type("missing"), "No data tagged by \\[missing\\] was been added\\.");
}

TEST(CollectionDeathTest, GetWithWrongTypeOrAbsentTagIsFatalAndNamesBothTypes) {
  Collection c;
  c.Add("n", 1);
  // Get spells the types readably, int and double, where the message of Add has mangled names.
  EXPECT_DEATH(c.Get<double>("n"),
               "Get<double>: data tagged by \\[n\\] has type \\[int\\], not the requested type "
               "\\[double\\]\\.");
  EXPECT_DEATH(c.Get<int>("none"), "Get<int>: no data tagged by \\[none\\] was added\\.");
}

// With the COLLECTION category filtered out the FATAL records are discarded;
// each child process below then checks what the operation did instead.
TEST(CollectionDeathTest, SuppressedFatalInAddReplacesTheValue) {
  // A failed expectation inside the child would not reach the parent, so the result travels as the
  // exit status: 0 when the second value has replaced the first.
  EXPECT_EXIT(
      {
        FLAGS_log_filter = "CORE:6";
        Collection c;
        c.Add("dup", 1);
        c.Add("dup", std::string("second"));
        const bool ok =
            c.Type("dup") == typeid(std::string) && c.Get<std::string>("dup") == "second";
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CollectionDeathTest, SuppressedFatalInTypeYieldsVoid) {
  // Once the record is discarded, Type goes on and returns typeid(void), the answer it also gives
  // for a null value.
  EXPECT_EXIT(
      {
        FLAGS_log_filter = "CORE:6";
        Collection c;
        std::exit(c.Type("missing") == typeid(void) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CollectionDeathTest, SuppressedFatalInGetStillEndsTheProcess) {
  // Get returns a reference and has no double to refer to, so it must not return even when the
  // record is filtered out. The anchors ^ and $ require the child's error output to be this line
  // alone, without a log prefix.
  EXPECT_DEATH(
      {
        FLAGS_log_filter = "CORE:6";
        Collection c;
        c.Add("n", 1);
        c.Get<double>("n");
      },
      "^Get<double>: data tagged by \\[n\\] has type \\[int\\], not the requested type "
      "\\[double\\]\\.\n$");
}

}  // namespace
}  // namespace ordalo
