// Pipelines built from small graphs of test modules, fed by hand.
#include <gtest/gtest.h>
#include <ordalo/ordalo_pipeline.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::GraphFromJson;
using test::ManualHandler;
using test::MsgCollector;
using test::SeenFrame;
using test::TestModule;
using test::TestSource;
using test::WaitFor;

using PipelineTest = test::PipelineFixture;

// The JSON keys are the names the tests pass to `Stream` and `Mod`. Logs and messages show them
// with the pipeline name in front, so "A" appears as "pipe/A".
constexpr char kLinear[] = R"({
  "S": {"class_name": "TestSource", "next_modules": ["A"]},
  "A": {"class_name": "TestModule", "next_modules": ["B"]},
  "B": {"class_name": "TestModule"}
})";

// S sends each frame down two branches that meet again in D. The tags tell the branches apart: a
// frame that reached D through A alone would carry only "A".
constexpr char kDiamond[] = R"({
  "S": {"class_name": "TestSource", "next_modules": ["A", "B"]},
  "A": {"class_name": "TestModule", "next_modules": ["D"], "custom_params": {"tag": "A"}},
  "B": {"class_name": "TestModule", "next_modules": ["D"], "custom_params": {"tag": "B"}},
  "D": {"class_name": "TestModule"}
})";

// The checks on `Seen` and `Done` do not wait themselves. They rely on the EOS_MSG arriving only
// after the frames sent before it are through the chain.
TEST_F(PipelineTest, LinearChainDeliversEveryFrameInOrderAndCompletesItOnce) {
  ASSERT_TRUE(Build(kLinear));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "lin-0");
  for (int64_t i = 0; i < 50; ++i) ASSERT_TRUE(cam->Send(i));
  ASSERT_TRUE(cam->SendEos());
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "lin-0"));
  std::vector<int64_t> expected(50);
  for (int64_t i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(Timestamps(Mod("A")->Seen(), "lin-0"), expected);
  EXPECT_EQ(Timestamps(Mod("B")->Seen(), "lin-0"), expected);
  // Every data frame once, then the end-of-stream frame (timestamp -1).
  expected.push_back(-1);
  EXPECT_EQ(Done("lin-0"), expected);
  // The messages are counted again after Stop, so that a second EOS_MSG produced late or by Stop
  // itself would be noticed.
  pipeline_->Stop();
  EXPECT_EQ(msgs_.Count(EOS_MSG, "lin-0"), 1u);
}

TEST_F(PipelineTest, DiamondJoinProcessesEachFrameOnceAfterBothBranches) {
  ASSERT_TRUE(Build(kDiamond));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "dia-0");
  for (int64_t i = 0; i < 40; ++i) cam->Send(i);
  cam->SendEos();
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "dia-0"));
  const auto seen = Mod("D")->Seen();
  // D has two inputs but must run Process once per frame. If each branch's delivery counted on its
  // own, there would be 80 entries here instead of 40.
  ASSERT_EQ(seen.size(), 40u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.tags, (std::set<std::string>{"A", "B"})) << "frame " << s.timestamp;
  }
  // 40 data frames plus the end-of-stream frame.
  EXPECT_EQ(Done("dia-0").size(), 41u);
}

TEST_F(PipelineTest, TwoRootsKeepTheirFramesApart) {
  ASSERT_TRUE(Build(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule"},
    "T": {"class_name": "TestSource", "next_modules": ["E"]},
    "E": {"class_name": "TestModule"}
  })"));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* s = Stream("S", "two-s");
  ManualHandler* t = Stream("T", "two-t");
  for (int64_t i = 0; i < 10; ++i) {
    s->Send(i);
    // The sends alternate, so both chains are busy at the same time. Stream two-t uses timestamps
    // 100 to 109, which cannot be mistaken for the 0 to 9 of two-s.
    t->Send(100 + i);
  }
  s->SendEos();
  t->SendEos();
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "two-s"));
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "two-t"));
  // Each chain is searched for the stream of the other root, so one frame that crossed over is
  // enough to fail the test.
  EXPECT_TRUE(Timestamps(Mod("E")->Seen(), "two-s").empty());
  EXPECT_TRUE(Timestamps(Mod("A")->Seen(), "two-t").empty());
  // 10 data frames plus the end-of-stream frame, for each stream.
  EXPECT_EQ(Done("two-s").size(), 11u);
  EXPECT_EQ(Done("two-t").size(), 11u);
}

