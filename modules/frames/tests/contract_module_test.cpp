// The bases of modules with a contract: Open, Close and end of stream routed
// to the module's own hooks, per-stream state, Require's refusal, in-place
// grants, and a source's wait until frames may flow (in a real pipeline).
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/graph_check.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_pipeline.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace frames {
namespace {

using ordalo::test::CapturingLogSink;
using ordalo::test::WaitFor;

// Counts pictures per stream and says what happened to it.
class Counter : public ContractModule {
 public:
  explicit Counter(const std::string& name) : ContractModule(name, "MTEST") {
    contract().Describe("Counts pictures.").ChangesInPlace(kPicture);
    contract().Param("limit", "pictures per stream", &limit_).Range(1, 100);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    VideoFrame* picture = Require(*frame, kPicture);
    if (picture == nullptr) return -1;
    ++counts_[frame->stream_id];
    return 0;
  }

  // For the tests: what the base hands the module.
  std::vector<std::string> calls;
  bool open_result = true;
  PerStream<int> counts_{this};
  int limit() const { return limit_; }

  const VideoFrame* FirstPicture(ODFrameInfo& frame) const {
    return RequireOneOf(frame, kSmallPicture, kPicture);
  }
  bool MayChange(ODFrameInfo& frame) const {
    const VideoFrame* picture = kPicture.Find(frame);
    return picture != nullptr && InPlace(kPicture, picture->buffer);
  }

 protected:
  bool CheckParams(const ModuleParamSet& params) const override {
    auto limit = params.find("limit");
    if (limit != params.end() && limit->second == "13") {
      LOGE(MTEST) << "[" << GetName() << "]: a limit of 13 brings bad luck";
      return false;
    }
    return true;
  }
  bool OnOpen(const ModuleParamSet& /*params*/) override {
    calls.push_back("open " + std::to_string(limit_) + " with " + std::to_string(counts_.size()) +
                    " streams");
    return open_result;
  }
  void OnClose() override { calls.push_back("close"); }
  void OnStreamEnd(const std::string& stream_id) override {
    // The stream's state is still there, to be flushed.
    calls.push_back("end " + stream_id + " after " + std::to_string(counts_[stream_id]));
  }

 private:
  int limit_ = 10;
};

std::shared_ptr<ODFrameInfo> Frame(const std::string& stream, int64_t timestamp) {
  auto frame = ODFrameInfo::Create(stream);
  frame->timestamp = timestamp;
  return frame;
}

std::shared_ptr<ODFrameInfo> PictureFrame(const std::string& stream, int64_t timestamp) {
  auto frame = Frame(stream, timestamp);
  kPicture.Put(*frame, MakePicture(8, 8, PixelFormat::kGrey));
  return frame;
}

TEST(ContractModule, OpenReadsParametersThenChecksThenOpens) {
  Counter c("counter");
  CapturingLogSink sink;
  ASSERT_TRUE(c.Open({{"limit", "5"}}));
  EXPECT_EQ(c.limit(), 5);
  EXPECT_FALSE(c.Open({{"limit", "500"}}));
  EXPECT_FALSE(c.Open({{"limit", "13"}}));
  EXPECT_FALSE(c.Open({{"limt", "5"}}));
  c.open_result = false;
  EXPECT_FALSE(c.Open({}));
  EXPECT_EQ(c.limit(), 10);  // the default again
  // OnOpen runs only once the parameters are good.
  EXPECT_EQ(c.calls, (std::vector<std::string>{"open 5 with 0 streams", "open 10 with 0 streams"}));
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "MTEST"),
            (std::vector<std::string>{
                "[counter]: parameter [limit] must be an integer from 1 to 100, not [500]",
                "[counter]: a limit of 13 brings bad luck",
                "[counter]: unknown parameter [limt]; known parameters: limit"}));
}

TEST(ContractModule, CheckParamSetReportsBothKindsAndChangesNothing) {
  Counter c("counter");
  CapturingLogSink sink;
  EXPECT_TRUE(c.CheckParamSet({{"limit", "7"}}));
  EXPECT_FALSE(c.CheckParamSet({{"limit", "13"}, {"other", "1"}}));
  EXPECT_EQ(c.limit(), 10);
  EXPECT_TRUE(c.calls.empty());
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "MTEST"),
            (std::vector<std::string>{"[counter]: unknown parameter [other]; known parameters: "
                                      "limit",
                                      "[counter]: a limit of 13 brings bad luck"}));
}

