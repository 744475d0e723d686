// Inline modules: no input queue, no workers; they run on the thread that
// finishes a frame's last upstream module and hand the frame on from there.
#include <gtest/gtest.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/pipeline_profiler.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ordalo_worker_watch.h"
#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::ManualHandler;
using test::SeenFrame;
using test::TestModule;
using test::TestSource;
using test::WaitFor;

// One module of a test graph.
struct Node {
  Node(std::string n, std::vector<std::string> nx, bool i = false, std::string e = "",
       std::string p = "{}")
      : name(std::move(n)),
        next(std::move(nx)),
        is_inline(i),
        extra(std::move(e)),
        params(std::move(p)) {}
  std::string name;
  std::vector<std::string> next;
  bool is_inline;
  std::string extra;  // more members of its object, e.g. R"("parallelism": 3)"
  std::string params;
};

// The graph as JSON; with `all_queued`, every "inline" is left out.
std::string GraphJson(const std::vector<Node>& nodes, bool all_queued = false) {
  std::ostringstream os;
  os << R"({"src": {"class_name": "TestSource", "next_modules": [)";
  bool first = true;
  for (const Node& n : nodes) {
    if (n.name != "src") continue;
    for (const std::string& next : n.next) {
      os << (first ? "" : ", ") << '"' << next << '"';
      first = false;
    }
  }
  os << "]}";
  for (const Node& n : nodes) {
    if (n.name == "src") continue;
    os << ", \"" << n.name << R"(": {"class_name": "TestModule", "next_modules": [)";
    for (size_t i = 0; i < n.next.size(); ++i) os << (i ? ", " : "") << '"' << n.next[i] << '"';
    os << "], \"custom_params\": " << n.params;
    if (n.is_inline && !all_queued) os << R"(, "inline": true)";
    if (!n.extra.empty()) os << ", " << n.extra;
    os << "}";
  }
  os << "}";
  return os.str();
}

class InlineTest : public test::PipelineFixture {
 protected:
  void TearDown() override {
    internal::SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds(0));
    test::PipelineFixture::TearDown();
  }

  // Sends `frames` frames and an end-of-stream frame on each of `streams`
  // streams ("s0", "s1", ... behind `prefix`), one thread per stream, and
  // waits for their EOS_MSGs.
  void Feed(int streams, int frames, const std::string& prefix = "") {
    const size_t before = msgs_.Count(EOS_MSG);
    std::vector<ManualHandler*> handlers;
    for (int s = 0; s < streams; ++s) {
      handlers.push_back(Stream("src", prefix + "s" + std::to_string(s)));
    }
    std::vector<std::thread> feeders;
    for (ManualHandler* h : handlers) {
      feeders.emplace_back([h, frames] {
        for (int t = 0; t < frames; ++t) h->Send(t);
        h->SendEos();
      });
    }
    for (std::thread& t : feeders) t.join();
    ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, before + static_cast<size_t>(streams)));
  }
};

// --- refusals -----------------------------------------------------------------------

struct RefusedCase {
  const char* name;
  const char* json;
  bool parses;  // refused by BuildPipeline rather than by the reader
  const char* error;
};

class InlineRefusalTest : public InlineTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(InlineRefusalTest, IsRefusedWithOneClearError) {
  const RefusedCase& c = GetParam();
  CapturingLogSink sink;
  ODGraphConfig config;
  const bool parsed = config.ParseByJSONStr(c.json);
  EXPECT_EQ(parsed, c.parses);
  if (parsed) {
    Pipeline pipeline("pipe");
    EXPECT_FALSE(pipeline.BuildPipeline(config));
  }
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, c.error)) << c.error;
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, InlineRefusalTest,
    testing::Values(
        RefusedCase{"Parallelism",
                    R"({"src": {"class_name": "TestSource", "next_modules": ["a"]},
                        "a": {"class_name": "TestModule", "inline": true, "parallelism": 1}})",
                    false,
                    R"(Module [a]: an inline module has no worker threads, "parallelism" )"
                    R"(cannot be given.)"},
        RefusedCase{"QueueSize",
                    R"({"src": {"class_name": "TestSource", "next_modules": ["a"]},
                        "a": {"class_name": "TestModule", "max_input_queue_size": 4,
                              "inline": true}})",
                    false,
                    R"(Module [a]: an inline module has no input queue, )"
                    R"("max_input_queue_size" cannot be given.)"},
        RefusedCase{"NotABoolean",
                    R"({"src": {"class_name": "TestSource", "next_modules": ["a"]},
                        "a": {"class_name": "TestModule", "inline": 1}})",
                    false, "inline must be boolean type."},
        RefusedCase{"Root",
                    R"({"src": {"class_name": "TestSource", "inline": true,
                                "next_modules": ["a"]},
                        "a": {"class_name": "TestModule"}})",
                    true,
                    "Module [src]: a root module cannot be inline: no upstream module hands it "
                    "frames to run on its thread."}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A record filled in code cannot say "given"; a figure other than the
