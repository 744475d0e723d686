// The path the synthetic source draws its square on, shared with the sink
// that checks detections: after a video has been encoded and decoded, only
// the frame's index says where the square was.
#ifndef ORDALO_EXAMPLES_MODULES_SQUARE_PATH_H_
#define ORDALO_EXAMPLES_MODULES_SQUARE_PATH_H_

#include <ordalo/examples/records.h>

#include <cstdint>
#include <string>

namespace ordalo {
namespace examples {

// Where stream number `stream` has its square of side `square_size` in frame
// `frame` of a `width` x `height` picture, in source pixels.
SquareTruth PathOf(int stream, int64_t frame, int width, int height, int square_size);

// The stream number of a stream id of the synthetic source ("video3" -> 3);
// 0 when the id does not end in digits.
int StreamNumberOf(const std::string& stream_id);

}  // namespace examples
}  // namespace ordalo

#endif  // ORDALO_EXAMPLES_MODULES_SQUARE_PATH_H_
