// Stress: three source modules add and remove streams at random, forced and
// not, while their other streams run, through a graph with parallel modules,
// a fan-out and two joins; modules fail, throw, flag frames invalid and stall
// at random, and slow modules with small queues keep back-pressure on. A
// watchdog aborts the run when nothing moves for --stress_stall_seconds.
//
// Afterwards: each stream got exactly one EOS_MSG; no frame of a stream was
// processed after its forced removal returned; every frame the last module
// passed reached the frame-done callback exactly once, and no other frame
// did; every frame, payload object and buffer was freed; every stream index
// came back.
//
// It runs for --stress_seconds (default: $ORDALO_STRESS_SECONDS, else 8) and
// prints its figures on one line starting with "stress figures:".
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

int32_t EnvOr(const char* name, int32_t fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<int32_t>(atoi(value)) : fallback;
}

}  // namespace

DEFINE_int32(stress_seconds, EnvOr("ORDALO_STRESS_SECONDS", 8),
             "how long the sources add and remove streams");
DEFINE_int32(stress_seed, EnvOr("ORDALO_STRESS_SEED", 0), "random seed; 0 picks one");
DEFINE_int32(stress_stall_seconds, 120, "the watchdog aborts after this long without progress");

namespace ordalo {
namespace {

using ::ordalo::test::WaitFor;

// --- what the run counts --------------------------------------------------------------------

struct Tally {
  std::atomic<uint64_t> progress{0};  // anything that moved; the watchdog watches it
  std::atomic<int64_t> live_objects{0};
  std::atomic<int64_t> live_buffers{0};
  std::atomic<uint64_t> frames_created{0};
  std::atomic<uint64_t> frames_refused{0};  // SendData false: the stream was being removed
  std::atomic<uint64_t> process_calls{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> throws{0};
  std::atomic<uint64_t> invalid{0};
  std::atomic<uint64_t> stalls{0};
  std::atomic<uint64_t> frames_done{0};
  std::atomic<uint64_t> streams_added{0};
  std::atomic<uint64_t> removed_forced{0};
  std::atomic<uint64_t> removed_plain{0};
  std::atomic<uint64_t> remove_all_calls{0};
  std::atomic<uint64_t> frame_err_msgs{0};
  std::atomic<uint64_t> error_msgs{0};
};

Tally* g_tally = nullptr;  // set for the length of one run

// Counted while it exists: one rides in every frame's collection (copies count
// as well, since `any` may copy).
struct LiveObject {
  LiveObject() { g_tally->live_objects.fetch_add(1); }
  LiveObject(const LiveObject&) { g_tally->live_objects.fetch_add(1); }
  LiveObject& operator=(const LiveObject&) = default;
  ~LiveObject() { g_tally->live_objects.fetch_sub(1); }
};

// Host memory, counted: every frame also carries a buffer from it.
class CountingAllocator : public MemoryAllocator {
 public:
  CountingAllocator() : MemoryAllocator(-1) {}
  void* alloc(size_t size, int unused) override {
    void* p = host_.alloc(size, unused);
    if (p != nullptr) g_tally->live_buffers.fetch_add(1);
    return p;
  }
  void free(void* ptr) override {
    if (ptr != nullptr) g_tally->live_buffers.fetch_sub(1);
    host_.free(ptr);
  }

 private:
  CpuAllocator host_;
};

// What happened to each stream and each of its frames.
class StreamBook {
 public:
  void Register(const std::string& id, int frames) {
    std::lock_guard<std::mutex> lk(mutex_);
    Record& r = streams_[id];
    r.sink_ok.assign(frames, 0);
    r.done.assign(frames, 0);
  }
  void Unregister(const std::string& id) {
    std::lock_guard<std::mutex> lk(mutex_);
    streams_.erase(id);
  }
  void SinkPassed(const std::string& id, int64_t ts) {
    std::lock_guard<std::mutex> lk(mutex_);
    Record& r = streams_.at(id);
    if (ts >= 0 && ts < static_cast<int64_t>(r.sink_ok.size())) ++r.sink_ok[ts];
  }
  void FrameDone(const std::string& id, int64_t ts, bool eos) {
    std::lock_guard<std::mutex> lk(mutex_);
    Record& r = streams_.at(id);
    if (eos) {
      ++r.eos_done;
    } else if (ts >= 0 && ts < static_cast<int64_t>(r.done.size())) {
      ++r.done[ts];
    }
  }
  void EosMessage(const std::string& id) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = streams_.find(id);
    if (it != streams_.end()) ++it->second.eos_msgs;
  }
  void ForcedRemovalReturned(const std::string& id) {
    std::lock_guard<std::mutex> lk(mutex_);
    streams_.at(id).removal_returned = true;
  }
  // Counts a Process call for a stream whose forced removal already returned.
  void CheckNotRemoved(const std::string& id, int64_t ts, const std::string& module) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.removal_returned) {
      ++late_frames_;
      if (late_report_.size() < 2000) {
        late_report_ += module + " processed " + id + "#" + std::to_string(ts) + "; ";
      }
    }
  }
  size_t EosMessages() {
    std::lock_guard<std::mutex> lk(mutex_);
    size_t n = 0;
    for (const auto& s : streams_) n += s.second.eos_msgs;
    return n;
  }

