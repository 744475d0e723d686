#include <ordalo/ordalo_version.h>

#include <cstdio>

namespace ordalo {

const char* VersionString() {
  static char version[10];
  // Every caller writes the same text, so a concurrent rewrite changes nothing
  // a reader can see; do it once all the same to stay clear of data races.
  static const bool written = [] {
    snprintf(version, sizeof(version), "v%d.%d.%d", ORDALO_VERSION_MAJOR, ORDALO_VERSION_MINOR,
             ORDALO_VERSION_PATCH);
    return true;
  }();
  (void)written;
  return version;
}

int MajorVersion() { return ORDALO_VERSION_MAJOR; }
int MinorVersion() { return ORDALO_VERSION_MINOR; }
int PatchVersion() { return ORDALO_VERSION_PATCH; }

}  // namespace ordalo
