// When a frame was taken, on its stream's own clock: the source's time stamp
// together with the time base that gives it a unit. A source that knows its
// stream's clock (VideoSource) stores one `FrameTime` in each frame under
// `kFrameTime`, pictures or not; result writers read it to put the time, in
// seconds, beside the time stamp. A frame without one has only its
// `timestamp`, whose unit is the source's own.
#ifndef ORDALO_FRAMES_FRAME_TIME_H_
#define ORDALO_FRAMES_FRAME_TIME_H_

#include <ordalo/frames/key.h>

#include <cstdint>

namespace ordalo {
namespace frames {

struct FrameTime {
  // The frame's time stamp (its `timestamp`), in units of
  // time_base_num / time_base_den seconds.
  int64_t pts = 0;
  int time_base_num = 0;
  int time_base_den = 0;

  // Whether the time base gives the time stamp a unit.
  bool known() const { return time_base_num > 0 && time_base_den > 0; }
  // The stream time in seconds; 0 when the time base is unknown.
  double seconds() const {
    return known() ? static_cast<double>(pts) * time_base_num / time_base_den : 0.0;
  }
};

inline constexpr Key<FrameTime> kFrameTime{"ordalo.frame_time", "frame time"};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_FRAME_TIME_H_
