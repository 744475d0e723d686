/*
 * Turns the text values of a parameter set into typed variables, which the caller fills with
 * defaults beforehand. An absent key counts as success, and a rejected number or boolean leaves
 * the variable untouched. Checking the names is a separate pass over the whole set, so the value
 * readers say nothing about a misspelt key.
 */
#include "broker_params.h"

#include <ordalo/ordalo_logging.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ordalo {
namespace broker {
namespace detail {

bool ReadInt(const std::string& module, const ModuleParamSet& params, const std::string& key,
             int64_t min, int64_t max, int64_t* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  const std::string& text = found->second;
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // Each test catches what the others let through: an empty text parses as 0 with end on the
  // terminator, "1883x" stops at the x, and an overflow shows in errno. With a range of 1 to
  // 65535, "70000" fails the last test.
  if (text.empty() || *end != '\0' || errno == ERANGE || parsed < min || parsed > max) {
    LOGE(BROKER) << "[" << module << "]: parameter [" << key << "] must be an integer from " << min
                 << " to " << max << ", not [" << text << "]";
    return false;
  }
  *value = parsed;
  return true;
}

bool ReadBool(const std::string& module, const ModuleParamSet& params, const std::string& key,
              bool* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  if (found->second == "true" || found->second == "false") {
    *value = found->second == "true";
    return true;
  }
  LOGE(BROKER) << "[" << module << "]: parameter [" << key << "] must be true or false, not ["
               << found->second << "]";
  return false;
}

void ReadText(const ModuleParamSet& params, const std::string& key, std::string* value) {
  auto found = params.find(key);
  if (found != params.end()) *value = found->second;
}

bool OnlyKnown(const std::string& module, const ModuleParamSet& params,
               std::initializer_list<const char*> known) {
  bool ok = true;
  for (const auto& param : params) {
    if (param.first == "json_file_dir") continue;
    bool is_known = false;
    for (const char* k : known) {
      if (param.first == k) {
        is_known = true;
        break;
      }
    }
    if (!is_known) {
      LOGE(BROKER) << "[" << module << "]: unknown parameter [" << param.first << "]";
      // The loop goes on, so one call names every unknown key.
      ok = false;
    }
  }
  return ok;
}

}  // namespace detail
}  // namespace broker
}  // namespace ordalo
