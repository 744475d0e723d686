// Faults of a running pipeline: module limits across subgraphs, Stop and
// destruction while every queue is full and streams still produce, and
// modules that throw from Process on many threads at once.
#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;
using ::ordalo::test::GraphFromJson;
using ::ordalo::test::ManualHandler;
using ::ordalo::test::MsgCollector;
using ::ordalo::test::TempDir;
using ::ordalo::test::TestModule;
using ::ordalo::test::TestSource;
using ::ordalo::test::WaitFor;

// Counted while alive; rides in the collection of frames whose release the
// test checks.
std::atomic<int> g_live{0};
struct Live {
  Live() { ++g_live; }
  Live(const Live&) { ++g_live; }
  Live& operator=(const Live&) = default;
  ~Live() { --g_live; }
};

// Throws a std::exception for timestamps 0, 3, 6 ..., an int for 1, 4, 7 ...,
// and passes the others.
class ThrowingModule : public Module {
 public:
  explicit ThrowingModule(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo> data) override {
    if (data->timestamp % 3 == 0) throw std::runtime_error("boom");
    if (data->timestamp % 3 == 1) throw 42;
    return 0;
  }
};

// A stream fed by its own thread, which runs `body` until it returns; Close
// asks it to stop and joins it, so that no frame is sent into a module that
// is going away.
class ThreadHandler : public SourceHandler {
 public:
  using Body = std::function<void(ThreadHandler* self)>;
  ThreadHandler(SourceModule* module, const std::string& id, Body body)
      : SourceHandler(module, id), body_(std::move(body)) {}
  ~ThreadHandler() override { Close(); }
  bool Open() override {
    thread_ = std::thread([this] { body_(this); });
    return true;
  }
  void Close() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool stopping() const { return stop_.load(); }
  // A data frame with this timestamp and a counted payload object.
  std::shared_ptr<ODFrameInfo> Make(int64_t timestamp) {
    auto frame = CreateFrameInfo();
    frame->timestamp = timestamp;
    frame->collection.Add("live", Live());
    return frame;
  }
  bool Send(std::shared_ptr<ODFrameInfo> frame) { return SendData(std::move(frame)); }

 private:
  Body body_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Sends until closed or refused (the pipeline stopped); counts what it sent.
ThreadHandler::Body Endless(std::atomic<int>* sent) {
  return [sent](ThreadHandler* self) {
    for (int64_t i = 0; !self->stopping(); ++i) {
      if (!self->Send(self->Make(i))) break;
      ++*sent;
    }
  };
}

class FaultPipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    test::RegisterTestModules();
    ModuleFactory::Instance()->Register(
        "ThrowingModule", [](const std::string& name) { return new ThrowingModule(name); });
    NewPipeline();
  }

  void NewPipeline() {
    pipeline_.reset(new Pipeline("pipe"));
    pipeline_->SetStreamMsgObserver(&msgs_);
    pipeline_->SetFrameDoneCallback([this](std::shared_ptr<ODFrameInfo> f) {
      std::lock_guard<std::mutex> lk(done_mutex_);
      ++done_[f->stream_id][f->timestamp];
    });
  }

  TestModule* Mod(const std::string& name) {
    return dynamic_cast<TestModule*>(pipeline_->GetModule(name));
  }
  SourceModule* Source(const std::string& name) {
    return dynamic_cast<SourceModule*>(pipeline_->GetModule(name));
  }

  // Frame-done callbacks per timestamp of one stream.
  std::map<int64_t, int> Done(const std::string& stream_id) {
    std::lock_guard<std::mutex> lk(done_mutex_);
    return done_[stream_id];
  }

  // Sends `frames` data frames and the end-of-stream frame of a new stream on
  // `source`, then waits for its EOS_MSG.
  void RunStream(const std::string& source, const std::string& id, int frames) {
    auto handler = std::make_shared<ManualHandler>(Source(source), id);
    ASSERT_EQ(Source(source)->AddSource(handler), 0);
    for (int64_t i = 0; i < frames; ++i) ASSERT_TRUE(handler->Send(i));
    ASSERT_TRUE(handler->SendEos());
    ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, id));
    Source(source)->RemoveSource(id);
  }

  MsgCollector msgs_;
  std::mutex done_mutex_;
  std::map<std::string, std::map<int64_t, int>> done_ ORDALO_GUARDED_BY(done_mutex_);
  std::unique_ptr<Pipeline> pipeline_;  // after what its callbacks use
};