TEST_F(PipelineTest, ParallelWorkersServeStreamsByIndexAndKeepEachStreamInOrder) {
  ASSERT_TRUE(Build(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule", "parallelism": 2, "custom_params": {"delay_us": "100"}}
  })"));
  ASSERT_TRUE(pipeline_->Start());
  std::vector<ManualHandler*> streams;
  // The streams are opened one after another before any frame is sent, because the worker checks
  // below need par-0 to par-3 to hold indices 0 to 3 in that order.
  for (int i = 0; i < 4; ++i) streams.push_back(Stream("S", "par-" + std::to_string(i)));
  for (int64_t f = 0; f < 30; ++f) {
    // Frame f goes to all four streams before frame f + 1 goes to any, so the streams that share a
    // worker are interleaved in its input.
    for (auto* h : streams) h->Send(f);
  }
  for (auto* h : streams) h->SendEos();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "par-" + std::to_string(i)));

  // Collects, for each stream, the ids of the threads that ran Process on it. A set of size one
  // means that a single worker served the whole stream.
  std::map<std::string, std::set<std::thread::id>> threads;
  for (const auto& s : Mod("A")->Seen()) threads[s.stream_id].insert(s.thread);
  for (int i = 0; i < 4; ++i) {
    const std::string id = "par-" + std::to_string(i);
    ASSERT_EQ(threads[id].size(), 1u) << id << " was served by more than one worker";
    // Guards the assumption behind the worker comparison below: had the streams received other
    // indices, their split over the two workers would differ too.
    ASSERT_EQ(streams[i]->GetStreamIndex(), static_cast<uint32_t>(i));
    std::vector<int64_t> expected(30);
    for (int64_t f = 0; f < 30; ++f) expected[f] = f;
    EXPECT_EQ(Timestamps(Mod("A")->Seen(), id), expected);
  }
  // Indices 0 and 2 share worker 0, 1 and 3 share worker 1.
  EXPECT_EQ(threads["par-0"], threads["par-2"]);
  EXPECT_EQ(threads["par-1"], threads["par-3"]);
  // Without this check, one worker serving all four streams would satisfy the two equalities
  // above.
  EXPECT_NE(threads["par-0"], threads["par-1"]);
}

// What a frame's Process result (or throw, or invalid flag) does to the frame,
// to the stream messages and to the log. Every case runs S -> A -> B with A
// configured by `params` and one stream named `stream`.
struct ProcessResultCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // characters that gtest accepts there, which rules out spaces and dashes.
  const char* name;
  const char* params;  // custom_params of A
  // Some expected log lines contain this id as well, so the two have to be changed together.
  const char* stream;
  // Timestamps in sending order. The end-of-stream frame is not listed, as the test sends it
  // itself after these.
  std::vector<int64_t> sent;
  // Wait until the first ERROR_MSG has stopped the event bus before sending
  // the rest, so later failures meet a pipeline that has already reported one.
  bool settle_after_first;
  // Timestamps of the frames on which A ran Process, including those that then failed, threw or
  // were marked invalid.
  std::vector<int64_t> seen_by_a;
  // Timestamps that B processed: what is in `seen_by_a` but not here was stopped at A.
  std::vector<int64_t> reached_b;
  std::vector<int64_t> done;  // frame-done callbacks; -1 is the end of stream
  size_t errors;              // ERROR_MSGs, all from pipe/A
  // The marker for none is -2 because -1 is already taken: it is the pts expected on messages of
  // the other types.
  int64_t frame_error_pts;    // pts of the one FRAME_ERR_MSG, or -2 for none
  // Used only together with `log`. Where `log` is nullptr the value has no effect.
  LogSeverity severity;
  const char* log;  // a line the case must log, or nullptr
};

// gtest finds this overload by argument lookup and uses it to describe the parameter. Otherwise it
// would dump the bytes of the struct, pointers included.
void PrintTo(const ProcessResultCase& c, std::ostream* os) { *os << c.name; }

// The fixture is already a gtest test class, so only the parameter interface is added. Deriving
// from `testing::TestWithParam` as well would bring in a second `testing::Test` base.
class ProcessResultTest : public test::PipelineFixture,
                          public testing::WithParamInterface<ProcessResultCase> {};

