#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_logging.h>

#include <chrono>
#include <new>
#include <thread>

#include "ordalo_stream_tables.h"
#include "ordalo_worker_watch.h"

namespace ordalo {

namespace {

// The per-stream tables are built on first use and never destroyed: frames
// held by other static objects may be released during exit, after every
// destructor of this file would have run.

// One stream's end-of-stream bookkeeping.
struct EosEntry {
  // Whether its tracked end-of-stream frame has been destroyed.
  std::atomic<bool> reached{false};
  // Nothing will ask any more (ForgetStreamEos): the frame's destruction
  // drops the entry instead of marking it reached, unless a waiter asks.
  bool forgotten = false;
};

// Stream id -> its end-of-stream bookkeeping.
std::unordered_map<std::string, EosEntry>& StreamEosMap() {
  static auto* const s_stream_eos_map_ = new std::unordered_map<std::string, EosEntry>;
  return *s_stream_eos_map_;
}

// Stream id -> number of threads in a waiting CheckStreamEosReached; an id
// is present only while someone waits. Guarded by EosLock().
std::unordered_map<std::string, int>& StreamEosWaiters() {
  static auto* const s_stream_eos_waiters_ = new std::unordered_map<std::string, int>;
  return *s_stream_eos_waiters_;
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
  auto& eos_map = StreamEosMap();
  if (!reached) {
    EosEntry& entry = eos_map[stream_id];
    entry.reached.store(false);
    entry.forgotten = false;
    return;
  }
  auto it = eos_map.find(stream_id);
  if (it != eos_map.end() && it->second.forgotten && StreamEosWaiters().count(stream_id) == 0) {
    eos_map.erase(it);
    return;
  }
  eos_map[stream_id].reached.store(true);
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
  if (sync) return internal::WaitStreamEosReached(stream_id, nullptr);
  auto& eos_map = StreamEosMap();
  std::lock_guard<std::mutex> lk(EosLock());
  auto it = eos_map.find(stream_id);
  if (it == eos_map.end() || !it->second.reached.load()) return false;
  eos_map.erase(it);
  return true;
}

namespace internal {

bool WaitStreamEosReached(const std::string& stream_id,
                          const std::function<void(std::chrono::steady_clock::duration)>& on_wait) {
  auto& eos_map = StreamEosMap();
  auto& waiters = StreamEosWaiters();
  {
    std::lock_guard<std::mutex> lk(EosLock());
    ++waiters[stream_id];
  }
  const auto start = std::chrono::steady_clock::now();
  auto next_warning = start + StuckWaitWarningPeriod();
  while (true) {
    std::this_thread::sleep_for(kEosPollInterval);
    {
      std::lock_guard<std::mutex> lk(EosLock());
      auto it = eos_map.find(stream_id);
      const bool gone = it == eos_map.end();
      const bool reached = !gone && it->second.reached.load();
      if (gone || reached) {
        if (reached) eos_map.erase(it);
        auto w = waiters.find(stream_id);
        if (--w->second == 0) waiters.erase(w);
        return reached;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (on_wait && now >= next_warning) {
      on_wait(now - start);
      next_warning = now + StuckWaitWarningPeriod();
    }
  }
}

void ForgetStreamEos(const std::string& stream_id) {
  std::lock_guard<std::mutex> lk(EosLock());
  auto& eos_map = StreamEosMap();
  auto it = eos_map.find(stream_id);
  if (it == eos_map.end()) return;
  if (it->second.reached.load()) {
    if (StreamEosWaiters().count(stream_id) == 0) eos_map.erase(it);
  } else {
    it->second.forgotten = true;
  }
}

size_t StreamTableEntryCount() {
  size_t count;
  {
    std::lock_guard<std::mutex> lk(EosLock());
    count = StreamEosMap().size() + StreamEosWaiters().size();
  }
  std::lock_guard<std::mutex> lk(RemoveLock());
  return count + StreamRemovedMap().size();
}

}  // namespace internal

void SetStreamRemoved(const std::string& stream_id, bool value) {
  std::lock_guard<std::mutex> lk(RemoveLock());
  auto& removed_map = StreamRemovedMap();
  auto it = removed_map.find(stream_id);
  if (it == removed_map.end()) {
    // An entry saying "not removed" would answer like no entry at all, and
    // would stay for every stream id ever seen.
    if (!value) return;
    removed_map.emplace(stream_id, true);
    ++s_marked_stream_count_;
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
