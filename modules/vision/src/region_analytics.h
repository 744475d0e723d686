// RegionAnalytics: counts tracked objects at lines and in zones of each
// stream, and tells what happened as frames::Events in the frame it happened
// in.
//
// Reads tracked detections (boxes with `track_id` >= 0; others are ignored)
// and frames::kFrameTime when a frame has it; writes frames::kEvents into
// each frame that had events, and frames::kRegions (the lines and zones in
// the detections' pixels, with their figures) into every frame. Each object
// is placed at the bottom centre of
// its box, where it stands. One module holds both lines and zones: a frame
// has one events record, which one module writes.
//
// Parameters (custom_params):
//   lines       JSON array of lines: [{"name":"door","points":[[x1,y1],[x2,y2]]}]. An
//               object crossing a line from its left to its right, looking from
//               its first point to its second on the picture, goes "in"; the
//               other way, "out". A line drawn left to right thus counts objects
//               going down the picture as "in". Only crossings through the
//               segment count, not around its ends.
//   zones       JSON array of polygons: [{"name":"bench","points":[[x,y],[x,y],[x,y],...]}]
//               (at least 3 points, in order around the zone). An object first
//               seen inside a zone enters it too. Names are unique among lines
//               and zones; at least one line or zone is needed.
//   normalized  false (default): coordinates are pixels of the picture the
//               detections refer to (their frame_width x frame_height); true:
//               fractions of its width and height, 0 to 1, whatever its size.
//   inertia     frames an object must stay on the other side of a line, or
//               inside (outside) a zone, before its crossing, entry (exit)
//               counts (3); a frame on the line itself breaks the run. An object
//               that jitters on a line or zone border counts nothing.
//   once_per_track  true (default): a track counts at most once per line, at
//               its first crossing; false: every crossing counts.
//   labels      only boxes of these labels count (default: every label).
//   max_gap     frames a track may go unseen and still be the same object
//               (30); after that it is forgotten, and leaves the zones it was in.
//   loiter_seconds  an object that stays longer in a zone is loitering: one
//               event per stay (0, default: off).
//   max_occupancy   a zone holding more objects than this for crowd_seconds is
//               overcrowded: one event per episode, which ends when the
//               occupancy falls back to max_occupancy (0, default: off).
//   crowd_seconds   see max_occupancy (0: at once).
//
// Time is the stream time in seconds from the frame's frames::FrameTime;
// without one, the frame's time stamp is taken as seconds.
//
// Counts (frames::ModuleStatus::GetCounts), per stream and region: lines
// "in" and "out", over all labels and per label; zones "entered" and "left"
// (also per label), "occupancy" (now), "peak" (the most at once),
// "loitering" and "overcrowded" (events).
#ifndef ORDALO_MODULES_VISION_REGION_ANALYTICS_H_
#define ORDALO_MODULES_VISION_REGION_ANALYTICS_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/events.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/module_status.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ordalo {
namespace vision {

using frames::RegionPoint;

// A named line (two points) or zone (three points or more).
struct Region {
  std::string name;
  std::vector<RegionPoint> points;
};

// Reads a JSON array of {"name": text, "points": [[x, y], ...]} with
// `min_points` points or more (exactly 2 when `min_points` is 2: a line).
// False, with the reason in `*error`, when the text is not such an array or
// a name is empty or repeated.
bool ParseRegions(const std::string& text, size_t min_points, std::vector<Region>* out,
                  std::string* error);

// Which side of the line a -> b point p is on, looking from a to b on a
// picture whose y grows downwards: 1 right, -1 left, 0 on the line.
int SideOfLine(RegionPoint a, RegionPoint b, RegionPoint p);
// Whether the step p -> q meets the segment a -> b (ends included).
bool StepMeetsSegment(RegionPoint p, RegionPoint q, RegionPoint a, RegionPoint b);
// Whether p is inside the polygon (even-odd rule; a point on its border may
// fall either way).
bool InsidePolygon(const std::vector<RegionPoint>& polygon, RegionPoint p);

class RegionAnalytics : public frames::ContractModule, public frames::ModuleStatus {
 public:
  // Registered as "RegionAnalytics".
  explicit RegionAnalytics(const std::string& name);

