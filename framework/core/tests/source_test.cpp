// Source modules: stream limits, removal with and without force, stream indices.
#include <gtest/gtest.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <atomic>
#include <thread>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::GraphFromJson;
using test::ManualHandler;
using test::MsgCollector;
using test::TestModule;
using test::TestSource;
using test::WaitFor;

// A stream that produces frames on its own thread until closed or done.
class ThreadedHandler : public SourceHandler {
 public:
  // The frame count is an upper limit: Close can end the stream sooner, and a huge value such as
  // 1000000 stands for a stream that runs until it is removed.
  ThreadedHandler(SourceModule* module, const std::string& stream_id, int64_t frames)
      : SourceHandler(module, stream_id), frames_(frames) {}
  // Joins without setting stop_, so a handler that was never closed first sends out its remaining
  // frames. The join is needed because destroying a joinable std::thread terminates the process.
  ~ThreadedHandler() override { Join(); }
  bool Open() override {
    thread_ = std::thread([this] {
      for (int64_t i = 0; i < frames_ && !stop_.load(); ++i) {
        auto f = CreateFrameInfo();
        f->timestamp = i;
        // A refused frame is not retried and does not end the loop; accepted_ counts only the
        // frames that SendData took.
        if (SendData(f)) ++accepted_;
      }
      // Sent on both ways out of the loop, after the last frame or after a stop, because a forced
      // removal waits for this frame. Since Close joins the thread, the frame has been handed to
      // SendData by the time Close returns.
      SendData(CreateFrameInfo(true));
      finished_ = true;
    });
    return true;
  }
  void Close() override {
    // The flag must be set before the join, or Close would wait until all frames_ frames were
    // sent.
    stop_ = true;
    Join();
  }
  int64_t accepted() const { return accepted_.load(); }
  bool finished() const { return finished_.load(); }

 private:
  void Join() {
    // Close and the destructor both come here. The check makes the second call do nothing and
    // covers a handler that was never opened.
    if (thread_.joinable()) thread_.join();
  }
  int64_t frames_;
  std::thread thread_;
  // Written by one thread and read by another while the stream runs, hence atomic, like accepted_.
  std::atomic<bool> stop_{false}, finished_{false};
  std::atomic<int64_t> accepted_{0};
};

// Runs each test on a started chain S to A to B. A has two workers, so two frames can be in its
// Process at once.
class SourceTest : public testing::Test {
 protected:
  void SetUp() override {
    test::RegisterTestModules();
    pipeline_.reset(new Pipeline("pipe"));
    pipeline_->SetStreamMsgObserver(&msgs_);
    ASSERT_TRUE(pipeline_->BuildPipeline(GraphFromJson(R"({
      "S": {"class_name": "TestSource", "next_modules": ["A"]},
      "A": {"class_name": "TestModule", "parallelism": 2, "next_modules": ["B"]},
      "B": {"class_name": "TestModule"}
    })")));
    ASSERT_TRUE(pipeline_->Start());
    source_ = dynamic_cast<TestSource*>(pipeline_->GetModule("S"));
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    pipeline_->Stop();
    // source_ points into the pipeline, so its last use has to come before the reset. The reset in
    // turn ends the pipeline while msgs_, its observer, still exists; by member order alone msgs_
    // would be destroyed first.
    source_->RemoveSources(false);
    pipeline_.reset();
  }
  TestModule* Mod(const std::string& name) {
    return dynamic_cast<TestModule*>(pipeline_->GetModule(name));
  }
  // Counts the frames of one stream that reached the module's Process, adding each comparison as 0
  // or 1. End-of-stream frames are not among them. The module must exist, as the pointer is not
  // checked.
  size_t SeenOf(const std::string& module, const std::string& stream) {
    size_t n = 0;
    for (const auto& s : Mod(module)->Seen()) n += s.stream_id == stream;
    return n;
  }

  std::unique_ptr<Pipeline> pipeline_;
  MsgCollector msgs_;
  TestSource* source_ = nullptr;
};

TEST_F(SourceTest, OneHundredTwentyEightStreamsAndNoMore) {
  CapturingLogSink sink;
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(
        source_->AddSource(std::make_shared<ManualHandler>(source_, "lim-" + std::to_string(i))),
        0);
  }
  auto extra = std::make_shared<ManualHandler>(source_, "lim-128");
  // lim-0 to lim-127 fill the 128 places, so this is the 129th stream. It is turned away before
  // its Open is called.
  EXPECT_EQ(source_->AddSource(extra), -1);
  EXPECT_FALSE(extra->opened());
  EXPECT_TRUE(sink.Has(SEVERITY_WARNING,
                       "[lim-128]:  doesn't add to pipeline because of maximum limitation: 128"));
  EXPECT_EQ(source_->RemoveSources(false), 0);
  EXPECT_EQ(source_->GetSourceHandler("lim-0"), nullptr);
}

