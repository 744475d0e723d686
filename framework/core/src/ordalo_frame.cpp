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

// The end-of-stream table and its lock.
struct EosTable {
  std::mutex lock;
  // Stream id -> its end-of-stream bookkeeping.
  std::unordered_map<std::string, EosEntry> entries ORDALO_GUARDED_BY(lock);
  // Stream id -> number of threads in a waiting CheckStreamEosReached; an id
  // is present only while someone waits.
  std::unordered_map<std::string, int> waiters ORDALO_GUARDED_BY(lock);
};
EosTable& Eos() {
  static auto* const s_eos_table_ = new EosTable;
  return *s_eos_table_;
}

// The removal table and its lock: stream id -> whether the stream is being
// removed.
struct RemovedTable {
  std::mutex lock;
  std::unordered_map<std::string, bool> entries ORDALO_GUARDED_BY(lock);
};
RemovedTable& Removed() {
  static auto* const s_removed_table_ = new RemovedTable;
  return *s_removed_table_;
}

// Entries of the removal table that hold true; changed only under its lock,
// together with the table. Every module asks about every frame,
// and almost always no stream is being removed: then the answer needs
// neither the lock nor a lookup.
std::atomic<size_t> s_marked_stream_count_{0};

void MarkStreamEos(const std::string& stream_id, bool reached) {
  EosTable& eos = Eos();
  std::lock_guard<std::mutex> lk(eos.lock);
  if (!reached) {
    EosEntry& entry = eos.entries[stream_id];
    entry.reached.store(false);
    entry.forgotten = false;
    return;
  }
  auto it = eos.entries.find(stream_id);
  if (it != eos.entries.end() && it->second.forgotten && eos.waiters.count(stream_id) == 0) {
    eos.entries.erase(it);
    return;
  }
  eos.entries[stream_id].reached.store(true);
}

constexpr std::chrono::milliseconds kEosPollInterval(20);

}  // namespace

// The constructor is private; a derived record lets std::allocate_shared
// reach it. Destroying the derived record runs ~ODFrameInfo.
struct ODFrameInfo::Allocated : ODFrameInfo {
  Allocated() = default;
};

std::shared_ptr<ODFrameInfo> ODFrameInfo::Create(const std::string& stream_id, bool eos,
                                                 std::shared_ptr<ODFrameInfo> payload) {
  if (stream_id.empty()) {
    LOGE(CORE) << "ODFrameInfo::Create() stream_id is empty string.";
    return nullptr;
  }
  std::shared_ptr<ODFrameInfo> frame;
  try {
    // One allocation for the record and its control block; a long id is a
    // second one. On failure nothing was made, so no table changes.
    frame = std::allocate_shared<Allocated>(std::allocator<Allocated>());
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

void ODFrameInfo::SetModulesMask(uint64_t mask) { modules_mask_.store(mask); }

uint64_t ODFrameInfo::GetModulesMask() { return modules_mask_.load(); }

bool CheckStreamEosReached(const std::string& stream_id, bool sync) {
  if (sync) return internal::WaitStreamEosReached(stream_id, nullptr);
  EosTable& eos = Eos();
  std::lock_guard<std::mutex> lk(eos.lock);
  auto it = eos.entries.find(stream_id);
  if (it == eos.entries.end() || !it->second.reached.load()) return false;
  eos.entries.erase(it);
  return true;
}

namespace internal {

bool WaitStreamEosReached(const std::string& stream_id,
                          const std::function<void(std::chrono::steady_clock::duration)>& on_wait) {
  EosTable& eos = Eos();
  {
    std::lock_guard<std::mutex> lk(eos.lock);
    ++eos.waiters[stream_id];
  }
  const auto start = std::chrono::steady_clock::now();
  auto next_warning = start + StuckWaitWarningPeriod();
  while (true) {
    std::this_thread::sleep_for(kEosPollInterval);
    {
      std::lock_guard<std::mutex> lk(eos.lock);
      auto it = eos.entries.find(stream_id);
      const bool gone = it == eos.entries.end();
      const bool reached = !gone && it->second.reached.load();
      if (gone || reached) {
        if (reached) eos.entries.erase(it);
        auto w = eos.waiters.find(stream_id);
        if (--w->second == 0) eos.waiters.erase(w);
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
  EosTable& eos = Eos();
  std::lock_guard<std::mutex> lk(eos.lock);
  auto it = eos.entries.find(stream_id);
  if (it == eos.entries.end()) return;
  if (it->second.reached.load()) {
    if (eos.waiters.count(stream_id) == 0) eos.entries.erase(it);
  } else {
    it->second.forgotten = true;
  }
}

size_t StreamTableEntryCount() {
  size_t count;
  {
    EosTable& eos = Eos();
    std::lock_guard<std::mutex> lk(eos.lock);
    count = eos.entries.size() + eos.waiters.size();
  }
  RemovedTable& removed = Removed();
  std::lock_guard<std::mutex> lk(removed.lock);
  return count + removed.entries.size();
}

}  // namespace internal

void SetStreamRemoved(const std::string& stream_id, bool value) {
  RemovedTable& removed = Removed();
  std::lock_guard<std::mutex> lk(removed.lock);
  auto it = removed.entries.find(stream_id);
  if (it == removed.entries.end()) {
    // An entry saying "not removed" would answer like no entry at all, and
    // would stay for every stream id ever seen.
    if (!value) return;
    removed.entries.emplace(stream_id, true);
    ++s_marked_stream_count_;
  } else if (value) {
    if (!it->second) ++s_marked_stream_count_;
    it->second = true;
  } else {
    if (it->second) --s_marked_stream_count_;
    removed.entries.erase(it);
  }
}

bool IsStreamRemoved(const std::string& stream_id) {
  if (s_marked_stream_count_.load() == 0) return false;
  RemovedTable& removed = Removed();
  std::lock_guard<std::mutex> lk(removed.lock);
  auto it = removed.entries.find(stream_id);
  return it != removed.entries.end() && it->second;
}

}  // namespace ordalo