// --- the module limit across subgraphs -----------------------------------------------------

std::string ChainFile(int modules) {
  std::string json = "{";
  for (int i = 0; i < modules; ++i) {
    json += "\"c" + std::to_string(i) + R"(": {"class_name": "TestModule")";
    if (i + 1 < modules) json += R"(, "next_modules": ["c)" + std::to_string(i + 1) + "\"]";
    json += i + 1 < modules ? "}, " : "}";
  }
  return json + "}";
}

// A source feeding subgraph a, which feeds subgraph b.
ODGraphConfig TwoSubgraphs(const TempDir& dir, const std::string& a, const std::string& b) {
  ODGraphConfig config;
  EXPECT_TRUE(config.ParseByJSONStr(R"({
    "src": {"class_name": "TestSource", "next_modules": ["subgraph:a"]},
    "subgraph:a": {"config_path": ")" +
                                    dir.File(a) + R"(", "next_modules": ["subgraph:b"]},
    "subgraph:b": {"config_path": ")" +
                                    dir.File(b) + R"("}
  })"));
  return config;
}

TEST_F(FaultPipelineTest, ModuleLimitCountsSubgraphsAndIndicesComeBackOnRebuild) {
  TempDir dir;
  dir.Write("c32.json", ChainFile(32));
  dir.Write("c31.json", ChainFile(31));
  {
    CapturingLogSink sink;
    EXPECT_FALSE(pipeline_->BuildPipeline(TwoSubgraphs(dir, "c32.json", "c32.json")));
    EXPECT_TRUE(sink.Has(SEVERITY_ERROR,
                         "Pipeline[pipe]: the graph has 65 modules, more than the limit of 64 "
                         "modules."));
  }
  // The same pipeline builds 64 afterwards, and again and again: every
  // rebuild gives the old modules' indices back before new ones are taken.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pipeline_->BuildPipeline(TwoSubgraphs(dir, "c32.json", "c31.json")));
    ASSERT_TRUE(pipeline_->Start());
    const std::string id = "limit-" + std::to_string(round);
    RunStream("src", id, 3);
    EXPECT_EQ(Done(id), (std::map<int64_t, int>{{-1, 1}, {0, 1}, {1, 1}, {2, 1}}));
    auto* last = Mod("pipe/b/c30");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Seen().size(), 3u);
    pipeline_->Stop();
  }
}

TEST_F(FaultPipelineTest, SixtyFourModulesInOneFanOutCompleteEveryFrameOnce) {
  // One source, 63 leaves: the frame is done when the 63rd leaf has it, the
  // one with the top bit of the mask among them.
  std::string json = R"({"src": {"class_name": "TestSource", "next_modules": [)";
  for (int i = 0; i < 63; ++i) json += (i ? ", \"l" : "\"l") + std::to_string(i) + "\"";
  json += "]}";
  for (int i = 0; i < 63; ++i) {
    json += ", \"l" + std::to_string(i) + R"(": {"class_name": "TestModule"})";
  }
  json += "}";
  ASSERT_TRUE(pipeline_->BuildPipeline(GraphFromJson(json)));
  ASSERT_TRUE(pipeline_->Start());
  RunStream("src", "fan", 20);
  std::map<int64_t, int> expected{{-1, 1}};
  for (int64_t i = 0; i < 20; ++i) expected[i] = 1;
  EXPECT_EQ(Done("fan"), expected);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(Mod("l" + std::to_string(i))->Seen().size(), 20u);
}

// --- Stop and destruction with every queue full --------------------------------------------

// S -> A -> B -> C, one worker each and queues of one frame. With C holding
// the first frame in its Process, the pipeline fills up in a fixed way: C's
// queue holds frame 2, B processed frame 3 and waits to push it, B's queue
// holds frame 4, A processed frame 5 and waits, A's queue holds frame 6, and
// the producer waits to push frame 7.
constexpr char kFullChain[] = R"({
  "S": {"class_name": "TestSource", "next_modules": ["A"]},
  "A": {"class_name": "TestModule", "max_input_queue_size": 1, "next_modules": ["B"]},
  "B": {"class_name": "TestModule", "max_input_queue_size": 1, "next_modules": ["C"]},
  "C": {"class_name": "TestModule", "max_input_queue_size": 1, "custom_params": {"delay_us": "%d"}}
})";

