// Hands out the small integer indices of one pipeline: module indices (bit
// positions in the 64-bit routing masks) and stream indices (which choose a
// module's input queue). Both are the lowest free number and are recycled
// when given back.
#ifndef ORDALO_IDXMANAGER_H_
#define ORDALO_IDXMANAGER_H_

#include <ordalo/ordalo_common.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ordalo {

// Every operation may be called from any thread; one mutex serialises them.
class IdxManager {
 public:
  IdxManager() = default;
  IdxManager(const IdxManager&) = delete;
  IdxManager& operator=(const IdxManager&) = delete;

  // The index of `stream_id`: the one it already holds, or else the lowest
  // free one (0 to 127), which it holds from now on. INVALID_STREAM_IDX when
  // all 128 are taken; nothing changes then.
  uint32_t GetStreamIndex(const std::string& stream_id);
  // Frees the index held by `stream_id`; does nothing when it holds none.
  void ReturnStreamIndex(const std::string& stream_id);
  // The lowest free module index (0 to 63), now taken, or INVALID_MODULE_ID
  // when all 64 are taken.
  size_t GetModuleIdx();
  // Frees module index `id`; ids of 64 and above (INVALID_MODULE_ID among
  // them) are ignored.
  void ReturnModuleIdx(size_t id);

 private:
  std::mutex id_lock_;
  // Invariant: bit i of stream_bitset_ is set exactly when some entry maps to i.
  std::unordered_map<std::string, uint32_t> stream_idx_map_ ORDALO_GUARDED_BY(id_lock_);
  std::bitset<MAX_STREAM_NUM> stream_bitset_ ORDALO_GUARDED_BY(id_lock_);
  uint64_t module_id_mask_ ORDALO_GUARDED_BY(id_lock_) = 0;
};

}  // namespace ordalo

#endif  // ORDALO_IDXMANAGER_H_