  struct Record {
    std::vector<int> sink_ok;  // per frame: the last module processed it successfully
    std::vector<int> done;     // per frame: frame-done callbacks
    int eos_done = 0;
    int eos_msgs = 0;
    bool removal_returned = false;  // a forced removal of it returned
  };
  std::map<std::string, Record> Snapshot() {
    std::lock_guard<std::mutex> lk(mutex_);
    return streams_;
  }
  uint64_t late_frames() {
    std::lock_guard<std::mutex> lk(mutex_);
    return late_frames_;
  }
  std::string late_report() {
    std::lock_guard<std::mutex> lk(mutex_);
    return late_report_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Record> streams_ ORDALO_GUARDED_BY(mutex_);
  uint64_t late_frames_ ORDALO_GUARDED_BY(mutex_) = 0;
  std::string late_report_ ORDALO_GUARDED_BY(mutex_);
};

StreamBook* g_book = nullptr;

std::mt19937& ThreadRandom() {
  static std::atomic<uint32_t> next_seed{0};
  thread_local std::mt19937 random(next_seed.fetch_add(7919) ^
                                   static_cast<uint32_t>(FLAGS_stress_seed));
  return random;
}

bool PerMille(int rate) {
  return rate > 0 && std::uniform_int_distribution<int>(0, 999)(ThreadRandom()) < rate;
}

// --- modules --------------------------------------------------------------------------------

// custom_params, all optional, rates per thousand Process calls:
//   "fail"    returns -1          "throw"    throws
//   "invalid" flags the frame invalid (only where no parallel branch reads it)
//   "slow"    sleeps "slow_us"    "last"     "true" for the module every route ends at
class StressWorker : public Module {
 public:
  explicit StressWorker(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet params) override {
    auto get = [&](const char* key) { return params.count(key) ? std::stoi(params[key]) : 0; };
    fail_ = get("fail");
    throw_ = get("throw");
    invalid_ = get("invalid");
    slow_ = get("slow");
    slow_us_ = get("slow_us");
    last_ = params.count("last") != 0 && params["last"] == "true";
    return true;
  }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo> data) override {
    g_tally->progress.fetch_add(1);
    g_tally->process_calls.fetch_add(1);
    g_book->CheckNotRemoved(data->stream_id, data->timestamp, GetName());
    if (PerMille(slow_)) {
      g_tally->stalls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(slow_us_));
    }
    if (PerMille(fail_)) {
      g_tally->failures.fetch_add(1);
      return -1;
    }
    if (PerMille(throw_)) {
      g_tally->throws.fetch_add(1);
      throw std::runtime_error("injected fault");
    }
    if (PerMille(invalid_)) {
      g_tally->invalid.fetch_add(1);
      data->flags |= OD_FRAME_FLAG_INVALID;
      return 0;
    }
    if (last_) g_book->SinkPassed(data->stream_id, data->timestamp);
    return 0;
  }

 private:
  int fail_ = 0, throw_ = 0, invalid_ = 0, slow_ = 0, slow_us_ = 0;
  bool last_ = false;
};

