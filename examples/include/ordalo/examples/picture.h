// The data the example modules attach to frames, and the tags they store it
// under, for plugins that run beside them: a module placed after the example
// source reads its picture with
//
//   #include <ordalo/examples/picture.h>
//
//   const ordalo::examples::GreyPicture* picture =
//       ordalo::examples::FindPicture(frame->collection);
//   if (picture == nullptr) return -1;  // no example picture on this frame
//
// Values are matched by exact type, so a plugin must use these types rather
// than copies of them. Header only: nothing here needs the example plugin
// itself to be linked.
#ifndef ORDALO_EXAMPLES_PICTURE_H_
#define ORDALO_EXAMPLES_PICTURE_H_

#include <ordalo/ordalo_collection.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace ordalo {
namespace examples {

// Collection tags, with the record each holds and the module that adds it.
// GreyPicture, full size, from SyntheticVideoSource.
inline constexpr const char* kPictureTag = "example.picture";
// GreyPicture, from Downscale.
inline constexpr const char* kSmallPictureTag = "example.small_picture";
// SquareTruth, from SyntheticVideoSource.
inline constexpr const char* kTruthTag = "example.truth";
// Detection, from MotionDetector.
inline constexpr const char* kDetectionTag = "example.detection";
// Histogram, from HistogramStats.
inline constexpr const char* kHistogramTag = "example.histogram";

// An 8-bit grey picture, rows packed without padding. The buffer comes from
// odCpuMemAlloc and is shared by every copy of the record.
struct GreyPicture {
  std::shared_ptr<void> buffer;
  int width = 0;
  int height = 0;
  int scale = 1;  // source pixels per pixel of this picture, along each axis

  const uint8_t* data() const { return static_cast<const uint8_t*>(buffer.get()); }
  uint8_t* data() { return static_cast<uint8_t*>(buffer.get()); }
};

// Where the source drew the square, in source pixels.
struct SquareTruth {
  int x = 0;
  int y = 0;
  int size = 0;
};

// What the detector found, in source pixels.
struct Detection {
  bool found = false;
  bool first_frame = false;  // no earlier frame of the stream to compare with
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;  // the precision: source pixels per pixel the detector looked at
};

constexpr int kHistogramBins = 16;

struct Histogram {
  std::array<uint32_t, kHistogramBins> bins{};
  uint64_t pixels = 0;
  double mean = 0;
  uint64_t bright_pixels = 0;  // at or above the module's bright_threshold
};

// Typed readers that do not abort: each returns the record under `tag` when
// the collection holds one of exactly that type there, and null when the tag
// is absent or holds something else (Collection::Get<T> ends the process in
// both cases). They log nothing. The pointer points into the collection and
// lives as long as its frame; any thread may call them, as any Collection
// operation.
inline GreyPicture* FindPicture(Collection& collection, const std::string& tag = kPictureTag) {
  return collection.TryGet<GreyPicture>(tag);
}
inline SquareTruth* FindTruth(Collection& collection, const std::string& tag = kTruthTag) {
  return collection.TryGet<SquareTruth>(tag);
}
inline Detection* FindDetection(Collection& collection, const std::string& tag = kDetectionTag) {
  return collection.TryGet<Detection>(tag);
}
inline Histogram* FindHistogram(Collection& collection, const std::string& tag = kHistogramTag) {
  return collection.TryGet<Histogram>(tag);
}

}  // namespace examples
}  // namespace ordalo

#endif  // ORDALO_EXAMPLES_PICTURE_H_
