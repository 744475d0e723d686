// The order in which the runner lists streams: as people count them.
#ifndef ORDALO_TOOLS_RUN_NATURAL_ORDER_H_
#define ORDALO_TOOLS_RUN_NATURAL_ORDER_H_

#include <string>

namespace ordalo {
namespace run {

// "video2" before "video10", "cam" before "cam0": runs of digits compare by
// value, everything else by character. Names equal by value but not in text
// ("a01", "a1") fall back to plain order, so that the order stays strict.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_NATURAL_ORDER_H_