TEST_P(ProcessResultTest, StopsReportsAndLogs) {
  const ProcessResultCase& c = GetParam();
  // `params` is pasted in unquoted as the value of "custom_params", so it has to be a complete
  // JSON object, braces included.
  ASSERT_TRUE(Build(std::string(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule", "next_modules": ["B"], "custom_params": )") +
                    c.params + R"(},
    "B": {"class_name": "TestModule"}
  })"));
  // Installed before Start so that the lines logged by the workers and by the event bus are
  // captured from the beginning.
  CapturingLogSink sink;
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", c.stream);
  for (size_t i = 0; i < c.sent.size(); ++i) {
    cam->Send(c.sent[i]);
    // Two waits are needed: the ERROR_MSG shows that the first failure was reported, the log line
    // that the event bus has really ended. If the next frame were sent between the two, its
    // failure might still find the bus alive.
    if (i == 0 && c.settle_after_first) {
      ASSERT_TRUE(msgs_.WaitCount(ERROR_MSG, 1));
      ASSERT_TRUE(WaitFor([&] { return sink.Has(SEVERITY_INFO, "Event bus exit."); }));
    }
  }
  cam->SendEos();
  // Expected in the error cases too: a failing frame is stopped, but the stream still runs to its
  // end.
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, c.stream));
  ASSERT_TRUE(msgs_.WaitCount(ERROR_MSG, c.errors, c.stream));
  if (c.frame_error_pts != -2) {
    ASSERT_TRUE(msgs_.WaitCount(FRAME_ERR_MSG, 1, c.stream));
  }
  // Waits for at least the expected number of callbacks, while the comparison below is exact. A
  // surplus callback therefore shows up as a list mismatch and not as a timeout.
  ASSERT_TRUE(WaitFor([&] { return Done(c.stream).size() >= c.done.size(); }));

  EXPECT_EQ(Timestamps(Mod("A")->Seen(), c.stream), c.seen_by_a);
  EXPECT_EQ(Timestamps(Mod("B")->Seen(), c.stream), c.reached_b);
  EXPECT_EQ(Done(c.stream), c.done);
  // Counted without a stream id, unlike the wait above, so an error reported for some other stream
  // fails the case as well.
  EXPECT_EQ(msgs_.Count(ERROR_MSG), c.errors);
  EXPECT_EQ(msgs_.Count(FRAME_ERR_MSG), c.frame_error_pts == -2 ? 0u : 1u);
  for (const auto& m : msgs_.Messages()) {
    if (m.type == ERROR_MSG || m.type == FRAME_ERR_MSG) {
      EXPECT_EQ(m.module_name, "pipe/A");
    }
    // Holds for each message received, EOS_MSG included: only a FRAME_ERR_MSG names a frame. In
    // the invalid-frame case that one carries 7 and the rest carry -1.
    EXPECT_EQ(m.pts, m.type == FRAME_ERR_MSG ? c.frame_error_pts : -1);
  }
  if (c.log != nullptr) {
    // Polled, because none of the waits above covers the log line itself.
    EXPECT_TRUE(WaitFor([&] { return sink.Has(c.severity, c.log); })) << c.log;
  }
}

// The cases are filled in by position, so a field added to or moved in the struct has to be
// followed in each of them. Reading the first one: A processes 0 to 5 and fails on 3, B gets the
// other five, and the callbacks are those five plus -1, with one ERROR_MSG and no frame error.
INSTANTIATE_TEST_SUITE_P(
    Results, ProcessResultTest,
    testing::Values(
        // A negative result stops the frame and is reported; zero hands it on.
        ProcessResultCase{"NegativeStopsTheFrameAndIsReported",
                          R"({"fail_at": "3", "ret": "0"})",
                          "ret-0",
                          {0, 1, 2, 3, 4, 5},
                          false,
                          {0, 1, 2, 3, 4, 5},
                          {0, 1, 2, 4, 5},
                          {0, 1, 2, 4, 5, -1},
                          1,
                          -2,
                          SEVERITY_ERROR,
                          "[pipe/A]: pipe/A process failed, return number: -1"},
        // A positive result stops the frame without a word.
        ProcessResultCase{"PositiveStopsTheFrameSilently",
                          R"({"ret": "1"})",
                          "pos-0",
                          {0, 1, 2, 3, 4},
                          false,
                          {0, 1, 2, 3, 4},
                          {},
                          {-1},
                          0,
                          -2,
                          SEVERITY_ERROR,
                          nullptr},
        // The first error stops the event bus; later failures produce no message.
        ProcessResultCase{"AfterTheFirstErrorLaterFailuresAreQuiet",
                          R"({"ret": "-1"})",
                          "err-0",
                          {0, 1},
                          true,
                          {0, 1},
                          {},
                          {-1},
                          1,
                          -2,
                          SEVERITY_ERROR,
                          "[pipe/A]: pipe/A process failed, return number: -1"},
        // A throw counts as a failed Process.
        ProcessResultCase{"ThrowIsReportedAsAFailure",
                          R"({"throw_at": "1"})",
                          "thr-0",
                          {0, 1, 2},
                          false,
                          {0, 1, 2},
                          {0, 2},
                          {0, 2, -1},
                          1,
                          -2,
                          SEVERITY_ERROR,
                          "[pipe/A] threw while processing a frame of stream thr-0: test failure"},
        // A frame marked invalid is dropped with a FRAME_ERR_MSG carrying its pts.
        ProcessResultCase{"InvalidFrameIsDroppedWithAFrameError",
                          R"({"invalid_at": "7"})",
                          "inv-0",
                          {6, 7, 8},
                          false,
                          {6, 7, 8},
                          {6, 8},
                          {6, 8, -1},
                          0,
                          7,
                          SEVERITY_WARNING,
                          "[pipe] got frame error from pipe/A stream_id: inv-0, pts: 7"}),
    [](const testing::TestParamInfo<ProcessResultCase>& info) { return info.param.name; });

