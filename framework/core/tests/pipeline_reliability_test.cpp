// What a graph file or a stuck module must not do to a process: make Start
// create threads without bound, crash or hang it when a thread cannot be
// made, or hang Stop, the destructor and a forced removal without a word.
#include <gtest/gtest.h>
#include <ordalo/ordalo_pipeline.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ordalo_worker_watch.h"
#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::ManualHandler;
using test::TestModule;
using test::TestSource;
using test::WaitFor;

// A source feeding a chain of modules named a, b, c, ... with these
// parallelism and queue sizes.
std::string Chain(const std::vector<std::pair<long long, long long>>& modules) {
  std::string json = R"({"src": {"class_name": "TestSource", "next_modules": ["a"]})";
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    json += ", \"" + name + R"(": {"class_name": "TestModule", "parallelism": )" +
            std::to_string(modules[i].first) + R"(, "max_input_queue_size": )" +
            std::to_string(modules[i].second);
    if (i + 1 < modules.size()) {
      json += R"(, "next_modules": [")" + std::string(1, static_cast<char>('a' + i + 1)) + "\"]";
    }
    json += "}";
  }
  return json + "}";
}

struct LimitCase {
  const char* name;
  std::vector<std::pair<long long, long long>> modules;
  std::string error;  // empty: the graph builds
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTest : public test::PipelineFixture, public testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, BuildRefusesValuesAboveTheLimits) {
  CapturingLogSink sink;
  const LimitCase& c = GetParam();
  EXPECT_EQ(Build(Chain(c.modules)), c.error.empty());
  if (c.error.empty()) {
    EXPECT_EQ(sink.Messages(SEVERITY_ERROR), std::vector<std::string>{});
  } else {
    EXPECT_EQ(sink.Messages(SEVERITY_ERROR), std::vector<std::string>{c.error});
    EXPECT_FALSE(pipeline_->Start()) << "a graph that did not build must not start";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    testing::Values(
        LimitCase{"ParallelismAtTheLimit", {{kMaxParallelism, 20}}, ""},
        LimitCase{"ParallelismAboveTheLimit",
                  {{kMaxParallelism + 1, 20}},
                  "Module [a]: parallelism[1025] is above the limit of 1024."},
        LimitCase{"HundredThousandWorkers",
                  {{4, 20}, {100000, 20}},
                  "Module [b]: parallelism[100000] is above the limit of 1024."},
        LimitCase{"QueueAtTheLimit", {{1, kMaxInputQueueSize}}, ""},
        LimitCase{"QueueAboveTheLimit",
                  {{1, kMaxInputQueueSize + 1}},
                  "Module [a]: max_input_queue_size[1048577] is above the limit of 1048576."},
        LimitCase{"WorkerBudgetExactlyUsed", {{1024, 1}, {1024, 1}, {1024, 1}, {1024, 1}}, ""},
        LimitCase{"WorkerBudgetExceeded",
                  {{1024, 1}, {1024, 1}, {1024, 1}, {1023, 1}, {2, 1}},
                  "Module [e]: parallelism[2] brings the worker threads of pipeline [pipe] to "
                  "4097, above the limit of 4096."},
        // Above INT32_MAX the reader keeps the bits: the value reads as
        // negative and the existing check reports it.
        LimitCase{"AboveInt32Max",
                  {{4294967295LL, 20}},
                  "Module [a]: parallelism or max_input_queue_size is not valid, "
                  "parallelism[-1], max_input_queue_size[20]."}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The system refusing the n-th thread Start makes: the bus's (1), the
// first worker's (2), a later worker's (4).
class ThreadRefusedTest : public test::PipelineFixture, public testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    internal::FailThreadCreationForTest(0);
    test::PipelineFixture::TearDown();
  }
};

TEST_P(ThreadRefusedTest, StartStopsWhatItStartedAndSaysWhy) {
  static const char* const kWhat[] = {
      "", "the event bus thread", "worker thread 0 of module [pipe/a]",
      "worker thread 1 of module [pipe/a]", "worker thread 0 of module [pipe/b]"};
  ASSERT_TRUE(Build(Chain({{2, 20}, {2, 20}})));
  CapturingLogSink sink;
  internal::FailThreadCreationForTest(GetParam());
  EXPECT_FALSE(pipeline_->Start());
  EXPECT_FALSE(pipeline_->IsRunning());
  EXPECT_EQ(
      sink.Messages(SEVERITY_ERROR),
      std::vector<std::string>{"Pipeline[pipe] cannot start " + std::string(kWhat[GetParam()]) +
                               ": Resource temporarily unavailable. Stopping what was "
                               "started."});
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(Mod(name)->open_count(), 1) << name;
    EXPECT_EQ(Mod(name)->close_count(), 1) << name;
  }

  // Nothing is left half started: the next Start works and frames flow.
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("src", "refused-" + std::to_string(GetParam()));
  ASSERT_TRUE(cam->Send(0));
  ASSERT_TRUE(cam->SendEos());
  EXPECT_TRUE(msgs_.WaitCount(EOS_MSG, 1, cam->GetStreamId()));
  EXPECT_TRUE(pipeline_->Stop());
}

