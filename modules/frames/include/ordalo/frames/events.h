// What region analytics saw happen in a frame: an object crossing a line,
// entering or leaving a zone, staying too long in one, a zone holding too
// many. A module stores one `Events` record under `kEvents` in the frame the
// events happened in; result writers (MqttPublisher, JsonLinesSink) publish
// each event. A frame without the record had no events. Beside them, a
// `Regions` record under `kRegions` in every frame says where the lines and
// zones are and what they have counted so far, for an overlay to draw.
//
//   frames::Events events;
//   frames::Event crossed;
//   crossed.kind = frames::Event::Kind::kLineCrossed;
//   crossed.region = "door";
//   crossed.direction = "in";
//   ...
//   events.events.push_back(std::move(crossed));
//   frames::kEvents.Put(*frame, std::move(events));
#ifndef ORDALO_FRAMES_EVENTS_H_
#define ORDALO_FRAMES_EVENTS_H_

#include <ordalo/frames/key.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ordalo {
namespace frames {

struct Event {
  enum class Kind {
    kLineCrossed,  // a track crossed a line; `direction` says which way
    kZoneEntered,  // a track came into a zone
    kZoneLeft,     // a track left a zone (or was lost while inside)
    kLoitering,    // a track has stayed in a zone longer than allowed (once per stay)
    kOvercrowded,  // a zone has held too many for too long (once per episode)
  };

  Kind kind = Kind::kLineCrossed;
  std::string region;     // the name of the line or zone
  std::string direction;  // lines: "in" or "out"; empty otherwise
  int64_t track_id = -1;  // the object's track; -1 for kOvercrowded
  std::string label;      // the object's label; empty for kOvercrowded
  int class_id = -1;      // the object's class number, -1 when it has none
  // When it happened: the stream time in seconds when the frame carries a
  // frames::FrameTime with a known clock (`timed`), else the frame's own
  // time stamp, in the source's unit.
  double time = 0;
  bool timed = false;
  int64_t pts = -1;  // the frame's time stamp
  // The region's figures right after the event. Lines: `in` and `out`, over
  // every class. Zones: `occupancy`, the tracks inside.
  int64_t in = 0;
  int64_t out = 0;
  int64_t occupancy = 0;
  // kZoneLeft and kLoitering: how long the track had been in the zone;
  // kOvercrowded: how long the zone had held more than allowed. In the
  // unit of `time`.
  double duration = 0;
};

// "line_crossed", "zone_entered", "zone_left", "loitering", "overcrowded":
// the event's name in published messages.
inline const char* EventKindName(Event::Kind kind) {
  switch (kind) {
    case Event::Kind::kLineCrossed:
      return "line_crossed";
    case Event::Kind::kZoneEntered:
      return "zone_entered";
    case Event::Kind::kZoneLeft:
      return "zone_left";
    case Event::Kind::kLoitering:
      return "loitering";
    case Event::Kind::kOvercrowded:
      return "overcrowded";
  }
  return "";
}

// Every event of one frame, in the order they were found.
struct Events {
  std::vector<Event> events;
};

inline constexpr Key<Events> kEvents{"ordalo.events", "events"};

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

#endif  // ORDALO_FRAMES_EVENTS_H_
