/*
 * Keeps one shared, replaceable encoder function and passes preview requests to it once the
 * picture and width have been checked.
 */
#include <ordalo/frames/preview.h>

#include <atomic>

namespace ordalo {
namespace frames {

namespace {

std::atomic<PreviewEncoder>& Installed() {
  static std::atomic<PreviewEncoder> encoder{nullptr};
  return encoder;
}

}  // namespace

PreviewEncoder SetPreviewEncoder(PreviewEncoder encoder) {
  return Installed().exchange(encoder, std::memory_order_acq_rel);
}

bool HasPreviewEncoder() { return Installed().load(std::memory_order_acquire) != nullptr; }

bool EncodePreview(const VideoFrame& picture, const Detections* boxes, int max_width,
                   std::string* jpeg) {
  // Loaded once into a local, so that another thread swapping in null after the check cannot
  // affect the call below.
  const PreviewEncoder encoder = Installed().load(std::memory_order_acquire);
  if (encoder == nullptr || picture.data() == nullptr || picture.width <= 0 ||
      picture.height <= 0 || max_width < 16) {
    return false;
  }
  return encoder(picture, boxes, max_width, jpeg);
}

}  // namespace frames
}  // namespace ordalo
