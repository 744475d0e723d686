/*
 * Follows tracked boxes from frame to frame and turns their movement into line crossings, zone
 * entries and exits, loitering and overcrowding, with running counts per stream. CheckParams and
 * OnOpen read the same region texts through ParseRegions, and OnOpen keeps the result that Process
 * then works from. For a frame, Process reduces a box to one point, passes it through UpdateLine
 * and UpdateZone, forgets stale tracks, and then judges crowding, so that crowding sees the final
 * occupancy. The working counts live in the stream's state; a copy goes into `counts_` under
 * `counts_mutex_`, which is what GetCounts reads from other threads.
 */
#include "region_analytics.h"

#include <ordalo/frames/frame_time.h>
#include <ordalo/ordalo_logging.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "vision_common.h"

namespace ordalo {
namespace vision {

namespace {

using Kind = frames::Event::Kind;

// The z part of the cross product of o->a and o->b: its sign tells on which side of the line
// through o and a the point b lies, and 0 means on it. With o (0, 0), a (10, 0) and b (5, 5) it is
// 10 * 5 - 0 * 5 = 50; as y grows downwards in a picture, that positive side is below a line drawn
// from left to right.
double Cross(RegionPoint o, RegionPoint a, RegionPoint b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

int Sign(double value) { return value > 0 ? 1 : (value < 0 ? -1 : 0); }

const char kRegionsAccepted[] = R"([{"name": text, "points": [[x, y], ...]}, ...])";

}  // namespace

// `min_points` of 2 means exactly two points (a line); a larger value is a lower limit (a
// polygon). The regions are gathered in a local list and moved to `*out` at the end, so a failure
// leaves `*out` untouched and describes the first problem in `*error`.
bool ParseRegions(const std::string& text, size_t min_points, std::vector<Region>* out,
                  std::string* error) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) {
    *error = std::string("not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError());
    return false;
  }
  if (!doc.IsArray()) {
    *error = "not a JSON array";
    return false;
  }
  std::vector<Region> regions;
  std::set<std::string> names;
  for (const auto& item : doc.GetArray()) {
    // Counts from 1. Every earlier entry has been pushed by now, as a bad one ends the parse, so
    // the size gives the position.
    const std::string which = "entry " + std::to_string(regions.size() + 1);
    if (!item.IsObject() || !item.HasMember("name") || !item["name"].IsString() ||
        !item.HasMember("points") || !item["points"].IsArray()) {
      *error = which + " is not an object with a \"name\" and \"points\"";
      return false;
    }
    Region region;
    region.name = item["name"].GetString();
    // The emptiness test comes first, and insert() then both records the name and reveals a
    // repeat. Names must be unique because events and counts refer to a region by name alone.
    if (region.name.empty() || !names.insert(region.name).second) {
      *error = which + " has an empty or repeated name [" + region.name + "]";
      return false;
    }
    for (const auto& point : item["points"].GetArray()) {
      if (!point.IsArray() || point.Size() != 2 || !point[0].IsNumber() || !point[1].IsNumber()) {
        *error = "[" + region.name + "] has a point that is not [x, y]";
        return false;
      }
      region.points.push_back(RegionPoint{point[0].GetDouble(), point[1].GetDouble()});
    }
    const size_t count = region.points.size();
    if (min_points == 2 ? count != 2 : count < min_points) {
      *error = "[" + region.name + "] has " + std::to_string(count) + " points, not " +
               (min_points == 2 ? std::string("2") : std::to_string(min_points) + " or more");
      return false;
    }
    regions.push_back(std::move(region));
  }
  *out = std::move(regions);
  return true;
}

int SideOfLine(RegionPoint a, RegionPoint b, RegionPoint p) { return Sign(Cross(a, b, p)); }

// Whether the step p->q meets the segment a-b: the ends of each must not lie strictly on the same
// side of the other. Touching counts, since a product of 0 passes. UpdateLine calls it with p and
// q strictly on opposite sides of the line, so there the first product decides. For a (0, 0) and b
// (10, 0), the step (12, -1) to (12, 1) gives crosses of 24 and 4, the same sign: it went around
// the end.
bool StepMeetsSegment(RegionPoint p, RegionPoint q, RegionPoint a, RegionPoint b) {
  return Sign(Cross(p, q, a)) * Sign(Cross(p, q, b)) <= 0 &&
         Sign(Cross(a, b, p)) * Sign(Cross(a, b, q)) <= 0;
}

// Even-odd rule: counts the edges that a ray from p towards larger x crosses, and an odd number
// means inside. `j` trails `i` and starts at the last point, so the polygon closes itself and may
// run in either direction. In the square (0, 0) to (10, 10), the point (5, 5) crosses the edge at
// x = 10 but not the one at x = 0, so it is inside.
bool InsidePolygon(const std::vector<RegionPoint>& polygon, RegionPoint p) {
  bool inside = false;
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const RegionPoint& a = polygon[i];
    const RegionPoint& b = polygon[j];
    // The first test skips horizontal edges, so the division never meets a zero height. Comparing
    // both ends with the same strict `>` makes a vertex at p's height count for its two edges
    // consistently, rather than twice for a ray passing through it.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

RegionAnalytics::RegionAnalytics(const std::string& name) : ContractModule(name, kLogCategory) {
  contract()
      .Describe("Counts tracked objects crossing lines and staying in zones; writes their events.")
      .ReadsOneOf(frames::kTracks, frames::kDetections)
      .ReadsIfPresent(frames::kFrameTime, "the stream time of the events")
      .Writes(frames::kEvents, "only into frames that had events")
      .Writes(frames::kRegions, "the lines and zones with their counts, for drawing");
  // Read as texts and parsed by CheckParams, which can say what is wrong
  // with them in the one line it logs.
  contract().Param("lines", std::string("lines to count crossings of: ") + kRegionsAccepted,
                   &lines_text_);
  contract().Param("zones", std::string("polygons to watch: ") + kRegionsAccepted, &zones_text_);
  contract().Param("normalized", "true: coordinates are fractions of the picture's size",
                   &normalized_);
  contract()
      .Param("inertia", "frames on the new side before a crossing, entry or exit counts", &inertia_)
      .Range(1, 10000);
  contract().Param("once_per_track", "true: a track counts once per line", &once_per_track_);
  contract().Param("labels", "only boxes of these labels count (default: all)", &labels_);
  contract()
      .Param("max_gap", "frames a track may go unseen before it is forgotten", &max_gap_)
      .Range(1, 1000000);
  contract()
      .Param("loiter_seconds", "a stay in a zone longer than this is loitering (0: off)",
             &loiter_seconds_)
      .Range(0, 1e9);
  contract()
      .Param("max_occupancy", "a zone holding more than this is overcrowded (0: off)",
             &max_occupancy_)
      .Range(0, 1000000);
  contract()
      .Param("crowd_seconds", "how long a zone must be overcrowded before it is told",
             &crowd_seconds_)
      .Range(0, 1e9);
}

// Goes on after a problem where it can, so that one attempt to open logs as many mistakes as
// possible. It works on the raw parameters and its own parsed copies, and changes no member.
bool RegionAnalytics::CheckParams(const ModuleParamSet& params) const {
  std::vector<Region> lines, zones;
  bool ok = true;
  for (auto which : {std::make_pair("lines", &lines), std::make_pair("zones", &zones)}) {
    auto found = params.find(which.first);
    if (found == params.end()) continue;
    std::string error;
    if (!ParseRegions(found->second, std::string(which.first) == "lines" ? 2 : 3, which.second,
                      &error)) {
      LOGE(VISION) << "[" << GetName() << "]: parameter [" << which.first << "] must be "
                   << kRegionsAccepted << ": " << error;
      ok = false;
    }
  }
  // The checks below need both lists whole, so a text that failed to parse ends the check here.
  if (!ok) return false;
  if (lines.empty() && zones.empty()) {
    LOGE(VISION) << "[" << GetName() << "]: needs at least one line (parameter [lines]) or zone "
                 << "(parameter [zones])";
    return false;
  }
  // ParseRegions rules out repeats within one list; this rules them out between the two, since
  // GetCounts and the events do not say whether a name is a line or a zone.
  std::set<std::string> names;
  for (const Region& line : lines) names.insert(line.name);
  for (const Region& zone : zones) {
    if (names.count(zone.name) != 0) {
      LOGE(VISION) << "[" << GetName() << "]: [" << zone.name << "] names both a line and a zone";
      ok = false;
    }
  }
  bool normalized = false;
  auto flag = params.find("normalized");
  if (flag != params.end()) normalized = flag->second == "true";
  if (normalized) {
    for (const auto* regions : {&lines, &zones}) {
      for (const Region& region : *regions) {
        for (const RegionPoint& p : region.points) {
          if (p.x < 0 || p.x > 1 || p.y < 0 || p.y > 1) {
            LOGE(VISION) << "[" << GetName() << "]: [" << region.name
                         << "] has a point outside 0..1, with [normalized] true";
            ok = false;
            // Leaves the loop over this region's points only: one message per region, and the
            // other regions are still checked.
            break;
          }
        }
      }
    }
  }
  return ok;
}

bool RegionAnalytics::OnOpen(const ModuleParamSet& /*params*/) {
  // CheckParams has found both texts sound.
  std::string error;
  std::vector<Region> lines, zones;
  // A parameter that was not given is parsed here from its member's initial text, which
  // CheckParams does not look at, so that text has to be a valid array as well.
  if (!ParseRegions(lines_text_, 2, &lines, &error) ||
      !ParseRegions(zones_text_, 3, &zones, &error)) {
    return false;
  }
  // Under the lock: GetCounts names the regions, from any thread.
  std::lock_guard<std::mutex> lock(counts_mutex_);
  lines_ = std::move(lines);
  zones_ = std::move(zones);
  counts_.clear();
  return true;
}

bool RegionAnalytics::Counted(const std::string& label) const {
  return labels_.empty() || std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

// Fills the fields that the kinds of event share. `track` is null for an event about a zone as a
// whole, which then keeps the default label and class. `now` is in seconds when `timed` is true
// and the frame's bare timestamp otherwise.
frames::Event RegionAnalytics::MakeEvent(Kind kind, const std::string& region, const Track* track,
                                         int64_t id, double now, bool timed, int64_t pts) {
  frames::Event event;
  event.kind = kind;
  event.region = region;
  event.track_id = id;
  if (track != nullptr) {
    event.label = track->label;
    event.class_id = track->class_id;
  }
  event.time = now;
  event.timed = timed;
  event.pts = pts;
  return event;
}

// `t.side` is the last confirmed side and `t.last` the last point seen there; `t.pending` counts
// consecutive frames on the other side. A crossing is confirmed when `pending` reaches `inertia_`:
// with 3, two frames across and one back count nothing, and the run starts over.
void RegionAnalytics::UpdateLine(size_t index, RegionPoint p, Track* track, StreamState* state,
                                 const frames::Event& at,
                                 std::vector<frames::Event>* events) const {
  const Region& line = lines_[index];
  LineTrack& t = track->lines[index];
  const int side = SideOfLine(line.points[0], line.points[1], p);
  // A track with no side yet adopts the first one it is seen on without counting. A point exactly
  // on the line does not replace `t.last`, which therefore stays strictly off the line, as the
  // step test below relies on.
  if (t.side == 0 || side == t.side) {
    if (side != 0) {
      t.side = side;
      t.last = p;
    }
    t.pending = 0;
    return;
  }
  if (side == 0) {
    // On the line is on neither side: the run on the new side starts again.
    t.pending = 0;
    return;
  }
  // Decided once, on the first frame of the run, when the step over the line happens; by the time
  // it is confirmed the object may be well past the segment's end. `t.last` stays put during the
  // run, so it is still the point before the step.
  if (t.pending == 0) t.through = StepMeetsSegment(t.last, p, line.points[0], line.points[1]);
  if (++t.pending < inertia_) return;
  // Confirmed on the new side; a way around the segment's end counts nothing.
  t.side = side;
  t.last = p;
  t.pending = 0;
  // Placed after the side is updated: a passage that is not counted must still move the track to
  // its new side, or the way back would go unnoticed and the next direction would be wrong.
  if (!t.through || (t.counted && once_per_track_)) return;
  t.counted = true;
  // The positive side of Cross is "in". For a line from (0, 5) to (10, 5), an object arriving at
  // (5, 8) gives 10 * 3 = 30, so moving down the picture is "in"; swapping the line's two points
  // swaps the directions.
  const bool in = side > 0;
  LineCounts& counts = state->counts.lines[index];
  auto& by_label = counts.by_label[track->label];
  ++(in ? counts.in : counts.out);
  ++(in ? by_label.first : by_label.second);
  frames::Event event = at;
  event.kind = Kind::kLineCrossed;
  event.region = line.name;
  event.direction = in ? "in" : "out";
  event.in = counts.in;
  event.out = counts.out;
  events->push_back(std::move(event));
}

// Books the end of a stay, for a confirmed exit and for a forgotten track alike. The track must be
// inside the zone, or the occupancy would drop without an entry to match. It does not clear
// `inside`: the caller does that or erases the track.
void RegionAnalytics::Leave(size_t index, double when, const frames::Event& at, const Track& track,
                            const std::string& region, StreamState* state,
                            std::vector<frames::Event>* events) {
  const ZoneTrack& t = track.zones[index];
  ZoneCounts& counts = state->counts.zones[index];
  --counts.occupancy;
  ++counts.left;
  ++counts.by_label[track.label].second;
  frames::Event event = at;
  event.kind = Kind::kZoneLeft;
  event.region = region;
  event.occupancy = counts.occupancy;
  // The stay ends at `when`, which may be earlier than the event's own time. Entered at 10, first
  // seen outside at 25 and confirmed at 27 gives a duration of 15 in an event timed 27. A clock
  // that steps back gives 0, not a negative stay.
  event.duration = std::max(0.0, when - t.entered_at);
  events->push_back(std::move(event));
}

// Entry and exit share one counter: `pending` counts the consecutive frames that disagree with the
// confirmed state, and one frame that agrees resets it. `pending_since` keeps the time of the
// first of them, so that waiting for `inertia_` frames shortens or lengthens no stay.
void RegionAnalytics::UpdateZone(size_t index, bool inside, Track* track, StreamState* state,
                                 const frames::Event& at,
                                 std::vector<frames::Event>* events) const {
  const Region& zone = zones_[index];
  ZoneTrack& t = track->zones[index];
  const double now = at.time;
  if (inside == t.inside) {
    t.pending = 0;
  } else {
    if (t.pending == 0) t.pending_since = now;
    if (++t.pending >= inertia_) {
      t.pending = 0;
      if (inside) {
        t.inside = true;
        // The stay began when the object first came in.
        t.entered_at = t.pending_since;
        t.loiter_reported = false;
        ZoneCounts& counts = state->counts.zones[index];
        ++counts.occupancy;
        ++counts.entered;
        ++counts.by_label[track->label].first;
        counts.peak = std::max(counts.peak, counts.occupancy);
        frames::Event event = at;
        event.kind = Kind::kZoneEntered;
        event.region = zone.name;
        event.occupancy = counts.occupancy;
        events->push_back(std::move(event));
      } else {
        // Before `inside` is cleared and with the first moment outside as the end of the stay;
        // Leave reads `entered_at` from the track.
        Leave(index, t.pending_since, at, *track, zone.name, state, events);
        t.inside = false;
      }
    }
  }
  // Checked after the entry, so a backdated stay can be reported in the same frame that confirms
  // it. `loiter_reported` limits this to one event per stay, and a new entry resets it. An object
  // whose exit is still pending counts as inside here.
  if (t.inside && loiter_seconds_ > 0 && !t.loiter_reported &&
      now - t.entered_at >= loiter_seconds_) {
    t.loiter_reported = true;
    ZoneCounts& counts = state->counts.zones[index];
    ++counts.loitering;
    frames::Event event = at;
    event.kind = Kind::kLoitering;
    event.region = zone.name;
    event.occupancy = counts.occupancy;
    event.duration = now - t.entered_at;
    events->push_back(std::move(event));
  }
}

int RegionAnalytics::Process(std::shared_ptr<ODFrameInfo> frame) {
  // Tracked boxes; the first key a frame has.
  const frames::Detections* found = RequireOneOf(*frame, frames::kTracks, frames::kDetections);
  if (found == nullptr) return -1;
  StreamState& state = state_[frame->stream_id];
  // The state of a new stream gets one slot per line and zone, because the update methods index
  // these lists without checking.
  if (state.frames == 0) {
    state.counts.lines.resize(lines_.size());
    state.counts.zones.resize(zones_.size());
    state.crowds.resize(zones_.size());
  }
  // Frames count from 1, which leaves 0 in `last_seen` free to mean a track just created.
  const int64_t frame_number = ++state.frames;
  double scale_x = 1, scale_y = 1;
  if (normalized_) {
    if (found->frame_width <= 0 || found->frame_height <= 0) {
      if (!state.unsized_logged) {
        LOGE(VISION) << "[" << GetName() << "]: the detections of stream [" << frame->stream_id
                     << "] do not say the size of their picture, which normalized coordinates "
                     << "need";
        state.unsized_logged = true;
      }
      return -1;
    }
    // Boxes are in pixels and the regions in fractions, so points are scaled down to fractions
    // before any test. For a picture 1920 wide, an x of 960 becomes 0.5.
    scale_x = 1.0 / found->frame_width;
    scale_y = 1.0 / found->frame_height;
  }
  const frames::FrameTime* clock = frames::kFrameTime.Find(*frame);
  const bool timed = clock != nullptr && clock->known();
  // Without a known frame time the timestamp stands in, and durations and the limits given in
  // seconds are then compared in its units; `timed` tells the reader of an event which case
  // applies.
  double now = static_cast<double>(frame->timestamp);
  if (timed) {
    // A copy, so that setting `pts` leaves the frame's own record as it was.
    frames::FrameTime at = *clock;
    at.pts = frame->timestamp;
    now = at.seconds();
  }

  std::vector<frames::Event> events;
  for (const frames::Box& box : found->boxes) {
    // Skipped before the track is looked up, so boxes without a track number or with a label that
    // does not count create no track and do not keep one alive.
    if (box.track_id < 0 || !Counted(box.label)) continue;
    Track& track = state.tracks[box.track_id];
    if (track.last_seen == 0) {
      track.lines.resize(lines_.size());
      track.zones.resize(zones_.size());
    }
    track.last_seen = frame_number;
    track.label = box.label;
    track.class_id = box.class_id;
    // Where the object stands: the bottom centre of its box.
    const RegionPoint p{(box.x + box.width / 2.0) * scale_x,
                        static_cast<double>(box.y + box.height) * scale_y};
    // A template with the common fields; UpdateLine and UpdateZone copy it and set the kind and
    // region themselves.
    const frames::Event at =
        MakeEvent(Kind::kLineCrossed, "", &track, box.track_id, now, timed, frame->timestamp);
    for (size_t i = 0; i < lines_.size(); ++i) {
      UpdateLine(i, p, &track, &state, at, &events);
    }
    for (size_t i = 0; i < zones_.size(); ++i) {
      UpdateZone(i, InsidePolygon(zones_[i].points, p), &track, &state, at, &events);
    }
  }
  // Tracks unseen too long are gone, and leave the zones they were in.
  for (auto it = state.tracks.begin(); it != state.tracks.end();) {
    // Runs after the boxes, so tracks seen in this frame have a gap of 0. With `max_gap_` 30, a
    // track last seen in frame 100 is kept up to frame 130 and goes in frame 131. Until then it
    // still counts towards occupancy; if its number comes back later, it starts as a new track.
    if (frame_number - it->second.last_seen <= max_gap_) {
      ++it;
      continue;
    }
    const frames::Event at =
        MakeEvent(Kind::kZoneLeft, "", &it->second, it->first, now, timed, frame->timestamp);
    for (size_t i = 0; i < zones_.size(); ++i) {
      // The object's last moment in the zone is unknown, so its stay runs until now, the unseen
      // frames included.
      if (it->second.zones[i].inside) {
        Leave(i, now, at, it->second, zones_[i].name, &state, &events);
      }
    }
    it = state.tracks.erase(it);
  }
  if (max_occupancy_ > 0) {
    for (size_t i = 0; i < zones_.size(); ++i) {
      Crowd& crowd = state.crowds[i];
      ZoneCounts& counts = state.counts.zones[i];
      // Holding exactly the maximum is not overcrowded. Falling back to it ends the spell, so the
      // next excess is timed from its own start and can be reported again.
      if (counts.occupancy <= max_occupancy_) {
        crowd.over = false;
        continue;
      }
      if (!crowd.over) {
        crowd = Crowd{true, now, false};
      }
      if (!crowd.reported && now - crowd.since >= crowd_seconds_) {
        crowd.reported = true;
        ++counts.overcrowded;
        frames::Event event = MakeEvent(Kind::kOvercrowded, zones_[i].name, nullptr, -1, now, timed,
                                        frame->timestamp);
        event.occupancy = counts.occupancy;
        event.duration = now - crowd.since;
        events.push_back(std::move(event));
      }
    }
  }

  // Every change of a count comes with an event, so copying on frames with events keeps `counts_`
  // current and spares the others the lock. The first frame is copied too, so that a quiet stream
  // is listed with zeros.
  if (frame_number == 1 || !events.empty()) {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    auto it = std::find_if(counts_.begin(), counts_.end(),
                           [&](const auto& entry) { return entry.first == frame->stream_id; });
    if (it == counts_.end()) {
      counts_.emplace_back(frame->stream_id, state.counts);
    } else {
      it->second = state.counts;
    }
  }
  frames::Regions regions;
  regions.frame_width = found->frame_width;
  regions.frame_height = found->frame_height;
  const auto view = [&](const Region& region, frames::RegionView::Shape shape) {
    frames::RegionView v;
    v.shape = shape;
    v.name = region.name;
    for (const RegionPoint& p : region.points) {
      // Dividing by the scale turns fractions back into pixels for drawing; without `normalized_`
      // the scale is 1 and the points stay as they are.
      v.points.push_back(RegionPoint{p.x / scale_x, p.y / scale_y});
    }
    return v;
  };
  for (size_t i = 0; i < lines_.size(); ++i) {
    frames::RegionView v = view(lines_[i], frames::RegionView::Shape::kLine);
    v.in = state.counts.lines[i].in;
    v.out = state.counts.lines[i].out;
    regions.regions.push_back(std::move(v));
  }
  for (size_t i = 0; i < zones_.size(); ++i) {
    frames::RegionView v = view(zones_[i], frames::RegionView::Shape::kZone);
    const ZoneCounts& c = state.counts.zones[i];
    v.entered = c.entered;
    v.left = c.left;
    v.occupancy = c.occupancy;
    regions.regions.push_back(std::move(v));
  }
  // A record there already (another module's) is left as it is.
  frames::kRegions.Put(*frame, std::move(regions));
  if (!events.empty()) {
    frames::Events record;
    record.events = std::move(events);
    // The counts were published above and stay counted even when the events cannot be stored.
    if (!frames::kEvents.Put(*frame, std::move(record))) {
      // Another module upstream writes events too: once per stream is enough.
      if (!state.clash_logged) {
        LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                     << frame->stream_id << "] holds events already; only one module may "
                     << "write them";
        state.clash_logged = true;
      }
      return -1;
    }
  }
  return 0;
}

// Holds the lock throughout, as the region names can change in OnOpen as well as the counts in
// Process. Totals come first with an empty label, then the same numbers split by label: two cars
// and one bus going in give "in" rows of 3, 2 and 1, so adding up all rows would count them twice.
std::vector<frames::Count> RegionAnalytics::GetCounts() const {
  std::vector<frames::Count> out;
  std::lock_guard<std::mutex> lock(counts_mutex_);
  for (const auto& entry : counts_) {
    const std::string& stream = entry.first;
    const auto add = [&](const std::string& region, const char* name, const std::string& label,
                         int64_t value) {
      out.push_back(frames::Count{stream, region, name, label, value});
    };
    // The second bound keeps the name lookup within the present list of regions, whatever the size
    // of the stored counts.
    for (size_t i = 0; i < entry.second.lines.size() && i < lines_.size(); ++i) {
      const LineCounts& c = entry.second.lines[i];
      add(lines_[i].name, "in", "", c.in);
      add(lines_[i].name, "out", "", c.out);
      for (const auto& label : c.by_label) {
        add(lines_[i].name, "in", label.first, label.second.first);
        add(lines_[i].name, "out", label.first, label.second.second);
      }
    }
    for (size_t i = 0; i < entry.second.zones.size() && i < zones_.size(); ++i) {
      const ZoneCounts& c = entry.second.zones[i];
      add(zones_[i].name, "entered", "", c.entered);
      add(zones_[i].name, "left", "", c.left);
      add(zones_[i].name, "occupancy", "", c.occupancy);
      add(zones_[i].name, "peak", "", c.peak);
      add(zones_[i].name, "loitering", "", c.loitering);
      add(zones_[i].name, "overcrowded", "", c.overcrowded);
      for (const auto& label : c.by_label) {
        add(zones_[i].name, "entered", label.first, label.second.first);
        add(zones_[i].name, "left", label.first, label.second.second);
      }
    }
  }
  return out;
}

ORDALO_REGISTER_MODULE(RegionAnalytics, "RegionAnalytics");

}  // namespace vision
}  // namespace ordalo
