// Test modules, a hand-fed source and a stream-message collector for tests
// that drive real pipelines.
#ifndef ORDALO_TESTS_TEST_MODULES_H_
#define ORDALO_TESTS_TEST_MODULES_H_

#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ordalo {
namespace test {

// Registers the classes below with the module factory (idempotent):
//   "TestModule"  a processing module configured through its custom_params:
//                 "ret"          Process result for every frame (default 0)
//                 "fail_at"      timestamp whose frame returns -1
//                 "invalid_at"   timestamp whose frame gets OD_FRAME_FLAG_INVALID
//                 "throw_at"     timestamp whose frame makes Process throw
//                 "delay_us"     time spent in every Process
//                 "open"         "false" makes Open fail
//                 "throw_in"     "open", "close" or "eos": that operation throws
//                 "tag"          collection tag set on every frame (default: module name)
//   "TestSource"  a source module fed by hand through ManualHandler.
void RegisterTestModules();

// What one processed frame looked like to a TestModule.
struct SeenFrame {
  std::string stream_id;
  int64_t timestamp;
  std::thread::id thread;
  size_t flags;
  std::set<std::string> tags;  // collection tags present when Process ran
};

class TestModule : public Module {
 public:
  explicit TestModule(const std::string& name);
  bool Open(ModuleParamSet params) override;
  void Close() override;
  int Process(std::shared_ptr<ODFrameInfo> data) override;
  void OnEos(const std::string& stream_id) override;

  std::vector<SeenFrame> Seen();
  std::vector<std::string> Eos();
  int open_count() const { return open_count_.load(); }
  int close_count() const { return close_count_.load(); }
  // Makes Process block until Release(); counts the frames held.
  void Hold();
  void Release();
  int held() const { return held_.load(); }

  // Opens and closes, in call order, over all TestModules of the process.
  static std::vector<std::string> OpenCloseLog();
  static void ClearOpenCloseLog();

 private:
  ModuleParamSet params_;
  int ret_ = 0;
  int64_t fail_at_ = -2, invalid_at_ = -2, throw_at_ = -2;
  int delay_us_ = 0;
  std::string tag_;
  std::string throw_in_;
  std::atomic<int> open_count_{0}, close_count_{0}, held_{0};
  std::mutex mutex_;
  std::condition_variable release_cv_;
  bool holding_ ORDALO_GUARDED_BY(mutex_) = false;
  std::vector<SeenFrame> seen_ ORDALO_GUARDED_BY(mutex_);
  std::vector<std::string> eos_ ORDALO_GUARDED_BY(mutex_);
};

class TestSource : public SourceModule {
 public:
  explicit TestSource(const std::string& name) : SourceModule(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
};

// A stream whose frames the test sends itself, on the test's thread.
class ManualHandler : public SourceHandler {
 public:
  ManualHandler(SourceModule* module, const std::string& stream_id, bool open_ok = true)
      : SourceHandler(module, stream_id), open_ok_(open_ok) {}
  bool Open() override {
    opened_ = true;
    return open_ok_;
  }
  void Close() override { closed_ = true; }
  // Sends a data frame with this timestamp; the result of SendData.
  bool Send(int64_t timestamp);
  bool SendEos();
  std::shared_ptr<ODFrameInfo> Make(bool eos = false) { return CreateFrameInfo(eos); }
  bool SendFrame(std::shared_ptr<ODFrameInfo> f) { return SendData(std::move(f)); }
  bool opened() const { return opened_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  bool open_ok_;
  std::atomic<bool> opened_{false}, closed_{false};
};

// Collects stream messages; waits for them with a deadline.
class MsgCollector : public StreamMsgObserver {
 public:
  void Update(const StreamMsg& msg) override;
  std::vector<StreamMsg> Messages();
  size_t Count(StreamMsgType type, const std::string& stream_id = "");
  bool WaitCount(StreamMsgType type, size_t n, const std::string& stream_id = "");

 private:
  std::mutex mutex_;
  std::vector<StreamMsg> msgs_ ORDALO_GUARDED_BY(mutex_);
};

// Reads a graph from JSON text; fails the test when it does not parse.
ODGraphConfig GraphFromJson(const std::string& json);

// A pipeline named "pipe" built from JSON text, with a stream-message
// collector and a record of the frames that reached the frame-done callback.
class PipelineFixture : public testing::Test {
 protected:
  void SetUp() override { RegisterTestModules(); }
  void TearDown() override;

  // Builds a new pipeline from `json`; the observer and the callback are
  // installed first. The result of BuildPipeline.
  bool Build(const std::string& json);
  TestModule* Mod(const std::string& name);
  // A hand-fed stream added to source module `source`.
  ManualHandler* Stream(const std::string& source, const std::string& stream_id);
  // Timestamps of the frames of `stream_id` that passed every module, in order.
  std::vector<int64_t> Done(const std::string& stream_id);
  static std::vector<int64_t> Timestamps(const std::vector<SeenFrame>& seen,
                                         const std::string& stream_id);

  std::unique_ptr<Pipeline> pipeline_;
  MsgCollector msgs_;
  std::vector<std::shared_ptr<ManualHandler>> handlers_;

 private:
  std::mutex done_mutex_;
  std::map<std::string, std::vector<int64_t>> done_ ORDALO_GUARDED_BY(done_mutex_);
};

}  // namespace test
}  // namespace ordalo

#endif  // ORDALO_TESTS_TEST_MODULES_H_
