// The module base on its own and with a pipeline that is not running: events,
// indices, observers, the factory, the module side of the frame path, the
// frame's modules mask, and the default bus watch.
#include <gtest/gtest.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::GraphFromJson;
using test::TestModule;
using test::TestSource;

// Keeps every frame it is handed, not just a tally, so those frames stay alive as long as the
// observer does. The lock covers both methods, which lets Count be read while another thread is in
// Notify.
class CountingObserver : public ModuleObserver {
 public:
  void Notify(std::shared_ptr<ODFrameInfo> data) override {
    std::lock_guard<std::mutex> lk(mutex_);
    seen_.push_back(data);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ODFrameInfo>> seen_ ORDALO_GUARDED_BY(mutex_);
};

TEST(ModuleTest, PostEventNeedsAContainerWithARunningBus) {
  CapturingLogSink sink;
  TestModule lone("lone");
  EXPECT_FALSE(lone.PostEvent(EVENT_WARNING, "hello"));
  EXPECT_TRUE(sink.Has(SEVERITY_WARNING, "[lone] module's container is not set"));

  // Constructed but never started, so the second post fails for a different reason from the first:
  // the container is there, but it is not running. The two log texts tell the cases apart, since
  // the return value is false in both.
  Pipeline pipeline("pipe");
  TestModule adopted("adopted");
  adopted.SetContainer(&pipeline);
  EXPECT_FALSE(adopted.PostEvent(EVENT_WARNING, "hello"));
  EXPECT_TRUE(sink.Has(SEVERITY_WARNING, "Post event failed, pipeline not running"));
  adopted.SetContainer(nullptr);
}

TEST(ModuleTest, IndicesComeFromTheContainerAndGoBackWithTheModule) {
  Pipeline pipeline("pipe");
  TestModule lone("lone");
  EXPECT_EQ(lone.GetId(), INVALID_MODULE_ID);
  {
    // The inner scope makes both modules go away while the pipeline is still alive, so that what
    // their destructors give back can be seen afterwards.
    TestModule a("a"), b("b");
    a.SetContainer(&pipeline);
    b.SetContainer(&pipeline);
    EXPECT_EQ(a.GetId(), 0u);
    EXPECT_EQ(b.GetId(), 1u);
    EXPECT_EQ(a.GetContainer(), &pipeline);
    // Forgetting the container forgets the index without returning it.
    b.SetContainer(nullptr);
    EXPECT_EQ(b.GetId(), INVALID_MODULE_ID);
    // This call takes an index rather than peeking at the next one: 2 stays in use from here on,
    // with no module holding it.
    EXPECT_EQ(pipeline.GetModuleIdx(), 2u);
  }
  // a gave index 0 back when it was destroyed; 1 was never returned, 2 is taken.
  EXPECT_EQ(pipeline.GetModuleIdx(), 0u);
  // Index 0 was taken again by the call above, 1 is lost and 2 is held, so the next free one is 3.
  EXPECT_EQ(pipeline.GetModuleIdx(), 3u);
}

TEST(ModuleTest, FactoryCreatesByExactClassName) {
  test::RegisterTestModules();
  ModuleFactory* factory = ModuleFactory::Instance();
  EXPECT_EQ(factory, ModuleFactory::Instance());
  EXPECT_EQ(factory->Create("testmodule", "x"), nullptr);
  // Create returns a raw pointer that the caller owns, hence the unique_ptr around each result.
  std::unique_ptr<Module> one(factory->Create("TestModule", "one"));
  std::unique_ptr<Module> two(factory->Create("TestModule", "two"));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one.get(), two.get());
  EXPECT_EQ(one->GetName(), "one");

  // The factory is one instance for the whole process, so its history may already hold entries
  // from other registrations. Only what is added after this point is compared below.
  const size_t history_before = factory->GetRegistrationHistory().size();
  EXPECT_TRUE(factory->Register("ModuleTestClass",
                                [](const std::string& n) { return new TestModule(n + "-v1"); }));
  // False here does not mean the registration was refused. The name was already known, and the new
  // creator takes the place of the old one, which is why creating "m" gives "m-v2" and not "m-v1".
  EXPECT_FALSE(factory->Register("ModuleTestClass",
                                 [](const std::string& n) { return new TestModule(n + "-v2"); }));
  std::unique_ptr<Module> replaced(factory->Create("ModuleTestClass", "m"));
  EXPECT_EQ(replaced->GetName(), "m-v2");
  // The replacement stays visible to whoever loaded the second registration.
  const auto history = factory->GetRegistrationHistory();
  EXPECT_EQ(std::vector<std::string>(history.begin() + history_before, history.end()),
            (std::vector<std::string>{"ModuleTestClass", "ModuleTestClass"}));
  const auto names = factory->GetRegisteredClassNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "ModuleTestClass"), names.end());
}

