// The message MqttPublisher and JsonLinesSink write for every frame that
// carries results: one compact JSON object (no white space, no line break)
// holding the frame's stream id, its time stamp and what was found in it.
//
//   {"stream_id":"cam-0","pts":40,"time_base":[1,1000],"time":0.04,"frame_width":640,
//    "frame_height":480,
//    "detections":[{"x":120,"y":80,"width":32,"height":32,"label":"motion","score":0.9}]}
//
// (shown on two lines here; the message is one). Keys, always present and in
// this order:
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
#ifndef ORDALO_BROKER_RESULT_MESSAGE_H_
#define ORDALO_BROKER_RESULT_MESSAGE_H_

#include <ordalo/frames/detections.h>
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
// `frames::FrameTime` when it carries one, and `detections`.
std::string FrameResultMessage(ODFrameInfo& frame, const frames::Detections& detections);

// The `frames::Detections` the frame carries under `frames::kDetections.name()`,
// or null when it carries none (no such tag, or a value of another type under
// it). The record belongs to the frame and lives as long as the frame does.
// Any thread; the record itself must not be written meanwhile.
const frames::Detections* FrameDetections(ODFrameInfo& frame);

// The frame's `frames::FrameTime` under `frames::kFrameTime.name()`, or null
// (as FrameDetections).
const frames::FrameTime* FrameTimeOf(ODFrameInfo& frame);

}  // namespace broker
}  // namespace ordalo

#endif  // ORDALO_BROKER_RESULT_MESSAGE_H_
