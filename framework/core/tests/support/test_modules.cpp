/*
 * Gives pipeline tests a module that records and fails on request, a stream fed by hand and a
 * message collector. Build() wires a pipeline to the collector and to done_, Stream() attaches a
 * handler, and frames sent through it are noted by TestModule::Process and, once finished, by the
 * frame-done callback. Pipeline threads write these records while the test reads them, so they sit
 * behind mutexes and readers get copies. Build() has to come before Mod() and Stream(), which
 * dereference pipeline_.
 */
#include "test_modules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "test_util.h"

namespace ordalo {
namespace test {

namespace {

std::mutex g_open_close_mutex;
std::vector<std::string> g_open_close_log ORDALO_GUARDED_BY(g_open_close_mutex);

// A value that does not start with a number makes std::stoll throw, so the error leaves through
// Open.
int64_t ParamInt(const ModuleParamSet& params, const char* key, int64_t dflt) {
  auto it = params.find(key);
  return it != params.end() ? std::stoll(it->second) : dflt;
}

}  // namespace

void RegisterTestModules() {
  // The initializer of a local static runs once, even with concurrent callers, so each SetUp can
  // call this without registering a class twice.
  static const bool registered = [] {
    ModuleFactory::Instance()->Register(
        "TestModule", [](const std::string& name) { return new TestModule(name); });
    ModuleFactory::Instance()->Register(
        "TestSource", [](const std::string& name) { return new TestSource(name); });
    return true;
  }();
  (void)registered;
}

TestModule::TestModule(const std::string& name) : Module(name) {}

bool TestModule::Open(ModuleParamSet params) {
  params_ = params;
  ret_ = static_cast<int>(ParamInt(params, "ret", 0));
  // -2 stands for "no frame" here and in the next two settings, so test frames need other
  // timestamps.
  fail_at_ = ParamInt(params, "fail_at", -2);
  invalid_at_ = ParamInt(params, "invalid_at", -2);
  throw_at_ = ParamInt(params, "throw_at", -2);
  delay_us_ = static_cast<int>(ParamInt(params, "delay_us", 0));
  auto throw_in = params.find("throw_in");
  throw_in_ = throw_in != params.end() ? throw_in->second : "";
  // Thrown before the count and the log entry, so this Open leaves no trace in either; an Open
  // that returns false appears in both.
  if (throw_in_ == "open") throw std::runtime_error("open trouble");
  auto tag = params.find("tag");
  tag_ = tag != params.end() ? tag->second : GetName();
  ++open_count_;
  {
    std::lock_guard<std::mutex> lk(g_open_close_mutex);
    g_open_close_log.push_back("open " + GetName());
  }
  auto open = params.find("open");
  return open == params.end() || open->second != "false";
}

void TestModule::Close() {
  // Counted before the throw but logged after it: with throw_in=close, close_count() rises and
  // OpenCloseLog() gains no "close" line.
  ++close_count_;
  if (throw_in_ == "close") throw std::runtime_error("close trouble");
  std::lock_guard<std::mutex> lk(g_open_close_mutex);
  g_open_close_log.push_back("close " + GetName());
}

int TestModule::Process(std::shared_ptr<ODFrameInfo> data) {
  // The flags are copied before invalid_at_ can change them, so they show the frame as it arrived.
  SeenFrame seen{data->stream_id, data->timestamp, std::this_thread::get_id(), data->flags, {}};
  // Looked up before this module adds its own tag, so the set tells which modules tagged A, B or C
  // ran earlier. Other tags are not recorded.
  for (const std::string& t : {std::string("A"), std::string("B"), std::string("C")}) {
    if (data->collection.HasValue(t)) seen.tags.insert(t);
  }
  {
    detail::UniqueLock lk(mutex_);
    // Recorded before the hold, the delay and the failures, so Seen() also lists frames that block
    // or fail.
    seen_.push_back(seen);
    if (holding_) {
      ++held_;
      // Waiting gives up mutex_, so Seen() and Release() still work while frames are held; the
      // predicate guards against spurious wakeups.
      release_cv_.wait(lk.native(), [this]() ORDALO_REQUIRES(mutex_) { return !holding_; });
      --held_;
    }
  }
  // Sleeps without the lock, so a slow module does not block its readers.
  if (delay_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us_));
  data->collection.AddIfNotExists(tag_, std::unique_ptr<any>(new any(1)));
  // A throw wins over the other two settings. With invalid_at=5 and fail_at=5, frame 5 gets the
  // flag and also returns -1.
  if (data->timestamp == throw_at_) throw std::runtime_error("test failure");
  if (data->timestamp == invalid_at_) data->flags |= OD_FRAME_FLAG_INVALID;
  if (data->timestamp == fail_at_) return -1;
  return ret_;
}

void TestModule::OnEos(const std::string& stream_id) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // Stored before the possible throw, so Eos() shows the stream either way.
    eos_.push_back(stream_id);
  }
  if (throw_in_ == "eos") throw std::runtime_error("eos trouble");
}

