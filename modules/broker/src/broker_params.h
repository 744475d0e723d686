// Parameter reading shared by the broker modules. Every reader logs one
// ERROR, BROKER line naming the module and the parameter when the text is
// unusable, and leaves `*value` as it was when the parameter is absent.
#ifndef ORDALO_BROKER_SRC_BROKER_PARAMS_H_
#define ORDALO_BROKER_SRC_BROKER_PARAMS_H_

#include <ordalo/ordalo_common.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace ordalo {
namespace broker {
namespace detail {

bool ReadInt(const std::string& module, const ModuleParamSet& params, const std::string& key,
             int64_t min, int64_t max, int64_t* value);
// "true" or "false".
bool ReadBool(const std::string& module, const ModuleParamSet& params, const std::string& key,
              bool* value);
// Any text, possibly empty.
void ReadText(const ModuleParamSet& params, const std::string& key, std::string* value);
// False, with one ERROR line per parameter, when `params` holds one that is
// not in `known`: a misspelt name would otherwise be ignored silently.
// "json_file_dir", which the library adds, is always known.
bool OnlyKnown(const std::string& module, const ModuleParamSet& params,
               std::initializer_list<const char*> known);

}  // namespace detail
}  // namespace broker
}  // namespace ordalo

#endif  // ORDALO_BROKER_SRC_BROKER_PARAMS_H_
