// What an analysis module found in a frame, in a form every result consumer
// reads: the overlay draws it, the broker and file sinks publish it. A module
// stores one `Detections` record in the frame's collection under
// `kDetectionsTag`; consumers that find no such record skip the frame.
//
//   results::Detections found;
//   found.frame_width = 640;
//   found.frame_height = 480;
//   found.boxes.push_back({120, 80, 32, 32, "motion", 0.9f});
//   frame->collection.Add(results::kDetectionsTag, found);
//
// Header only; the target `ordalo::results` carries just this include path.
#ifndef ORDALO_RESULTS_DETECTIONS_H_
#define ORDALO_RESULTS_DETECTIONS_H_

#include <string>
#include <vector>

namespace ordalo {
namespace results {

// The collection tag of a frame's `Detections`.
inline constexpr char kDetectionsTag[] = "ordalo.detections";

// One object found: a box in pixels of the picture the source delivered
// (origin top left), what it is, and how sure the module is (0 to 1).
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::string label;
  float score = 1.0f;
};

// Everything found in one frame; no boxes means the module looked and found
// nothing. The frame size is the size the boxes refer to.
struct Detections {
  std::vector<Box> boxes;
  int frame_width = 0;
  int frame_height = 0;
};

}  // namespace results
}  // namespace ordalo

#endif  // ORDALO_RESULTS_DETECTIONS_H_