INSTANTIATE_TEST_SUITE_P(NthThread, ThreadRefusedTest, testing::Values(1, 2, 3, 4));

// A source that sends the moment a restarted pipeline runs: its frames and
// its end of stream reach every module (the queues Stop shut are open again
// by then).
using RestartTest = test::PipelineFixture;

TEST_F(RestartTest, TakesFramesFromTheMomentItRuns) {
  ASSERT_TRUE(Build(Chain({{1, 20}, {1, 20}})));
  ASSERT_TRUE(pipeline_->Start());
  ASSERT_TRUE(pipeline_->Stop());
  ManualHandler* cam = Stream("src", "early");
  std::atomic<bool> sent{false};
  internal::SetRunningHookForTest([&] { sent = cam->Send(0) && cam->Send(1) && cam->SendEos(); });
  const bool started = pipeline_->Start();
  internal::SetRunningHookForTest(nullptr);
  ASSERT_TRUE(started);
  EXPECT_TRUE(sent.load());
  EXPECT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "early"));
  EXPECT_EQ(Done("early"), (std::vector<int64_t>{0, 1, -1}));  // -1: the end of stream
  EXPECT_TRUE(pipeline_->Stop());
}

// A Process that does not return: Stop (or the destructor, which stops)
// waits, and says every period what for; it returns once Process does.
enum class StopBy { kStop, kDestructor };

class StuckProcessTest : public test::PipelineFixture, public testing::WithParamInterface<StopBy> {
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

TEST_P(StuckProcessTest, TheWaitNamesModuleWorkerStreamAndTime) {
  ASSERT_TRUE(Build(Chain({{2, 20}})));
  ASSERT_TRUE(pipeline_->Start());
  TestModule* a = Mod("a");
  a->Hold();
  // Stream index 1 goes to worker 1 of a.
  ManualHandler* first = Stream("src", "stuck-0");
  ManualHandler* second = Stream("src", "stuck-1");
  ASSERT_EQ(first->GetStreamIndex(), 0u);
  ASSERT_EQ(second->GetStreamIndex(), 1u);
  ASSERT_TRUE(second->Send(7));
  ASSERT_TRUE(WaitFor([&] { return a->held() == 1; }));

  CapturingLogSink sink;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    if (GetParam() == StopBy::kStop) {
      pipeline_->Stop();
    } else {
      handlers_.clear();
      pipeline_.reset();
    }
    stopped = true;
  });
  const std::string head = "Pipeline[pipe]: Stop has waited ";
  const std::string tail =
      " for worker 1 of module [pipe/a], in Process with a frame of stream [stuck-1] for ";
  auto warned = [&] {
    for (const std::string& m : sink.Messages(SEVERITY_WARNING, "CORE")) {
      if (m.rfind(head, 0) == 0 && m.find(tail) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(warned));
  EXPECT_FALSE(stopped.load()) << "waiting is still the behaviour";
  a->Release();
  EXPECT_TRUE(WaitFor([&] { return stopped.load(); }));
  stopper.join();
}

INSTANTIATE_TEST_SUITE_P(StopOrDestroy, StuckProcessTest,
                         testing::Values(StopBy::kStop, StopBy::kDestructor),
                         [](const testing::TestParamInfo<StopBy>& info) {
                           return std::string(info.param == StopBy::kStop ? "Stop" : "Destructor");
                         });

}  // namespace
}  // namespace ordalo
