// Host and device buffers, their deleters, and the device guard. The device
// cases shape the bundled runtime stand-in and look at what it saw.
#include <gtest/gtest.h>
#include <malloc.h>
#include <ordalo/ordalo_allocator.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "vexa.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;

// Records what the library does with an allocator: every call and its
// destruction, in order.
class FakeAllocator : public MemoryAllocator {
 public:
  // `events` is borrowed and has to outlive the allocator, whose destructor still writes to it.
  // `result` is what alloc returns; null plays a failed allocation.
  explicit FakeAllocator(std::vector<std::string>* events, void* result = nullptr)
      : MemoryAllocator(-1), events_(events), result_(result) {}
  ~FakeAllocator() override { events_->push_back("destroyed"); }

  // The call is recorded before the throw, so a failing allocation shows in the events too.
  void* alloc(size_t size, int second) override {
    events_->push_back("alloc " + std::to_string(size) + " " + std::to_string(second));
    if (throw_on_alloc) throw std::runtime_error("alloc");
    return result_;
  }
  void free(void* ptr) override {
    // With a null result_, a free of null is recorded as "free result".
    events_->push_back(ptr == result_ ? "free result" : "free other");
    freed.push_back(ptr);
    if (throw_on_free) throw std::runtime_error("free");
  }

  std::vector<void*> freed;
  // Both switches are read on each call, so a test can change them between two allocations.
  bool throw_on_alloc = false;
  bool throw_on_free = false;

 private:
  std::vector<std::string>* events_;
  void* result_;
};

TEST(OdMemAllocTest, NullAllocatorGivesEmptyPointer) {
  std::shared_ptr<void> buf = odMemAlloc(64, nullptr);
  EXPECT_EQ(buf.get(), nullptr);
  // A count of 0 shows that no deleter was attached; a null pointer with a deleter would count 1,
  // as in FailedAllocationStillOwnsItsDeleter.
  EXPECT_EQ(buf.use_count(), 0);
}

TEST(OdMemAllocTest, LastCopyFreesOnceWithTheBufferThenDestroysTheAllocator) {
  std::vector<std::string> events;
  char storage[16];
  std::shared_ptr<void> buf;
  {
    // The test's own reference ends with this scope. From then on the allocator lives only through
    // the buffer's deleter.
    auto fake = std::make_shared<FakeAllocator>(&events, storage);
    buf = odMemAlloc(100, fake);
  }
  ASSERT_EQ(buf.get(), storage);
  std::shared_ptr<void> copy1 = buf;
  std::shared_ptr<void> copy2 = copy1;
  buf.reset();
  copy1.reset();
  // Two of the three owners are gone here and nothing has been freed yet.
  EXPECT_EQ(events, std::vector<std::string>({"alloc 100 0"}));
  copy2.reset();
  EXPECT_EQ(events, std::vector<std::string>({"alloc 100 0", "free result", "destroyed"}));
}

TEST(OdMemAllocTest, FailedAllocationStillOwnsItsDeleter) {
  std::vector<std::string> events;
  FakeAllocator* raw = nullptr;
  std::shared_ptr<void> buf;
  {
    auto fake = std::make_shared<FakeAllocator>(&events, nullptr);
    raw = fake.get();
    buf = odMemAlloc(8, fake);
    EXPECT_EQ(fake.use_count(), 2);  // ours and the deleter's
  }
  EXPECT_EQ(buf.get(), nullptr);
  EXPECT_EQ(buf.use_count(), 1);
  // `fake` is gone, but the deleter still holds the allocator, so `raw` may be read until buf is
  // reset.
  EXPECT_TRUE(raw->freed.empty());
  buf.reset();
  EXPECT_EQ(events, std::vector<std::string>({"alloc 8 0", "free result", "destroyed"}));
}

TEST(OdMemAllocTest, ThrowingAllocatorNeverEscapes) {
  std::vector<std::string> events;
  char storage[16];
  {
    auto fake = std::make_shared<FakeAllocator>(&events, storage);
    fake->throw_on_alloc = true;
    std::shared_ptr<void> buf = odMemAlloc(8, fake);
    EXPECT_EQ(buf.use_count(), 0);  // nothing handed out, nothing to free
    fake->throw_on_alloc = false;
    fake->throw_on_free = true;
    buf = odMemAlloc(8, fake);
    EXPECT_NO_THROW(buf.reset());
  }
  // The first alloc threw and has no matching free. The second one's free is recorded before it
  // throws, and "destroyed" follows when `fake` leaves the scope.
  EXPECT_EQ(events,
            std::vector<std::string>({"alloc 8 0", "alloc 8 0", "free result", "destroyed"}));
}