// Covers the two ends of a module's life: an exception in Open must turn into a failed Start,
// while one in Close must not keep Stop from finishing or from closing the other modules.
TEST_F(PipelineTest, ThrowingOpenFailsStartAndThrowingCloseDoesNotStopStop) {
  ASSERT_TRUE(Build(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule", "custom_params": {"throw_in": "open"}}
  })"));
  CapturingLogSink sink;
  EXPECT_FALSE(pipeline_->Start());
  // Checked without waiting, since the failure to open is what made Start return false.
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[pipe/A] Open threw: open trouble"));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "pipe/A open failed!"));

  // A second graph in the same test. The sink stays installed, and the Close message looked for
  // below differs from the Open message of the first half, so the two cannot be confused.
  ASSERT_TRUE(Build(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A", "B"]},
    "A": {"class_name": "TestModule", "custom_params": {"throw_in": "close"}},
    "B": {"class_name": "TestModule"}
  })"));
  ASSERT_TRUE(pipeline_->Start());
  EXPECT_TRUE(pipeline_->Stop());
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[pipe/A] Close threw: close trouble"));
  // B's count shows that closing went on in spite of A's exception.
  EXPECT_EQ(Mod("B")->close_count(), 1);
}

// Two exceptions lie in the way of the end of stream: A throws in its end-of-stream hook, and the
// frame-done callback throws on each call. The EOS_MSG has to arrive nevertheless.
TEST_F(PipelineTest, ThrowingOnEosAndCallbacksDoNotLoseTheEndOfStream) {
  ASSERT_TRUE(Build(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule", "next_modules": ["B"], "custom_params": {"throw_in": "eos"}},
    "B": {"class_name": "TestModule"}
  })"));
  // Frames complete on the worker of B; the source thread never sees the throw.
  pipeline_->SetFrameDoneCallback(
      [](std::shared_ptr<ODFrameInfo>) { throw std::runtime_error("callback trouble"); });
  CapturingLogSink sink;
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "throw-eos");
  EXPECT_TRUE(cam->Send(0));
  EXPECT_TRUE(cam->SendEos());
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "throw-eos"));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[pipe/A] OnEos threw: eos trouble"));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[pipe] the frame-done callback threw: callback trouble"));
  // B was still told of the end of stream, exactly once, although A threw while handling it.
  EXPECT_EQ(Mod("B")->Eos(), std::vector<std::string>{"throw-eos"});
}

// The stream consists of nothing but its end, so any entry in A's `Seen` list would mean that the
// end-of-stream frame was passed to Process.
TEST_F(PipelineTest, EndOfStreamSkipsProcessAndIsAnnouncedOncePerModule) {
  ASSERT_TRUE(Build(kLinear));
  CapturingLogSink sink;
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "eos-0");
  cam->SendEos();
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "eos-0"));
  EXPECT_TRUE(Mod("A")->Seen().empty());
  EXPECT_EQ(Mod("A")->Eos(), std::vector<std::string>{"eos-0"});
  EXPECT_EQ(Mod("B")->Eos(), std::vector<std::string>{"eos-0"});
  for (const char* m :
       {"[pipe/S] [eos-0] got eos.", "[pipe/A] [eos-0] got eos.", "[pipe/B] [eos-0] got eos."}) {
    // An exact count, so that a module announcing the end twice fails as much as one that stays
    // silent. The source S is expected to announce it too.
    EXPECT_EQ(sink.Count(m), 1u) << m;
  }
  pipeline_->Stop();
  EXPECT_EQ(msgs_.Count(EOS_MSG), 1u);
}

// Needs separate threads for the producer, for Stop and for the test itself, because the first two
// block until the test releases them.
TEST_F(PipelineTest, FullQueueBlocksTheProducerUntilStopEndsTheRetryLoop) {
  ASSERT_TRUE(Build(R"({
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule", "max_input_queue_size": 1}
  })"));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "bp-0");
  Mod("A")->Hold();
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int64_t i = 0; i < 10; ++i) {
      // The result is ignored because sends that end during or after Stop may be refused. `sent`
      // grows only once Send has returned, so a blocked third send leaves it at 2.
      cam->Send(i);
      ++sent;
    }
  });
  // One frame held in Process, one in the queue of capacity 1: the third send
  // cannot complete.
  ASSERT_TRUE(WaitFor([&] { return Mod("A")->held() == 1 && sent.load() == 2; }));
  EXPECT_EQ(sent.load(), 2);
  // Stop joins A's worker, which stays held until the Release below. Called directly on this
  // thread, it would never get to that Release.
  std::thread stopper([&] { pipeline_->Stop(); });
  // Stop stops the connectors first, which ends the producer's retry loop;
  // the held worker is then released so that it can be joined.
  ASSERT_TRUE(WaitFor([&] { return !pipeline_->IsRunning(); }));
  // Must come after the running mark is cleared. Released earlier, the worker would empty the
  // queue, the producer could go on, and Stop would no longer meet a full queue.
  Mod("A")->Release();
  stopper.join();
  producer.join();
  // At least one of the ten frames was never processed: ending the retry loop gives up the blocked
  // frame and does not force it in.
  EXPECT_LT(Mod("A")->Seen().size(), 10u);
}

