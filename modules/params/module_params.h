// Readers of a module's "custom_params", shared by the module libraries
// (the example modules, libordalo_media, libordalo_broker). Each library logs
// under its own category word, which it passes to every reader.
//
// Built as a static library with hidden visibility and linked privately:
// nothing of it is exported by the libraries that use it, and it is not
// installed.
//
// Every reader that can fail returns false with one ERROR line, under
// `category`, naming the module, the parameter and what it accepts, and then
// leaves `*value` as it was; an absent parameter leaves `*value` as it was too
// (its default). `category` must not be null and must stay valid during the
// call (a string literal such as "MEDIA"). Any thread may call them: they read
// only their arguments.
#ifndef ORDALO_MODULES_PARAMS_MODULE_PARAMS_H_
#define ORDALO_MODULES_PARAMS_MODULE_PARAMS_H_

#include <ordalo/ordalo_common.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace ordalo {
namespace module_params {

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

}  // namespace module_params
}  // namespace ordalo

#endif  // ORDALO_MODULES_PARAMS_MODULE_PARAMS_H_
