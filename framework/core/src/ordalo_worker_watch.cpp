#include "ordalo_worker_watch.h"

#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

namespace ordalo {
namespace internal {

namespace {

constexpr std::chrono::milliseconds kDefaultStuckWaitWarningPeriod(5000);

std::atomic<int64_t> s_stuck_period_ms_{kDefaultStuckWaitWarningPeriod.count()};
std::atomic<int> s_thread_failure_countdown_{0};

// The slot of the worker the calling thread is, if any.
thread_local WorkerSlot* t_slot_ = nullptr;

// Copies what the worker of `slot` is busy with; false when it is not in
// Process. `inline_module` is the name of the inline module whose Process it
// runs, or empty in its own module's.
bool ReadBusy(WorkerSlot* slot, std::string* stream_id,
              std::chrono::steady_clock::time_point* since, std::string* inline_module) {
  std::lock_guard<std::mutex> lk(slot->busy_mutex);
  slot->reading.store(true);
  const std::string* id = slot->stream_id.load();
  if (id != nullptr) {
    *stream_id = *id;
    *since = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(slot->since.load(std::memory_order_relaxed)));
    // Modules outlive the workers that run them.
    const Module* module = slot->inline_module.load();
    *inline_module = module != nullptr ? module->GetName() : std::string();
  }
  slot->reading.store(false);
  return id != nullptr;
}

}  // namespace

std::chrono::milliseconds StuckWaitWarningPeriod() {
  return std::chrono::milliseconds(s_stuck_period_ms_.load());
}

void SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds period) {
  s_stuck_period_ms_.store(period.count() > 0 ? period.count()
                                              : kDefaultStuckWaitWarningPeriod.count());
}

void FailThreadCreationForTest(int n) { s_thread_failure_countdown_.store(n > 0 ? n : 0); }

namespace {
std::mutex s_running_hook_mutex_;
std::function<void()> s_running_hook_ ORDALO_GUARDED_BY(s_running_hook_mutex_);
}  // namespace

void SetRunningHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(s_running_hook_mutex_);
  s_running_hook_ = std::move(hook);
}

void RunRunningHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(s_running_hook_mutex_);
    hook = s_running_hook_;
  }
  if (hook) hook();
}

void MaybeFailThreadCreation() {
  // `left` ends up as the count before this call's decrement. With a count of 2, the first call
  // lowers it to 1 and returns, the second lowers it to 0 and throws, and later calls pass.
  int left = s_thread_failure_countdown_.load();
  while (left > 0 && !s_thread_failure_countdown_.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) throw std::system_error(EAGAIN, std::generic_category());
}

