// Tracker: follows the detections of each stream across its frames and gives
// every object a track id that stays with it, either by overlap with the
// object's last box ("iou") or by overlap with the box a constant-velocity
// Kalman filter predicts for it ("sort"), detections being paired with
// tracks by an optimal assignment on that overlap.
//
// The tracked boxes go into a record of their own, frames::kTracks, next to
// the detections they come from: a record is not changed once handed on, and
// a module beside the tracker may be reading the detections meanwhile.
#ifndef ORDALO_MODULES_VISION_TRACKER_H_
#define ORDALO_MODULES_VISION_TRACKER_H_

#include <ordalo/frames/detections.h>
#include <ordalo/frames/key.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kalman_box.h"

namespace ordalo {
namespace vision {

enum class TrackerAlgorithm {
  kIou,   // a track's prediction is its last box
  kSort,  // a track's prediction comes from its Kalman filter
};

struct TrackerOptions {
  TrackerAlgorithm algorithm = TrackerAlgorithm::kSort;
  // The least IoU of a detection with a track's prediction for the two to be paired.
  double iou_threshold = 0.3;
  // Frames in a row a track survives without a detection; one more ends it.
  int max_age = 30;
  // Frames in a row a new track must be matched before it gets an id and is reported.
  int min_hits = 3;
  // Pairs a detection only with a track of the same class_id and label.
  bool per_class = true;
};

// The tracks of one stream. Frames are given in order, one Update each.
class BoxTracker {
 public:
  explicit BoxTracker(const TrackerOptions& options) : options_(options) {}

  // Tracks the boxes of one frame and returns those that belong to a
  // reported track, with its id and age. Boxes without area are not tracked.
  frames::Detections Update(const frames::Detections& found);

 private:
  struct Track {
    Track(const frames::Box& box, const BoxF& where, int64_t frame)
        : first_frame(frame),
          class_id(box.class_id),
          label(box.label),
          last(where),
          filter(where),
          prediction(where) {}

    int64_t id = -1;  // -1 until reported
    int64_t first_frame = 0;
    int streak = 0;  // frames in a row matched (until reported)
    int misses = 0;  // frames in a row without a match
    int class_id = -1;
    std::string label;
    BoxF last;
    KalmanBox filter;
    BoxF prediction;
  };

  TrackerOptions options_;
  std::vector<Track> tracks_;
  int64_t frame_ = 0;
  int64_t next_id_ = 1;
};

}  // namespace vision
}  // namespace ordalo

#endif  // ORDALO_MODULES_VISION_TRACKER_H_