// default says it.
TEST_F(InlineTest, ARecordFilledInCodeWithWorkersOrAQueueIsRefused) {
  for (bool workers : {true, false}) {
    ODGraphConfig config = test::GraphFromJson(
        R"({"src": {"class_name": "TestSource", "next_modules": ["a"]},
            "a": {"class_name": "TestModule", "inline": true}})");
    ODModuleConfig& a =
        config.module_configs[0].name == "a" ? config.module_configs[0] : config.module_configs[1];
    ASSERT_TRUE(a.is_inline);
    (workers ? a.parallelism : a.max_input_queue_size) = 2;
    CapturingLogSink sink;
    Pipeline pipeline("pipe");
    EXPECT_FALSE(pipeline.BuildPipeline(config));
    EXPECT_TRUE(
        sink.Has(SEVERITY_ERROR, workers ? "Module [a]: an inline module has no worker threads, "
                                           "parallelism[2] cannot be set."
                                         : "Module [a]: an inline module has no input queue, "
                                           "max_input_queue_size[2] cannot be set."));
  }
}

TEST_F(InlineTest, FalseIsTheDefaultAndKeepsTheQueue) {
  ASSERT_TRUE(Build(GraphJson({{"src", {"a"}},
                               {"a", {"b"}, false, R"("inline": false, "parallelism": 2)"},
                               {"b", {}, true}})));
  EXPECT_FALSE(pipeline_->IsInlineNode("a"));
  EXPECT_TRUE(pipeline_->IsInlineNode("b"));
  EXPECT_FALSE(pipeline_->IsInlineNode("nope"));
}

// --- where and in which order it runs ---------------------------------------------

// src -> a (3 workers) -> b (inline) -> d (inline join)
// src -> c (2 workers) -----------------^
// b and c tag the frame; the join must see both tags, once per frame, each
// stream in order, on the thread of whichever parent finished last.
TEST_F(InlineTest, StreamsStayInOrderThroughParallelUpstreamsAndAnInlineJoin) {
  ASSERT_TRUE(Build(GraphJson({{"src", {"a", "c"}},
                               {"a", {"b"}, false, R"("parallelism": 3)"},
                               {"b", {"d"}, true, "", R"({"tag": "A"})"},
                               {"c", {"d"}, false, R"("parallelism": 2)", R"({"tag": "B"})"},
                               {"d", {"e"}, true},
                               {"e", {}, false}})));
  ASSERT_TRUE(pipeline_->Start());
  constexpr int kStreams = 6, kFrames = 150;
  Feed(kStreams, kFrames);

  std::map<std::thread::id, int> a_threads, c_threads;
  for (const SeenFrame& f : Mod("a")->Seen()) a_threads[f.thread]++;
  for (const SeenFrame& f : Mod("c")->Seen()) c_threads[f.thread]++;
  EXPECT_EQ(a_threads.size(), 3u);
  for (const SeenFrame& f : Mod("b")->Seen()) {
    EXPECT_EQ(a_threads.count(f.thread), 1u) << "b runs on a's workers";
  }
  for (const SeenFrame& f : Mod("d")->Seen()) {
    EXPECT_EQ(f.tags, (std::set<std::string>{"A", "B"})) << f.stream_id << " " << f.timestamp;
    EXPECT_TRUE(a_threads.count(f.thread) == 1 || c_threads.count(f.thread) == 1);
  }
  std::vector<int64_t> expected(kFrames);
  for (int t = 0; t < kFrames; ++t) expected[t] = t;
  for (int s = 0; s < kStreams; ++s) {
    const std::string id = "s" + std::to_string(s);
    for (const char* m : {"a", "b", "c", "d", "e"}) {
      EXPECT_EQ(Timestamps(Mod(m)->Seen(), id), expected) << m << " " << id;
    }
    std::vector<int64_t> done = expected;
    done.push_back(-1);  // the end-of-stream frame
    EXPECT_EQ(Done(id), done) << id;
  }
}