TEST(ContractModule, StreamStateEndsWithItsStreamAndWithClose) {
  Counter c("counter");
  ASSERT_TRUE(c.Open({}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Process(PictureFrame("s1", i)), 0);
  ASSERT_EQ(c.Process(PictureFrame("s2", 0)), 0);
  EXPECT_EQ(c.counts_.size(), 2u);

  c.OnEos("s1");
  EXPECT_EQ(c.counts_.size(), 1u);
  int total = 0;
  c.counts_.ForEach([&](const std::string& id, int n) {
    EXPECT_EQ(id, "s2");
    total += n;
  });
  EXPECT_EQ(total, 1);

  c.Close();
  EXPECT_EQ(c.counts_.size(), 0u);
  ASSERT_EQ(c.Process(PictureFrame("s3", 0)), 0);
  ASSERT_TRUE(c.Open({}));  // Open starts clean too
  EXPECT_EQ(c.calls, (std::vector<std::string>{"open 10 with 0 streams", "end s1 after 3", "close",
                                               "open 10 with 0 streams"}));
}

TEST(ContractModule, RequireRefusesAMissingRecordInOneLine) {
  Counter c("counter");
  ASSERT_TRUE(c.Open({}));
  CapturingLogSink sink;
  EXPECT_EQ(c.Process(Frame("cam", 7)), -1);
  // Another type under the picture's tag: refused the same way, not aborted.
  auto wrong = Frame("cam", 8);
  wrong->collection.Add(kPicture.name(), 42);
  EXPECT_EQ(c.Process(wrong), -1);
  EXPECT_EQ(c.Process(PictureFrame("cam", 9)), 0);
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "MTEST"),
            (std::vector<std::string>{"[counter]: frame 7 of stream [cam] has no picture",
                                      "[counter]: frame 8 of stream [cam] has no picture"}));

  sink.Clear();
  auto both = PictureFrame("cam", 10);
  kSmallPicture.Put(*both, MakePicture(4, 4, PixelFormat::kGrey));
  EXPECT_EQ(c.FirstPicture(*both), kSmallPicture.Find(*both));
  auto big = PictureFrame("cam", 11);
  EXPECT_EQ(c.FirstPicture(*big), kPicture.Find(*big));
  EXPECT_TRUE(sink.Messages(SEVERITY_ERROR).empty());
  EXPECT_EQ(c.FirstPicture(*Frame("cam", 12)), nullptr);
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR, "MTEST"),
            std::vector<std::string>{"[counter]: frame 12 of stream [cam] has no small picture"});
}

TEST(ContractModule, InPlaceNeedsTheGrantAndTheOnlyHolder) {
  Counter c("counter");
  auto frame = PictureFrame("cam", 0);
  EXPECT_FALSE(c.MayChange(*frame));
  c.GrantInPlace(kDetections.name());
  EXPECT_FALSE(c.MayChange(*frame));
  c.GrantInPlace(kPicture.name());
  EXPECT_TRUE(c.InPlaceGranted(kPicture.name()));
  EXPECT_TRUE(c.MayChange(*frame));
  {
    const VideoFrame kept = *kPicture.Find(*frame);  // someone else holds the pixels
    EXPECT_FALSE(c.MayChange(*frame));
  }
  EXPECT_TRUE(c.MayChange(*frame));
  // A grant outlives Open and Close.
  ASSERT_TRUE(c.Open({}));
  c.Close();
  EXPECT_TRUE(c.MayChange(*frame));
}

// A source whose one stream sends `frames` pictures and its end as soon as
// frames may flow, from a thread started in Open.
class FlowSource : public ContractSource {
 public:
  explicit FlowSource(const std::string& name) : ContractSource(name, "MTEST") {
    contract().Describe("Sends pictures.").Source().Writes(kPicture);
    contract().Param("frames", "pictures to send", &frames_).Range(0, 1000);
  }
  ~FlowSource() override { RemoveSources(); }

  bool Wait(const std::function<bool()>& stopping) { return WaitForFlow(stopping); }
  using ContractSource::ResumeWaiting;
  using ContractSource::StopWaiting;
  int frames() const { return frames_; }
  std::atomic<int> released{0};  // stream threads that were told not to send
  std::atomic<int> flowing{0};   // stream threads that were let through

 protected:
  bool OnOpen(const ModuleParamSet& params) override;
  void OnClose() override { RemoveSources(); }

 private:
  int frames_ = 5;
};

class FlowHandler : public SourceHandler {
 public:
  FlowHandler(FlowSource* source, const std::string& id)
      : SourceHandler(source, id), source_(source) {}
  bool Open() override {
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Close() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    if (!source_->Wait([this] { return stop_.load(); })) {
      ++source_->released;
      return;
    }
    ++source_->flowing;
    for (int i = 0; i < source_->frames() && !stop_; ++i) {
      auto frame = CreateFrameInfo();
      frame->timestamp = i;
      kPicture.Put(*frame, MakePicture(16, 16, PixelFormat::kGrey));
      SendData(frame);
    }
    SendData(CreateFrameInfo(true));
  }

