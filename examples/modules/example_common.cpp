#include "example_common.h"

#include <ordalo/ordalo_allocator.h>

namespace ordalo {
namespace examples {

GreyPicture MakePicture(int width, int height, int scale) {
  GreyPicture picture;
  picture.width = width;
  picture.height = height;
  picture.scale = scale;
  picture.buffer = odCpuMemAlloc(static_cast<size_t>(width) * static_cast<size_t>(height));
  // A failed allocation still yields a deleter; callers test the pointer.
  if (!picture.buffer.get()) picture.buffer.reset();
  return picture;
}

}  // namespace examples
}  // namespace ordalo
