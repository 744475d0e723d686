// Version of the library the application runs against.
#ifndef ORDALO_VERSION_H_
#define ORDALO_VERSION_H_

namespace ordalo {

// "v6.1.0". Every call returns the same buffer, which is never freed.
const char* VersionString();
int MajorVersion();  // 6
int MinorVersion();  // 1
int PatchVersion();  // 0

}  // namespace ordalo

#endif  // ORDALO_VERSION_H_
