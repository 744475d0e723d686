// The latest picture of each stream, for ordalo-run's HTTP page. Frames that
// have passed every module are offered by the frame-done callback; a picture
// (with its detections) is kept only for a stream someone has asked for in
// the last seconds, at most `fps` times a second, and encoded to JPEG on the
// asking thread, never on the frame path. When nobody asks, an offer costs
// one atomic load.
#ifndef ORDALO_TOOLS_RUN_HTTP_PREVIEW_H_
#define ORDALO_TOOLS_RUN_HTTP_PREVIEW_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_frame.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ordalo {
namespace run {

class PreviewTap {
 public:
  // `fps`: pictures kept per second and stream (above 0); `max_width`: the
  // width of the JPEGs, at most (pictures are never scaled up).
  PreviewTap(double fps, int max_width);

  // A frame has passed every module. On the thread that completed it; never
  // blocks for longer than a copy of a picture's handle.
  void Offer(ODFrameInfo& frame);

  // The latest JPEG of `stream` into `*jpeg`; false when there is none yet
  // (the stream has been asked for from now on) or no encoder is installed.
  // Any thread.
  bool Latest(const std::string& stream, std::string* jpeg);

  // Streams asked for within this long keep getting pictures; their last
  // picture is kept this much longer.
  static constexpr std::chrono::seconds kWatchedFor{10};
  static constexpr std::chrono::seconds kForgottenAfter{60};

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    frames::VideoFrame picture;  // null buffer: nothing new since the last encoding
    frames::Detections boxes;
    bool has_boxes = false;
    Clock::time_point kept_at;
    Clock::time_point asked_at;
    std::string jpeg;  // the latest encoding
  };

  const Clock::duration interval_;
  const int max_width_;
  // Whether any stream is watched: the frame path's only look when none is.
  std::atomic<int64_t> watched_until_ns_{0};

  std::mutex mutex_;  // guards kept_; never held while a picture is encoded
  std::map<std::string, Kept> kept_ ORDALO_GUARDED_BY(mutex_);
  // One encoding at a time: clients asking together share it.
  std::mutex encode_mutex_;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_HTTP_PREVIEW_H_