std::string SecondsText(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

WorkerSlot* WorkerWatch::Add(const std::string& module_name, uint32_t index) {
  std::unique_ptr<WorkerSlot> slot(new WorkerSlot);
  slot->module_name = module_name;
  slot->index = index;
  std::lock_guard<std::mutex> lk(mutex_);
  // The vector holds pointers, so a slot's address survives later growth of the vector.
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

void WorkerWatch::Clear() {
  std::lock_guard<std::mutex> lk(mutex_);
  slots_.clear();
}

void WorkerWatch::RunAs(WorkerSlot* slot, const std::function<void()>& body) {
  // A destructor does the sign-off, so that waiters are released even when `body` throws.
  struct Exit {
    WorkerWatch* watch;
    WorkerSlot* slot;
    ~Exit() {
      t_slot_ = nullptr;
      std::lock_guard<std::mutex> lk(watch->mutex_);
      slot->exited = true;
      watch->exited_cond_.notify_all();
    }
  } exit{this, slot};
  t_slot_ = slot;
  body();
}

void WorkerWatch::WaitForExit(WorkerSlot* slot, const std::string& who) {
  WaitForExit(slot, who, std::chrono::steady_clock::now());
}

void WorkerWatch::WaitForExit(WorkerSlot* slot, const std::string& who,
                              std::chrono::steady_clock::time_point start) {
  std::unique_lock<std::mutex> lk(mutex_);
  while (!exited_cond_.wait_for(lk, StuckWaitWarningPeriod(), [slot] { return slot->exited; })) {
    const auto now = std::chrono::steady_clock::now();
    std::string stream_id, inline_module;
    auto since = now;
    if (ReadBusy(slot, &stream_id, &since, &inline_module)) {
      LOGW(CORE) << who << " has waited " << SecondsText(now - start) << " for worker "
                 << slot->index << " of module [" << slot->module_name << "], in Process"
                 << (inline_module.empty() ? "" : " of inline module [" + inline_module + "]")
                 << " with a frame of stream [" << stream_id << "] for " << SecondsText(now - since)
                 << ".";
    } else {
      LOGW(CORE) << who << " has waited " << SecondsText(now - start) << " for worker "
                 << slot->index << " of module [" << slot->module_name << "] to end.";
    }
  }
}

void WorkerWatch::WaitForAll(const std::string& who) {
  std::vector<WorkerSlot*> slots;
  {
    // Only the pointers are collected here, because WaitForExit takes the same mutex itself.
    std::lock_guard<std::mutex> lk(mutex_);
    for (const auto& slot : slots_) slots.push_back(slot.get());
  }
  // One start serves all the workers, so a warning shows the whole wait and not just the part
  // spent on the current worker.
  const auto start = std::chrono::steady_clock::now();
  for (WorkerSlot* slot : slots) WaitForExit(slot, who, start);
}

// Releases waiters for a slot without going through RunAs; a slot that never gets marked keeps
// WaitForExit looping.
void WorkerWatch::MarkExited(WorkerSlot* slot) {
  std::lock_guard<std::mutex> lk(mutex_);
  slot->exited = true;
  exited_cond_.notify_all();
}

namespace {

std::atomic<uint64_t> s_watch_generation_{0};

// A thread's guest slots, by watch generation: one for each of the last few
// pipelines it ran inline modules for. At the thread's end, and when an
// entry is taken for another watch, the slot goes back to its watch.
struct GuestCache {
  static constexpr size_t kEntries = 4;
  struct Entry {
    uint64_t generation = 0;
    std::shared_ptr<WorkerSlot> slot;
  };
  Entry entries[kEntries];
  size_t next = 0;
  ~GuestCache() {
    for (Entry& e : entries) {
      if (e.slot) e.slot->free.store(true);
    }
  }
};
thread_local GuestCache t_guest_cache_;

}  // namespace

WorkerWatch::WorkerWatch() : generation_(++s_watch_generation_) {}

WorkerSlot* WorkerWatch::GuestSlot() {
  GuestCache& cache = t_guest_cache_;
  for (const GuestCache::Entry& e : cache.entries) {
    if (e.generation == generation_) return e.slot.get();
  }
  std::shared_ptr<WorkerSlot> slot;
  {
    std::lock_guard<std::mutex> lk(guests_mutex_);
    for (const auto& candidate : guests_) {
      bool expected = true;
      if (candidate->free.compare_exchange_strong(expected, false)) {
        slot = candidate;
        break;
      }
    }
    if (!slot) {
      slot = std::make_shared<WorkerSlot>();
      slot->module_name = "guest";
      guests_.push_back(slot);
    }
  }
  // An entry whose slot is in a run (this thread inside another
  // pipeline's inline module) keeps it; one that is not goes back.
  GuestCache::Entry* entry = nullptr;
  for (size_t i = 0; i < GuestCache::kEntries && entry == nullptr; ++i) {
    GuestCache::Entry& e = cache.entries[(cache.next + i) % GuestCache::kEntries];
    if (!e.slot || e.slot->active.load() == 0) entry = &e;
  }
  if (entry == nullptr) entry = &cache.entries[cache.next];
  cache.next = (cache.next + 1) % GuestCache::kEntries;
  if (entry->slot && entry->slot->active.load() == 0) entry->slot->free.store(true);
  entry->generation = generation_;
  entry->slot = std::move(slot);
  return entry->slot.get();
}

WorkerWatch::GuestScope::GuestScope(WorkerWatch* watch, const std::atomic<bool>& running)
    : watch_(watch) {
  WorkerSlot* slot = watch_->GuestSlot();
  // Raised before the look at `running`, and Stop clears `running` before it
  // looks at the slots: either Stop sees this run, or this run sees Stop.
  slot->active.fetch_add(1);
  if (!running.load()) {
    slot->active.fetch_sub(1);
    return;
  }
  slot_ = slot;
  outer_slot_ = t_slot_;
  t_slot_ = slot;
}

WorkerWatch::GuestScope::~GuestScope() {
  if (slot_ == nullptr) return;
  t_slot_ = outer_slot_;
  slot_->active.fetch_sub(1);
  // The same pairing the other way: either a waiting Stop is seen here, or
  // it sees the slot inactive.
  if (watch_->guests_awaited_.load()) {
    std::lock_guard<std::mutex> lk(watch_->guests_mutex_);
    watch_->guests_cond_.notify_all();
  }
}

void WorkerWatch::WaitForGuests(const std::string& who) {
  const auto start = std::chrono::steady_clock::now();
  guests_awaited_.store(true);
  detail::UniqueLock lk(guests_mutex_);
  const std::vector<std::shared_ptr<WorkerSlot>> slots = guests_;
  for (const auto& slot : slots) {
    WorkerSlot* s = slot.get();
    while (!guests_cond_.wait_for(lk.native(), StuckWaitWarningPeriod(),
                                  [s] { return s->active.load() == 0; })) {
      const auto now = std::chrono::steady_clock::now();
      std::string stream_id, inline_module;
      auto since = now;
      if (ReadBusy(s, &stream_id, &since, &inline_module) && !inline_module.empty()) {
        LOGW(CORE) << who << " has waited " << SecondsText(now - start) << " for inline module ["
                   << inline_module << "], in Process with a frame of stream [" << stream_id
                   << "] for " << SecondsText(now - since) << ".";
      } else {
        LOGW(CORE) << who << " has waited " << SecondsText(now - start)
                   << " for a thread that runs inline modules to leave them.";
      }
    }
  }
  guests_awaited_.store(false);
}

std::string WorkerWatch::DescribeBusy(std::chrono::milliseconds at_least) {
  const auto now = std::chrono::steady_clock::now();
  std::string text;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const auto& slot : slots_) {
      std::string stream_id, inline_module;
      auto since = now;
      if (!ReadBusy(slot.get(), &stream_id, &since, &inline_module) || now - since < at_least) {
        continue;
      }
      if (!text.empty()) text += "; ";
      if (inline_module.empty()) {
        text += "module [" + slot->module_name + "] worker " + std::to_string(slot->index);
      } else {
        text += "inline module [" + inline_module + "] on worker " + std::to_string(slot->index) +
                " of module [" + slot->module_name + "]";
      }
      text += " has been in Process with a frame of stream [" + stream_id + "] for " +
              SecondsText(now - since);
    }
  }
  std::lock_guard<std::mutex> lk(guests_mutex_);
  for (const auto& slot : guests_) {
    std::string stream_id, inline_module;
    auto since = now;
    if (!ReadBusy(slot.get(), &stream_id, &since, &inline_module) || inline_module.empty() ||
        now - since < at_least) {
      continue;
    }
    if (!text.empty()) text += "; ";
    text += "inline module [" + inline_module + "] has been in Process with a frame of stream [" +
            stream_id + "] for " + SecondsText(now - since);
  }
  return text;
}

