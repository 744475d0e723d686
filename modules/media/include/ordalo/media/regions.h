// The regions a counting module watches and their counts as of one frame,
// for Overlay to draw: lines with the objects counted across them each way,
// and polygon zones with the objects in them now. The counting module stores
// one record per frame under `kRegions`; frames without it are drawn without
// regions.
//
//   media::Regions regions;
//   regions.frame_width = picture->width;  // the coordinates' own picture size
//   regions.frame_height = picture->height;
//   regions.lines.push_back({"door", {400, 180}, {400, 430}, in, out});
//   regions.zones.push_back({"plaza", {{460, 200}, {620, 190}, {700, 340}, {480, 360}}, 3});
//   media::kRegions.Put(*frame, std::move(regions));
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
namespace media {

// A point in the coordinates of the record's picture size, origin top left.
struct RegionPoint {
  double x = 0;
  double y = 0;
};

// A counting line from `p1` to `p2` and the crossings counted so far each
// way: "in" from its left to its right, looking from `p1` to `p2` on the
// picture (y growing downwards), "out" the other way. Overlay draws an arrow
// from its middle towards the side objects go in to.
struct RegionLine {
  std::string name;
  RegionPoint p1;
  RegionPoint p2;
  int64_t in = 0;
  int64_t out = 0;
};

// A zone (a polygon, its corners in order, closed from the last to the first)
// and how many objects are in it in this frame.
struct RegionZone {
  std::string name;
  std::vector<RegionPoint> polygon;
  int64_t occupancy = 0;
};

// `frame_width` x `frame_height` is the size the coordinates refer to: a
// picture of another size gets them scaled (1 x 1 for coordinates normalized
// to 0..1); unscaled when either is 0.
struct Regions {
  std::vector<RegionLine> lines;
  std::vector<RegionZone> zones;
  int frame_width = 0;
  int frame_height = 0;
};

inline constexpr frames::Key<Regions> kRegions{"ordalo.regions", "regions"};

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MEDIA_REGIONS_H_