// A table of graphs, each run with its inline modules and again with every
// module queued: every module sees the same frames of each stream in the
// same order, the same frames leave, the same end-of-stream calls happen.
struct MixedCase {
  const char* name;
  std::vector<Node> nodes;
  bool fails;  // a module fails a frame: an ERROR_MSG comes
};

class InlineMatchesQueuedTest : public InlineTest, public testing::WithParamInterface<MixedCase> {
 protected:
  struct Outcome {
    std::map<std::string, std::map<std::string, std::vector<int64_t>>> seen;  // module, stream
    std::map<std::string, std::vector<std::string>> eos;                      // module
    std::map<std::string, std::vector<int64_t>> done;                         // stream, sorted
  };

  // Streams are named behind `prefix`, and reported without it.
  Outcome Run(bool all_queued, const std::string& prefix) {
    Outcome out;
    const size_t errors = msgs_.Count(ERROR_MSG);
    EXPECT_TRUE(Build(GraphJson(GetParam().nodes, all_queued)));
    EXPECT_TRUE(pipeline_->Start());
    Feed(kStreams, kFrames, prefix);
    for (const Node& n : GetParam().nodes) {
      if (n.name == "src") continue;
      TestModule* m = Mod(n.name);
      for (int s = 0; s < kStreams; ++s) {
        const std::string id = "s" + std::to_string(s);
        out.seen[n.name][id] = Timestamps(m->Seen(), prefix + id);
      }
      for (const std::string& eos : m->Eos()) out.eos[n.name].push_back(eos.substr(prefix.size()));
      std::sort(out.eos[n.name].begin(), out.eos[n.name].end());
    }
    for (int s = 0; s < kStreams; ++s) {
      const std::string id = "s" + std::to_string(s);
      out.done[id] = Done(prefix + id);
      std::sort(out.done[id].begin(), out.done[id].end());
    }
    if (GetParam().fails) {
      EXPECT_TRUE(msgs_.WaitCount(ERROR_MSG, errors + 1));
    }
    pipeline_->Stop();
    handlers_.clear();
    pipeline_.reset();
    return out;
  }

  static constexpr int kStreams = 4, kFrames = 60;
};

TEST_P(InlineMatchesQueuedTest, FrameForFrame) {
  const Outcome queued = Run(true, "queued-");
  const Outcome mixed = Run(false, "mixed-");
  for (const auto& module : queued.seen) {
    for (const auto& stream : module.second) {
      EXPECT_EQ(mixed.seen.at(module.first).at(stream.first), stream.second)
          << module.first << " " << stream.first;
      EXPECT_TRUE(std::is_sorted(stream.second.begin(), stream.second.end()));
    }
  }
  EXPECT_EQ(mixed.eos, queued.eos);
  EXPECT_EQ(mixed.done, queued.done);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, InlineMatchesQueuedTest,
    testing::Values(
        // The three modules after the first inline: the benchmarks' chain.
        MixedCase{
            "Chain",
            {{"src", {"a"}}, {"a", {"b"}}, {"b", {"c"}, true}, {"c", {"d"}, true}, {"d", {}, true}},
            false},
        // Right below the source: it runs on the streams' own threads; one
        // frame fails in it and one is dropped (ret 1 for all of d's).
        MixedCase{"BelowTheSource",
                  {{"src", {"a"}},
                   {"a", {"b", "d"}, true, "", R"({"fail_at": "7"})"},
                   {"b", {"c"}, false, R"("parallelism": 2)"},
                   {"c", {}, true, "", R"({"invalid_at": "11"})"},
                   {"d", {}, true, "", R"({"ret": "1"})"}},
                  true},
        // Queued and inline modules alternate; an inline fan-out joins in a
        // queued module, a queued fan-out in an inline one.
        MixedCase{"Alternating",
                  {{"src", {"a"}},
                   {"a", {"b", "c"}, false, R"("parallelism": 2)"},
                   {"b", {"j"}, true, "", R"({"fail_at": "3"})"},
                   {"c", {"j"}, true},
                   {"j", {"k", "l"}, false, R"("parallelism": 3)"},
                   {"k", {"m"}, false},
                   {"l", {"m"}, false, R"("parallelism": 2)"},
                   {"m", {}, true, "", R"({"throw_at": "5"})"}},
                  true},
        // A join of a source's child and a deeper module, both inline.
        MixedCase{"UnevenJoin",
                  {{"src", {"a", "b"}},
                   {"a", {"j"}, true},
                   {"b", {"c"}, false, R"("parallelism": 4)"},
                   {"c", {"j"}, true},
                   {"j", {}, true}},
                  false}),
    [](const testing::TestParamInfo<MixedCase>& info) { return std::string(info.param.name); });

