/*
 * Reports the fixed upper limits for streams and modules.
 */
#include <ordalo/ordalo_common.h>

namespace ordalo {

uint32_t GetMaxStreamNumber() { return MAX_STREAM_NUM; }
uint32_t GetMaxModuleNumber() { return 64; }

}  // namespace ordalo
