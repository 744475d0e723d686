#include "http_preview.h"

#include <ordalo/frames/preview.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace ordalo {
namespace run {

PreviewTap::PreviewTap(double fps, int max_width)
    : interval_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / std::max(fps, 0.001)))),
      max_width_(max_width) {}

void PreviewTap::Offer(ODFrameInfo& frame) {
  const Clock::time_point now = Clock::now();
  if (now.time_since_epoch().count() >= watched_until_ns_.load(std::memory_order_relaxed)) return;
  if (frame.IsEos()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto kept = kept_.find(frame.stream_id);
    if (kept == kept_.end() || now - kept->second.asked_at > kWatchedFor ||
        now - kept->second.kept_at < interval_) {
      return;
    }
  }
  // The picture as people would see it: drawn on when a module drew on it.
  const frames::VideoFrame* drawn = frames::kDrawnPicture.Find(frame);
  const frames::VideoFrame* picture = drawn != nullptr ? drawn : frames::kPicture.Find(frame);
  if (picture == nullptr) picture = frames::kSmallPicture.Find(frame);
  if (picture == nullptr || picture->data() == nullptr) return;
  const frames::Detections* boxes = nullptr;
  if (drawn == nullptr) {
    boxes = frames::kTracks.Find(frame);
    if (boxes == nullptr) boxes = frames::kDetections.Find(frame);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Kept& kept = kept_[frame.stream_id];
  kept.picture = *picture;
  kept.has_boxes = boxes != nullptr;
  if (boxes != nullptr) kept.boxes = *boxes;
  kept.kept_at = now;
}

bool PreviewTap::Latest(const std::string& stream, std::string* jpeg) {
  const Clock::time_point now = Clock::now();
  const int64_t until = (now + kWatchedFor).time_since_epoch().count();
  if (watched_until_ns_.load() < until) watched_until_ns_.store(until);
  if (!frames::HasPreviewEncoder()) return false;
  std::lock_guard<std::mutex> encoding(encode_mutex_);
  frames::VideoFrame picture;
  frames::Detections boxes;
  bool has_boxes = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Streams nobody has looked at for a while are forgotten, pictures and
    // all: over weeks of streams coming and going the map stays small.
    for (auto it = kept_.begin(); it != kept_.end();) {
      it = now - it->second.asked_at > kForgottenAfter ? kept_.erase(it) : std::next(it);
    }
    Kept& kept = kept_[stream];
    kept.asked_at = now;
    if (!kept.picture.buffer) {
      *jpeg = kept.jpeg;
      return !jpeg->empty();
    }
    // Taken out, so that the picture goes back to its owner once encoded.
    picture = std::move(kept.picture);
    kept.picture = frames::VideoFrame();
    boxes = std::move(kept.boxes);
    has_boxes = kept.has_boxes;
  }
  std::string encoded;
  const bool done =
      frames::EncodePreview(picture, has_boxes ? &boxes : nullptr, max_width_, &encoded);
  picture = frames::VideoFrame();
  std::lock_guard<std::mutex> lock(mutex_);
  Kept& kept = kept_[stream];
  if (done) kept.jpeg = std::move(encoded);
  *jpeg = kept.jpeg;
  return !jpeg->empty();
}

}  // namespace run
}  // namespace ordalo
