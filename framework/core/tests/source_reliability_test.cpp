// Streams added and removed without end must not grow the process, and a
// removal must neither hang on a handler blocked by back-pressure nor wait
// on a stuck module without saying so.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ordalo_stream_tables.h"
#include "ordalo_worker_watch.h"
#include "test_modules.h"
#include "test_util.h"

DECLARE_int32(min_log_level);

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::ManualHandler;
using test::TestModule;
using test::TestSource;
using test::WaitFor;

// How a stream ends before it is removed, and how it is removed.
enum class Ending {
  kEosGoneThenPlainRemoval,  // the end-of-stream frame is released before removal
  kEosAliveAtPlainRemoval,   // released only with the handler, after removal
  kNoEosPlainRemoval,        // the stream never ends by itself
  kForcedRemoval,            // Close releases the end-of-stream frame; removal waits
};

// Sends its end-of-stream frame from Open (a module without pipeline hands
// it straight on) and keeps or drops it as its Ending says.
class EndingHandler : public SourceHandler {
 public:
  EndingHandler(SourceModule* module, const std::string& stream_id, Ending ending)
      : SourceHandler(module, stream_id), ending_(ending) {}
  bool Open() override {
    if (ending_ == Ending::kNoEosPlainRemoval) return true;
    SendData(CreateFrameInfo(false));
    eos_ = CreateFrameInfo(true);
    SendData(eos_);
    if (ending_ == Ending::kEosGoneThenPlainRemoval) eos_.reset();
    return true;
  }
  void Close() override {
    if (ending_ == Ending::kForcedRemoval) eos_.reset();
  }

 private:
  Ending ending_;
  std::shared_ptr<ODFrameInfo> eos_;
};

// Raises the log level for its lifetime; only while no other thread logs.
class QuietLogs {
 public:
  QuietLogs() : saved_(FLAGS_min_log_level) { FLAGS_min_log_level = SEVERITY_WARNING; }
  ~QuietLogs() { FLAGS_min_log_level = saved_; }

 private:
  int saved_;
};

// 10^5 streams, each with an id of its own, as a service that never reuses
// ids sees them: once all are removed, the tables are as they were.
TEST(StreamTableTest, TablesShrinkBackAfterManyUniqueStreams) {
  constexpr int kStreams = 100000;
  // Forced removals cost a 20 ms poll each: a few suffice.
  constexpr int kForcedEvery = 2000;
  const size_t before = internal::StreamTableEntryCount();
  TestSource source("table-src");
  {
    QuietLogs quiet;
    for (int i = 0; i < kStreams; ++i) {
      const Ending ending =
          i % kForcedEvery == 0 ? Ending::kForcedRemoval : static_cast<Ending>(i % 3);
      const std::string id = "unique-" + std::to_string(i);
      ASSERT_EQ(source.AddSource(std::make_shared<EndingHandler>(&source, id, ending)), 0);
      ASSERT_EQ(source.RemoveSource(id, ending == Ending::kForcedRemoval), 0);
      ASSERT_FALSE(IsStreamRemoved(id));
    }
  }
  EXPECT_EQ(internal::StreamTableEntryCount(), before);
}

