// SyntheticVideoSource: a source module whose streams are described by its
// parameters. Each stream is a sequence of grey pictures in which a bright
// square moves along a known path over a fixed textured background.
//
// The streams (video0, video1, ...) are added when the module is opened and
// start producing once the pipeline runs. Each frame carries its picture under
// kPicture, with time stamps in milliseconds when "fps" is set, and where the
// square is under examples::kTruth; every stream ends with an end-of-stream
// frame, also when it is closed early.
#include <ordalo/frames/module.h>
#include <ordalo/frames/params.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "example_common.h"
#include "square_path.h"

namespace ordalo {
namespace examples {

namespace {

struct SourceConfig {
  int streams = 1;
  int frames_per_stream = 100;
  int width = 320;
  int height = 240;
  double fps = 0;
  int square_size = 16;
};

SquareTruth PathOf(int stream, int64_t frame, const SourceConfig& config) {
  return examples::PathOf(stream, frame, config.width, config.height, config.square_size);
}

// `key`'s integer, or `fallback` when it is absent; false when it is not an
// integer from `min` to `max`. Logs nothing: the contract reports bad values.
bool QuietInt(const ModuleParamSet& params, const char* key, long long min, long long max,
              int fallback, int* value) {
  auto found = params.find(key);
  if (found == params.end()) {
    *value = fallback;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(found->second.c_str(), &end, 10);
  if (found->second.empty() || *end != '\0' || errno == ERANGE || parsed < min || parsed > max) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

constexpr uint8_t kSquareLevel = 240;

// Lets every stream of the module send its first frame before any sends its
// second: whoever counts streams as they appear (ordalo-run does) has seen
// all of them before the first one can end.
class StartLatch {
 public:
  explicit StartLatch(int count) : pending_(count) {}

  // Counts this stream in and waits for the others, or until Cancel().
  void ArriveAndWait() {
    detail::UniqueLock lock(mutex_);
    if (--pending_ <= 0) cv_.notify_all();
    cv_.wait(lock.native(),
             [this]() ORDALO_REQUIRES(mutex_) { return pending_ <= 0 || cancelled_; });
  }

  // Releases every waiter: a stream is closing, or one never got added.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ ORDALO_GUARDED_BY(mutex_);
  bool cancelled_ ORDALO_GUARDED_BY(mutex_) = false;
};

// Waits until frames may flow (the module's WaitForFlow); false when
// `stopping` says so first.
using FlowWait = std::function<bool(const std::function<bool()>& stopping)>;

class SyntheticStream : public SourceHandler {
 public:
  SyntheticStream(SourceModule* module, const std::string& stream_id, int number,
                  const SourceConfig& config, std::shared_ptr<StartLatch> latch,
                  FlowWait wait_for_flow)
      : SourceHandler(module, stream_id),
        number_(number),
        config_(config),
        latch_(std::move(latch)),
        wait_for_flow_(std::move(wait_for_flow)) {}

  ~SyntheticStream() override { Close(); }

  bool Open() override {
    thread_ = std::thread(&SyntheticStream::Produce, this);
    return true;
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    latch_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // A fixed texture, different for every stream: it cancels out between two
  // frames, so only the square shows in their difference.
  uint8_t BackgroundAt(int x, int y) const {
    return static_cast<uint8_t>(16 + (x * 7 + y * 13 + number_ * 31 + (x * y) % 17) % 64);
  }

  // The first picture, the background alone, which every later one copies.
  frames::VideoFrame Background() const {
    frames::VideoFrame picture =
        frames::MakePicture(config_.width, config_.height, frames::PixelFormat::kGrey);
    if (!picture.buffer) return picture;
    for (int y = 0; y < config_.height; ++y) {
      uint8_t* row = picture.row(y);
      for (int x = 0; x < config_.width; ++x) row[x] = BackgroundAt(x, y);
    }
    return picture;
  }

  // Waits until `deadline`; false when the stream is being closed.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline) {
    detail::UniqueLock lock(mutex_);
    return !wake_.wait_until(lock.native(), deadline,
                             [this]() ORDALO_REQUIRES(mutex_) { return stop_; });
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  bool SendFrame(int64_t index) {
    std::shared_ptr<ODFrameInfo> frame = CreateFrameInfo();
    if (!frame) return false;
    frame->timestamp = index;
    frames::VideoFrame picture = frames::CopyPicture(background_);
    if (!picture.buffer) {
      LOGE(EXAMPLE) << "[" << module_->GetName() << "]: [" << stream_id_
                    << "] out of memory for a picture";
      return false;
    }
    const SquareTruth truth = PathOf(number_, index, config_);
    for (int y = truth.y; y < truth.y + truth.size; ++y) {
      std::fill_n(picture.row(y) + truth.x, truth.size, kSquareLevel);
    }
    picture.pts = index;
    picture.index = index;
    if (config_.fps > 0) {
      // Millisecond ticks keep fractional rates (29.97) exact enough.
      picture.time_base_num = 1000;
      picture.time_base_den = static_cast<int>(config_.fps * 1000 + 0.5);
      picture.frame_rate_num = picture.time_base_den;
      picture.frame_rate_den = 1000;
    }
    frames::kPicture.Put(*frame, std::move(picture));
    kTruth.Put(*frame, truth);
    return SendData(frame);
  }

  void Produce() {
    background_ = Background();
    if (!background_.buffer) {
      LOGE(EXAMPLE) << "[" << module_->GetName() << "]: [" << stream_id_
                    << "] out of memory for a picture";
    } else if (wait_for_flow_([this] { return Stopping(); })) {
      const auto start = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < config_.frames_per_stream && !Stopping(); ++i) {
        if (config_.fps > 0) {
          const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(i / config_.fps));
          if (!SleepUntil(due)) break;
        }
        const bool sent = SendFrame(i);
        if (i == 0) latch_->ArriveAndWait();
        if (!sent) break;
      }
    }
    latch_->Cancel();
    // Made also after an early stop: a forced removal waits for this frame to
    // be released. A stopped pipeline would only refuse it with an error line.
    std::shared_ptr<ODFrameInfo> eos = CreateFrameInfo(true);
    Pipeline* pipeline = module_->GetContainer();
    if (eos && (pipeline == nullptr || pipeline->IsRunning())) SendData(eos);
  }

  const int number_;
  const SourceConfig config_;
  std::shared_ptr<StartLatch> latch_;
  const FlowWait wait_for_flow_;
  frames::VideoFrame background_;  // the producing thread's only
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ ORDALO_GUARDED_BY(mutex_) = false;
};

}  // namespace

class SyntheticVideoSource : public frames::ContractSource {
 public:
  explicit SyntheticVideoSource(const std::string& name) : ContractSource(name, kLogCategory) {
    contract()
        .Describe("Streams of grey pictures in which a bright square moves along a known path.")
        .Source()
        .Writes(frames::kPicture, "grey")
        .Writes(kTruth);
    contract()
        .Param("streams", "number of streams: video0, video1, ...", &config_.streams)
        .Range(1, MAX_STREAM_NUM);
    contract()
        .Param("frames_per_stream", "frames of each stream", &config_.frames_per_stream)
        .Range(1, 1000000000);
    contract().Param("width", "picture width in pixels", &config_.width).Range(16, 4096);
    contract().Param("height", "picture height in pixels", &config_.height).Range(16, 4096);
    contract()
        .Param("fps", "frames per second of each stream, 0: unthrottled", &config_.fps)
        .Range(0, 1000);
    contract()
        .Param("square_size", "side of the square in pixels, at most the picture's smaller side",
               &config_.square_size)
        .Range(2, 4096);
  }
  ~SyntheticVideoSource() override {
    StopWaiting();
    RemoveSources(false);
  }