TEST_F(SourceTest, DuplicateNullAndFailedOpen) {
  CapturingLogSink sink;
  auto first = std::make_shared<ManualHandler>(source_, "dup-0");
  ASSERT_EQ(source_->AddSource(first), 0);
  EXPECT_TRUE(sink.Has(SEVERITY_INFO, "Add stream success, stream id : [dup-0]"));
  EXPECT_EQ(source_->AddSource(std::make_shared<ManualHandler>(source_, "dup-0")), -1);
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[dup-0]: Duplicate stream_id"));
  EXPECT_EQ(source_->GetSourceHandler("dup-0"), first);
  // The rejected duplicate gave nothing back: the first stream keeps its index.
  EXPECT_EQ(first->GetStreamIndex(), pipeline_->GetStreamIndex("dup-0"));

  EXPECT_EQ(source_->AddSource(nullptr), -1);
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "handler is null"));
  // The typed empty pointer selects the overload that takes a handler; a bare nullptr could also
  // convert to a string.
  EXPECT_EQ(source_->RemoveSource(std::shared_ptr<SourceHandler>()), -1);

  EXPECT_EQ(source_->AddSource(std::make_shared<ManualHandler>(source_, "fail-0", false)), -1);
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[fail-0]: stream Open failed"));
  EXPECT_EQ(source_->GetSourceHandler("fail-0"), nullptr);
  // The same id is accepted now, which shows that the failed Open left no entry behind to count as
  // a duplicate.
  EXPECT_EQ(source_->AddSource(std::make_shared<ManualHandler>(source_, "fail-0")), 0);
}

class ThrowingHandler : public SourceHandler {
 public:
  ThrowingHandler(SourceModule* module, const std::string& id, bool throw_on_open)
      : SourceHandler(module, id), throw_on_open_(throw_on_open) {}
  bool Open() override {
    if (throw_on_open_) throw std::runtime_error("no camera");
    return true;
  }
  void Close() override { throw std::runtime_error("stuck camera"); }

 private:
  bool throw_on_open_;
};

// An exception from Open counts as a failed Open and AddSource returns -1. One from Close is only
// logged: the removal still returns 0 and the handler is gone from the module.
TEST_F(SourceTest, HandlersThatThrowAreLoggedAndTheModuleGoesOn) {
  CapturingLogSink sink;
  EXPECT_EQ(source_->AddSource(std::make_shared<ThrowingHandler>(source_, "throw-0", true)), -1);
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[throw-0] stream Open threw: no camera"));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[throw-0]: stream Open failed"));
  ASSERT_EQ(source_->AddSource(std::make_shared<ThrowingHandler>(source_, "throw-1", false)), 0);
  EXPECT_EQ(source_->RemoveSource("throw-1", false), 0);
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[throw-1] stream Close threw: stuck camera"));
  EXPECT_EQ(source_->GetSourceHandler("throw-1"), nullptr);
}

TEST_F(SourceTest, RemovingAnUnknownStream) {
  CapturingLogSink sink;
  EXPECT_EQ(source_->RemoveSource("ghost-0", false), 0);
  EXPECT_TRUE(sink.Has(SEVERITY_WARNING, "stream named [ghost-0] does not exist"));
  EXPECT_FALSE(IsStreamRemoved("ghost-0"));
  // Forced, the mark stays until the stream is added again.
  EXPECT_EQ(source_->RemoveSource("ghost-1", true), 0);
  EXPECT_TRUE(IsStreamRemoved("ghost-1"));
  ASSERT_EQ(source_->AddSource(std::make_shared<ManualHandler>(source_, "ghost-1")), 0);
  EXPECT_FALSE(IsStreamRemoved("ghost-1"));
}

TEST_F(SourceTest, ForcedRemovalDropsDataFramesAndWaitsForTheEndOfStreamFrame) {
  auto cam = std::make_shared<ManualHandler>(source_, "force-0");
  ASSERT_EQ(source_->AddSource(cam), 0);
  cam->Send(0);
  // Frame 0 must be through B before the hold, so that the one held frame below is surely frame 1.
  ASSERT_TRUE(WaitFor([&] { return SeenOf("B", "force-0") == 1; }));

  // B holds the stream's end-of-stream frame... no: Process never sees it.
  // Hold B on a data frame instead, so that the end-of-stream frame queues
  // behind it and stays alive.
  Mod("B")->Hold();
  cam->Send(1);
  ASSERT_TRUE(WaitFor([&] { return Mod("B")->held() == 1; }));
  cam->SendEos();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    source_->RemoveSource("force-0", true);
    removed = true;
  });
  // Once Close has been called the removal is under way, so the refusal of frame 2 does not depend
  // on thread timing.
  ASSERT_TRUE(WaitFor([&] { return cam->closed(); }));
  // While the stream is being removed, data frames are refused and the
  // end-of-stream frame cannot have been released: B still holds the queue.
  EXPECT_FALSE(cam->Send(2));
  EXPECT_FALSE(removed.load());
  Mod("B")->Release();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_FALSE(IsStreamRemoved("force-0"));
  EXPECT_EQ(source_->GetSourceHandler("force-0"), nullptr);
  // Frames 0 and 1 reached B; frame 2 was refused at the source.
  EXPECT_EQ(SeenOf("B", "force-0"), 2u);
}

