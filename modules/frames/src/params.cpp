/*
 * Turns the text values of a module's parameter set into typed values and refuses those that do
 * not fit. Each reader looks up one key and leaves the caller's variable unchanged unless the text
 * is accepted, so a default stored there beforehand survives. Apart from ReadString, a false
 * result means that an error naming the module and the parameter has been logged, while an absent
 * key counts as success. OnlyKnownParams covers the opposite case, keys that are present but that
 * the module does not know.
 */
#include <ordalo/frames/params.h>
#include <ordalo/ordalo_logging.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

// LOGE takes its category as a word; here it arrives as a string.
#define ORDALO_PARAM_ERROR(category) \
  ::ordalo::LogMessage(category, __FILE__, __LINE__, ::ordalo::SEVERITY_ERROR).stream()

namespace ordalo {
namespace frames {
namespace params {

bool ReadInt(const char* category, const std::string& module, const ModuleParamSet& params,
             const std::string& key, int64_t min, int64_t max, int64_t* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  const std::string& text = found->second;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse a good value.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be consumed: "12px" stops at the p and is refused. Empty text needs its
  // own test, since end then already points at the terminator. An overflowing number is clamped to
  // the limit of long long, which could pass the range check, hence ERANGE.
  if (text.empty() || *end != '\0' || errno == ERANGE || parsed < min || parsed > max) {
    ORDALO_PARAM_ERROR(category) << "[" << module << "]: parameter [" << key
                                 << "] must be an integer from " << min << " to " << max
                                 << ", not [" << text << "]";
    return false;
  }
  *value = parsed;
  return true;
}

bool ReadInt(const char* category, const std::string& module, const ModuleParamSet& params,
             const std::string& key, int64_t min, int64_t max, int* value) {
  // Narrowed so that an accepted value always fits.
  int64_t wide = *value;
  // Passing an int64_t pointer selects the overload above. A max beyond INT_MAX is cut to INT_MAX,
  // and the logged range shows the narrowed bounds. If the key is absent, wide still holds the old
  // value, which is written back unchanged.
  if (!ReadInt(category, module, params, key, std::max<int64_t>(min, INT_MIN),
               std::min<int64_t>(max, INT_MAX), &wide)) {
    return false;
  }
  *value = static_cast<int>(wide);
  return true;
}

bool ReadDouble(const char* category, const std::string& module, const ModuleParamSet& params,
                const std::string& key, double min, double max, double* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  const std::string& text = found->second;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod also accepts "nan" and "inf". NaN compares false with both bounds and would slip
  // through the range test, so isfinite has to catch it.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed) || parsed < min ||
      parsed > max) {
    ORDALO_PARAM_ERROR(category) << "[" << module << "]: parameter [" << key
                                 << "] must be a number from " << min << " to " << max << ", not ["
                                 << text << "]";
    return false;
  }
  *value = parsed;
  return true;
}

bool ReadBool(const char* category, const std::string& module, const ModuleParamSet& params,
              const std::string& key, bool* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  // Only these two exact spellings count; "True" and "1" are refused.
  if (found->second == "true" || found->second == "false") {
    *value = found->second == "true";
    return true;
  }
  ORDALO_PARAM_ERROR(category) << "[" << module << "]: parameter [" << key
                               << "] must be true or false, not [" << found->second << "]";
  return false;
}

// Here false means only that the key is absent, and nothing is logged. A key present with empty
// text returns true and empties the value.
bool ReadString(const ModuleParamSet& params, const std::string& key, std::string* value) {
  auto found = params.find(key);
  if (found == params.end()) return false;
  *value = found->second;
  return true;
}

// The text ["a","b"] gives two names and cam gives one. Text that starts with a bracket but does
// not parse, such as [cam, is kept whole as one name. Both [] and empty text are refused as an
// empty list.
bool ReadStringList(const char* category, const std::string& module, const ModuleParamSet& params,
                    const std::string& key, std::vector<std::string>* values) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  const std::string& text = found->second;
  // Collected apart from the output, so a bad item halfway through leaves the caller's list as it
  // was.
  std::vector<std::string> read;
  rapidjson::Document doc;
  // A list arrives as its JSON text; anything that is not an array is one name.
  if (!text.empty() && text[0] == '[' && !doc.Parse(text.c_str()).HasParseError() &&
      doc.IsArray()) {
    for (const auto& item : doc.GetArray()) {
      if (!item.IsString() || item.GetStringLength() == 0) {
        ORDALO_PARAM_ERROR(category) << "[" << module << "]: parameter [" << key
                                     << "] must be a list of non-empty strings, not " << text;
        return false;
      }
      read.emplace_back(item.GetString(), item.GetStringLength());
    }
  } else if (!text.empty()) {
    read.push_back(text);
  }
  if (read.empty()) {
    ORDALO_PARAM_ERROR(category) << "[" << module << "]: parameter [" << key
                                 << "] is an empty list";
    return false;
  }
  *values = std::move(read);
  return true;
}

bool OnlyKnownParams(const char* category, const std::string& module, const ModuleParamSet& params,
                     std::initializer_list<const char*> known, KnownNames names) {
  return OnlyKnownParams(category, module, params,
                         std::vector<std::string>(known.begin(), known.end()), names);
}

// Goes on after the first unknown key, so one call logs a line for each of them. The key
// json_file_dir is accepted for every module without being listed. With kOmitted the message
// leaves out the known names.
bool OnlyKnownParams(const char* category, const std::string& module, const ModuleParamSet& params,
                     const std::vector<std::string>& known, KnownNames names) {
  bool ok = true;
  for (const auto& param : params) {
    if (param.first == "json_file_dir") continue;
    if (std::find(known.begin(), known.end(), param.first) != known.end()) continue;
    ok = false;
    if (names == KnownNames::kOmitted) {
      ORDALO_PARAM_ERROR(category)
          << "[" << module << "]: unknown parameter [" << param.first << "]";
      continue;
    }
    std::string list;
    for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
    if (list.empty()) list = "none";
    ORDALO_PARAM_ERROR(category) << "[" << module << "]: unknown parameter [" << param.first
                                 << "]; known parameters: " << list;
  }
  return ok;
}

}  // namespace params
}  // namespace frames
}  // namespace ordalo
