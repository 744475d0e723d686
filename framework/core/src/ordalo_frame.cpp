#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_logging.h>

#include <chrono>
#include <new>
#include <thread>

namespace ordalo {

namespace {

// The per-stream tables are built on first use and never destroyed: frames
// held by other static objects may be released during exit, after every
// destructor of this file would have run.

// Stream id -> whether its tracked end-of-stream frame has been destroyed.
std::unordered_map<std::string, std::atomic<bool>>& StreamEosMap() {
  static auto* const s_stream_eos_map_ = new std::unordered_map<std::string, std::atomic<bool>>;
  return *s_stream_eos_map_;
}

// Guards StreamEosMap().
std::mutex& EosLock() {
  static auto* const s_eos_lock_ = new std::mutex;
  return *s_eos_lock_;
}

// Stream id -> whether the stream is being removed.
std::unordered_map<std::string, bool>& StreamRemovedMap() {
  static auto* const s_stream_removed_map_ = new std::unordered_map<std::string, bool>;
  return *s_stream_removed_map_;
}

// Guards StreamRemovedMap().
std::mutex& RemoveLock() {
  static auto* const s_remove_lock_ = new std::mutex;
  return *s_remove_lock_;
}

// Entries of StreamRemovedMap() that hold true; changed only under
// RemoveLock(), together with the map. Every module asks about every frame,
// and almost always no stream is being removed: then the answer needs
// neither the lock nor a lookup.
std::atomic<size_t> s_marked_stream_count_{0};

void MarkStreamEos(const std::string& stream_id, bool reached) {
  std::lock_guard<std::mutex> lk(EosLock());
  StreamEosMap()[stream_id].store(reached);
}

constexpr std::chrono::milliseconds kEosPollInterval(20);

}  // namespace

std::shared_ptr<ODFrameInfo> ODFrameInfo::Create(const std::string& stream_id, bool eos,
                                                 std::shared_ptr<ODFrameInfo> payload) {
  if (stream_id.empty()) {
    LOGE(CORE) << "ODFrameInfo::Create() stream_id is empty string.";
    return nullptr;
  }
  ODFrameInfo* raw = new (std::nothrow) ODFrameInfo();
  if (raw == nullptr) {
    LOGE(CORE) << "ODFrameInfo::Create() new ODFrameInfo failed.";
    return nullptr;
  }
  std::shared_ptr<ODFrameInfo> frame;
  try {
    // The control block and the id are further allocations. On failure the
    // shared_ptr frees the record; its flags are still 0, so no table changes.
    frame.reset(raw);
    frame->stream_id = stream_id;
  } catch (const std::bad_alloc&) {
    LOGE(CORE) << "ODFrameInfo::Create() new ODFrameInfo failed.";
    return nullptr;
  }
  frame->payload = std::move(payload);
  if (eos) {
    frame->flags.fetch_or(OD_FRAME_FLAG_EOS);
    if (!frame->payload) MarkStreamEos(stream_id, false);
  }
  return frame;
}

ODFrameInfo::~ODFrameInfo() {
  if (IsEos() && !payload) MarkStreamEos(stream_id, true);
}

void ODFrameInfo::SetModulesMask(uint64_t mask) {
  std::lock_guard<std::mutex> lk(mask_lock_);
  modules_mask_ = mask;
}

uint64_t ODFrameInfo::GetModulesMask() {
  std::lock_guard<std::mutex> lk(mask_lock_);
  return modules_mask_;
}

bool CheckStreamEosReached(const std::string& stream_id, bool sync) {
  auto& eos_map = StreamEosMap();
  if (!sync) {
    std::lock_guard<std::mutex> lk(EosLock());
    auto it = eos_map.find(stream_id);
    if (it == eos_map.end() || !it->second.load()) return false;
    eos_map.erase(it);
    return true;
  }
  while (true) {
    std::this_thread::sleep_for(kEosPollInterval);
    std::lock_guard<std::mutex> lk(EosLock());
    auto it = eos_map.find(stream_id);
    if (it == eos_map.end()) return false;
    if (it->second.load()) {
      eos_map.erase(it);
      return true;
    }
  }
}

void SetStreamRemoved(const std::string& stream_id, bool value) {
  std::lock_guard<std::mutex> lk(RemoveLock());
  auto& removed_map = StreamRemovedMap();
  auto it = removed_map.find(stream_id);
  if (it == removed_map.end()) {
    removed_map.emplace(stream_id, value);
    if (value) ++s_marked_stream_count_;
  } else if (value) {
    if (!it->second) ++s_marked_stream_count_;
    it->second = true;
  } else {
    if (it->second) --s_marked_stream_count_;
    removed_map.erase(it);
  }
}

bool IsStreamRemoved(const std::string& stream_id) {
  if (s_marked_stream_count_.load() == 0) return false;
  std::lock_guard<std::mutex> lk(RemoveLock());
  auto& removed_map = StreamRemovedMap();
  auto it = removed_map.find(stream_id);
  return it != removed_map.end() && it->second;
}

}  // namespace ordalo