// --- back-pressure, Stop, removal ----------------------------------------------------

// src -> a (queue 1) -> b (inline) -> c (queue 1, held). With c holding its
// first frame, its queue full and a's worker waiting for room with the
// third, a's queue takes the fourth and the sender waits with the fifth.
TEST_F(InlineTest, AFullQueueBehindAnInlineModuleHoldsItsUpstreamWorker) {
  ASSERT_TRUE(Build(GraphJson({{"src", {"a"}},
                               {"a", {"b"}, false, R"("max_input_queue_size": 1)"},
                               {"b", {"c"}, true},
                               {"c", {}, false, R"("max_input_queue_size": 1)"}})));
  ASSERT_TRUE(pipeline_->Start());
  TestModule* b = Mod("b");
  TestModule* c = Mod("c");
  c->Hold();
  ManualHandler* cam = Stream("src", "cam");
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int t = 0; t < 5; ++t) {
      cam->Send(t);
      ++sent;
    }
  });
  EXPECT_TRUE(WaitFor([&] { return c->held() == 1 && b->Seen().size() == 3 && sent == 4; }));
  EXPECT_EQ(b->Seen().size(), 3u) << "b waits where c's queue is full";
  EXPECT_EQ(sent.load(), 4);
  c->Release();
  sender.join();
  EXPECT_TRUE(WaitFor([&] { return Done("cam").size() == 5; }));
  EXPECT_EQ(Done("cam"), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(b->Seen()[2].thread, Mod("a")->Seen()[2].thread);
}

struct StuckCase {
  const char* name;
  bool below_source;  // the inline module runs on the sender's thread, not a worker
  const char* wait_text;
};

class InlineStuckTest : public InlineTest, public testing::WithParamInterface<StuckCase> {};

// Stop waits for an inline module's Process, on a worker or on a stream's
// own thread, says what it waits for, and nothing runs once it has returned.
TEST_P(InlineStuckTest, StopWaitsForTheInlineProcess) {
  const StuckCase& c = GetParam();
  internal::SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds(50));
  if (c.below_source) {
    ASSERT_TRUE(Build(GraphJson({{"src", {"b"}}, {"b", {}, true}})));
  } else {
    ASSERT_TRUE(Build(GraphJson({{"src", {"a"}}, {"a", {"b"}}, {"b", {}, true}})));
  }
  ASSERT_TRUE(pipeline_->Start());
  TestModule* b = Mod("b");
  b->Hold();
  ManualHandler* cam = Stream("src", "cam");
  std::thread sender([&] { cam->Send(0); });
  ASSERT_TRUE(WaitFor([&] { return b->held() == 1; }));

  CapturingLogSink sink;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pipeline_->Stop();
    stopped = true;
  });
  const std::string head = "Pipeline[pipe]: Stop has waited ";
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& m : sink.Messages(SEVERITY_WARNING, "CORE")) {
      if (m.rfind(head, 0) == 0 && m.find(c.wait_text) != std::string::npos) return true;
    }
    return false;
  })) << c.wait_text;
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(b->close_count(), 0);
  b->Release();
  EXPECT_TRUE(WaitFor([&] { return stopped.load(); }));
  stopper.join();
  sender.join();
  EXPECT_EQ(b->held(), 0);
  EXPECT_EQ(b->close_count(), 1);
  const size_t seen = b->Seen().size();
  EXPECT_FALSE(cam->Send(1));
  EXPECT_EQ(b->Seen().size(), seen);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, InlineStuckTest,
    testing::Values(StuckCase{"OnAWorker", false,
                              " for worker 0 of module [pipe/a], in Process of inline module "
                              "[pipe/b] with a frame of stream [cam] for "},
                    StuckCase{"OnTheStreamThread", true,
                              " for inline module [pipe/b], in Process with a frame of stream "
                              "[cam] for "}),
    [](const testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// A forced removal waits for the end-of-stream frame behind an inline
// module's Process and names that module; frames after the mark skip it.
TEST_F(InlineTest, ForcedRemovalThroughAnInlineModule) {
  internal::SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds(50));
  ASSERT_TRUE(Build(GraphJson({{"src", {"a"}}, {"a", {"b"}}, {"b", {"c"}, true}, {"c", {}}})));
  ASSERT_TRUE(pipeline_->Start());
  TestModule* b = Mod("b");
  b->Hold();
  ManualHandler* cam = Stream("src", "cam");
  ASSERT_TRUE(cam->Send(0));
  ASSERT_TRUE(WaitFor([&] { return b->held() == 1; }));
  ASSERT_TRUE(cam->Send(1));
  ASSERT_TRUE(cam->SendEos());

  CapturingLogSink sink;
  std::atomic<bool> removed{false};
  auto* source = dynamic_cast<TestSource*>(pipeline_->GetModule("src"));
  std::thread remover([&] {
    source->RemoveSource("cam", true);
    removed = true;
  });
  const std::string text =
      "inline module [pipe/b] on worker 0 of module [pipe/a] has been in Process with a frame of "
      "stream [cam] for ";
  EXPECT_TRUE(WaitFor([&] { return sink.HasSubstring(text); }));
  EXPECT_FALSE(removed.load());
  b->Release();
  EXPECT_TRUE(WaitFor([&] { return removed.load(); }));
  remover.join();
  // Frame 1 came after the removal mark: it passes b and c without Process.
  EXPECT_EQ(Timestamps(b->Seen(), "cam"), (std::vector<int64_t>{0}));
  EXPECT_TRUE(Mod("c")->Seen().empty());
  EXPECT_EQ(b->Eos(), (std::vector<std::string>{"cam"}));
  EXPECT_EQ(Mod("c")->Eos(), (std::vector<std::string>{"cam"}));
  EXPECT_TRUE(Done("cam").empty() || Done("cam") == (std::vector<int64_t>{-1}));
}