// Host buffers: the usable size shows the rounding (under the sanitizers it
// is exact; glibc adds a few bytes), and the whole rounded size is writable.
TEST(CpuAllocatorTest, RoundsUpToWholePages) {
  struct Case {
    size_t requested;
    size_t rounded;
  };
  // 4096 fits one page exactly, 4097 needs a second, and 10000 takes three: 3 * 4096 = 12288.
  const Case cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {10000, 12288}};
  for (const Case& c : cases) {
    std::shared_ptr<void> buf = odCpuMemAlloc(c.requested);
    ASSERT_NE(buf.get(), nullptr) << c.requested;
    const size_t usable = malloc_usable_size(buf.get());
    ASSERT_GE(usable, c.rounded) << c.requested;  // before the memset below
    // Less than one page above the expected size, so rounding one page too far fails.
    EXPECT_LT(usable, c.rounded + 4096) << c.requested;
    memset(buf.get(), 0x5a, c.rounded);
  }
  // Zero rounds to zero pages. Null and a block smaller than a page both pass, and free has to
  // take whichever came back, and null as well.
  CpuAllocator cpu;
  void* empty = cpu.alloc(0, 0);
  if (empty != nullptr) {
    EXPECT_LT(malloc_usable_size(empty), 4096u);
  }
  cpu.free(empty);
  cpu.free(nullptr);
}

TEST(CpuAllocatorTest, SizeThatCannotBeRoundedIsRefused) {
  CpuAllocator cpu;
  EXPECT_EQ(cpu.alloc(SIZE_MAX, 0), nullptr);
  // The smallest size that cannot be rounded: SIZE_MAX - 4095 is itself a multiple of 4096, and
  // one byte more would round up past SIZE_MAX.
  EXPECT_EQ(cpu.alloc(SIZE_MAX - 4094, 0), nullptr);
  EXPECT_EQ(odCpuMemAlloc(SIZE_MAX).get(), nullptr);
}

#ifdef ORDALO_VEXA_STANDIN

// Each test starts from one device, no current device, counters at zero.
class DeviceTest : public testing::Test {
 protected:
  void SetUp() override { vexaStandInReset(); }
  // Resetting afterwards as well keeps a test's device count and counters from whatever runs next.
  void TearDown() override { vexaStandInReset(); }
};

// Neither the test nor its fixture makes an initialising call, so the state has to be there
// already and survive the reset.
TEST_F(DeviceTest, RuntimeIsInitialisedWithFlagZeroAtLoad) {
  EXPECT_EQ(vexaStandInIsInitialized(), 1);
  EXPECT_EQ(vexaStandInLastInitFlags(), 0u);
}

TEST_F(DeviceTest, DeviceBuffersAreRoundedUpToWholePages) {
  struct Case {
    size_t requested;
    size_t rounded;
  };
  // Unlike the host test, a request of 0 is expected to give a non-null buffer, with a recorded
  // size of 0.
  const Case cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {0, 0}};
  for (const Case& c : cases) {
    std::shared_ptr<void> buf = odQmuMemAlloc(c.requested, 0);
    ASSERT_NE(buf.get(), nullptr) << c.requested;
    // The previous round's buffer was released when its pointer left the loop body, so just the
    // new one is live.
    EXPECT_EQ(vexaStandInLiveCount(), 1u);
    EXPECT_EQ(vexaStandInAllocationSize(buf.get()), c.rounded) << c.requested;
  }
  EXPECT_EQ(vexaStandInLiveCount(), 0u);
  const uint64_t mallocs = vexaStandInMallocCount();
  // A size that cannot be rounded has to be refused before the runtime is asked, which the
  // unchanged malloc count shows.
  EXPECT_EQ(QmuAllocator(0).alloc(SIZE_MAX, 0), nullptr);
  EXPECT_EQ(vexaStandInMallocCount(), mallocs);
}

struct GuardCase {
  uint32_t device_count;
  int device_id;
  int current_after;    // the calling thread starts on device 0 (or none)
  const char* message;  // ERROR, CORE; null when none
};

void PrintTo(const GuardCase& c, std::ostream* os) {
  *os << c.device_count << " devices, id " << c.device_id;
}

class DeviceGuardTest : public DeviceTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(DeviceGuardTest, SelectsOnlyAnExistingDevice) {
  const GuardCase& c = GetParam();
  // Two devices exist while `start` puts the thread on device 0; only then is the count set to
  // that of the case. A refused id is thus visible as the current device staying 0.
  vexaStandInSetDeviceCount(2);
  QmuDeviceGuard start(0);
  vexaStandInSetDeviceCount(c.device_count);
  CapturingLogSink sink;
  QmuDeviceGuard guard(c.device_id);
  EXPECT_EQ(guard.device_id(), c.device_id);
  EXPECT_EQ(vexaStandInGetCurrentDevice(), c.current_after);
  if (c.message == nullptr) {
    EXPECT_TRUE(sink.Logs().empty());
  } else {
    EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "CORE"), std::vector<std::string>({c.message}));
  }
}

