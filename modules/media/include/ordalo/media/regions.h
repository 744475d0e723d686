// The lines and zones a counting module watches in a stream, with what they
// have counted so far, as the module stores them in every frame it passes
// (frames::kRegions): what Overlay draws. Frames without the record are drawn
// without regions.
//
//   frames::Regions regions;
//   regions.frame_width = found->frame_width;  // the points' own picture size
//   regions.frame_height = found->frame_height;
//   frames::RegionView door;
//   door.shape = frames::RegionView::Shape::kLine;
//   door.name = "door";
//   door.points = {{400, 460}, {400, 180}};
//   door.in = 3;
//   regions.regions.push_back(std::move(door));
//   frames::kRegions.Put(*frame, std::move(regions));
//
// Header only, on the frame vocabulary alone: a module that writes the record
// needs neither FFmpeg nor this library.
#ifndef ORDALO_MEDIA_REGIONS_H_
#define ORDALO_MEDIA_REGIONS_H_

#include <ordalo/frames/key.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ordalo {
namespace frames {

// A point of a line or zone, in pixels (fractions allowed).
struct RegionPoint {
  double x = 0;
  double y = 0;
};

// One line or zone a module watches, and its figures so far in the stream.
struct RegionView {
  enum class Shape { kLine, kZone };
  Shape shape = Shape::kLine;
  std::string name;
  // In pixels of the picture of Regions::frame_width x frame_height: a line's
  // two points (first to second: "in" is to the right), a zone's corners.
  std::vector<RegionPoint> points;
  int64_t in = 0;  // lines
  int64_t out = 0;
  int64_t entered = 0;  // zones
  int64_t left = 0;
  int64_t occupancy = 0;
};

// The lines and zones of a frame's stream with their figures after that
// frame: what an overlay draws. A consumer drawing on a picture of another
// size scales the points, as frames::ScaledBox does boxes.
struct Regions {
  std::vector<RegionView> regions;
  int frame_width = 0;
  int frame_height = 0;
};

inline constexpr Key<Regions> kRegions{"ordalo.regions", "regions"};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_MEDIA_REGIONS_H_
