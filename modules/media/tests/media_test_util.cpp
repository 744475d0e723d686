/*
 * Draws synthetic clips with a bright square moving over a dark pattern, and gives tests the means
 * to find that square again after encoding or a pipeline run. The square's position depends on the
 * frame index alone, so a test can compare what FindSquare measures with what SquareAt computes.
 * MediaProbe collects frames and end-of-stream marks per stream under one mutex, so tests may
 * query it while frames still arrive.
 */
#include "media_test_util.h"

#include <ordalo/ordalo_allocator.h>

#include <algorithm>
#include <cstring>

#include "media_encoder.h"

namespace ordalo {
namespace media {
namespace test {

// Each axis follows a triangle wave, so the square bounces between the edges. With width 64 and
// square 16, range_x is 48; index 15 gives 75 % 96 = 75, past 48, so x folds back to 96 - 75 = 21.
// The square must be smaller than both dimensions, or the modulo divides by zero.
void SquareAt(const ClipShape& shape, int64_t index, int* x, int* y) {
  const int range_x = shape.width - shape.square;
  const int range_y = shape.height - shape.square;
  const int64_t px = (5 * index) % (2 * range_x);
  const int64_t py = (3 * index) % (2 * range_y);
  *x = static_cast<int>(px <= range_x ? px : 2 * range_x - px);
  *y = static_cast<int>(py <= range_y ? py : 2 * range_y - py);
}

frames::VideoFrame DrawFrame(const ClipShape& shape, int64_t index) {
  frames::VideoFrame picture;
  picture.width = shape.width;
  picture.height = shape.height;
  picture.format = shape.format;
  const int bpp = frames::BytesPerPixel(shape.format);
  picture.stride = shape.width * bpp;
  picture.buffer = odCpuMemAlloc(static_cast<size_t>(picture.stride) * shape.height);
  picture.pts = index;
  picture.time_base_num = 1;
  picture.time_base_den = shape.fps;
  picture.frame_rate_num = shape.fps;
  picture.frame_rate_den = 1;
  picture.index = index;
  int sx = 0, sy = 0;
  SquareAt(shape, index, &sx, &sy);
  for (int y = 0; y < shape.height; ++y) {
    uint8_t* row = picture.data() + static_cast<size_t>(y) * picture.stride;
    for (int x = 0; x < shape.width; ++x) {
      const bool inside = x >= sx && x < sx + shape.square && y >= sy && y < sy + shape.square;
      // The background stays within 20 to 59, far from 230, so FindSquare's threshold of 160
      // tolerates coding loss.
      const uint8_t level = inside ? 230 : static_cast<uint8_t>(20 + (x * 7 + y * 13) % 40);
      for (int c = 0; c < bpp; ++c) row[x * bpp + c] = level;
    }
  }
  return picture;
}

bool WriteClip(const std::string& path, const ClipShape& shape) {
  EncoderSettings settings;
  settings.codec = shape.codec;
  settings.fps = shape.fps;
  settings.overwrite = true;  // tests write a clip again under the same name
  VideoFileWriter writer("clip", path, settings);
  for (int i = 0; i < shape.frames; ++i) {
    if (!writer.Write(DrawFrame(shape, i))) return false;
  }
  return writer.Finish();
}

// Averages the coordinates of bright pixels, testing just the first byte of each. A 16-pixel
// square at x = 21 covers 21 to 36 and yields 28.5, not 29. Without a bright pixel the outputs
// stay untouched.
bool FindSquare(const frames::VideoFrame& picture, double* cx, double* cy) {
  const int bpp = frames::BytesPerPixel(picture.format);
  double sx = 0, sy = 0;
  int64_t n = 0;
  for (int y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.data() + static_cast<size_t>(y) * picture.stride;
    for (int x = 0; x < picture.width; ++x) {
      if (row[x * bpp] > 160) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  if (n == 0) return false;
  *cx = sx / n;
  *cy = sy / n;
  return true;
}

int MediaProbe::Process(std::shared_ptr<ODFrameInfo> frame) {
  ProbedFrame probed;
  probed.timestamp = frame->timestamp;
  const frames::VideoFrame* picture = frames::kPicture.Find(*frame);
  probed.has_picture = picture != nullptr;
  if (probed.has_picture) {
    // A copy of the pixels: holding the source's buffer would count against
    // the pictures it may have in flight.
    probed.picture = *picture;
    const size_t bytes = static_cast<size_t>(probed.picture.stride) * probed.picture.height;
    std::shared_ptr<void> copy = odCpuMemAlloc(bytes);
    if (copy.get() != nullptr && probed.picture.data() != nullptr) {
      std::memcpy(copy.get(), probed.picture.data(), bytes);
    }
    // Until here the picture still shares the source's buffer, so this swap must follow the
    // memcpy.
    probed.picture.buffer = std::move(copy);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  frames_[frame->stream_id].push_back(probed);
  return 0;
}

void MediaProbe::OnEos(const std::string& stream_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_[stream_id] = true;
}

std::vector<ProbedFrame> MediaProbe::Frames(const std::string& stream_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Indexing inserts an empty entry for an unknown stream, so even this read needs the lock.
  return frames_[stream_id];
}

size_t MediaProbe::Count(const std::string& stream_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_[stream_id].size();
}

bool MediaProbe::Ended(const std::string& stream_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_[stream_id];
}

void RegisterMediaProbe() {
  // The static initializer runs once, so repeated calls register the module a single time.
  static const bool registered = [] {
    ModuleFactory::Instance()->Register(
        "MediaProbe", [](const std::string& name) { return new MediaProbe(name); });
    return true;
  }();
  (void)registered;
}

}  // namespace test
}  // namespace media
}  // namespace ordalo