class StressSource : public SourceModule {
 public:
  explicit StressSource(const std::string& name) : SourceModule(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
};

// One stream: its own thread sends `frames` frames, `pause_us` apart, then
// one end-of-stream frame; Close ends it early (still with the end-of-stream
// frame).
class StressHandler : public SourceHandler {
 public:
  StressHandler(SourceModule* module, const std::string& id, int frames, int pause_us,
                std::shared_ptr<MemoryAllocator> allocator)
      : SourceHandler(module, id),
        frames_(frames),
        pause_us_(pause_us),
        allocator_(std::move(allocator)) {}
  ~StressHandler() override { Close(); }
  bool Open() override {
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Close() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const { return finished_.load(); }

 private:
  void Run() {
    for (int i = 0; i < frames_ && !stop_.load(); ++i) {
      std::shared_ptr<ODFrameInfo> frame = CreateFrameInfo();
      if (!frame) continue;
      frame->timestamp = i;
      frame->collection.Add("live", LiveObject());
      frame->collection.Add("buffer", odMemAlloc(512, allocator_));
      g_tally->frames_created.fetch_add(1);
      g_tally->progress.fetch_add(1);
      if (!SendData(std::move(frame))) g_tally->frames_refused.fetch_add(1);
      if (pause_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us_));
    }
    SendData(CreateFrameInfo(true));
    finished_.store(true);
  }

  const int frames_;
  const int pause_us_;
  std::shared_ptr<MemoryAllocator> allocator_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
};

class StressObserver : public StreamMsgObserver {
 public:
  void Update(const StreamMsg& msg) override {
    g_tally->progress.fetch_add(1);
    if (msg.type == EOS_MSG) g_book->EosMessage(msg.stream_id);
    if (msg.type == FRAME_ERR_MSG) g_tally->frame_err_msgs.fetch_add(1);
    if (msg.type == ERROR_MSG) g_tally->error_msgs.fetch_add(1);
  }
};

// src0 and src1 feed dec, which fans out to det_a and det_b, joined again in
// join; src2 feeds solo; join and solo both feed last. Small queues and slow
// spots keep every producer waiting now and then.
const char kGraph[] = R"({
  "src0": {"class_name": "StressSource", "next_modules": ["dec"]},
  "src1": {"class_name": "StressSource", "next_modules": ["dec"]},
  "src2": {"class_name": "StressSource", "next_modules": ["solo"]},
  "dec": {"class_name": "StressWorker", "parallelism": 3, "max_input_queue_size": 4,
          "next_modules": ["det_a", "det_b"],
          "custom_params": {"fail": "5", "invalid": "5", "slow": "5", "slow_us": "500"}},
  "det_a": {"class_name": "StressWorker", "parallelism": 2, "max_input_queue_size": 3,
            "next_modules": ["join"], "custom_params": {"fail": "5", "throw": "2"}},
  "det_b": {"class_name": "StressWorker", "parallelism": 2, "max_input_queue_size": 2,
            "next_modules": ["join"],
            "custom_params": {"fail": "2", "slow": "100", "slow_us": "2000"}},
  "join": {"class_name": "StressWorker", "parallelism": 2, "max_input_queue_size": 4,
           "next_modules": ["last"], "custom_params": {"fail": "3"}},
  "solo": {"class_name": "StressWorker", "max_input_queue_size": 2, "next_modules": ["last"],
           "custom_params": {"fail": "5", "invalid": "5", "slow": "50", "slow_us": "1000"}},
  "last": {"class_name": "StressWorker", "max_input_queue_size": 2,
           "custom_params": {"last": "true", "fail": "2", "invalid": "3", "slow": "20",
                             "slow_us": "3000"}}
})";

// --- the sources' controllers ---------------------------------------------------------------

// Adds and removes streams of one source module at random until `deadline`,
// then removes the rest, half of them after they ran to their end.
class Controller {
 public:
  Controller(SourceModule* source, std::shared_ptr<MemoryAllocator> allocator)
      : source_(source), allocator_(std::move(allocator)) {}

  void Run(std::chrono::steady_clock::time_point deadline) {
    std::mt19937& random = ThreadRandom();
    auto chance = [&](int percent) {
      return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      if (active_.size() < kMaxActive && (active_.empty() || chance(50))) {
        Add(random);
      } else if (chance(3)) {
        const bool force = chance(50);
        source_->RemoveSources(force);
        g_tally->remove_all_calls.fetch_add(1);
        for (const auto& stream : active_) Removed(stream.first, force);
        active_.clear();
      } else if (!active_.empty()) {
        auto it = std::next(active_.begin(),
                            std::uniform_int_distribution<size_t>(0, active_.size() - 1)(random));
        Remove(it->first, chance(50));
        active_.erase(it);
      }
      g_tally->progress.fetch_add(1);
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    }
    bool force = false;
    for (const auto& stream : active_) {
      force = !force;
      if (!force) {
        // Let it run to its end first, then take it out without force.
        auto handler = stream.second;
        WaitFor([&] { return handler->finished(); }, std::chrono::minutes(10));
      }
      Remove(stream.first, force);
    }
    active_.clear();
  }

