// MotionDetector: finds the moving square by differencing each picture of a
// stream with the stream's previous one, and attaches a Detection under
// "example.detection" (in source pixels), and the same box, labelled
// "motion", as frames::Detections under "ordalo.detections".
//
// A pixel shows motion when it changed by more than diff_threshold and is now
// at least bright_threshold: the part of the square that moved in. The
// detection is the box around the bright region those pixels belong to. The
// first frame of a stream has nothing to compare with and gets no detection.
//
// Parameters: diff_threshold (40) and bright_threshold (120), 1 to 255.
// Reads "example.small_picture" when a Downscale ran before it, else
// "example.picture".
#include <ordalo/frames/detections.h>
#include <ordalo/frames/params.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "example_common.h"

namespace ordalo {
namespace examples {

namespace {

struct DetectorConfig {
  int diff_threshold = 40;
  int bright_threshold = 120;
};

bool ReadDetectorConfig(const std::string& module, const ModuleParamSet& params,
                        DetectorConfig* config) {
  return frames::params::Reader(kLogCategory, module, params)
      .OnlyKnown({"diff_threshold", "bright_threshold"})
      .Int("diff_threshold", 1, 255, &config->diff_threshold)
      .Int("bright_threshold", 1, 255, &config->bright_threshold)
      .ok();
}

struct Box {
  int x0, y0, x1, y1;  // inclusive; empty when x1 < x0
  bool empty() const { return x1 < x0; }
  void Add(int x, int y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
};

Box EmptyBox() { return {1 << 30, 1 << 30, -1, -1}; }

}  // namespace

class MotionDetector : public Module {
 public:
  explicit MotionDetector(const std::string& name) : Module(name) {
    param_register_.SetModuleDesc("Finds the moving square by frame differencing.");
    param_register_.Register("diff_threshold", "change that counts as motion, 1 to 255 (40)");
    param_register_.Register("bright_threshold", "level of the square, 1 to 255 (120)");
  }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    DetectorConfig config;
    return ReadDetectorConfig(GetName(), params, &config);
  }

  bool Open(ModuleParamSet params) override {
    config_ = DetectorConfig();
    std::lock_guard<std::mutex> lock(previous_mutex_);
    previous_.clear();
    return ReadDetectorConfig(GetName(), params, &config_);
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(previous_mutex_);
    previous_.clear();
  }

  void OnEos(const std::string& stream_id) override {
    std::lock_guard<std::mutex> lock(previous_mutex_);
    previous_.erase(stream_id);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const char* tag = frame->collection.HasValue(kSmallPictureTag) ? kSmallPictureTag : kPictureTag;
    if (!frame->collection.HasValue(tag)) {
      LOGE(EXAMPLE) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                    << frame->stream_id << "] has no picture";
      return -1;
    }
    const GreyPicture current = frame->collection.Get<GreyPicture>(tag);
    // A stream's frames all reach the same worker, in order; the lock only
    // keeps the map itself consistent across workers.
    GreyPicture previous;
    {
      std::lock_guard<std::mutex> lock(previous_mutex_);
      GreyPicture& slot = previous_[frame->stream_id];
      previous = slot;
      slot = current;
    }
    Detection detection;
    detection.scale = current.scale;
    if (!previous.buffer || previous.width != current.width || previous.height != current.height) {
      detection.first_frame = true;
    } else {
      Detect(previous, current, &detection);
    }
    frame->collection.Add(kDetectionTag, detection);
    if (!detection.first_frame) {
      // The same finding in the form every result consumer reads (Overlay,
      // JsonLinesSink, MqttPublisher); a first frame was not looked at.
      frames::Detections found;
      found.frame_width = current.width * current.scale;
      found.frame_height = current.height * current.scale;
      if (detection.found) {
        found.boxes.push_back(
            {detection.x, detection.y, detection.width, detection.height, "motion", 1.0f});
      }
      frame->collection.Add(frames::kDetections.name(), std::move(found));
    }
    return 0;
  }

 private:
  void Detect(const GreyPicture& previous, const GreyPicture& current, Detection* detection) const {
    const int w = current.width;
    const int h = current.height;
    const uint8_t* now = current.data();
    const uint8_t* before = previous.data();
    Box moved = EmptyBox();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (now[i] >= config_.bright_threshold &&
            std::abs(static_cast<int>(now[i]) - static_cast<int>(before[i])) >
                config_.diff_threshold) {
          moved.Add(x, y);
        }
      }
    }
    if (moved.empty()) return;
    // Grow the moving part into the whole bright region it belongs to: at a
    // bounce the square may move in by less than a pixel along one axis, and
    // then the moving part is only a strip of it.
    std::vector<uint8_t> seen(static_cast<size_t>(w) * h, 0);
    std::vector<size_t> pending;
    for (int y = moved.y0; y <= moved.y1; ++y) {
      for (int x = moved.x0; x <= moved.x1; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (now[i] >= config_.bright_threshold) {
          seen[i] = 1;
          pending.push_back(i);
        }
      }
    }
    Box fitted = EmptyBox();
    while (!pending.empty()) {
      const size_t i = pending.back();
      pending.pop_back();
      const int x = static_cast<int>(i % w);
      const int y = static_cast<int>(i / w);
      fitted.Add(x, y);
      const int nx[4] = {x - 1, x + 1, x, x};
      const int ny[4] = {y, y, y - 1, y + 1};
      for (int k = 0; k < 4; ++k) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
        const size_t j = static_cast<size_t>(ny[k]) * w + nx[k];
        if (!seen[j] && now[j] >= config_.bright_threshold) {
          seen[j] = 1;
          pending.push_back(j);
        }
      }
    }
    const int s = current.scale;
    detection->found = true;
    detection->x = fitted.x0 * s;
    detection->y = fitted.y0 * s;
    detection->width = (fitted.x1 - fitted.x0 + 1) * s;
    detection->height = (fitted.y1 - fitted.y0 + 1) * s;
  }

  DetectorConfig config_;  // written by Open only, before any Process

  std::mutex previous_mutex_;
  // The last picture of each stream.
  std::unordered_map<std::string, GreyPicture> previous_ ORDALO_GUARDED_BY(previous_mutex_);
};

ORDALO_REGISTER_MODULE(MotionDetector, "MotionDetector");

}  // namespace examples
}  // namespace ordalo