// The answers of the tables stay those of before for what can still ask.
TEST(StreamTableTest, ForgettingKeepsTheAnswersOfWaitersAndNewFrames) {
  const size_t before = internal::StreamTableEntryCount();
  // A plain removal forgot the stream while its end-of-stream frame lives;
  // a forced removal that then waits still sees the end.
  auto eos = ODFrameInfo::Create("forget-waited", true);
  internal::ForgetStreamEos("forget-waited");
  std::atomic<bool> reached{false};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    reached = CheckStreamEosReached("forget-waited", true);
    done = true;
  });
  // The entry and the waiter's registration.
  ASSERT_TRUE(WaitFor([&] { return internal::StreamTableEntryCount() == before + 2; }));
  eos.reset();
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  waiter.join();
  EXPECT_TRUE(reached.load());
  EXPECT_EQ(internal::StreamTableEntryCount(), before);

  // A new end-of-stream frame of a forgotten id is tracked again.
  auto old_frame = ODFrameInfo::Create("forget-reused", true);
  internal::ForgetStreamEos("forget-reused");
  auto new_frame = ODFrameInfo::Create("forget-reused", true);
  new_frame.reset();
  EXPECT_TRUE(CheckStreamEosReached("forget-reused", false));
  old_frame.reset();

  // "Not removed" is no entry: clearing a mark never adds one.
  SetStreamRemoved("never-marked", false);
  EXPECT_FALSE(IsStreamRemoved("never-marked"));
  EXPECT_EQ(internal::StreamTableEntryCount(), before + 1) << "only old_frame's entry is left";
  EXPECT_TRUE(CheckStreamEosReached("forget-reused", false));
  EXPECT_EQ(internal::StreamTableEntryCount(), before);
}

// A handler with a thread of its own that sends as fast as it can, as a
// camera does, and (when `eos_at_end`) its end-of-stream frame once stopped;
// Close stops and joins the thread.
class FloodHandler : public SourceHandler {
 public:
  FloodHandler(SourceModule* module, const std::string& stream_id, bool eos_at_end)
      : SourceHandler(module, stream_id), eos_at_end_(eos_at_end) {}
  ~FloodHandler() override { Join(); }
  bool Open() override {
    thread_ = std::thread([this] {
      for (int64_t i = 0; !stop_.load(); ++i) {
        auto frame = CreateFrameInfo();
        frame->timestamp = i;
        ++sends_started_;
        SendData(frame);
      }
      if (eos_at_end_) SendData(CreateFrameInfo(true));
    });
    return true;
  }
  void Close() override {
    stop_ = true;
    Join();
  }
  int sends_started() const { return sends_started_.load(); }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const bool eos_at_end_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sends_started_{0};
};

constexpr char kHeldQueue[] = R"({
  "src": {"class_name": "TestSource", "next_modules": ["a"]},
  "a": {"class_name": "TestModule", "max_input_queue_size": 1}
})";

struct BlockedCase {
  const char* name;
  bool force;
  bool eos_at_end;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class BlockedHandlerTest : public test::PipelineFixture,
                           public testing::WithParamInterface<BlockedCase> {
 protected:
  void SetUp() override {
    test::PipelineFixture::SetUp();
    internal::SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds(50));
  }
  void TearDown() override {
    internal::SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds(0));
    test::PipelineFixture::TearDown();
  }
};

// a holds one frame in Process and one in its queue of one: the handler's
// third SendData cannot finish until the removal releases it. The data
// frame is dropped; an end-of-stream frame sent afterwards waits for room
// (every stream ends once), saying so, until a lets go.
TEST_P(BlockedHandlerTest, RemovalReleasesTheDataFrameAndTheEndOfStreamWaits) {
  const BlockedCase& c = GetParam();
  ASSERT_TRUE(Build(kHeldQueue));
  ASSERT_TRUE(pipeline_->Start());
  TestModule* a = Mod("a");
  a->Hold();
  auto* source = dynamic_cast<TestSource*>(pipeline_->GetModule("src"));
  auto handler = std::make_shared<FloodHandler>(source, "flood", c.eos_at_end);
  ASSERT_EQ(source->AddSource(handler), 0);
  ASSERT_TRUE(WaitFor([&] { return a->held() == 1 && handler->sends_started() >= 3; }));

  CapturingLogSink sink;
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    source->RemoveSource("flood", c.force);
    removed = true;
  });
  EXPECT_TRUE(WaitFor([&] {
    return sink.HasSubstring(
        "[pipe/src] dropped a frame of stream [flood] on its way to the "
        "full queue of [pipe/a]: its handler is being closed.");
  }));
  if (c.eos_at_end) {
    EXPECT_TRUE(WaitFor([&] {
      return sink.HasSubstring("[pipe/src] the closing handler of stream [flood] has waited ") &&
             sink.HasSubstring(" to hand its end-of-stream frame to the full queue of [pipe/a].");
    }));
    EXPECT_FALSE(removed.load());
  } else {
    EXPECT_TRUE(WaitFor([&] { return removed.load(); })) << "returns while a still holds";
  }
  a->Release();
  EXPECT_TRUE(WaitFor([&] { return removed.load(); }));
  remover.join();
  if (c.eos_at_end) {
    EXPECT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "flood"));
  }
  EXPECT_TRUE(pipeline_->Stop());
}