std::vector<SeenFrame> TestModule::Seen() {
  std::lock_guard<std::mutex> lk(mutex_);
  return seen_;
}

std::vector<std::string> TestModule::Eos() {
  std::lock_guard<std::mutex> lk(mutex_);
  return eos_;
}

void TestModule::Hold() {
  std::lock_guard<std::mutex> lk(mutex_);
  holding_ = true;
}

void TestModule::Release() {
  // Notified under the lock: the module may be destroyed right after.
  std::lock_guard<std::mutex> lk(mutex_);
  holding_ = false;
  // Several threads may be blocked in Process, so all are woken.
  release_cv_.notify_all();
}

std::vector<std::string> TestModule::OpenCloseLog() {
  std::lock_guard<std::mutex> lk(g_open_close_mutex);
  return g_open_close_log;
}

void TestModule::ClearOpenCloseLog() {
  // The log is shared by the whole process, so entries of earlier tests stay until cleared.
  std::lock_guard<std::mutex> lk(g_open_close_mutex);
  g_open_close_log.clear();
}

bool ManualHandler::Send(int64_t timestamp) {
  auto f = CreateFrameInfo();
  f->timestamp = timestamp;
  return SendData(f);
}

bool ManualHandler::SendEos() { return SendData(CreateFrameInfo(true)); }

void MsgCollector::Update(const StreamMsg& msg) {
  std::lock_guard<std::mutex> lk(mutex_);
  msgs_.push_back(msg);
}

std::vector<StreamMsg> MsgCollector::Messages() {
  std::lock_guard<std::mutex> lk(mutex_);
  return msgs_;
}

size_t MsgCollector::Count(StreamMsgType type, const std::string& stream_id) {
  std::lock_guard<std::mutex> lk(mutex_);
  size_t n = 0;
  for (const auto& m : msgs_) {
    // An empty stream_id matches all streams: with one message each for s1 and s2, the count is 2,
    // or 1 when asked for s1.
    if (m.type == type && (stream_id.empty() || m.stream_id == stream_id)) ++n;
  }
  return n;
}

bool MsgCollector::WaitCount(StreamMsgType type, size_t n, const std::string& stream_id) {
  // Count() locks anew on each poll, which lets Update() in between; >= also accepts messages
  // beyond n.
  return WaitFor([&] { return Count(type, stream_id) >= n; });
}

ODGraphConfig GraphFromJson(const std::string& json) {
  ODGraphConfig config;
  EXPECT_TRUE(config.ParseByJSONStr(json)) << json;
  return config;
}

void PipelineFixture::TearDown() {
  // Handlers hold a raw pointer to their source module, so the fixture drops them before the
  // pipeline. The explicit reset matters too: msgs_ and done_ are declared after pipeline_ and
  // would otherwise be destroyed before it, while it still refers to them.
  handlers_.clear();
  pipeline_.reset();
}

bool PipelineFixture::Build(const std::string& json) {
  pipeline_.reset(new Pipeline("pipe"));
  pipeline_->SetStreamMsgObserver(&msgs_);
  pipeline_->SetFrameDoneCallback([this](std::shared_ptr<ODFrameInfo> f) {
    std::lock_guard<std::mutex> lk(done_mutex_);
    done_[f->stream_id].push_back(f->timestamp);
  });
  return pipeline_->BuildPipeline(GraphFromJson(json));
}

TestModule* PipelineFixture::Mod(const std::string& name) {
  // Null when the module is not a TestModule.
  return dynamic_cast<TestModule*>(pipeline_->GetModule(name));
}

ManualHandler* PipelineFixture::Stream(const std::string& source, const std::string& stream_id) {
  auto* src = dynamic_cast<TestSource*>(pipeline_->GetModule(source));
  EXPECT_NE(src, nullptr);
  auto handler = std::make_shared<ManualHandler>(src, stream_id);
  EXPECT_EQ(src->AddSource(handler), 0);
  handlers_.push_back(handler);
  // The raw pointer stays valid until TearDown, since handlers_ shares ownership.
  return handler.get();
}

std::vector<int64_t> PipelineFixture::Done(const std::string& stream_id) {
  std::lock_guard<std::mutex> lk(done_mutex_);
  // For an unknown stream, operator[] inserts and returns an empty list.
  return done_[stream_id];
}

std::vector<int64_t> PipelineFixture::Timestamps(const std::vector<SeenFrame>& seen,
                                                 const std::string& stream_id) {
  std::vector<int64_t> out;
  for (const auto& s : seen) {
    if (s.stream_id == stream_id) out.push_back(s.timestamp);
  }
  return out;
}

}  // namespace test
}  // namespace ordalo