 private:
  static constexpr size_t kMaxActive = 12;

  void Add(std::mt19937& random) {
    const std::string id = source_->GetName() + "-" + std::to_string(next_id_++);
    const int frames = std::uniform_int_distribution<int>(1, 300)(random);
    const int pauses[] = {0, 0, 100, 1000};
    const int pause_us = pauses[std::uniform_int_distribution<int>(0, 3)(random)];
    auto handler = std::make_shared<StressHandler>(source_, id, frames, pause_us, allocator_);
    // Before the handler's thread starts sending.
    g_book->Register(id, frames);
    if (source_->AddSource(handler) == 0) {
      active_[id] = handler;
      g_tally->streams_added.fetch_add(1);
    } else {
      g_book->Unregister(id);
    }
  }

  void Remove(const std::string& id, bool force) {
    source_->RemoveSource(id, force);
    Removed(id, force);
  }

  void Removed(const std::string& id, bool force) {
    if (force) g_book->ForcedRemovalReturned(id);
    (force ? g_tally->removed_forced : g_tally->removed_plain).fetch_add(1);
  }

  SourceModule* source_;
  std::shared_ptr<MemoryAllocator> allocator_;
  std::map<std::string, std::shared_ptr<StressHandler>> active_;
  int next_id_ = 0;
};