// Stop refuses a stream thread's new inline runs; Start lets them in again.
TEST_F(InlineTest, RunsAgainAfterAStopAndAStart) {
  ASSERT_TRUE(Build(GraphJson({{"src", {"a"}}, {"a", {"b"}, true}, {"b", {}, true}})));
  for (const char* round : {"first-", "second-"}) {
    ASSERT_TRUE(pipeline_->Start());
    Feed(3, 20, round);
    pipeline_->Stop();
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(Done(round + ("s" + std::to_string(s))).size(), 21u) << round << s;
    }
  }
  EXPECT_EQ(Mod("b")->open_count(), 2);
  EXPECT_EQ(Mod("b")->close_count(), 2);
}

// --- profiling and tracing --------------------------------------------------------

TEST_F(InlineTest, AnInlineModuleHasAProcessRecordAndNoInputQueueRecord) {
  ASSERT_TRUE(Build(R"({"profiler_config": {"enable_profiling": true, "enable_tracing": true},
                        "src": {"class_name": "TestSource", "next_modules": ["a"]},
                        "a": {"class_name": "TestModule", "next_modules": ["b"]},
                        "b": {"class_name": "TestModule", "inline": true}})"));
  ASSERT_TRUE(pipeline_->Start());
  const auto start = std::chrono::steady_clock::now();
  Feed(2, 20);
  PipelineProfiler* profiler = pipeline_->GetProfiler();
  ASSERT_NE(profiler, nullptr);
  std::map<std::string, std::map<std::string, uint64_t>> completed;  // module, process
  for (const ModuleProfile& m : profiler->GetProfile().module_profiles) {
    for (const ProcessProfile& p : m.process_profiles) {
      completed[m.module_name][p.process_name] = p.completed;
    }
  }
  EXPECT_EQ(completed["pipe/a"], (std::map<std::string, uint64_t>{{kPROCESS_PROFILER_NAME, 40},
                                                                  {kINPUT_PROFILER_NAME, 40}}));
  EXPECT_EQ(completed["pipe/b"], (std::map<std::string, uint64_t>{{kPROCESS_PROFILER_NAME, 40}}));
  const PipelineTrace trace =
      profiler->GetTracer()->GetTrace(start, std::chrono::steady_clock::now());
  ASSERT_EQ(trace.module_events.count("pipe/b"), 1u);
  const auto& b_events = trace.module_events.at("pipe/b");
  EXPECT_EQ(b_events.count(kINPUT_PROFILER_NAME), 0u);
  ASSERT_EQ(b_events.count(kPROCESS_PROFILER_NAME), 1u);
  EXPECT_EQ(b_events.at(kPROCESS_PROFILER_NAME).size(), 80u);  // a start and an end per frame
}

}  // namespace
}  // namespace ordalo
