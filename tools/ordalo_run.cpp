// Placeholder: prints the library version.
#include <cstdio>

#include "ordalo_version.h"

int main() {
  std::printf("ordalo %s\n", ordalo::VersionString());
  return 0;
}