TEST_F(PipelineTest, StartTwiceWarnsAndKeepsRunning) {
  ASSERT_TRUE(Build(kLinear));
  CapturingLogSink sink;
  ASSERT_TRUE(pipeline_->Start());
  // The refused second Start must leave the first one untouched, which is why IsRunning is checked
  // afterwards.
  EXPECT_FALSE(pipeline_->Start());
  EXPECT_TRUE(
      sink.Has(SEVERITY_WARNING,
               "Pipeline is running, the Pipeline::Start function is called multiple times."));
  EXPECT_TRUE(pipeline_->IsRunning());
  EXPECT_TRUE(sink.Has(SEVERITY_INFO, "Pipeline[pipe] Start"));
  pipeline_->Stop();
  EXPECT_TRUE(sink.Has(SEVERITY_INFO, "Pipeline[pipe] Stop"));
}

TEST_F(PipelineTest, StopWithoutStartAndRestartOpenEveryModuleAgain) {
  ASSERT_TRUE(Build(kLinear));
  // Stopping a pipeline that was never started succeeds and closes nothing. The close count of 1
  // further down depends on that.
  EXPECT_TRUE(pipeline_->Stop());
  ASSERT_TRUE(pipeline_->Start());
  ASSERT_TRUE(pipeline_->Stop());
  ASSERT_TRUE(pipeline_->Start());
  // Start, Stop, Start gives two opens and one close. The Stop before the first Start would have
  // made it two closes had it reached the modules.
  EXPECT_EQ(Mod("A")->open_count(), 2);
  EXPECT_EQ(Mod("A")->close_count(), 1);
  ManualHandler* cam = Stream("S", "restart-0");
  cam->Send(1);
  cam->SendEos();
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "restart-0"));
  pipeline_->Stop();
  // The second close belongs to this last Stop, after a stream has run through the restarted
  // pipeline.
  EXPECT_EQ(Mod("B")->close_count(), 2);
}

TEST_F(PipelineTest, OpenFailureClosesOnlyTheModulesOpenedBefore) {
  // Depth-first order is A, B, C (the head with the highest id first).
  ASSERT_TRUE(Build(R"({
    "C": {"class_name": "TestModule"},
    "B": {"class_name": "TestModule", "next_modules": ["C"], "custom_params": {"open": "false"}},
    "A": {"class_name": "TestModule", "next_modules": ["B"]}
  })"));
  CapturingLogSink sink;
  // The log is static and therefore shared by all instances of the module, so entries from earlier
  // tests have to be cleared before the exact comparison.
  TestModule::ClearOpenCloseLog();
  EXPECT_FALSE(pipeline_->Start());
  EXPECT_FALSE(pipeline_->IsRunning());
  // B appears as opened because its Open was called, but it is not closed since that call failed.
  // C comes after B and is never touched.
  EXPECT_EQ(TestModule::OpenCloseLog(),
            (std::vector<std::string>{"open pipe/A", "open pipe/B", "close pipe/A"}));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "pipe/B open failed!"));
}

TEST_F(PipelineTest, ProvideDataRefusals) {
  ASSERT_TRUE(Build(kLinear));
  CapturingLogSink sink;
  // One frame serves for all the refusals, as no call here succeeds in passing it on.
  auto frame = ODFrameInfo::Create("refuse-0");
  Module* source = pipeline_->GetModule("S");
  Module* a = pipeline_->GetModule("A");
  EXPECT_FALSE(pipeline_->ProvideData(source, frame));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR,
                       "[pipe/S] Provide data to pipeline [pipe] failed, pipeline is not running, "
                       "start pipeline first. refuse-0"));
  // From here on the pipeline runs, so the refusals below can only come from the arguments.
  ASSERT_TRUE(pipeline_->Start());
  EXPECT_FALSE(pipeline_->ProvideData(source, nullptr));
  EXPECT_TRUE(
      sink.Has(SEVERITY_ERROR, "Provide data to pipeline [pipe] failed, data can not be nullptr."));
  EXPECT_FALSE(pipeline_->ProvideData(nullptr, frame));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR,
                       "Provide data to pipeline [pipe] failed, module can not be nullptr."));
  // A belongs to this pipeline but has a module in front of it, so it is not allowed to introduce
  // frames.
  EXPECT_FALSE(pipeline_->ProvideData(a, frame));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR,
                       "Provide data to pipeline [pipe] failed, Data created by module named "
                       "[pipe/A]. Data can be provided to pipeline only when the data is created "
                       "by root nodes."));
  // Never part of a graph, which is why the message shows its plain name without the "pipe/"
  // prefix.
  TestSource stray("stray");
  EXPECT_FALSE(pipeline_->ProvideData(&stray, frame));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR,
                       "Provide data to pipeline [pipe] failed, module named [stray] is not "
                       "created by current pipeline."));
}