INSTANTIATE_TEST_SUITE_P(Removals, BlockedHandlerTest,
                         testing::Values(BlockedCase{"Plain", false, false},
                                         BlockedCase{"Forced", true, false},
                                         BlockedCase{"PlainWithEos", false, true},
                                         BlockedCase{"ForcedWithEos", true, true}),
                         [](const testing::TestParamInfo<BlockedCase>& info) {
                           return std::string(info.param.name);
                         });

using RemovalTest = test::PipelineFixture;

// A forced removal whose end-of-stream frame sits behind a Process that does
// not return says so, naming the worker, until Process returns.
TEST_F(RemovalTest, ForcedRemovalBehindAStuckProcessSaysWhatItWaitsFor) {
  internal::SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds(50));
  ASSERT_TRUE(Build(kHeldQueue));
  ASSERT_TRUE(pipeline_->Start());
  TestModule* a = Mod("a");
  a->Hold();
  ManualHandler* cam = Stream("src", "stuck-eos");
  ASSERT_TRUE(cam->Send(0));
  ASSERT_TRUE(WaitFor([&] { return a->held() == 1; }));
  ASSERT_TRUE(cam->SendEos());  // queued behind the held frame

  CapturingLogSink sink;
  std::atomic<bool> removed{false};
  auto* source = dynamic_cast<TestSource*>(pipeline_->GetModule("src"));
  std::thread remover([&] {
    source->RemoveSource("stuck-eos", true);
    removed = true;
  });
  const std::string head = "[stuck-eos]: forced removal from [pipe/src] has waited ";
  const std::string tail =
      " for the end-of-stream frame of the stream; module [pipe/a] worker 0 has been in Process "
      "with a frame of stream [stuck-eos] for ";
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& m : sink.Messages(SEVERITY_WARNING, "CORE")) {
      if (m.rfind(head, 0) == 0 && m.find(tail) != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_FALSE(removed.load());
  a->Release();
  EXPECT_TRUE(WaitFor([&] { return removed.load(); }));
  remover.join();
  internal::SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds(0));
}

// Streams through a real pipeline, removed plainly while their end-of-stream
// frames may still be on their way: nothing is left in the tables.
TEST_F(RemovalTest, PipelineStreamsLeaveNothingInTheTables) {
  const size_t before = internal::StreamTableEntryCount();
  {
    // The level is a plain flag: changed only while no pipeline thread logs.
    QuietLogs quiet;
    ASSERT_TRUE(Build(R"({
      "src": {"class_name": "TestSource", "next_modules": ["a"]},
      "a": {"class_name": "TestModule", "parallelism": 2, "next_modules": ["b"]},
      "b": {"class_name": "TestModule"}
    })"));
    ASSERT_TRUE(pipeline_->Start());
    auto* source = dynamic_cast<TestSource*>(pipeline_->GetModule("src"));
    for (int i = 0; i < 2000; ++i) {
      const std::string id = "through-" + std::to_string(i);
      auto handler = std::make_shared<ManualHandler>(source, id);
      ASSERT_EQ(source->AddSource(handler), 0);
      ASSERT_TRUE(handler->Send(0));
      ASSERT_TRUE(handler->SendEos());
      ASSERT_EQ(source->RemoveSource(id, i % 500 == 0), 0);
    }
    ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 2000));
    EXPECT_TRUE(pipeline_->Stop());
    pipeline_.reset();
  }
  EXPECT_EQ(internal::StreamTableEntryCount(), before);
}

}  // namespace
}  // namespace ordalo
