// DetectionSink: where the branches of the demo join. Checks every frame's
// detection against the path the source drew the square on, and that the
// statistics branch delivered its histogram. A frame whose detection misses
// the square (or that lacks a result) fails with -1, so the pipeline reports
// an error for its stream. When the pipeline stops it logs how many
// detections matched.
//
// A detection matches when its centre is within tolerance + its precision
// (the detector's pixel size in source pixels) of the square's centre along
// both axes, and its sides are within twice its precision of the square's.
//
// Frames of a decoded video carry no truth record: the square's place is then
// computed from the frame's number (its time stamp times the frame rate) with
// the source's own path, for the picture's size and the "square_size" given.
//
// Parameters: tolerance, 0 to 1000 source pixels (1); square_size, the side
// of the square in a decoded video, 2 to 4096 (16).
#include <ordalo/frames/params.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "example_common.h"
#include "square_path.h"

namespace ordalo {
namespace examples {

namespace {

struct SinkConfig {
  int tolerance = 1;
  int square_size = 16;
};

bool ReadSinkConfig(const std::string& module, const ModuleParamSet& params, SinkConfig* config) {
  return frames::params::Reader(kLogCategory, module, params)
      .OnlyKnown({"tolerance", "square_size"})
      .Int("tolerance", 0, 1000, &config->tolerance)
      .Int("square_size", 2, 4096, &config->square_size)
      .ok();
}

// The frame's number in its stream, from a decoded picture's time stamp and
// frame rate (or its index when it has none).
int64_t FrameNumberOf(const frames::VideoFrame& picture) {
  if (picture.time_base_num <= 0 || picture.time_base_den <= 0 || picture.frame_rate_num <= 0 ||
      picture.frame_rate_den <= 0) {
    return picture.index;
  }
  const double rate = static_cast<double>(picture.frame_rate_num) / picture.frame_rate_den;
  return std::llround(picture.Seconds() * rate);
}

bool Matches(const Detection& d, const SquareTruth& t, int tolerance) {
  // Centres doubled, to stay in integers.
  const int dx = std::abs((2 * d.x + d.width) - (2 * t.x + t.size));
  const int dy = std::abs((2 * d.y + d.height) - (2 * t.y + t.size));
  const int centre_limit = 2 * (tolerance + d.scale);
  const int side_limit = 2 * d.scale;
  return dx <= centre_limit && dy <= centre_limit && std::abs(d.width - t.size) <= side_limit &&
         std::abs(d.height - t.size) <= side_limit;
}

// Mismatches logged one by one; the rest only counted.
constexpr uint64_t kLoggedMismatches = 5;

}  // namespace

class DetectionSink : public Module {
 public:
  explicit DetectionSink(const std::string& name) : Module(name) {
    param_register_.SetModuleDesc("Checks each detection against the known path.");
    param_register_.Register("tolerance", "extra distance allowed, in source pixels (1)");
    param_register_.Register("square_size", "side of the square in a decoded video (16)");
  }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    SinkConfig config;
    return ReadSinkConfig(GetName(), params, &config);
  }

  bool Open(ModuleParamSet params) override {
    config_ = SinkConfig();
    frames_ = 0;
    first_frames_ = 0;
    matched_ = 0;
    failed_ = 0;
    return ReadSinkConfig(GetName(), params, &config_);
  }

  void Close() override {
    const uint64_t frames = frames_.load();
    if (frames == 0) return;
    const uint64_t detections = frames - first_frames_.load();
    const uint64_t failed = failed_.load();
    if (failed == 0) {
      LOGI(EXAMPLE) << "[" << GetName() << "]: all " << matched_.load()
                    << " detections matched the path (" << frames << " frames, "
                    << first_frames_.load() << " first frames without detection)";
    } else {
      LOGE(EXAMPLE) << "[" << GetName() << "]: " << failed << " of " << detections
                    << " detections did not match the path";
    }
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    ++frames_;
    Collection& results = frame->collection;
    // After encoding and decoding, the source's truth record is gone: the
    // frame's number says where the square was drawn.
    SquareTruth truth;
    if (results.HasValue(kTruthTag)) {
      truth = results.Get<SquareTruth>(kTruthTag);
    } else if (results.HasValue(frames::kPicture.name())) {
      const frames::VideoFrame& picture = results.Get<frames::VideoFrame>(frames::kPicture.name());
      truth = PathOf(StreamNumberOf(frame->stream_id), FrameNumberOf(picture), picture.width,
                     picture.height, config_.square_size);
    } else {
      Fail(*frame, "lacks the truth and a picture to compute it from");
      return -1;
    }
    if (!results.HasValue(kDetectionTag) || !results.HasValue(kHistogramTag)) {
      Fail(*frame, "lacks the detection or the histogram");
      return -1;
    }
    const Detection& detection = results.Get<Detection>(kDetectionTag);
    const Histogram& histogram = results.Get<Histogram>(kHistogramTag);
    if (histogram.pixels == 0) {
      Fail(*frame, "has an empty histogram");
      return -1;
    }
    if (detection.first_frame) {
      ++first_frames_;
      return 0;
    }
    if (!detection.found) {
      Fail(*frame, "has no detection; the square is at " + Where(truth));
      return -1;
    }
    if (!Matches(detection, truth, config_.tolerance)) {
      Fail(*frame, "detected " + std::to_string(detection.width) + "x" +
                       std::to_string(detection.height) + " at (" + std::to_string(detection.x) +
                       ", " + std::to_string(detection.y) + "); the square is at " + Where(truth));
      return -1;
    }
    ++matched_;
    return 0;
  }

 private:
  static std::string Where(const SquareTruth& t) {
    return std::to_string(t.size) + "x" + std::to_string(t.size) + " at (" + std::to_string(t.x) +
           ", " + std::to_string(t.y) + ")";
  }

  void Fail(const ODFrameInfo& frame, const std::string& what) {
    if (++failed_ <= kLoggedMismatches) {
      LOGW(EXAMPLE) << "[" << GetName() << "]: frame " << frame.timestamp << " of stream ["
                    << frame.stream_id << "] " << what;
    }
  }

  SinkConfig config_;  // written by Open only, before any Process
  // Counted by every worker of the sink at once.
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> first_frames_{0};
  std::atomic<uint64_t> matched_{0};
  std::atomic<uint64_t> failed_{0};
};

ORDALO_REGISTER_MODULE(DetectionSink, "DetectionSink");

}  // namespace examples
}  // namespace ordalo
