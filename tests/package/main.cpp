// Built against the installed package by `make test`: through CMake, through
// CMake with CMAKE_CXX_STANDARD 14, and with the flags of pkg-config alone.
#include <ordalo/examples/picture.h>
#include <ordalo/ordalo_version.h>

#include <cstdio>
#include <cstring>

namespace {

// The example types are installed and readable by another program; a record
// of another type under their tag reads as null instead of aborting.
bool ExampleTypesWork() {
  ordalo::Collection collection;
  collection.Add(ordalo::examples::kPictureTag, 42);
  ordalo::examples::GreyPicture small;
  small.width = 4;
  collection.Add(ordalo::examples::kSmallPictureTag, small);
  const ordalo::examples::GreyPicture* wrong = ordalo::examples::FindPicture(collection);
  const ordalo::examples::GreyPicture* found =
      ordalo::examples::FindPicture(collection, ordalo::examples::kSmallPictureTag);
  return wrong == nullptr && found != nullptr && found->width == 4 &&
         ordalo::examples::FindHistogram(collection) == nullptr;
}

}  // namespace

int main() {
  std::printf("package consumer linked against ordalo %s\n", ordalo::VersionString());
  if (!ExampleTypesWork()) {
    std::printf("the installed example types do not read back\n");
    return 1;
  }
  return std::strcmp(ordalo::VersionString(), "v6.1.0") == 0 ? 0 : 1;
}
