// The message MqttPublisher and JsonLinesSink write for every frame that
// carries results: one compact JSON object (no white space, no line break)
// holding the frame's stream id, its time stamp and what was found in it.
//
//   {"stream_id":"cam-0","pts":40,"time_base":[1,1000],"time":0.04,"frame_width":640,
//    "frame_height":480,
//    "detections":[{"x":120,"y":80,"width":32,"height":32,"label":"motion","score":0.9}]}
//
// (shown on two lines here; the message is one). Keys, always present (but
// where said) and in this order:
//   stream_id      string   the frame's `stream_id`
//   pts            integer  the frame's `timestamp` (-1 when the source set none)
//   time_base      [num, den] the unit of `pts` in seconds, from the frame's
//                  `frames::FrameTime`; null when the source gave none
//   time           number   the stream time in seconds (pts * num / den), the
//                           shortest decimal that reads back as the same double;
//                           null when the time base is unknown
//   frame_width    integer  the size of the picture the boxes refer to
//   frame_height   integer
//   detections     array    one object per box, in the record's order (may be empty):
//     x, y, width, height   integers, pixels, origin top left
//     label                 string
//     score                 number: the shortest decimal that reads back as the
//                           same float (0.9, not 0.899999976); null when not finite
//     class_id              integer, the detector's class number; only when it
//                           has one (0 or more)
//     track_id              integer, the object's identity across frames; only
//                           when tracked (0 or more)
//     attributes            object of strings, {"color":"red"}; only when the box
//                           has attributes. Names in the record's order; a name
//                           the record repeats appears once, at its first place,
//                           with its last value
// A box without a class, a track or attributes reads as it always has, so a
// consumer that knows only the first keys sees the same messages.
//
// Each event of a frame (frames::kEvents) is a message of its own, one
// compact JSON object too:
//
//   {"type":"event","stream_id":"cam-0","pts":41,"time":1.64,"event":"line_crossed",
//    "region":"door","direction":"in","track_id":7,"label":"person","in":5,"out":2}
//
// Keys, in this order:
//   type           "event": what tells an event line from a detections line
//   stream_id, pts as in the detections message
//   time           number   the stream time in seconds; null when the frame has
//                           no known time base
//   event          string   "line_crossed", "zone_entered", "zone_left",
//                           "loitering" or "overcrowded"
//   region         string   the line's or zone's name
//   direction      string   "in" or "out"; line_crossed only
//   track_id       integer  the object's track; not for overcrowded
//   label          string   the object's label; not for overcrowded
//   class_id       integer  the object's class number, only when it has one
//   in, out        integers the line's counts after the crossing; line_crossed only
//   occupancy      integer  the zone's occupancy after the event; zone events only
//   duration       number   zone_left, loitering and overcrowded only: seconds
//                           the object had been in the zone, or the zone too
//                           full, to the microsecond; null when time is null
#ifndef ORDALO_BROKER_RESULT_MESSAGE_H_
#define ORDALO_BROKER_RESULT_MESSAGE_H_

#include <ordalo/frames/detections.h>
#include <ordalo/frames/events.h>
#include <ordalo/frames/frame_time.h>
#include <ordalo/ordalo_frame.h>

#include <cstdint>
#include <string>

namespace ordalo {
namespace broker {

// The message text for these detections of frame (`stream_id`, `pts`), whose
// clock is `time` (null or unknown: time_base and time are null). Never
// fails; any thread.
std::string ResultMessage(const std::string& stream_id, int64_t pts,
                          const frames::Detections& detections,
                          const frames::FrameTime* time = nullptr);

// The message of `frame`: its stream id, its time stamp, the clock of its
// frames::kFrameTime record when it carries one, and `detections` (usually
// its frames::kDetections record).
std::string FrameResultMessage(ODFrameInfo& frame, const frames::Detections& detections);

// The message text of one event of stream `stream_id`. Never fails; any
// thread.
std::string EventMessage(const std::string& stream_id, const frames::Event& event);

}  // namespace broker
}  // namespace ordalo

#endif  // ORDALO_BROKER_RESULT_MESSAGE_H_