// A worker that finishes its frame while the pipeline stops hands it on into a
// pipeline that no longer runs: an expected loss, dropped at DEBUG. A call from
// any other thread into a stopped pipeline is still the caller's error.
TEST_F(PipelineTest, FrameFinishedByAWorkerDuringStopIsDroppedQuietly) {
  ASSERT_TRUE(Build(kLinear));
  ASSERT_TRUE(pipeline_->Start());
  TestModule* a = Mod("A");
  a->Hold();
  ManualHandler* cam = Stream("S", "stopping-0");
  // Frame 0 has to be inside A's Process before Stop begins, so that the worker finishes it during
  // the stop.
  ASSERT_TRUE(cam->Send(0));
  ASSERT_TRUE(WaitFor([&] { return a->held() == 1; }));

  // The expected line is logged at DEBUG, so the global level is lowered for the duration of the
  // stop and put back afterwards for the other tests.
  const int saved_level = FLAGS_min_log_level;
  FLAGS_min_log_level = SEVERITY_DEBUG;
  CapturingLogSink sink;
  std::thread stopper([&] { pipeline_->Stop(); });
  // Stop clears the running mark before it joins the workers: A's worker is
  // still inside Process then, and hands its frame on once released.
  ASSERT_TRUE(WaitFor([&] { return !pipeline_->IsRunning(); }));
  a->Release();
  stopper.join();
  FLAGS_min_log_level = saved_level;

  // The first message is read only when the check fails, and then the list is not empty, so the
  // index 0 is valid.
  EXPECT_TRUE(sink.Messages(SEVERITY_ERROR).empty()) << sink.Messages(SEVERITY_ERROR)[0];
  EXPECT_TRUE(sink.Has(SEVERITY_DEBUG,
                       "[pipe/A] pipeline [pipe] is stopping, frame of stream stopping-0 dropped"));
  // The frame was lost between A and B, so no completion may be reported for it.
  EXPECT_TRUE(Done("stopping-0").empty());

  // The application's own call after the stop keeps its ERROR.
  Module* source = pipeline_->GetModule("S");
  // Made on the test's own thread and not on a worker, so the DEBUG exception for a stopping
  // pipeline does not apply.
  EXPECT_FALSE(pipeline_->ProvideData(source, ODFrameInfo::Create("stopped-0")));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR,
                       "[pipe/S] Provide data to pipeline [pipe] failed, pipeline is not running, "
                       "start pipeline first. stopped-0"));
}

TEST_F(PipelineTest, RemovedStreamSkipsProcessButIsStillHandedOn) {
  ASSERT_TRUE(Build(kLinear));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "rm-flow");
  cam->Send(0);
  // Frame 0 must be completely through before the stream is marked removed. Otherwise B might
  // still have it ahead and skip it.
  ASSERT_TRUE(WaitFor([&] { return Done("rm-flow").size() == 1; }));
  // Frames already inside the pipeline when their stream is marked removed:
  // frame 1 is in A's Process, frame 2 waits in A's queue.
  Mod("A")->Hold();
  cam->Send(1);
  cam->Send(2);
  ASSERT_TRUE(WaitFor([&] { return Mod("A")->held() == 1; }));
  // The mark is set while frame 1 is held and before the release, so both frames 1 and 2 meet it
  // at a known point: one inside Process, the other before it.
  SetStreamRemoved("rm-flow", true);
  Mod("A")->Release();
  // Sent after the mark was set: the end of a removed stream still has to pass through all modules
  // and be reported.
  cam->SendEos();
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "rm-flow"));
  // A finished frame 1 and skipped Process for frame 2; neither went further.
  EXPECT_EQ(Timestamps(Mod("A")->Seen(), "rm-flow"), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(Timestamps(Mod("B")->Seen(), "rm-flow"), std::vector<int64_t>{0});
  EXPECT_EQ(Done("rm-flow"), (std::vector<int64_t>{0, -1}));
  // Takes the mark back so that it does not outlast the test.
  SetStreamRemoved("rm-flow", false);
}