TEST(ModuleTest, TransmitDataWithoutAPipeline) {
  // Declared before the modules, so it is destroyed after them; they are given only a plain
  // pointer to it.
  CountingObserver observer;
  TestModule plain("plain");
  plain.SetObserver(&observer);
  // A module that does not hand frames on by itself: nothing happens.
  EXPECT_TRUE(plain.TransmitData(ODFrameInfo::Create("mod-tx")));
  EXPECT_EQ(observer.Count(), 0u);

  TestSource source("src");
  EXPECT_TRUE(source.HasTransmit());
  source.SetObserver(&observer);
  EXPECT_TRUE(source.TransmitData(ODFrameInfo::Create("mod-tx")));
  EXPECT_EQ(observer.Count(), 1u);
  source.SetObserver(nullptr);
  // With neither an observer nor a container there is nobody to take the frame, yet the call still
  // reports success. The count staying at 1 shows that clearing the observer took effect.
  EXPECT_TRUE(source.TransmitData(ODFrameInfo::Create("mod-tx")));
  EXPECT_EQ(observer.Count(), 1u);
}

// Once SetObserver has returned, the observer it replaced gets no more frames,
// however many threads are handing frames on at that moment.
TEST(ModuleTest, AReplacedObserverIsNotCalledOnceSetObserverReturns) {
  class RetiringObserver : public ModuleObserver {
   public:
    void Notify(std::shared_ptr<ODFrameInfo>) override {
      // The flag is read on entry. If SetObserver returned while another thread was still about to
      // enter this call, that thread could find the flag set and be counted as late.
      if (retired.load()) ++late;
      ++calls;
    }
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0}, late{0};
  };
  constexpr int kSenders = 3;
  TestSource source("src");
  RetiringObserver first, second;
  source.SetObserver(&first);
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      while (!done.load()) EXPECT_TRUE(source.TransmitData(ODFrameInfo::Create("mod-obs")));
    });
  }
  // Waits until frames are really flowing, so that the swap happens in the middle of traffic and
  // not before the senders have started.
  ASSERT_TRUE(test::WaitFor([&] { return first.calls.load() >= 200; }));
  source.SetObserver(&second);
  // Must follow SetObserver: calls made before it returns are legitimate, and setting the flag
  // earlier would count them as late.
  first.retired.store(true);
  ASSERT_TRUE(test::WaitFor([&] { return second.calls.load() >= 200; }));
  source.SetObserver(nullptr);
  second.retired.store(true);
  // The senders are stopped only after the second observer has been retired, so clearing the
  // observer is tested under the same load as replacing it. The late counts are read after the
  // joins, when no more calls can come.
  done.store(true);
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(first.late.load(), 0);
  EXPECT_EQ(second.late.load(), 0);
}

TEST(ModuleTest, DoProcessOfAModuleThatHandsFramesOnMarksRemovedStreams) {
  TestSource source("src");
  auto frame = ODFrameInfo::Create("mod-removed");
  // The removed mark is kept per stream id and not in the frame, so it outlasts the frame. Each
  // test therefore uses ids of its own and clears the marks it sets.
  SetStreamRemoved("mod-removed", true);
  EXPECT_EQ(source.DoProcess(frame), 0);
  EXPECT_NE(frame->flags & OD_FRAME_FLAG_REMOVED, 0u);
  SetStreamRemoved("mod-removed", false);

  // A frame carrying a payload of a removed stream counts as removed itself.
  auto payload = ODFrameInfo::Create("mod-payload-src");
  auto carrier = ODFrameInfo::Create("mod-carrier", false, payload);
  SetStreamRemoved("mod-payload-src", true);
  EXPECT_EQ(source.DoProcess(carrier), 0);
  EXPECT_TRUE(IsStreamRemoved("mod-carrier"));
  EXPECT_NE(carrier->flags & OD_FRAME_FLAG_REMOVED, 0u);
  // An end-of-stream frame with a payload clears the mark as it is handed on.
  auto eos = ODFrameInfo::Create("mod-carrier", true, payload);
  // The payload's stream is still marked as removed at this point, so it is the end-of-stream
  // frame that lifts the carrier's mark, not a change in the payload's state.
  source.DoTransmitData(eos);
  EXPECT_FALSE(IsStreamRemoved("mod-carrier"));
  SetStreamRemoved("mod-payload-src", false);
  SetStreamRemoved("mod-payload-src", false);
  SetStreamRemoved("mod-carrier", false);
}

TEST(ModuleTest, DoProcessSkipsProcessForEndOfStreamAndRemovedFrames) {
  TestModule module("m");
  EXPECT_EQ(module.DoProcess(ODFrameInfo::Create("mod-eos", true)), 0);
  EXPECT_EQ(module.Eos(), std::vector<std::string>{"mod-eos"});
  SetStreamRemoved("mod-skip", true);
  EXPECT_EQ(module.DoProcess(ODFrameInfo::Create("mod-skip")), 0);
  SetStreamRemoved("mod-skip", false);
  // Checked after both calls: neither the end-of-stream frame nor the removed one reached Process,
  // although DoProcess returned 0 for each. The ordinary frame below shows that Process does get
  // called otherwise.
  EXPECT_TRUE(module.Seen().empty());
  EXPECT_EQ(module.DoProcess(ODFrameInfo::Create("mod-run")), 0);
  EXPECT_EQ(module.Seen().size(), 1u);
}