  FlowSource* source_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

bool FlowSource::OnOpen(const ModuleParamSet& /*params*/) {
  return AddSource(std::make_shared<FlowHandler>(this, "flow")) == 0;
}

TEST(ContractSource, WaitForFlowWithoutAPipeline) {
  FlowSource source("alone");
  EXPECT_TRUE(source.Wait(nullptr));
  EXPECT_TRUE(source.Wait([] { return false; }));
  EXPECT_FALSE(source.Wait([] { return true; }));
  source.StopWaiting();
  EXPECT_FALSE(source.Wait(nullptr));
  source.ResumeWaiting();
  EXPECT_TRUE(source.Wait(nullptr));
  // `stopping` runs without the module's lock: it may stop the waits itself
  // (under the lock, this would deadlock).
  source.ResumeWaiting();
  source.Wait([&] {
    source.StopWaiting();
    return false;
  });
  EXPECT_FALSE(source.Wait(nullptr));
}

class FlowTest : public test::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    static const bool registered = [] {
      ModuleFactory::Instance()->Register("FramesTestFlowSource",
                                          [](const std::string& n) { return new FlowSource(n); });
      ModuleFactory::Instance()->Register("FramesTestCounter",
                                          [](const std::string& n) { return new Counter(n); });
      return true;
    }();
    (void)registered;
  }
  FlowSource* Source() { return dynamic_cast<FlowSource*>(pipeline_->GetModule("src")); }
};

constexpr char kFlowGraph[] = R"({
  "src": {"class_name": "FramesTestFlowSource", "next_modules": ["sink"],
          "custom_params": {"frames": "20"}},
  "sink": {"class_name": "TestModule"}
})";

// The stream starts sending while Start is still opening the modules after
// the source: without the wait its first frames would be refused.
TEST_F(FlowTest, StreamWaitsUntilThePipelineRuns) {
  ASSERT_TRUE(Build(kFlowGraph));
  {
    CapturingLogSink sink;
    ASSERT_TRUE(pipeline_->Start());
    ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "flow"));
    EXPECT_EQ(Timestamps(Mod("sink")->Seen(), "flow").size(), 20u);
    EXPECT_TRUE(sink.Messages(SEVERITY_ERROR).empty());
    EXPECT_EQ(Source()->flowing.load(), 1);
    pipeline_->Stop();
  }
  EXPECT_EQ(Source()->released.load(), 0);

  // Close stopped the waits; the next Open lets them wait again. (What the
  // second run's frames meet is the pipeline's business: a restart may lose
  // a frame sent before it has restarted its queues.)
  ASSERT_TRUE(pipeline_->Start());
  EXPECT_TRUE(WaitFor([this] { return Source()->flowing.load() == 2; }));
  pipeline_->Stop();
  EXPECT_EQ(Source()->released.load(), 0);
}

// A Start that fails after the source opened never runs the pipeline: the
// source's Close must release its stream, or joining it would hang.
TEST_F(FlowTest, FailedStartReleasesTheWaitingStream) {
  CapturingLogSink sink;
  ASSERT_TRUE(Build(R"({
    "src": {"class_name": "FramesTestFlowSource", "next_modules": ["sink"]},
    "sink": {"class_name": "TestModule", "custom_params": {"open": "false"}}
  })"));
  EXPECT_FALSE(pipeline_->Start());
  EXPECT_EQ(Source()->released.load(), 1);
  EXPECT_TRUE(Mod("sink")->Seen().empty());
}

TEST_F(FlowTest, GrantsReachThePipelinesModulesBeforeStartOnly) {
  ASSERT_TRUE(Build(R"({
    "src": {"class_name": "FramesTestFlowSource", "next_modules": ["count"],
            "custom_params": {"frames": "0"}},
    "count": {"class_name": "FramesTestCounter"}
  })"));
  auto* counter = dynamic_cast<Counter*>(pipeline_->GetModule("count"));
  ASSERT_NE(counter, nullptr);
  std::vector<GraphNode> nodes(2);
  nodes[0].name = nodes[0].full_name = "src";
  nodes[0].class_name = "FramesTestFlowSource";
  nodes[0].next = {"count"};
  nodes[0].produces = true;
  nodes[0].contract = &Source()->GetContract();
  nodes[1].name = nodes[1].full_name = "count";
  nodes[1].class_name = "FramesTestCounter";
  nodes[1].contract = &counter->GetContract();
  const GraphCheck check = CheckGraph(nodes);
  EXPECT_TRUE(check.ok());
  ASSERT_EQ(check.in_place.size(), 1u);

  ASSERT_TRUE(pipeline_->Start());
  {
    CapturingLogSink sink;
    GrantInPlace(check, *pipeline_);
    EXPECT_FALSE(counter->InPlaceGranted(kPicture.name()));
    EXPECT_EQ(sink.Messages(SEVERITY_WARNING, "FRAMES"),
              std::vector<std::string>{
                  "Pipeline[pipe]: in-place grants are handed out before Start only; none given"});
  }
  pipeline_->Stop();
  GrantInPlace(check, *pipeline_);
  EXPECT_TRUE(counter->InPlaceGranted(kPicture.name()));
}

}  // namespace
}  // namespace frames
}  // namespace ordalo