TEST_F(PipelineTest, StreamMessagesOfUnknownTypesAreNotDelivered) {
  ASSERT_TRUE(Build(kLinear));
  StreamMsg seven;
  seven.type = static_cast<StreamMsgType>(7);
  seven.stream_id = "msg-7";
  StreamMsg user;
  user.type = static_cast<StreamMsgType>(35);
  user.stream_id = "msg-35";
  // The undeliverable message goes first. Had it been delivered, it would stand ahead of the other
  // one, and the check of the first entry below would find msg-7.
  pipeline_->UpdateByStreamMsg(seven);
  pipeline_->UpdateByStreamMsg(user);
  ASSERT_TRUE(WaitFor([&] { return msgs_.Messages().size() == 1; }));
  EXPECT_EQ(msgs_.Messages()[0].stream_id, "msg-35");
  // The value 35 set above is the number of USER3_MSG.
  EXPECT_EQ(msgs_.Messages()[0].type, USER3_MSG);
}

TEST_F(PipelineTest, DestroyingAPipelineStopsItAndEndsTheMessageThread) {
  ASSERT_TRUE(Build(kLinear));
  ASSERT_TRUE(pipeline_->Start());
  CapturingLogSink sink;
  pipeline_.reset();
  // No wait: both lines must be there when the destructor returns, which shows that it stopped the
  // pipeline and saw the message thread finish.
  EXPECT_TRUE(sink.Has(SEVERITY_INFO, "Pipeline[pipe] Stop"));
  EXPECT_TRUE(sink.Has(SEVERITY_INFO, "[pipe] stop updating stream message"));
}

// A source whose container is cleared while it hands frames on: each frame is
// either handed on (to the pipeline, which notifies the observer, or without
// a container straight to the observer) and reported so, or refused by the
// pipeline with its log line; never reported refused after the observer got it.
TEST_F(PipelineTest, ContainerClearedWhileFramesFlowReportsEachFrameAsItWent) {
  class Counter : public ModuleObserver {
   public:
    void Notify(std::shared_ptr<ODFrameInfo> data) override {
      // End-of-stream frames are left out so that the count can be compared with the number of
      // data frames handed on.
      if (!data->IsEos()) ++count;
    }
    // Atomic because Notify runs on other threads than the one that reads the total.
    std::atomic<int> count{0};
  };
  CapturingLogSink sink;
  ASSERT_TRUE(Build(kLinear));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "clear-0");
  Counter observer;
  Module* source = pipeline_->GetModule("S");
  source->SetObserver(&observer);
  constexpr int kFrames = 3000;
  std::atomic<int> sent{0}, handed_on{0}, refused{0};
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      auto f = cam->Make();
      f->timestamp = i;
      // The return value is what is under test. Each frame is booked as handed on or refused, and
      // the books are later compared with the observer and the log.
      if (cam->SendFrame(std::move(f))) {
        ++handed_on;
      } else {
        ++refused;
      }
      ++sent;
    }
  });
  // Clears the container only after 1000 of the 3000 sends have returned, so that the change falls
  // into a running flow and not before it.
  ASSERT_TRUE(WaitFor([&] { return sent.load() >= kFrames / 3; }));
  source->SetContainer(nullptr);
  sender.join();
  // The observer lives on this test's stack while the source belongs to the pipeline, so the
  // source has to let go of it before the function ends. The sender is joined first, as its frames
  // still need to be counted.
  source->SetObserver(nullptr);
  pipeline_->Stop();
  EXPECT_EQ(observer.count.load(), handed_on.load());
  // Each refusal must have left exactly one log line: a frame refused silently, or logged and yet
  // reported as handed on, upsets the equality.
  EXPECT_EQ(static_cast<int>(sink.Count("is not created by current pipeline")), refused.load());
  EXPECT_EQ(handed_on.load() + refused.load(), kFrames);
  // Without this, a run in which every frame was refused would pass the comparisons above.
  EXPECT_GT(handed_on.load(), 0);
}

TEST_F(PipelineTest, Lookups) {
  ASSERT_TRUE(Build(kDiamond));
  EXPECT_TRUE(pipeline_->IsRootNode("S"));
  EXPECT_FALSE(pipeline_->IsRootNode("D"));
  EXPECT_TRUE(pipeline_->IsLeafNode("D"));
  EXPECT_FALSE(pipeline_->IsLeafNode("A"));
  // An unknown name is neither root nor leaf, and asking about one is not an error.
  EXPECT_FALSE(pipeline_->IsRootNode("nope"));
  EXPECT_FALSE(pipeline_->IsLeafNode("nope"));
  EXPECT_EQ(pipeline_->GetModule("nope"), nullptr);
  // Short and full name lead to the same module.
  EXPECT_EQ(pipeline_->GetModule("pipe/A"), pipeline_->GetModule("A"));
  EXPECT_EQ(pipeline_->GetModuleConfig("B").custom_params.at("tag"), "B");
  // An unknown name yields a default config, recognisable by its empty class name.
  EXPECT_TRUE(pipeline_->GetModuleConfig("nope").class_name.empty());
  // Asking again for the same stream gives the index it already holds and does not take a new one.
  EXPECT_EQ(pipeline_->GetStreamIndex("look-x"), pipeline_->GetStreamIndex("look-x"));
  pipeline_->ReturnStreamIndex("look-x");
  // Four modules hold indices 0 to 3: the lowest free one is 4.
  EXPECT_EQ(pipeline_->GetModuleIdx(), 4u);
}