// Aborts with the figures so far when `progress` stands still for too long:
// a deadlock shows up as a failed run with a report, not as a hung job.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    uint64_t last = g_tally->progress.load();
    auto last_change = std::chrono::steady_clock::now();
    detail::UniqueLock lk(mutex_);
    while (!cv_.wait_for(lk.native(), std::chrono::seconds(1),
                         [this]() ORDALO_REQUIRES(mutex_) { return done_; })) {
      const uint64_t now_progress = g_tally->progress.load();
      const auto now = std::chrono::steady_clock::now();
      if (now_progress != last) {
        last = now_progress;
        last_change = now;
      } else if (now - last_change > std::chrono::seconds(FLAGS_stress_stall_seconds)) {
        fprintf(stderr,
                "stress watchdog: no progress for %d s (frames created %llu, process calls %llu, "
                "streams added %llu, EOS_MSG %zu); aborting\n",
                FLAGS_stress_stall_seconds,
                static_cast<unsigned long long>(g_tally->frames_created.load()),
                static_cast<unsigned long long>(g_tally->process_calls.load()),
                static_cast<unsigned long long>(g_tally->streams_added.load()),
                g_book->EosMessages());
        abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ ORDALO_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// --- the run --------------------------------------------------------------------------------

TEST(StressPipelineTest, StreamsComeAndGoUnderFaultsAndNothingIsLost) {
  Tally tally;
  StreamBook book;
  g_tally = &tally;
  g_book = &book;
  ModuleFactory::Instance()->Register(
      "StressWorker", [](const std::string& name) { return new StressWorker(name); });
  ModuleFactory::Instance()->Register(
      "StressSource", [](const std::string& name) { return new StressSource(name); });
  if (FLAGS_stress_seed == 0) FLAGS_stress_seed = static_cast<int32_t>(time(nullptr));
  printf("stress seed %d, %d s\n", FLAGS_stress_seed, FLAGS_stress_seconds);

  auto allocator = std::make_shared<CountingAllocator>();
  StressObserver observer;
  {
    Watchdog watchdog;
    Pipeline pipeline("stress");
    ODGraphConfig config;
    ASSERT_TRUE(config.ParseByJSONStr(kGraph));
    ASSERT_TRUE(pipeline.BuildPipeline(config));
    pipeline.SetStreamMsgObserver(&observer);
    pipeline.SetFrameDoneCallback([](std::shared_ptr<ODFrameInfo> frame) {
      g_tally->progress.fetch_add(1);
      if (!frame->IsEos()) g_tally->frames_done.fetch_add(1);
      g_book->FrameDone(frame->stream_id, frame->timestamp, frame->IsEos());
    });
    ASSERT_TRUE(pipeline.Start());

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(FLAGS_stress_seconds);
    std::vector<std::thread> controllers;
    std::vector<std::unique_ptr<Controller>> owned;
    for (const char* name : {"src0", "src1", "src2"}) {
      auto* source = dynamic_cast<SourceModule*>(pipeline.GetModule(name));
      ASSERT_NE(source, nullptr) << name;
      owned.emplace_back(new Controller(source, allocator));
      Controller* controller = owned.back().get();
      controllers.emplace_back([controller, deadline] { controller->Run(deadline); });
    }
    for (auto& t : controllers) t.join();

    // Every stream sent its end-of-stream frame; each one comes out once.
    EXPECT_TRUE(WaitFor([&] { return book.EosMessages() >= tally.streams_added.load(); },
                        std::chrono::minutes(5)))
        << book.EosMessages() << " EOS_MSG for " << tally.streams_added.load() << " streams";
    pipeline.Stop();

    EXPECT_EQ(tally.live_objects.load(), 0) << "frames or collection values still alive";
    EXPECT_EQ(tally.live_buffers.load(), 0) << "buffers not given back";
    // Every stream index came back: 128 new streams get 0 to 127.
    for (uint32_t i = 0; i < MAX_STREAM_NUM; ++i) {
      ASSERT_EQ(pipeline.GetStreamIndex("probe-" + std::to_string(i)), i);
    }
    for (uint32_t i = 0; i < MAX_STREAM_NUM; ++i) {
      pipeline.ReturnStreamIndex("probe-" + std::to_string(i));
    }
  }

  EXPECT_EQ(book.late_frames(), 0u) << book.late_report();
  size_t streams = 0;
  for (const auto& entry : book.Snapshot()) {
    const StreamBook::Record& r = entry.second;
    ++streams;
    EXPECT_EQ(r.eos_msgs, 1) << entry.first;
    EXPECT_EQ(r.eos_done, 1) << entry.first;
    for (size_t ts = 0; ts < r.done.size(); ++ts) {
      ASSERT_LE(r.done[ts], 1) << entry.first << "#" << ts << " completed twice";
      ASSERT_LE(r.sink_ok[ts], 1) << entry.first << "#" << ts << " reached the last module twice";
      // A forced removal may drop a frame after the last module passed it.
      if (!r.removal_returned) {
        ASSERT_EQ(r.done[ts], r.sink_ok[ts]) << entry.first << "#" << ts;
      }
    }
  }
  EXPECT_EQ(streams, tally.streams_added.load());
  EXPECT_EQ(tally.frame_err_msgs.load(), tally.invalid.load());
  EXPECT_LE(tally.error_msgs.load(), 1u) << "event dispatching ends after the first error";

  printf(
      "stress figures: seconds %d, streams added %llu, removed forced %llu, removed plain %llu, "
      "RemoveSources calls %llu, frames created %llu, refused while removing %llu, completed "
      "%llu, Process calls %llu, faults injected: failures %llu, throws %llu, invalid %llu, "
      "stalls %llu; FRAME_ERR_MSG %llu, ERROR_MSG %llu; lost: frames %lld, buffers %lld, "
      "late frames %llu\n",
      FLAGS_stress_seconds, static_cast<unsigned long long>(tally.streams_added.load()),
      static_cast<unsigned long long>(tally.removed_forced.load()),
      static_cast<unsigned long long>(tally.removed_plain.load()),
      static_cast<unsigned long long>(tally.remove_all_calls.load()),
      static_cast<unsigned long long>(tally.frames_created.load()),
      static_cast<unsigned long long>(tally.frames_refused.load()),
      static_cast<unsigned long long>(tally.frames_done.load()),
      static_cast<unsigned long long>(tally.process_calls.load()),
      static_cast<unsigned long long>(tally.failures.load()),
      static_cast<unsigned long long>(tally.throws.load()),
      static_cast<unsigned long long>(tally.invalid.load()),
      static_cast<unsigned long long>(tally.stalls.load()),
      static_cast<unsigned long long>(tally.frame_err_msgs.load()),
      static_cast<unsigned long long>(tally.error_msgs.load()),
      static_cast<long long>(tally.live_objects.load()),
      static_cast<long long>(tally.live_buffers.load()),
      static_cast<unsigned long long>(book.late_frames()));
  g_tally = nullptr;
  g_book = nullptr;
}

}  // namespace
}  // namespace ordalo
