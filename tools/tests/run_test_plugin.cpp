// Module classes that only the tests of ordalo-run load, with --plugin.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/frame_time.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fails every frame whose timestamp is 3; passes the others on.
class FailOnThird : public ordalo::Module {
 public:
  explicit FailOnThird(const std::string& name) : Module(name) {}
  bool Open(ordalo::ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
    return frame->timestamp == 3 ? -1 : 0;
  }
};

// Refuses to open.
class NeverOpens : public ordalo::Module {
 public:
  explicit NeverOpens(const std::string& name) : Module(name) {}
  bool Open(ordalo::ModuleParamSet) override { return false; }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo>) override { return 0; }
};

// Takes "sleep_ms" (default 1000) to open, without looking at anything
// meanwhile, like a connect with a long timeout. Says so first, with a
// WARNING "[NAME]: opening for N ms", so that a test knows when it is in Open.
class SlowOpen : public ordalo::Module {
 public:
  explicit SlowOpen(const std::string& name) : Module(name) {}
  bool Open(ordalo::ModuleParamSet params) override {
    const auto found = params.find("sleep_ms");
    const long ms = found == params.end() ? 1000 : std::strtol(found->second.c_str(), nullptr, 10);
    LOGW(TEST) << "[" << GetName() << "]: opening for " << ms << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo>) override { return 0; }
};

uint64_t Count(const ordalo::ModuleParamSet& params, const char* key) {
  const auto found = params.find(key);
  return found == params.end() ? 0 : std::strtoull(found->second.c_str(), nullptr, 10);
}

// Passes frames on and tells ordalo-run the figures its parameters give:
//   "unit", "sent", "lost", "pending": its deliveries (none without "unit");
//   "health": [[stream, "running" | "reconnecting" | "ended" | "failed",
//               reconnects, last error], ...]: its streams' health;
//   "stream_error": when set, the first frame of each stream posts a stream
//               error (STREAM_ERR_MSG) with this text as its reason;
//   "counts": [[stream, region, name, label, value], ...]: its counts.
class FixedStatus : public ordalo::Module, public ordalo::frames::ModuleStatus {
 public:
  explicit FixedStatus(const std::string& name) : Module(name) {}

  bool Open(ordalo::ModuleParamSet params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto unit = params.find("unit");
    has_deliveries_ = unit != params.end();
    if (has_deliveries_) {
      deliveries_.unit = unit->second;
      deliveries_.sent = Count(params, "sent");
      deliveries_.lost = Count(params, "lost");
      deliveries_.pending = Count(params, "pending");
    }
    health_.clear();
    const auto health = params.find("health");
    if (health != params.end() && !ReadHealth(health->second)) {
      LOGE(TEST) << "[" << GetName() << "]: bad [health]: " << health->second;
      return false;
    }
    counts_.clear();
    const auto counts = params.find("counts");
    if (counts != params.end() && !ReadCounts(counts->second)) {
      LOGE(TEST) << "[" << GetName() << "]: bad [counts]: " << counts->second;
      return false;
    }
    const auto error = params.find("stream_error");
    stream_error_ = error == params.end() ? "" : error->second;
    erred_.clear();
    return true;
  }
  void Close() override {}
  int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stream_error_.empty() || !erred_.insert(frame->stream_id).second) return 0;
      reason = stream_error_;
    }
    ordalo::Event event;
    event.type = ordalo::EVENT_STREAM_ERROR;
    event.stream_id = frame->stream_id;
    event.module_name = GetName();
    event.message = reason;
    event.thread_id = std::this_thread::get_id();
    PostEvent(event);
    return 0;
  }

  bool GetDeliveries(ordalo::frames::Deliveries* out) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (has_deliveries_) *out = deliveries_;
    return has_deliveries_;
  }
  std::vector<ordalo::frames::StreamHealth> GetStreamHealth() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return health_;
  }
  std::vector<ordalo::frames::Count> GetCounts() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  bool ReadCounts(const std::string& json) ORDALO_REQUIRES(mutex_) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsArray()) return false;
    for (const auto& entry : doc.GetArray()) {
      if (!entry.IsArray() || entry.Size() != 5 || !entry[0].IsString() || !entry[1].IsString() ||
          !entry[2].IsString() || !entry[3].IsString() || !entry[4].IsInt64()) {
        return false;
      }
      counts_.push_back(ordalo::frames::Count{entry[0].GetString(), entry[1].GetString(),
                                              entry[2].GetString(), entry[3].GetString(),
                                              entry[4].GetInt64()});
    }
    return true;
  }

  bool ReadHealth(const std::string& json) ORDALO_REQUIRES(mutex_) {
    using State = ordalo::frames::StreamHealth::State;
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsArray()) return false;
    for (const auto& entry : doc.GetArray()) {
      if (!entry.IsArray() || entry.Size() != 4 || !entry[0].IsString() || !entry[1].IsString() ||
          !entry[2].IsUint64() || !entry[3].IsString()) {
        return false;
      }
      ordalo::frames::StreamHealth h;
      h.stream_id = entry[0].GetString();
      const std::string state = entry[1].GetString();
      if (state == "running") {
        h.state = State::kRunning;
      } else if (state == "reconnecting") {
        h.state = State::kReconnecting;
      } else if (state == "ended") {
        h.state = State::kEnded;
      } else if (state == "failed") {
        h.state = State::kFailed;
      } else {
        return false;
      }
      h.reconnects = entry[2].GetUint64();
      h.last_error = entry[3].GetString();
      health_.push_back(h);
    }
    return true;
  }

  mutable std::mutex mutex_;
  bool has_deliveries_ ORDALO_GUARDED_BY(mutex_) = false;
  ordalo::frames::Deliveries deliveries_ ORDALO_GUARDED_BY(mutex_);
  std::vector<ordalo::frames::StreamHealth> health_ ORDALO_GUARDED_BY(mutex_);
  std::vector<ordalo::frames::Count> counts_ ORDALO_GUARDED_BY(mutex_);
  std::string stream_error_ ORDALO_GUARDED_BY(mutex_);
  std::set<std::string> erred_ ORDALO_GUARDED_BY(mutex_);
};

