// Built against the installed package by `make test`.
#include <ordalo/ordalo_version.h>

#include <cstdio>
#include <cstring>

int main() {
  std::printf("package consumer linked against ordalo %s\n", ordalo::VersionString());
  return std::strcmp(ordalo::VersionString(), "v6.1.0") == 0 ? 0 : 1;
}