  // Updates the stream's lines and zones with the frame's tracked boxes and
  // stores the events, if any. -1 for a frame without detections, or whose
  // detections have no picture size while the coordinates are normalized.
  int Process(std::shared_ptr<ODFrameInfo> frame) override;

  std::vector<frames::Count> GetCounts() const override;

 protected:
  // Lines and zones that cannot be used together: none at all, a name used
  // twice, normalized coordinates outside 0..1.
  bool CheckParams(const ModuleParamSet& params) const override;
  bool OnOpen(const ModuleParamSet& params) override;

 private:
  // One line's figures in one stream.
  struct LineCounts {
    int64_t in = 0;
    int64_t out = 0;
    std::map<std::string, std::pair<int64_t, int64_t>> by_label;  // in, out
  };
  struct ZoneCounts {
    int64_t entered = 0;
    int64_t left = 0;
    int64_t occupancy = 0;
    int64_t peak = 0;
    int64_t loitering = 0;
    int64_t overcrowded = 0;
    std::map<std::string, std::pair<int64_t, int64_t>> by_label;  // entered, left
  };
  struct StreamCounts {
    std::vector<LineCounts> lines;
    std::vector<ZoneCounts> zones;
  };
  // A track's way across one line.
  struct LineTrack {
    int side = 0;          // the side it is known to be on; 0 until seen off the line
    RegionPoint last;      // where it was last seen on that side
    int pending = 0;       // frames seen on the other side since
    bool through = false;  // its step to the other side met the segment
    bool counted = false;
  };
  struct ZoneTrack {
    bool inside = false;
    int pending = 0;  // frames seen on the other side of the border since
    double pending_since = 0;
    double entered_at = 0;
    bool loiter_reported = false;
  };
  struct Track {
    int64_t last_seen = 0;  // frame number in the stream
    std::string label;
    int class_id = -1;
    std::vector<LineTrack> lines;
    std::vector<ZoneTrack> zones;
  };
  struct Crowd {
    bool over = false;  // occupancy above max_occupancy
    double since = 0;
    bool reported = false;
  };
  struct StreamState {
    int64_t frames = 0;
    bool unsized_logged = false;
    bool clash_logged = false;
    std::unordered_map<int64_t, Track> tracks;
    std::vector<Crowd> crowds;
    StreamCounts counts;
  };

  // An event of `track` (null for none) at the frame's time.
  static frames::Event MakeEvent(frames::Event::Kind kind, const std::string& region,
                                 const Track* track, int64_t id, double now, bool timed,
                                 int64_t pts);
  // `at` is the event of this track and frame, to be completed.
  void UpdateLine(size_t index, RegionPoint p, Track* track, StreamState* state,
                  const frames::Event& at, std::vector<frames::Event>* events) const;
  void UpdateZone(size_t index, bool inside, Track* track, StreamState* state,
                  const frames::Event& at, std::vector<frames::Event>* events) const;
  // The track leaves zone `index`, having gone out at `when`.
  static void Leave(size_t index, double when, const frames::Event& at, const Track& track,
                    const std::string& region, StreamState* state,
                    std::vector<frames::Event>* events);
  bool Counted(const std::string& label) const;

  // The parameters, and the lines and zones Open read from them.
  std::string lines_text_ = "[]";
  std::string zones_text_ = "[]";
  // Written by Open under counts_mutex_, read by Process and GetCounts.
  std::vector<Region> lines_;
  std::vector<Region> zones_;
  bool normalized_ = false;
  int inertia_ = 3;
  bool once_per_track_ = true;
  std::vector<std::string> labels_;
  int max_gap_ = 30;
  double loiter_seconds_ = 0;
  int max_occupancy_ = 0;
  double crowd_seconds_ = 0;

  frames::PerStream<StreamState> state_{this};

  // The figures GetCounts reports, copied from each stream's state when they
  // change; they outlive the stream's state, until the next Open.
  mutable std::mutex counts_mutex_;
  std::vector<std::pair<std::string, StreamCounts>> counts_ ORDALO_GUARDED_BY(counts_mutex_);
};

}  // namespace vision
}  // namespace ordalo

#endif  // ORDALO_MODULES_VISION_REGION_ANALYTICS_H_