 private:
  // The square must fit in the picture.
  bool CheckParams(const ModuleParamSet& params) const override {
    const SourceConfig defaults;
    int width = 0, height = 0, size = 0;
    // A value out of its own range is the contract's to report.
    if (!QuietInt(params, "width", 16, 4096, defaults.width, &width) ||
        !QuietInt(params, "height", 16, 4096, defaults.height, &height) ||
        !QuietInt(params, "square_size", 2, 4096, defaults.square_size, &size)) {
      return true;
    }
    return frames::params::ReadInt(kLogCategory, GetName(), params, "square_size", 2,
                                   std::min(width, height), &size);
  }

  bool OnOpen(const ModuleParamSet& /*params*/) override {
    ResumeWaiting();
    auto latch = std::make_shared<StartLatch>(config_.streams);
    FlowWait wait = [this](const std::function<bool()>& stopping) { return WaitForFlow(stopping); };
    for (int i = 0; i < config_.streams; ++i) {
      auto stream = std::make_shared<SyntheticStream>(this, "video" + std::to_string(i), i, config_,
                                                      latch, wait);
      if (AddSource(stream) != 0) {
        // The pipeline closes only the modules that opened: undo this one here.
        latch->Cancel();
        StopWaiting();
        RemoveSources(false);
        return false;
      }
    }
    return true;
  }

  void OnClose() override {
    StopWaiting();
    RemoveSources(false);
  }

  SourceConfig config_;  // read by the contract in Open; the streams take copies
};

ORDALO_REGISTER_MODULE(SyntheticVideoSource, "SyntheticVideoSource");

}  // namespace examples
}  // namespace ordalo