class FullQueuesTest : public FaultPipelineTest {
 protected:
  // Fills every queue and every worker's hands as described above; the
  // producer thread is then blocked on frame 7. C either holds its frame
  // until Release(), or takes a second over each frame.
  void FillUp(bool hold) {
    char json[sizeof(kFullChain) + 16];
    snprintf(json, sizeof(json), kFullChain, hold ? 0 : 1000000);
    ASSERT_TRUE(pipeline_->BuildPipeline(GraphFromJson(json)));
    ASSERT_TRUE(pipeline_->Start());
    if (hold) Mod("C")->Hold();
    handler_ = std::make_shared<ThreadHandler>(Source("S"), "full", [this](ThreadHandler* self) {
      for (int64_t i = 0; i < 20 && !self->stopping(); ++i) {
        auto frame = self->Make(i);
        {
          std::lock_guard<std::mutex> lk(frames_mutex_);
          frames_.push_back(frame);
        }
        ++attempted_;
        if (!self->Send(std::move(frame))) break;
      }
    });
    ASSERT_EQ(Source("S")->AddSource(handler_), 0);
    ASSERT_TRUE(WaitFor([this, hold] {
      return (!hold || Mod("C")->held() == 1) && Mod("B")->Seen().size() >= 3 &&
             Mod("A")->Seen().size() >= 5 && attempted_.load() >= 7;
    })) << "A "
        << Mod("A")->Seen().size() << " B " << Mod("B")->Seen().size() << " attempts "
        << attempted_.load();
  }

  void ExpectEveryFrameReleased() {
    std::lock_guard<std::mutex> lk(frames_mutex_);
    for (const auto& frame : frames_) EXPECT_TRUE(frame.expired()) << frame.lock()->timestamp;
  }

  std::shared_ptr<ThreadHandler> handler_;
  std::atomic<int> attempted_{0};
  std::mutex frames_mutex_;
  std::vector<std::weak_ptr<ODFrameInfo>> frames_ ORDALO_GUARDED_BY(frames_mutex_);
};

TEST_F(FullQueuesTest, StopEndsEveryRetryLoopDropsTheQueuedFramesAndStartsAfresh) {
  FillUp(true);
  ASSERT_EQ(Mod("A")->Seen().size(), 5u);
  ASSERT_EQ(attempted_.load(), 7);
  std::thread stopper([this] { pipeline_->Stop(); });
  // Stop stops the connectors at once, which ends the retry loops of the
  // producer and of A's and B's workers; only C's held worker keeps Stop
  // from joining.
  ASSERT_TRUE(WaitFor([this] { return !pipeline_->IsRunning(); }));
  Mod("C")->Release();
  stopper.join();
  Source("S")->RemoveSource("full");
  handler_.reset();
  EXPECT_EQ(Mod("C")->Seen().size(), 1u);
  EXPECT_TRUE(Done("full").empty());
  ExpectEveryFrameReleased();
  EXPECT_EQ(g_live.load(), 0);

  // Nothing of the old stream is left in any queue.
  ASSERT_TRUE(pipeline_->Start());
  RunStream("S", "after", 5);
  EXPECT_EQ(Done("after").size(), 6u);
  EXPECT_EQ(Mod("C")->Seen().size(), 6u);
}

TEST_F(FullQueuesTest, DestroyingTheRunningPipelineReleasesEverything) {
  // C's worker is inside its second-long Process: the destructor must end
  // every retry loop, wait for that worker and close the stream's thread.
  FillUp(false);
  pipeline_.reset();
  handler_.reset();
  ExpectEveryFrameReleased();
  EXPECT_EQ(g_live.load(), 0);
}

