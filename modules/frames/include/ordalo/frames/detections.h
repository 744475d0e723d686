// What an analysis module found in a frame, in the form every result consumer
// reads: the overlay draws it, the broker and file sinks publish it. A module
// stores one `Detections` record under `kDetections`; consumers that find no
// such record skip the frame.
//
//   frames::Detections found;
//   found.frame_width = picture->width;
//   found.frame_height = picture->height;
//   found.boxes.push_back(frames::Box(120, 80, 32, 32, "motion", 0.9f));
//   frames::kDetections.Put(*frame, std::move(found));
#ifndef ORDALO_FRAMES_DETECTIONS_H_
#define ORDALO_FRAMES_DETECTIONS_H_

#include <ordalo/frames/key.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ordalo {
namespace frames {

// One named value a module attaches to a box ("color": "red").
struct Attribute {
  std::string name;
  std::string value;
};

// One object found: a box in pixels of the picture its Detections refer to
// (origin top left), what it is, and how sure the module is (0 to 1).
struct Box {
  Box() = default;
  Box(int x_, int y_, int width_, int height_, std::string label_ = std::string(),
      float score_ = 1.0f)
      : x(x_), y(y_), width(width_), height(height_), label(std::move(label_)), score(score_) {}

  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::string label;
  float score = 1.0f;     // the confidence
  int class_id = -1;      // the detector's class number; -1 when it has none
  int64_t track_id = -1;  // the object's identity across frames; -1 until tracked
  int track_age = 0;      // frames since the track began (0 on its first), when tracked
  std::vector<Attribute> attributes;
};

// Everything found in one frame; no boxes means the module looked and found
// nothing. `frame_width` x `frame_height` is the size of the picture the
// boxes are in: a consumer drawing on a picture of another size scales them.
struct Detections {
  std::vector<Box> boxes;
  int frame_width = 0;
  int frame_height = 0;
};

// `box` in a picture of `width` x `height` pixels instead of the one
// `detections` refers to; unchanged when either size is unknown (0).
Box ScaledBox(const Box& box, const Detections& detections, int width, int height);

inline constexpr Key<Detections> kDetections{"ordalo.detections", "detections"};
// The boxes of the objects being tracked in a frame (Tracker): the detections
// of that frame that belong to a reported track, unchanged but for their
// track_id and track_age, in the detections' order and the same picture size.
// A record of its own: a module beside the tracker may be reading the
// detections meanwhile. Consumers of boxes take it before kDetections.
inline constexpr Key<Detections> kTracks{"ordalo.tracks", "tracks"};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_DETECTIONS_H_
