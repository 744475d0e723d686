// SyntheticVideoSource: a source module whose streams are described by its
// parameters. Each stream is a sequence of grey pictures in which a bright
// square moves along a known path over a fixed textured background.
//
// Parameters ("custom_params"):
//   streams            number of streams, 1 to 128 (1); their ids are video0, video1, ...
//   frames_per_stream  1 to 1000000000 (100)
//   width, height      picture size in pixels, 16 to 4096 (320 x 240)
//   fps                frames per second of each stream, 0 for as fast as the pipeline takes
//                      them (0)
//   square_size        side of the square, 2 to the smaller of width and height (16)
//
// The streams are added when the module is opened and start producing once the
// pipeline runs. Each frame carries its picture under "example.picture" and
// where the square is under "example.truth", and the same pixels as a video
// picture under "ordalo.video_frame" (for VideoWriter); every stream ends with an
// end-of-stream frame, also when it is closed early.
#include <ordalo/frames/params.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

bool ReadSourceConfig(const std::string& module, const ModuleParamSet& params,
                      SourceConfig* config) {
  frames::params::Reader read(kLogCategory, module, params);
  read.OnlyKnown({"streams", "frames_per_stream", "width", "height", "fps", "square_size"})
      .Int("streams", 1, MAX_STREAM_NUM, &config->streams)
      .Int("frames_per_stream", 1, 1000000000, &config->frames_per_stream)
      .Int("width", 16, 4096, &config->width)
      .Int("height", 16, 4096, &config->height)
      .Double("fps", 0, 1000, &config->fps);
  if (!read.ok()) return false;
  return read.Int("square_size", 2, std::min(config->width, config->height), &config->square_size)
      .ok();
}

SquareTruth PathOf(int stream, int64_t frame, const SourceConfig& config) {
  return examples::PathOf(stream, frame, config.width, config.height, config.square_size);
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

class SyntheticStream : public SourceHandler {
 public:
  SyntheticStream(SourceModule* module, const std::string& stream_id, int number,
                  const SourceConfig& config, std::shared_ptr<StartLatch> latch)
      : SourceHandler(module, stream_id),
        number_(number),
        config_(config),
        latch_(std::move(latch)) {}

  ~SyntheticStream() override { Close(); }

  bool Open() override {
    background_ = Background();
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
  std::vector<uint8_t> Background() const {
    std::vector<uint8_t> pixels(static_cast<size_t>(config_.width) * config_.height);
    for (int y = 0; y < config_.height; ++y) {
      for (int x = 0; x < config_.width; ++x) {
        pixels[static_cast<size_t>(y) * config_.width + x] =
            static_cast<uint8_t>(16 + (x * 7 + y * 13 + number_ * 31 + (x * y) % 17) % 64);
      }
    }
    return pixels;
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

  // Frames are refused until the pipeline runs, and Start only sets it
  // running after it has opened every module, this one included. Nothing
  // announces that moment, so look for it.
  bool WaitForPipeline() {
    Pipeline* pipeline = module_->GetContainer();
    if (pipeline == nullptr) return true;
    while (!pipeline->IsRunning()) {
      if (!SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(2))) {
        return false;
      }
    }
    return true;
  }

  bool SendFrame(int64_t index) {
    std::shared_ptr<ODFrameInfo> frame = CreateFrameInfo();
    if (!frame) return false;
    frame->timestamp = index;
    GreyPicture picture = MakePicture(config_.width, config_.height, 1);
    if (!picture.buffer) {
      LOGE(EXAMPLE) << "[" << module_->GetName() << "]: [" << stream_id_
                    << "] out of memory for a picture";
      return false;
    }
    std::copy(background_.begin(), background_.end(), picture.data());
    const SquareTruth truth = PathOf(number_, index, config_);
    for (int y = truth.y; y < truth.y + truth.size; ++y) {
      std::fill_n(picture.data() + static_cast<size_t>(y) * config_.width + truth.x, truth.size,
                  kSquareLevel);
    }
    // The same pixels as a video picture, for the media modules (VideoWriter
    // encodes the demo's clip from these).
    frames::VideoFrame video;
    video.buffer = picture.buffer;
    video.width = config_.width;
    video.height = config_.height;
    video.stride = config_.width;
    video.format = frames::PixelFormat::kGrey;
    video.pts = index;
    video.index = index;
    if (config_.fps > 0) {
      // Millisecond ticks keep fractional rates (29.97) exact enough.
      video.time_base_num = 1000;
      video.time_base_den = static_cast<int>(config_.fps * 1000 + 0.5);
      video.frame_rate_num = video.time_base_den;
      video.frame_rate_den = 1000;
    } else {
      video.time_base_num = 0;  // no time stamps: as fast as the pipeline goes
    }
    frame->collection.Add(kPictureTag, std::move(picture));
    frame->collection.Add(kTruthTag, truth);
    frame->collection.Add(frames::kPicture.name(), std::move(video));
    return SendData(frame);
  }

  void Produce() {
    if (WaitForPipeline()) {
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
  std::vector<uint8_t> background_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ ORDALO_GUARDED_BY(mutex_) = false;
};

}  // namespace

class SyntheticVideoSource : public SourceModule {
 public:
  explicit SyntheticVideoSource(const std::string& name) : SourceModule(name) {
    param_register_.SetModuleDesc(
        "Streams of grey pictures in which a bright square moves along a known path.");
    param_register_.Register("streams", "number of streams, 1 to 128 (1)");
    param_register_.Register("frames_per_stream", "frames of each stream (100)");
    param_register_.Register("width", "picture width in pixels (320)");
    param_register_.Register("height", "picture height in pixels (240)");
    param_register_.Register("fps", "frames per second of each stream, 0: unthrottled (0)");
    param_register_.Register("square_size", "side of the square in pixels (16)");
  }
  ~SyntheticVideoSource() override { RemoveSources(false); }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    SourceConfig config;
    return ReadSourceConfig(GetName(), params, &config);
  }

  bool Open(ModuleParamSet params) override {
    SourceConfig config;
    if (!ReadSourceConfig(GetName(), params, &config)) return false;
    auto latch = std::make_shared<StartLatch>(config.streams);
    for (int i = 0; i < config.streams; ++i) {
      auto stream =
          std::make_shared<SyntheticStream>(this, "video" + std::to_string(i), i, config, latch);
      if (AddSource(stream) != 0) {
        // The pipeline closes only the modules that opened: undo this one here.
        latch->Cancel();
        RemoveSources(false);
        return false;
      }
    }
    return true;
  }

  void Close() override { RemoveSources(false); }
};

ORDALO_REGISTER_MODULE(SyntheticVideoSource, "SyntheticVideoSource");

}  // namespace examples
}  // namespace ordalo