struct BuildErrorCase {
  const char* name;
  const char* json;
  // Each entry must be logged at ERROR. Their order is not checked, and additional lines do not
  // fail the case.
  std::vector<const char*> errors;
};

void PrintTo(const BuildErrorCase& c, std::ostream* os) { *os << c.name; }

class PipelineBuildErrorTest : public testing::TestWithParam<BuildErrorCase> {
 protected:
  // These tests create their pipeline themselves and do not use the pipeline fixture, so the test
  // classes have to be registered here before a graph can name them.
  void SetUp() override { test::RegisterTestModules(); }
};

TEST_P(PipelineBuildErrorTest, FailsWithTheseMessages) {
  CapturingLogSink sink;
  Pipeline pipeline("pipe");
  EXPECT_FALSE(pipeline.BuildPipeline(GraphFromJson(GetParam().json)));
  for (const char* e : GetParam().errors) EXPECT_TRUE(sink.Has(SEVERITY_ERROR, e)) << e;
  // A failed build must leave a pipeline that refuses to start.
  EXPECT_FALSE(pipeline.Start());
  EXPECT_TRUE(sink.HasSubstring("is not built"));
}

// In the first two cases the field that is not set shows its default: a queue size of 20 and a
// parallelism of 1. The queue size 4294967295 is 2^32 - 1, which reads as -1 in a signed 32-bit
// integer and is refused as such.
INSTANTIATE_TEST_SUITE_P(
    Graphs, PipelineBuildErrorTest,
    testing::Values(BuildErrorCase{"ZeroParallelism",
                                   R"({"S": {"class_name": "TestSource", "next_modules": ["A"]},
                           "A": {"class_name": "TestModule", "parallelism": 0}})",
                                   {"Module [A]: parallelism or max_input_queue_size is not valid, "
                                    "parallelism[0], max_input_queue_size[20]."}},
                    BuildErrorCase{"HugeQueueReadsNegative",
                                   R"({"S": {"class_name": "TestSource", "next_modules": ["A"]},
                           "A": {"class_name": "TestModule", "max_input_queue_size": 4294967295}})",
                                   {"Module [A]: parallelism or max_input_queue_size is not valid, "
                                    "parallelism[1], max_input_queue_size[-1]."}},
                    BuildErrorCase{
                        "UnknownClass",
                        R"({"S": {"class_name": "NoSuchClass"}})",
                        {"Create module failed, module name : [S], class name : [NoSuchClass].",
                         "Create modules failed."}},
                    BuildErrorCase{"Ring",
                                   R"({"A": {"class_name": "TestModule", "next_modules": ["A"]}})",
                                   {"Init graph failed."}}),
    [](const testing::TestParamInfo<BuildErrorCase>& info) { return info.param.name; });

// The same zero that fails the ZeroParallelism case on A is accepted on S, because S is a root.
TEST_F(PipelineTest, RootParallelismIsNotValidated) {
  EXPECT_TRUE(Build(R"({"S": {"class_name": "TestSource", "parallelism": 0, "next_modules": ["A"]},
                        "A": {"class_name": "TestModule"}})"));
}

// Returns the JSON of a straight chain: `Chain(3)` gives m0 -> m1 -> m2, with m0 as the source.
// `modules` must be at least 2, since m0 names m1 as its successor in any case.
std::string Chain(int modules) {
  std::string json = "{\"m0\": {\"class_name\": \"TestSource\", \"next_modules\": [\"m1\"]}";
  for (int i = 1; i < modules; ++i) {
    json += ", \"m" + std::to_string(i) + "\": {\"class_name\": \"TestModule\"";
    // The last module gets no successor, which makes it the leaf: for 64 modules that is m63.
    if (i + 1 < modules) json += ", \"next_modules\": [\"m" + std::to_string(i + 1) + "\"]";
    json += "}";
  }
  return json + "}";
}

// Tests both sides of the limit. The chain of 64 is also run, so that a frame has to complete in a
// graph with the highest module count allowed.
TEST_F(PipelineTest, SixtyFourModulesBuildAndRunSixtyFiveAreRefused) {
  ASSERT_TRUE(Build(Chain(64)));
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("m0", "chain-64");
  cam->Send(0);
  cam->SendEos();
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "chain-64"));
  // The data frame and the end-of-stream frame.
  EXPECT_EQ(Done("chain-64").size(), 2u);
  pipeline_->Stop();

  CapturingLogSink sink;
  EXPECT_FALSE(Build(Chain(65)));
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR,
                       "Pipeline[pipe]: the graph has 65 modules, more than the limit of 64 "
                       "modules."));
}

}  // namespace
}  // namespace ordalo
