// DetectionSink: where the branches of the demo join. Checks every frame's
// detections against the path the source drew the square on, and that the
// statistics branch delivered its histogram. A frame whose detection misses
// the square (or that lacks a result) fails with -1, so the pipeline reports
// an error for its stream. When the pipeline stops it logs how many
// detections matched.
//
// The boxes are in the pixels of the picture the detector looked at; the sink
// scales them to the source's picture (kPicture), where the truth is. A
// detection matches when its centre is within tolerance + its precision (the
// source pixels per pixel the detector looked at) of the square's centre
// along both axes, and its sides are within twice its precision of the
// square's. Only the first frame of a stream may come without detections:
// the detector had nothing to compare it with.
//
// Frames of a decoded video carry no truth record: the square's place is then
// computed from the frame's number (its time stamp times the frame rate) with
// the source's own path, for the picture's size and the "square_size" given.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "example_common.h"
#include "square_path.h"

namespace ordalo {
namespace examples {

namespace {

// The frame's number in its stream, from a decoded picture's time stamp and
// frame rate (or its index when it has none).
int64_t FrameNumberOf(const frames::VideoFrame& picture) {
  if (!picture.time_known() || picture.frame_rate_num <= 0 || picture.frame_rate_den <= 0) {
    return picture.index;
  }
  const double rate = static_cast<double>(picture.frame_rate_num) / picture.frame_rate_den;
  return std::llround(picture.Seconds() * rate);
}

// Source pixels per pixel of the picture the detections refer to, along the
// coarser axis; 1 when they are in the source's pixels.
int PrecisionOf(const frames::Detections& found, const frames::VideoFrame& picture) {
  if (found.frame_width <= 0 || found.frame_height <= 0) return 1;
  const int sx = (picture.width + found.frame_width - 1) / found.frame_width;
  const int sy = (picture.height + found.frame_height - 1) / found.frame_height;
  return std::max(1, std::max(sx, sy));
}

// `d` in source pixels, found with `precision`.
bool Matches(const frames::Box& d, int precision, const SquareTruth& t, int tolerance) {
  // Centres doubled, to stay in integers.
  const int dx = std::abs((2 * d.x + d.width) - (2 * t.x + t.size));
  const int dy = std::abs((2 * d.y + d.height) - (2 * t.y + t.size));
  const int centre_limit = 2 * (tolerance + precision);
  const int side_limit = 2 * precision;
  return dx <= centre_limit && dy <= centre_limit && std::abs(d.width - t.size) <= side_limit &&
         std::abs(d.height - t.size) <= side_limit;
}

// Mismatches logged one by one; the rest only counted.
constexpr uint64_t kLoggedMismatches = 5;

}  // namespace

class DetectionSink : public frames::ContractModule {
 public:
  explicit DetectionSink(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Checks each detection against the known path.")
        .Reads(frames::kPicture, "for its size, and the frame's number")
        .Reads(frames::kDetections)
        .Reads(kHistogram)
        .ReadsIfPresent(kTruth, "else computed from the frame's number");
    contract()
        .Param("tolerance", "extra distance allowed, in source pixels", &tolerance_)
        .Range(0, 1000);
    contract()
        .Param("square_size", "side of the square in a decoded video", &square_size_)
        .Range(2, 4096);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    ++frames_;
    // Counted per stream: only a stream's first frame may lack detections.
    const bool first_of_stream = seen_[frame->stream_id]++ == 0;
    const frames::VideoFrame* picture = frames::kPicture.Find(*frame);
    // After encoding and decoding, the source's truth record is gone: the
    // frame's number says where the square was drawn.
    SquareTruth truth;
    if (const SquareTruth* drawn = kTruth.Find(*frame)) {
      truth = *drawn;
    } else if (picture != nullptr) {
      truth = PathOf(StreamNumberOf(frame->stream_id), FrameNumberOf(*picture), picture->width,
                     picture->height, square_size_);
    } else {
      Fail(*frame, "lacks the truth and a picture to compute it from");
      return -1;
    }
    const frames::Detections* found = frames::kDetections.Find(*frame);
    const Histogram* histogram = kHistogram.Find(*frame);
    if ((found == nullptr && !first_of_stream) || histogram == nullptr) {
      Fail(*frame, "lacks the detection or the histogram");
      return -1;
    }
    if (histogram->pixels == 0) {
      Fail(*frame, "has an empty histogram");
      return -1;
    }
    if (found == nullptr) {
      ++first_frames_;
      return 0;
    }
    if (found->boxes.empty()) {
      Fail(*frame, "has no detection; the square is at " + Where(truth));
      return -1;
    }
    // The picture's size maps the boxes to source pixels; without one they
    // are taken as they are.
    const int width = picture != nullptr ? picture->width : found->frame_width;
    const int height = picture != nullptr ? picture->height : found->frame_height;
    const frames::Box box = frames::ScaledBox(found->boxes.front(), *found, width, height);
    const int precision = picture != nullptr ? PrecisionOf(*found, *picture) : 1;
    if (!Matches(box, precision, truth, tolerance_)) {
      Fail(*frame, "detected " + std::to_string(box.width) + "x" + std::to_string(box.height) +
                       " at (" + std::to_string(box.x) + ", " + std::to_string(box.y) +
                       "); the square is at " + Where(truth));
      return -1;
    }
    ++matched_;
    return 0;
  }

 private:
  bool OnOpen(const ModuleParamSet& /*params*/) override {
    frames_ = 0;
    first_frames_ = 0;
    matched_ = 0;
    failed_ = 0;
    return true;
  }

  void OnClose() override {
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

  // Read by the contract in Open, before any Process.
  int tolerance_ = 1;
  int square_size_ = 16;
  // Frames seen of each stream.
  frames::PerStream<uint64_t> seen_{this};
  // Counted by every worker of the sink at once.
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> first_frames_{0};
  std::atomic<uint64_t> matched_{0};
  std::atomic<uint64_t> failed_{0};
};

ORDALO_REGISTER_MODULE(DetectionSink, "DetectionSink");

}  // namespace examples
}  // namespace ordalo
