/*
 * Hands out small integer slots, lowest free one first: one per stream id, tracked by a bitset and
 * a map, and one per module, tracked by a 64-bit mask. A single mutex guards both sets, and a
 * returned slot can be given out again.
 */
#include "ordalo_idxmanager.h"

namespace ordalo {

uint32_t IdxManager::GetStreamIndex(const std::string& stream_id) {
  std::lock_guard<std::mutex> lk(id_lock_);
  auto it = stream_idx_map_.find(stream_id);
  if (it != stream_idx_map_.end()) return it->second;
  for (uint32_t i = 0; i < MAX_STREAM_NUM; ++i) {
    if (!stream_bitset_.test(i)) {
      stream_bitset_.set(i);
      stream_idx_map_.emplace(stream_id, i);
      return i;
    }
  }
  return INVALID_STREAM_IDX;
}

void IdxManager::ReturnStreamIndex(const std::string& stream_id) {
  std::lock_guard<std::mutex> lk(id_lock_);
  auto it = stream_idx_map_.find(stream_id);
  if (it == stream_idx_map_.end() || it->second >= MAX_STREAM_NUM) return;
  stream_bitset_.reset(it->second);
  stream_idx_map_.erase(it);
}

size_t IdxManager::GetModuleIdx() {
  std::lock_guard<std::mutex> lk(id_lock_);
  for (size_t i = 0; i < GetMaxModuleNumber(); ++i) {
    // The shift is done in 64 bits; with mask 0b1011 the loop stops at i = 2 and leaves 0b1111.
    const uint64_t bit = uint64_t{1} << i;
    if ((module_id_mask_ & bit) == 0) {
      module_id_mask_ |= bit;
      return i;
    }
  }
  return INVALID_MODULE_ID;
}

void IdxManager::ReturnModuleIdx(size_t id) {
  std::lock_guard<std::mutex> lk(id_lock_);
  if (id >= GetMaxModuleNumber()) return;
  module_id_mask_ &= ~(uint64_t{1} << id);
}

}  // namespace ordalo
