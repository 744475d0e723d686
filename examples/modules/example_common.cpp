#include "example_common.h"

#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_logging.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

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

bool ReadIntParam(const std::string& module, const ModuleParamSet& params, const std::string& key,
                  int64_t min, int64_t max, int* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  const std::string& text = found->second;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || parsed < min || parsed > max) {
    LOGE(EXAMPLE) << "[" << module << "]: parameter [" << key << "] must be an integer from " << min
                  << " to " << max << ", not [" << text << "]";
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

bool ReadDoubleParam(const std::string& module, const ModuleParamSet& params,
                     const std::string& key, double min, double max, double* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  const std::string& text = found->second;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed) || parsed < min ||
      parsed > max) {
    LOGE(EXAMPLE) << "[" << module << "]: parameter [" << key << "] must be a number from " << min
                  << " to " << max << ", not [" << text << "]";
    return false;
  }
  *value = parsed;
  return true;
}

bool OnlyKnownParams(const std::string& module, const ModuleParamSet& params,
                     std::initializer_list<const char*> known) {
  bool ok = true;
  for (const auto& param : params) {
    if (param.first == "json_file_dir") continue;
    bool listed = false;
    for (const char* name : known) listed = listed || param.first == name;
    if (!listed) {
      std::string names;
      for (const char* name : known) names += std::string(names.empty() ? "" : ", ") + name;
      LOGE(EXAMPLE) << "[" << module << "]: unknown parameter [" << param.first
                    << "]; known parameters: " << names;
      ok = false;
    }
  }
  return ok;
}

}  // namespace examples
}  // namespace ordalo
