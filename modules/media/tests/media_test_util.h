// Helpers of the media tests: clips generated on the spot, a module that
// keeps what reaches it, finding the square in a decoded picture.
#ifndef ORDALO_MODULES_MEDIA_TESTS_MEDIA_TEST_UTIL_H_
#define ORDALO_MODULES_MEDIA_TESTS_MEDIA_TEST_UTIL_H_

#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_module.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ordalo {
namespace media {

namespace test {

// A clip of a bright square moving over a dark textured background.
struct ClipShape {
  int frames = 30;
  int width = 320;
  int height = 240;
  int fps = 25;
  int square = 32;
  std::string codec = "libx264";
  frames::PixelFormat format = frames::PixelFormat::kGrey;
};

// Where the square's top left corner is in frame `index`.
void SquareAt(const ClipShape& shape, int64_t index, int* x, int* y);
// The picture of frame `index`, time stamps 1/fps.
frames::VideoFrame DrawFrame(const ClipShape& shape, int64_t index);
// Writes the clip with the writer VideoWriter uses; false when it fails.
bool WriteClip(const std::string& path, const ClipShape& shape);
// Centre of the pixels brighter than 160 (the square); false when none.
bool FindSquare(const frames::VideoFrame& picture, double* cx, double* cy);

// What a "MediaProbe" module saw of one frame.
struct ProbedFrame {
  int64_t timestamp = 0;
  frames::VideoFrame picture;
  bool has_picture = false;
};

// "MediaProbe": keeps every frame that reaches it, per stream, and the
// streams whose end reached it. Registered by RegisterMediaProbe.
class MediaProbe : public Module {
 public:
  explicit MediaProbe(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo> frame) override;
  void OnEos(const std::string& stream_id) override;

  std::vector<ProbedFrame> Frames(const std::string& stream_id);
  size_t Count(const std::string& stream_id);
  bool Ended(const std::string& stream_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<ProbedFrame>> frames_ ORDALO_GUARDED_BY(mutex_);
  std::map<std::string, bool> ended_ ORDALO_GUARDED_BY(mutex_);
};

void RegisterMediaProbe();

}  // namespace test
}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MODULES_MEDIA_TESTS_MEDIA_TEST_UTIL_H_