TEST(FrameMaskTest, ConcurrentMarksEachSeeTheirOwnBitAndExactlyOneSeesAll) {
  Pipeline pipeline("pipe");
  std::vector<std::unique_ptr<TestModule>> modules;
  for (int i = 0; i < 8; ++i) {
    modules.emplace_back(new TestModule("m" + std::to_string(i)));
    // A fresh pipeline hands out indices 0 to 7 here, so the full mask for these eight modules is
    // 0xFF.
    modules.back()->SetContainer(&pipeline);
  }
  for (int round = 0; round < 200; ++round) {
    auto frame = ODFrameInfo::Create("mask-race");
    std::atomic<int> saw_all{0};
    std::vector<std::thread> threads;
    for (auto& m : modules) {
      // The module pointer is captured by value because m refers to a different element on the
      // next turn of the loop, while the thread may still be running.
      threads.emplace_back([&, mod = m.get()] {
        // The returned mask already includes the caller's own bit, for example 0x08 for index 3.
        // Setting the bit and reading the mask have to be one atomic step; otherwise two threads
        // could both set theirs and then both read 0xFF.
        const uint64_t mask = frame->MarkPassed(mod);
        EXPECT_NE(mask & (uint64_t{1} << mod->GetId()), 0u);
        if (mask == 0xFF) ++saw_all;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(saw_all.load(), 1);
    // Marking again changes nothing.
    EXPECT_EQ(frame->MarkPassed(modules[3].get()), 0xFFu);
  }
  for (auto& m : modules) m->SetContainer(nullptr);
}

// One event type and what the default watch should do with it. The severity is looked at only when
// log is not null.
struct WatchCase {
  EventType type;
  EventHandleFlag result;
  LogSeverity severity;
  const char* log;  // null: nothing logged at ERROR..INFO
  int msg_type;     // -1: no stream message
};

// Found by googletest through argument-dependent lookup, so it has to stay in the namespace of
// WatchCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const WatchCase& c, std::ostream* os) { *os << "event type " << c.type; }

class DefaultBusWatchTest : public testing::TestWithParam<WatchCase> {};

TEST_P(DefaultBusWatchTest, LogsAndAnswers) {
  const WatchCase& c = GetParam();
  test::MsgCollector msgs;
  CapturingLogSink sink;
  {
    // The collector and the sink are declared outside this scope so that they outlive the pipeline
    // that reports to them. The watch is called directly, so the pipeline need not be started.
    Pipeline pipeline("pipe");
    pipeline.SetStreamMsgObserver(&msgs);
    Event e;
    e.type = c.type;
    e.module_name = "mod";
    e.stream_id = "watch-s";
    e.message = "text";
    EXPECT_EQ(pipeline.DefaultBusWatch(e), c.result);
    if (c.log != nullptr) {
      EXPECT_TRUE(sink.Has(c.severity, c.log)) << c.log;
    }
    if (c.msg_type >= 0) {
      // The wait allows for a message delivered from another thread. It is an ASSERT because the
      // lines below index the first message.
      ASSERT_TRUE(msgs.WaitCount(static_cast<StreamMsgType>(c.msg_type), 1));
      EXPECT_EQ(msgs.Messages()[0].module_name, "mod");
      EXPECT_EQ(msgs.Messages()[0].stream_id, "watch-s");
    }
  }
  // That no message came is checked only after the pipeline is destroyed, when it can no longer
  // deliver one.
  if (c.msg_type < 0) {
    EXPECT_TRUE(msgs.Messages().empty());
  }
}

// Logging and messaging vary independently: EVENT_STOP is logged without a message,
// EVENT_STREAM_ERROR sends a message with no log expected. The value 42 matches no row above it
// and stands for an unknown type, which is answered with EVENT_HANDLE_NULL like EVENT_INVALID.
INSTANTIATE_TEST_SUITE_P(
    Events, DefaultBusWatchTest,
    testing::Values(
        WatchCase{EVENT_ERROR, EVENT_HANDLE_STOP, SEVERITY_ERROR, "[mod]: text", ERROR_MSG},
        WatchCase{EVENT_WARNING, EVENT_HANDLE_SYNCED, SEVERITY_WARNING, "[mod]: text", -1},
        WatchCase{EVENT_EOS, EVENT_HANDLE_SYNCED, SEVERITY_INFO, nullptr, -1},
        WatchCase{EVENT_STREAM_ERROR, EVENT_HANDLE_SYNCED, SEVERITY_INFO, nullptr, STREAM_ERR_MSG},
        WatchCase{EVENT_STOP, EVENT_HANDLE_STOP, SEVERITY_INFO, "[mod]: text", -1},
        WatchCase{EVENT_INVALID, EVENT_HANDLE_NULL, SEVERITY_ERROR, "[mod]: text", -1},
        WatchCase{static_cast<EventType>(42), EVENT_HANDLE_NULL, SEVERITY_INFO, nullptr, -1}));

}  // namespace
}  // namespace ordalo
