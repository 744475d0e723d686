// Readers of a module's "custom_params", one per kind of value. A module with
// a contract (contract.h) does not call them: its contract reads every
// parameter it declares. They are for parameters a module reads by itself,
// and for modules without a contract. Each reader logs under a category word
// its caller passes ("MEDIA").
//
// Every reader that can fail returns false with one ERROR line, under
// `category`, naming the module, the parameter and what it accepts, and then
// leaves `*value` as it was; an absent parameter leaves `*value` as it was too
// (its default). `category` must not be null and must stay valid during the
// call (a string literal such as "MEDIA"). Any thread may call them: they read
// only their arguments.
#ifndef ORDALO_FRAMES_PARAMS_H_
#define ORDALO_FRAMES_PARAMS_H_

#include <ordalo/ordalo_common.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ordalo {
namespace frames {
namespace params {

// A decimal integer from `min` to `max`.
bool ReadInt(const char* category, const std::string& module, const ModuleParamSet& params,
             const std::string& key, int64_t min, int64_t max, int64_t* value);
// The same for an int; a range wider than int's is narrowed to it.
bool ReadInt(const char* category, const std::string& module, const ModuleParamSet& params,
             const std::string& key, int64_t min, int64_t max, int* value);
// A finite number from `min` to `max`.
bool ReadDouble(const char* category, const std::string& module, const ModuleParamSet& params,
                const std::string& key, double min, double max, double* value);
// "true" or "false".
bool ReadBool(const char* category, const std::string& module, const ModuleParamSet& params,
              const std::string& key, bool* value);
// Copies the text of `key`, possibly empty, into `*value`. Returns whether the
// parameter is present; logs nothing.
bool ReadString(const ModuleParamSet& params, const std::string& key, std::string* value);
// A list of strings: a JSON array of non-empty strings, or one bare string.
// An absent parameter leaves `*values` as it was; an empty list is refused.
bool ReadStringList(const char* category, const std::string& module, const ModuleParamSet& params,
                    const std::string& key, std::vector<std::string>* values);

// What the line about an unknown parameter says besides its name.
enum class KnownNames {
  kListed,  // "...; known parameters: a, b"
  kOmitted,
};

// False, with one ERROR line per parameter, when `params` holds a parameter
// that is not in `known`: a misspelt name would otherwise be ignored silently.
// "json_file_dir", which the library adds to every module, is always known.
bool OnlyKnownParams(const char* category, const std::string& module, const ModuleParamSet& params,
                     std::initializer_list<const char*> known,
                     KnownNames names = KnownNames::kListed);
bool OnlyKnownParams(const char* category, const std::string& module, const ModuleParamSet& params,
                     const std::vector<std::string>& known, KnownNames names = KnownNames::kListed);

// Reads the parameters of one module in turn and keeps whether every read
// so far succeeded, so that a module reports all of its bad parameters at
// once and then gives one verdict. Each call reads even after a failure.
// `params` must outlive the reader; the module's name is copied.
class Reader {
 public:
  Reader(const char* category, std::string module, const ModuleParamSet& params)
      : category_(category), module_(std::move(module)), params_(params) {}

  Reader& OnlyKnown(std::initializer_list<const char*> known,
                    KnownNames names = KnownNames::kListed) {
    return Check(OnlyKnownParams(category_, module_, params_, known, names));
  }
  Reader& Int(const std::string& key, int64_t min, int64_t max, int64_t* value) {
    return Check(ReadInt(category_, module_, params_, key, min, max, value));
  }
  Reader& Int(const std::string& key, int64_t min, int64_t max, int* value) {
    return Check(ReadInt(category_, module_, params_, key, min, max, value));
  }
  Reader& Double(const std::string& key, double min, double max, double* value) {
    return Check(ReadDouble(category_, module_, params_, key, min, max, value));
  }
  Reader& Bool(const std::string& key, bool* value) {
    return Check(ReadBool(category_, module_, params_, key, value));
  }
  Reader& StringList(const std::string& key, std::vector<std::string>* values) {
    return Check(ReadStringList(category_, module_, params_, key, values));
  }
  // Counts in the verdict of a read or check of the caller's own.
  Reader& Check(bool passed) {
    ok_ = passed && ok_;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  const char* category_;
  const std::string module_;
  const ModuleParamSet& params_;
  bool ok_ = true;
};

}  // namespace params
}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_PARAMS_H_