// With 2 devices the valid ids are 0 and 1, so 2 is the first one out of range. A negative id
// selects nothing and logs nothing, even when there is no device.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceGuardTest,
                         testing::Values(GuardCase{2, 1, 1, nullptr}, GuardCase{3, 2, 2, nullptr},
                                         GuardCase{2, 2, 0, "The device ID: 2must be less than 2"},
                                         GuardCase{2, 7, 0, "The device ID: 7must be less than 2"},
                                         GuardCase{0, 0, 0, "There is no valid device"},
                                         GuardCase{2, -1, 0, nullptr},
                                         GuardCase{0, -1, 0, nullptr}),
                         [](const testing::TestParamInfo<GuardCase>& info) {
                           // Test names may hold only letters, digits and underscores, so a minus
                           // sign is spelled out: {2, -1} becomes "Devices2IdMinus1".
                           const int id = info.param.device_id;
                           return "Devices" + std::to_string(info.param.device_count) + "Id" +
                                  (id < 0 ? "Minus" + std::to_string(-id) : std::to_string(id));
                         });

TEST_F(DeviceTest, NegativeDeviceIdAllocatesWithoutSelecting) {
  CapturingLogSink sink;
  std::shared_ptr<void> buf = odQmuMemAlloc(100, -1);
  ASSERT_NE(buf.get(), nullptr);
  EXPECT_EQ(vexaStandInGetCurrentDevice(), -1);
  EXPECT_EQ(vexaStandInLastMallocDevice(), -1);
  buf.reset();
  EXPECT_EQ(vexaStandInFreeCount(), 1u);
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(DeviceTest, OutOfRangeIdIsLoggedAndStillAllocatesOnTheCurrentDevice) {
  vexaStandInSetDeviceCount(2);
  QmuDeviceGuard start(1);
  CapturingLogSink sink;
  std::shared_ptr<void> buf = odQmuMemAlloc(100, 2);
  ASSERT_NE(buf.get(), nullptr);
  EXPECT_EQ(vexaStandInMallocCount(), 1u);
  // The refused id left the thread on device 1, where `start` had put it, and the allocation
  // followed the thread.
  EXPECT_EQ(vexaStandInLastMallocDevice(), 1);
  EXPECT_EQ(sink.Count("The device ID: 2must be less than 2"), 1u);
  buf.reset();  // the release takes the guard again
  EXPECT_EQ(sink.Count("The device ID: 2must be less than 2"), 2u);
  EXPECT_EQ(vexaStandInLiveCount(), 0u);
}

TEST_F(DeviceTest, NoDeviceIsLoggedAndStillAllocates) {
  vexaStandInSetDeviceCount(0);
  CapturingLogSink sink;
  std::shared_ptr<void> buf = odQmuMemAlloc(100, 0);
  EXPECT_NE(buf.get(), nullptr);
  EXPECT_EQ(vexaStandInMallocCount(), 1u);
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "There is no valid device"));
}

TEST_F(DeviceTest, FailedDeviceAllocationReleasesThroughFreeOfNull) {
  vexaStandInFailNextMallocs(1);
  std::shared_ptr<void> buf = odQmuMemAlloc(16, 0);
  EXPECT_EQ(buf.get(), nullptr);
  EXPECT_EQ(buf.use_count(), 1);
  EXPECT_EQ(vexaStandInFreeCount(), 0u);
  // shared_ptr calls its deleter for a null pointer too, so the failed buffer still leads to one
  // free, of null.
  buf.reset();
  EXPECT_EQ(vexaStandInFreeCount(), 1u);
  EXPECT_EQ(vexaStandInLastFreed(), nullptr);
}

TEST_F(DeviceTest, ReleaseOnAnotherThreadSelectsTheDeviceThere) {
  vexaStandInSetDeviceCount(2);
  std::shared_ptr<void> buf = odQmuMemAlloc(64, 1);
  ASSERT_NE(buf.get(), nullptr);
  EXPECT_EQ(vexaStandInGetCurrentDevice(), 1);
  // The start value 0 matches neither expected result, -1 or 1, so a value that was not recorded
  // would fail the test.
  int device_before = 0;
  int device_after = 0;
  // Current devices are per thread: the new thread starts with none, and the release has to select
  // the buffer's device itself. The join below makes the recorded values readable here.
  std::thread releaser([&] {
    device_before = vexaStandInGetCurrentDevice();
    buf.reset();
    device_after = vexaStandInGetCurrentDevice();
  });
  releaser.join();
  EXPECT_EQ(device_before, -1);
  EXPECT_EQ(device_after, 1);
  EXPECT_EQ(vexaStandInLiveCount(), 0u);
}

TEST_F(DeviceTest, OneAllocatorSharedByManyThreads) {
  vexaStandInSetDeviceCount(2);
  auto qmu = std::make_shared<QmuAllocator>(1);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> wrong_device{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_ptr<void> buf = odMemAlloc(512, qmu);
        // Checked while the buffer is held; it is freed at the end of each round. The counter is
        // atomic because the threads share it.
        if (buf == nullptr || vexaStandInGetCurrentDevice() != 1) wrong_device.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong_device.load(), 0);
  // 4 threads with 200 rounds each make 800 allocations and as many frees.
  EXPECT_EQ(vexaStandInMallocCount(), static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(vexaStandInFreeCount(), static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(vexaStandInLiveCount(), 0u);
}

#endif  // ORDALO_VEXA_STANDIN

}  // namespace
}  // namespace ordalo