// A sink whose contract has one of each use of a key and of each kind of
// parameter, for what --inspect and --list print of a contract.
class ContractProbe : public ordalo::frames::ContractModule {
 public:
  enum class Mode { kFast, kExact };

  explicit ContractProbe(const std::string& name) : ContractModule(name, "TEST") {
    namespace frames = ordalo::frames;
    contract()
        .Describe("Declares one of each use of a key and kind of parameter.")
        .Sink()
        .ReadsOneOf(frames::kSmallPicture, frames::kPicture)
        .ReadsIfPresent(frames::kFrameTime, "for the time of each line")
        .ChangesInPlace(frames::kDrawnPicture)
        .Writes(frames::kDetections, "one box per frame");
    contract().Param("count", "frames to take", &count_).Range(1, 100);
    contract().Param("ratio", "share of them kept", &ratio_).Range(0, 1);
    contract().Param("loud", "say more", &loud_);
    contract().Param("topic", "where the lines go", &topic_).Required();
    contract().Choice("mode", "how to compare", &mode_,
                      {{"fast", Mode::kFast}, {"exact", Mode::kExact}});
    contract().Param("labels", "labels kept", &labels_);
  }
  int Process(std::shared_ptr<ordalo::ODFrameInfo>) override { return 0; }

 private:
  int count_ = 10;
  double ratio_ = 0.5;
  bool loud_ = false;
  std::string topic_;
  Mode mode_ = Mode::kExact;
  std::vector<std::string> labels_;
};

// Changes the picture in place where the graph check allows it, and says on
// opening, with a WARNING "[NAME]: in place: yes" (or "no"), whether it does.
class InPlaceProbe : public ordalo::frames::ContractModule {
 public:
  explicit InPlaceProbe(const std::string& name) : ContractModule(name, "TEST") {
    contract().Describe("Says whether it may change the picture in place.");
    contract().ChangesInPlace(ordalo::frames::kPicture);
  }
  int Process(std::shared_ptr<ordalo::ODFrameInfo>) override { return 0; }

 private:
  bool OnOpen(const ordalo::ModuleParamSet&) override {
    LOGW(TEST) << "[" << GetName() << "]: in place: "
               << (InPlaceGranted(ordalo::frames::kPicture.name()) ? "yes" : "no");
    return true;
  }
};

}  // namespace

ORDALO_REGISTER_MODULE(ContractProbe, "ContractProbe");
ORDALO_REGISTER_MODULE(InPlaceProbe, "InPlaceProbe");
ORDALO_REGISTER_MODULE(FailOnThird, "FailOnThird");
ORDALO_REGISTER_MODULE(NeverOpens, "NeverOpens");
ORDALO_REGISTER_MODULE(SlowOpen, "SlowOpen");
ORDALO_REGISTER_MODULE(FixedStatus, "FixedStatus");
