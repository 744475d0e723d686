// FrameDiffDetector: finds the moving square by differencing each picture of a
// stream with the stream's previous one, and stores the box it found,
// labelled "motion", as frames::Detections in the pixels of the picture it
// looked at: the small picture when a Downscale ran before it, else the
// source's picture (grey or BGR).
//
// A pixel shows motion when it changed by more than diff_threshold and is now
// at least bright_threshold: the part of the square that moved in. The box is
// the one around the bright region those pixels belong to. The first frame of
// a stream has nothing to compare with and gets no detections.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "example_common.h"

namespace ordalo {
namespace examples {

namespace {

struct Region {
  int x0, y0, x1, y1;  // inclusive; empty when x1 < x0
  bool empty() const { return x1 < x0; }
  void Add(int x, int y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
};

Region EmptyRegion() { return {1 << 30, 1 << 30, -1, -1}; }

bool SameShape(const frames::VideoFrame& a, const frames::VideoFrame& b) {
  return a.buffer && a.width == b.width && a.height == b.height && a.format == b.format;
}

}  // namespace

class FrameDiffDetector : public frames::ContractModule {
 public:
  explicit FrameDiffDetector(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Finds the moving square by frame differencing.")
        .ReadsOneOf(frames::kSmallPicture, frames::kPicture)
        .Writes(frames::kDetections, "from the second frame of a stream on");
    contract()
        .Param("diff_threshold", "change that counts as motion", &diff_threshold_)
        .Range(1, 255);
    contract().Param("bright_threshold", "level of the square", &bright_threshold_).Range(1, 255);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* current =
        RequireOneOf(*frame, frames::kSmallPicture, frames::kPicture);
    if (current == nullptr) return -1;
    // Holding the previous picture keeps its pixels as they were: a module
    // that changes pictures in place sees the buffer shared and copies.
    frames::VideoFrame& slot = previous_[frame->stream_id];
    const frames::VideoFrame previous = slot;
    slot = *current;
    if (!SameShape(previous, *current)) return 0;  // nothing to compare with yet

    frames::Detections found;
    found.frame_width = current->width;
    found.frame_height = current->height;
    Region region = EmptyRegion();
    if (Detect(previous, *current, &region)) {
      found.boxes.push_back(frames::Box(region.x0, region.y0, region.x1 - region.x0 + 1,
                                        region.y1 - region.y0 + 1, "motion", 1.0f));
    }
    frames::kDetections.Put(*frame, std::move(found));
    return 0;
  }

 private:
  bool Detect(const frames::VideoFrame& previous, const frames::VideoFrame& current,
              Region* fitted) const {
    const int w = current.width;
    const int h = current.height;
    std::vector<uint8_t> now(static_cast<size_t>(w) * h);
    Region moved = EmptyRegion();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int level = GreyLevel(current, x, y);
        now[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(level);
        if (level >= bright_threshold_ &&
            std::abs(level - GreyLevel(previous, x, y)) > diff_threshold_) {
          moved.Add(x, y);
        }
      }
    }
    if (moved.empty()) return false;
    // Grow the moving part into the whole bright region it belongs to: at a
    // bounce the square may move in by less than a pixel along one axis, and
    // then the moving part is only a strip of it.
    std::vector<uint8_t> seen(static_cast<size_t>(w) * h, 0);
    std::vector<size_t> pending;
    for (int y = moved.y0; y <= moved.y1; ++y) {
      for (int x = moved.x0; x <= moved.x1; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (now[i] >= bright_threshold_) {
          seen[i] = 1;
          pending.push_back(i);
        }
      }
    }
    while (!pending.empty()) {
      const size_t i = pending.back();
      pending.pop_back();
      const int x = static_cast<int>(i % w);
      const int y = static_cast<int>(i / w);
      fitted->Add(x, y);
      const int nx[4] = {x - 1, x + 1, x, x};
      const int ny[4] = {y, y, y - 1, y + 1};
      for (int k = 0; k < 4; ++k) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
        const size_t j = static_cast<size_t>(ny[k]) * w + nx[k];
        if (!seen[j] && now[j] >= bright_threshold_) {
          seen[j] = 1;
          pending.push_back(j);
        }
      }
    }
    return true;
  }

  // Read by the contract in Open, before any Process.
  int diff_threshold_ = 40;
  int bright_threshold_ = 120;
  // The last picture of each stream; forgotten at its end.
  frames::PerStream<frames::VideoFrame> previous_{this};
};

ORDALO_REGISTER_MODULE(FrameDiffDetector, "FrameDiffDetector");

}  // namespace examples
}  // namespace ordalo
