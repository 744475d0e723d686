#include "media_test_util.h"

#include <ordalo/ordalo_allocator.h>

#include <algorithm>

#include "media_encoder.h"

namespace ordalo {
namespace media {
namespace test {

void SquareAt(const ClipSpec& spec, int64_t index, int* x, int* y) {
  const int range_x = spec.width - spec.square;
  const int range_y = spec.height - spec.square;
  const int64_t px = (5 * index) % (2 * range_x);
  const int64_t py = (3 * index) % (2 * range_y);
  *x = static_cast<int>(px <= range_x ? px : 2 * range_x - px);
  *y = static_cast<int>(py <= range_y ? py : 2 * range_y - py);
}

VideoFrame DrawFrame(const ClipSpec& spec, int64_t index) {
  VideoFrame picture;
  picture.width = spec.width;
  picture.height = spec.height;
  picture.format = spec.format;
  const int bpp = BytesPerPixel(spec.format);
  picture.stride = spec.width * bpp;
  picture.buffer = odCpuMemAlloc(static_cast<size_t>(picture.stride) * spec.height);
  picture.pts = index;
  picture.time_base_num = 1;
  picture.time_base_den = spec.fps;
  picture.frame_rate_num = spec.fps;
  picture.frame_rate_den = 1;
  picture.index = index;
  int sx = 0, sy = 0;
  SquareAt(spec, index, &sx, &sy);
  for (int y = 0; y < spec.height; ++y) {
    uint8_t* row = picture.data() + static_cast<size_t>(y) * picture.stride;
    for (int x = 0; x < spec.width; ++x) {
      const bool inside = x >= sx && x < sx + spec.square && y >= sy && y < sy + spec.square;
      const uint8_t level = inside ? 230 : static_cast<uint8_t>(20 + (x * 7 + y * 13) % 40);
      for (int c = 0; c < bpp; ++c) row[x * bpp + c] = level;
    }
  }
  return picture;
}

bool WriteClip(const std::string& path, const ClipSpec& spec) {
  EncoderSettings settings;
  settings.codec = spec.codec;
  settings.fps = spec.fps;
  VideoFileWriter writer("clip", path, settings);
  for (int i = 0; i < spec.frames; ++i) {
    if (!writer.Write(DrawFrame(spec, i))) return false;
  }
  return writer.Finish();
}

bool FindSquare(const VideoFrame& picture, double* cx, double* cy) {
  const int bpp = BytesPerPixel(picture.format);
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
  probed.has_picture = frame->collection.HasValue(kVideoFrameTag);
  if (probed.has_picture) probed.picture = frame->collection.Get<VideoFrame>(kVideoFrameTag);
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