TEST_F(FaultPipelineTest, DestroyingARunningPipelineWhileStreamsStillProduce) {
  // Slow modules behind small queues: the producers are mostly waiting.
  ASSERT_TRUE(pipeline_->BuildPipeline(GraphFromJson(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A", "B"]},
    "A": {"class_name": "TestModule", "parallelism": 2, "max_input_queue_size": 1,
          "next_modules": ["J"], "custom_params": {"delay_us": "2000"}},
    "B": {"class_name": "TestModule", "max_input_queue_size": 1, "next_modules": ["J"]},
    "J": {"class_name": "TestModule", "max_input_queue_size": 1,
          "custom_params": {"delay_us": "5000"}}
  })")));
  ASSERT_TRUE(pipeline_->Start());
  std::vector<std::shared_ptr<ThreadHandler>> streams;
  std::atomic<int> sent[4] = {};
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_shared<ThreadHandler>(Source("S"), "live-" + std::to_string(i),
                                                      Endless(&sent[i])));
    ASSERT_EQ(Source("S")->AddSource(streams.back()), 0);
  }
  // Every stream must have handed in a frame before the pipeline goes: on a
  // loaded machine a stream's thread may not have run yet when J has seen 5.
  ASSERT_TRUE(WaitFor([&] {
    return Mod("J")->Seen().size() >= 5 &&
           std::all_of(std::begin(sent), std::end(sent), [](const auto& n) { return n > 0; });
  }));
  // No Stop, no RemoveSource: the destructor stops the pipeline, and the
  // source module closes its streams, whose threads see their frames refused.
  pipeline_.reset();
  for (const auto& n : sent) EXPECT_GT(n.load(), 0);
  streams.clear();
  EXPECT_EQ(g_live.load(), 0);
}

// --- modules that throw ----------------------------------------------------------------------

TEST_F(FaultPipelineTest, ThrowingProcessOnManyThreadsNeitherEndsNorStallsThePipeline) {
  // T throws for two frames in three, std::exception or not, on two workers;
  // B passes everything; J joins them.
  ASSERT_TRUE(pipeline_->BuildPipeline(GraphFromJson(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule", "parallelism": 2, "next_modules": ["T", "B"]},
    "T": {"class_name": "ThrowingModule", "parallelism": 2, "next_modules": ["J"]},
    "B": {"class_name": "TestModule", "next_modules": ["J"]},
    "J": {"class_name": "TestModule", "parallelism": 2}
  })")));
  CapturingLogSink sink;
  ASSERT_TRUE(pipeline_->Start());
  constexpr int kStreams = 4;
  constexpr int kFrames = 30;
  std::vector<std::thread> producers;
  for (int s = 0; s < kStreams; ++s) {
    producers.emplace_back([this, s] { RunStream("S", "thr-" + std::to_string(s), kFrames); });
  }
  for (auto& t : producers) t.join();

  // Every stream ends; only the frames T passed are complete.
  for (int s = 0; s < kStreams; ++s) {
    const std::string id = "thr-" + std::to_string(s);
    std::map<int64_t, int> expected{{-1, 1}};
    for (int64_t i = 2; i < kFrames; i += 3) expected[i] = 1;
    EXPECT_EQ(Done(id), expected) << id;
    EXPECT_TRUE(sink.Has(SEVERITY_ERROR,
                         "[pipe/T] threw while processing a frame of stream " + id + ": boom"));
    EXPECT_TRUE(
        sink.Has(SEVERITY_ERROR, "[pipe/T] threw while processing a frame of stream " + id));
  }
  EXPECT_EQ(sink.Count("[pipe/T] threw while processing a frame of stream "),
            static_cast<size_t>(kStreams * (kFrames - kFrames / 3)));
  // Reported as failed Process calls: the first one becomes the ERROR_MSG,
  // after which the bus no longer dispatches.
  ASSERT_TRUE(msgs_.WaitCount(ERROR_MSG, 1));
  EXPECT_EQ(msgs_.Count(ERROR_MSG), 1u);
  EXPECT_EQ(msgs_.Messages().size(), kStreams + 1u);
  EXPECT_EQ(sink.Count("T process failed, return number: -1"), 1u);

  // The pipeline stops, starts again and still runs.
  pipeline_->Stop();
  ASSERT_TRUE(pipeline_->Start());
  RunStream("S", "again", 3);
  EXPECT_EQ(Done("again"), (std::map<int64_t, int>{{-1, 1}, {2, 1}}));
}

}  // namespace
}  // namespace ordalo