TEST_F(SourceTest, UnforcedRemovalReturnsRightAfterClose) {
  auto cam = std::make_shared<ManualHandler>(source_, "soft-0");
  ASSERT_EQ(source_->AddSource(cam), 0);
  Mod("B")->Hold();
  cam->Send(0);
  ASSERT_TRUE(WaitFor([&] { return Mod("B")->held() == 1; }));
  // Called on the test's own thread while B still holds a frame: if this removal waited for B,
  // Release below would never be reached and the test would hang.
  EXPECT_EQ(source_->RemoveSource("soft-0", false), 0);
  EXPECT_TRUE(cam->closed());
  Mod("B")->Release();
}

TEST_F(SourceTest, StreamsComeAndGoWhileOthersFlow) {
  auto steady = std::make_shared<ThreadedHandler>(source_, "flow-steady", 300);
  ASSERT_EQ(source_->AddSource(steady), 0);
  for (int round = 0; round < 5; ++round) {
    const std::string id = "flow-churn-" + std::to_string(round);
    auto churn = std::make_shared<ThreadedHandler>(source_, id, 1000000);
    ASSERT_EQ(source_->AddSource(churn), 0);
    // Makes sure the removal meets a stream in full flow. With 1000000 frames to send, it is Close
    // that ends it, not the frame limit.
    ASSERT_TRUE(WaitFor([&] { return churn->accepted() > 5; }));
    ASSERT_EQ(source_->RemoveSource(id, true), 0);
    // The removal waited for the stream's end-of-stream frame: whatever A and
    // B saw of it, they saw before this point, and nothing comes after.
    const size_t seen_a = SeenOf("A", id), seen_b = SeenOf("B", id);
    // Not an equality, because frames accepted at the source may still be dropped on the way once
    // the removal has begun. The thread is joined by now, so accepted() is final.
    EXPECT_LE(seen_b, static_cast<size_t>(churn->accepted()));
    EXPECT_EQ(SeenOf("A", id), seen_a);
    EXPECT_EQ(SeenOf("B", id), seen_b);
    EXPECT_EQ(source_->GetSourceHandler(id), nullptr);
  }
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "flow-steady"));
  // The end-of-stream message comes after the stream's data, so the count is complete: none of the
  // 300 frames was lost to the five removals beside it.
  EXPECT_EQ(SeenOf("B", "flow-steady"), 300u);
}

TEST(SourceLifetimeTest, ARemovedHandlerGivesItsIndexBackAndMayOutliveItsModule) {
  test::RegisterTestModules();
  auto pipeline = std::make_unique<Pipeline>("pipe");
  ASSERT_TRUE(pipeline->BuildPipeline(GraphFromJson(R"({"S": {"class_name": "TestSource"}})")));
  auto* source = dynamic_cast<TestSource*>(pipeline->GetModule("S"));
  auto kept = std::make_shared<ManualHandler>(source, "life-0");
  ASSERT_EQ(source->AddSource(kept), 0);
  EXPECT_EQ(kept->GetStreamIndex(), 0u);
  source->RemoveSource("life-0", false);
  EXPECT_EQ(kept->GetStreamIndex(), INVALID_STREAM_IDX);
  EXPECT_EQ(pipeline->GetStreamIndex("life-1"), 0u);  // given back at removal
  // The pipeline goes first on purpose, leaving kept as the last owner of a handler whose module
  // no longer exists.
  pipeline.reset();
  kept.reset();  // the module is gone; the handler must not reach it
}

// Without a pipeline the indices come from one table of 128 for the whole process. The test
// expects it empty at the start and must leave it empty for other tests.
TEST(SourceWithoutPipelineTest, ProcessWideStreamIndices) {
  test::RegisterTestModules();
  TestSource a("a"), b("b");
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) ids.push_back("lone-" + std::to_string(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.GetStreamIndex(ids[i]), static_cast<uint32_t>(i));
  EXPECT_EQ(b.GetStreamIndex(ids[1]), 1u);  // the table is shared by every source
  a.ReturnStreamIndex(ids[0]);
  // Index 0 was just freed and is the lowest one free, so the new id gets it rather than 3.
  EXPECT_EQ(a.GetStreamIndex("lone-new"), 0u);
  for (int i = 3; i < 128; ++i) a.GetStreamIndex(ids[i]);
  // lone-new holds 0, ids 1 and 2 hold their own, and the loop took the other 125: all 128 are in
  // use.
  EXPECT_EQ(a.GetStreamIndex("lone-overflow"), INVALID_STREAM_IDX);
  // Starts at 1 because ids[0] was returned earlier and its index now belongs to lone-new, which
  // is returned by name.
  for (int i = 1; i < 128; ++i) a.ReturnStreamIndex(ids[i]);
  a.ReturnStreamIndex("lone-new");
  EXPECT_EQ(a.GetStreamIndex("lone-again"), 0u);
  a.ReturnStreamIndex("lone-again");
}

}  // namespace
}  // namespace ordalo