WorkerWatch::ProcessingMark::ProcessingMark(const std::string& stream_id,
                                            std::chrono::steady_clock::time_point now,
                                            const Module* inline_module)
    : slot_(t_slot_) {
  if (slot_ == nullptr) return;
  // Only this thread writes the slot: its own values need no ordering.
  outer_stream_id_ = slot_->stream_id.load(std::memory_order_relaxed);
  outer_since_ = slot_->since.load(std::memory_order_relaxed);
  outer_module_ = slot_->inline_module.load(std::memory_order_relaxed);
  slot_->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  slot_->inline_module.store(inline_module, std::memory_order_relaxed);
  // A reader that sees the new id sees the start and module stored before
  // it; the id it replaces, if any, is the outer mark's, whose frame stays.
  slot_->stream_id.store(&stream_id, std::memory_order_release);
}

WorkerWatch::ProcessingMark::~ProcessingMark() {
  if (slot_ == nullptr) return;
  // Replaced before the look at `reading`, and a reader raises `reading`
  // before it reads the id: either it finds the id replaced, or this thread
  // finds it reading and waits until its copy is done. The outer mark's id
  // belongs to a frame its own thread still holds.
  slot_->since.store(outer_since_, std::memory_order_relaxed);
  slot_->inline_module.store(outer_module_, std::memory_order_relaxed);
  slot_->stream_id.store(outer_stream_id_);
  if (slot_->reading.load()) {
    std::lock_guard<std::mutex> lk(slot_->busy_mutex);
  }
}

}  // namespace internal
}  // namespace ordalo
