#include <ordalo/ordalo_logging.h>
#include <ordalo/profiler/pipeline_tracer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ordalo {

namespace {

// The ring's own rules, answered before the ring exists: a capacity of 0 is
// raised to 1, and the slot count is capacity × 1.2 truncated, at least one.
size_t VisibleOf(size_t capacity) { return capacity > 0 ? capacity : 1; }

size_t SlotsOf(size_t capacity) {
  const double slots =
      static_cast<double>(VisibleOf(capacity)) * (1.0 + PipelineTracer::kSpareFraction);
  if (!(slots >= 1.0)) return 1;
  if (slots >= 18446744073709551615.0) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(slots);
}

// No slot is bigger than a record plus a cache line of alignment: a count
// beyond this could never be allocated, so it is refused before it is tried.
bool CouldEverAllocate(size_t capacity) {
  return SlotsOf(capacity) <= std::numeric_limits<size_t>::max() / (sizeof(TraceRecord) + 64);
}

void LogAllocationFailure(size_t capacity) {
  LOGF(PROFILER) << "Allocate trace buffer failed, trace_event_capacity [" << capacity << "]";
}

}  // namespace

namespace detail {

// One event in the store. The state word holds the stamp of the block claim
// whose writer filled the slot last (0: never written), shifted by one, and
// its lowest bit while a writer or a reader holds the slot; taking it is an
// acquire compare-and-swap, giving it back a release store, never a mutex.
struct alignas(64) TraceSlot {
  std::atomic<uint64_t> state{0};
  uint64_t order = 0;  // where the event stands in the order readers see
  uint64_t epoch = 0;  // the store's epoch when the event was reserved
  TraceRecord record;
};

// A block of consecutive slots: one thread writes into it at a time. The
// state word holds the stamp of its latest claim, shifted by one, and its
// lowest bit while the claim's writer still has slots to fill.
struct alignas(64) TraceBlock {
  std::atomic<uint64_t> state{0};
  std::atomic<TraceWriter*> owner{nullptr};
};

// What one thread keeps about its writing into one tracer. Only the thread
// that holds the writer touches the plain fields; a writer passes to another
// thread only through the tracer's writers_lock_, after `retired` is set.
struct TraceWriter {
  size_t block = 0;
  uint64_t stamp = 0;  // of the block's claim this writer holds; 0: none
  size_t next = 0;     // the next slot of the block to fill
  uint64_t last_order = 0;
  std::atomic<bool> retired{false};  // its thread has let it go
};

struct TraceStore {
  explicit TraceStore(size_t capacity)
      : visible(VisibleOf(capacity)),
        slot_count(SlotsOf(capacity)),
        block_size(BlockSizeOf(visible, slot_count)),
        block_count((slot_count + block_size - 1) / block_size),
        slots(AllocateSlots(slot_count)),
        blocks(new TraceBlock[block_count]) {}

  // Blocks as large as the spare slots allow while 64 threads each hold a
  // block they have only begun to fill, so that the latest `visible` events
  // are still in the store; 256 slots at most, one when the spare is small
  // (a small store then keeps exactly the latest events, as a ring would).
  static size_t BlockSizeOf(size_t visible, size_t slots) {
    const size_t spare = slots > visible ? slots - visible : 0;
    return std::max<size_t>(1, std::min<size_t>(256, spare / 64));
  }

  static TraceSlot* AllocateSlots(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(TraceSlot)) {
      throw std::length_error("TraceStore: too many slots");
    }
    return new TraceSlot[count];
  }

  size_t BlockLength(size_t block) const {
    return std::min(block_size, slot_count - block * block_size);
  }

  const size_t visible;
  const size_t slot_count;
  const size_t block_size;
  const size_t block_count;
  const std::unique_ptr<TraceSlot[]> slots;
  const std::unique_ptr<TraceBlock[]> blocks;
  // Each on a line of its own: the claim counter is changed once per block,
  // the epoch by readers only, and every event reads the epoch.
  alignas(64) std::atomic<uint64_t> next_claim{0};
  alignas(64) std::atomic<uint64_t> epoch{1};
};

}  // namespace detail

namespace {

using detail::TraceBlock;
using detail::TraceSlot;
using detail::TraceStore;
using detail::TraceWriter;

constexpr uint64_t kHeld = 1;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::atomic<uint64_t> s_next_serial{1};

// The writers of one thread, for the few tracers it records into. A thread
// that ends, or that needs the entry for another tracer, lets its writer go
// so that the next thread to record into that tracer takes it over.
struct ThreadWriters {
  static constexpr size_t kEntries = 4;
  struct Entry {
    uint64_t serial = 0;
    std::shared_ptr<TraceWriter> writer;
  };
  Entry entries[kEntries];
  size_t victim = 0;

  ThreadWriters() = default;
  ThreadWriters(const ThreadWriters&) = delete;
  ThreadWriters& operator=(const ThreadWriters&) = delete;
  ~ThreadWriters() {
    for (Entry& entry : entries) {
      if (entry.writer) entry.writer->retired.store(true, std::memory_order_release);
    }
  }
};

thread_local ThreadWriters t_writers;

// Takes a slot: waits while another thread holds it. False, leaving it
// alone, when `stamp` is given and a later claim of its block wrote it.
bool TakeSlot(TraceSlot* slot, uint64_t stamp, uint64_t* previous) {
  uint64_t current = slot->state.load(std::memory_order_relaxed);
  for (;;) {
    if ((current & kHeld) != 0) {
      CpuRelax();
      current = slot->state.load(std::memory_order_relaxed);
      continue;
    }
    if (stamp != 0 && (current >> 1) > stamp) return false;
    if (slot->state.compare_exchange_weak(current, current | kHeld, std::memory_order_seq_cst,
                                          std::memory_order_relaxed)) {
      *previous = current;
      return true;
    }
  }
}

// Gives `writer` a block of its own: the next one in claim order that no
// thread is still filling. After a whole round of blocks being filled it
// takes the next one anyway: its owner finds out at its next event and
// moves on, and readers lose the oldest events of that block, as a full ring
// loses its oldest.
void ClaimBlock(TraceStore* store, TraceWriter* writer) {
  for (size_t attempt = 0;; ++attempt) {
    const uint64_t claim = store->next_claim.fetch_add(1, std::memory_order_relaxed);
    const size_t index = static_cast<size_t>(claim % store->block_count);
    TraceBlock& block = store->blocks[index];
    uint64_t current = block.state.load(std::memory_order_acquire);
    if ((current & 1) != 0 && attempt < store->block_count) {
      const TraceWriter* owner = block.owner.load(std::memory_order_acquire);
      if (owner != nullptr && owner != writer && !owner->retired.load(std::memory_order_acquire)) {
        continue;
      }
    }
    const uint64_t stamp = claim + 1;
    if (!block.state.compare_exchange_strong(current, (stamp << 1) | 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
      continue;
    }
    block.owner.store(writer, std::memory_order_release);
    writer->block = index;
    writer->stamp = stamp;
    writer->next = 0;
    return;
  }
}

// The next slot of `writer`'s block, held; claims a new block when the
// writer has none, has filled it, or has lost it to a later claim.
TraceSlot* NextSlot(TraceStore* store, TraceWriter* writer) {
  for (;;) {
    if (writer->stamp != 0) {
      TraceBlock& block = store->blocks[writer->block];
      const size_t length = store->BlockLength(writer->block);
      const uint64_t mine = (writer->stamp << 1) | 1;
      if (writer->next < length && block.state.load(std::memory_order_relaxed) == mine) {
        TraceSlot* slot = &store->slots[writer->block * store->block_size + writer->next];
        uint64_t previous = 0;
        // A later claim wrote the slot already: the block is someone else's.
        if (!TakeSlot(slot, writer->stamp, &previous)) {
          ClaimBlock(store, writer);
          continue;
        }
        if (++writer->next == length) {
          // Filled: any claim may take the block again.
          uint64_t expected = mine;
          block.state.compare_exchange_strong(expected, writer->stamp << 1,
                                              std::memory_order_release, std::memory_order_relaxed);
        } else {
          __builtin_prefetch(slot + 1, 1);
        }
        return slot;
      }
    }
    ClaimBlock(store, writer);
  }
}

uint64_t OrderOf(const TimePoint& time) {
  const auto count = time.time_since_epoch().count();
  return count > 0 ? static_cast<uint64_t>(count) : 0;
}

}  // namespace

PipelineTracer::PipelineTracer(size_t capacity)
    : capacity_(CouldEverAllocate(capacity) ? capacity : 1),
      serial_(s_next_serial.fetch_add(1, std::memory_order_relaxed)) {
  // The capacity comes from the graph file: one that can never be allocated
  // is reported while the pipeline is built, not on the first traced frame.
  if (capacity_ != capacity) LogAllocationFailure(capacity);
  ids_.emplace(std::string(), kEmptyNameId);
  names_.emplace_back();
}

PipelineTracer::~PipelineTracer() = default;

void PipelineTracer::Enable() { GetStore(); }

bool PipelineTracer::IsEnabled() const { return store_.load(std::memory_order_acquire) != nullptr; }

TraceStore* PipelineTracer::GetStore() {
  TraceStore* store = store_.load(std::memory_order_acquire);
  return store != nullptr ? store : MakeStore();
}

TraceStore* PipelineTracer::MakeStore() {
  std::lock_guard<std::mutex> guard(store_lock_);
  if (owned_store_) return owned_store_.get();
  try {
    owned_store_.reset(new TraceStore(capacity_));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (!owned_store_) {
    LogAllocationFailure(capacity_);
    owned_store_.reset(new TraceStore(1));
  }
  store_.store(owned_store_.get(), std::memory_order_release);
  return owned_store_.get();
}

std::shared_ptr<TraceWriter> PipelineTracer::TakeWriter() {
  std::lock_guard<std::mutex> guard(writers_lock_);
  for (const auto& writer : writers_) {
    if (writer->retired.load(std::memory_order_acquire)) {
      writer->retired.store(false, std::memory_order_relaxed);
      return writer;
    }
  }
  writers_.push_back(std::make_shared<TraceWriter>());
  return writers_.back();
}

TraceWriter* PipelineTracer::ThisThreadWriter() {
  ThreadWriters& mine = t_writers;
  for (ThreadWriters::Entry& entry : mine.entries) {
    if (entry.serial == serial_) return entry.writer.get();
  }
  // Prefer an entry of no tracer, then take them in turn.
  ThreadWriters::Entry* entry = nullptr;
  for (ThreadWriters::Entry& candidate : mine.entries) {
    if (!candidate.writer) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    entry = &mine.entries[mine.victim];
    mine.victim = (mine.victim + 1) % ThreadWriters::kEntries;
    entry->writer->retired.store(true, std::memory_order_release);
  }
  entry->writer = TakeWriter();
  entry->serial = serial_;
  return entry->writer.get();
}

uint32_t PipelineTracer::InternName(const std::string& name) {
  std::lock_guard<std::mutex> guard(names_lock_);
  auto inserted = ids_.emplace(name, static_cast<uint32_t>(names_.size()));
  if (inserted.second) names_.push_back(name);
  return inserted.first->second;
}

void PipelineTracer::RecordEvent(const TraceEvent& event) {
  TraceRecord record;
  record.timestamp = event.key.second;
  record.time = event.time;
  record.stream = InternName(event.key.first);
  record.module = InternName(event.module_name);
  record.process = InternName(event.process_name);
  record.level = event.level;
  record.type = event.type;
  RecordEvent(record);
}

void PipelineTracer::RecordEvent(TraceEvent&& event) {
  RecordEvent(static_cast<const TraceEvent&>(event));
}

void PipelineTracer::RecordEvent(const TraceRecord& record) {
  // Events recorded directly belong to no process: their order is this
  // thread's recording order, placed among other threads' by the clock
  // (their times are the caller's and may be anything).
  uint64_t no_process = 0;
  Write(Reserve(std::chrono::steady_clock::now(), &no_process), record);
}

PipelineTracer::Reservation PipelineTracer::Reserve(const TimePoint& now, uint64_t* process_order) {
  TraceStore* store = GetStore();
  TraceWriter* writer = ThisThreadWriter();
  TraceSlot* slot = NextSlot(store, writer);
  const uint64_t order = std::max({OrderOf(now), writer->last_order + 1, *process_order + 1});
  writer->last_order = order;
  *process_order = order;
  slot->order = order;
  // Read after the slot is held (both sequentially consistent): a reader that
  // has moved the epoch past this value waits for the slot, so it sees every
  // event of an earlier epoch whole.
  slot->epoch = store->epoch.load(std::memory_order_seq_cst);
  Reservation reservation;
  reservation.slot = slot;
  reservation.stamp = writer->stamp;
  return reservation;
}

void PipelineTracer::Write(const Reservation& reservation, const TraceRecord& record) {
  TraceSlot* slot = static_cast<TraceSlot*>(reservation.slot);
  slot->record = record;
  slot->state.store(reservation.stamp << 1, std::memory_order_release);
}

PipelineTrace PipelineTracer::GetTrace(const TimePoint& start, const TimePoint& end) const {
  PipelineTrace trace;
  if (end <= start) return trace;
  TraceStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return trace;
  // Events reserved from now on belong to a later epoch and are left out;
  // every event of an earlier one is whole once its slot is free. Recording
  // order only ever moves to the same or a later epoch, so what is shown is
  // closed under it.
  const uint64_t cut = store->epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  // Every event's order, to find the latest `visible`; the whole event only
  // when it lies in the window.
  struct Copied {
    uint64_t order;
    TraceRecord record;
  };
  std::vector<uint64_t> orders;
  orders.reserve(std::min(store->slot_count, size_t{1} << 20));
  std::vector<Copied> copied;
  for (size_t i = 0; i < store->slot_count; ++i) {
    TraceSlot* slot = &store->slots[i];
    // Sequentially consistent, as the epoch's move: a slot held by a writer
    // that read an earlier epoch is seen held, never as unwritten.
    if (slot->state.load(std::memory_order_seq_cst) == 0) continue;  // never written
    uint64_t held = 0;
    TakeSlot(slot, 0, &held);
    if (held != 0 && slot->epoch < cut) {
      orders.push_back(slot->order);
      const TraceRecord& record = slot->record;
      if (start < record.time && record.time <= end &&
          (record.level == TraceEvent::PIPELINE || record.level == TraceEvent::MODULE)) {
        copied.push_back(Copied{slot->order, record});
      }
    }
    slot->state.store(held, std::memory_order_release);
  }
  const auto by_order = [](const Copied& a, const Copied& b) { return a.order < b.order; };
  std::sort(copied.begin(), copied.end(), by_order);
  if (orders.size() > store->visible) {
    // The oldest visible order, and how many events of exactly that order
    // still fit (orders of different threads may tie).
    const auto oldest = orders.end() - static_cast<std::ptrdiff_t>(store->visible);
    std::nth_element(orders.begin(), oldest, orders.end());
    const uint64_t threshold = *oldest;
    size_t ties_left = static_cast<size_t>(std::count(oldest, orders.end(), threshold));
    auto keep = std::lower_bound(copied.begin(), copied.end(), threshold,
                                 [](const Copied& c, uint64_t order) { return c.order < order; });
    // Among ties, the later ones in the merged order stay.
    auto first_kept = keep;
    while (first_kept != copied.end() && first_kept->order == threshold) ++first_kept;
    const size_t window_ties = static_cast<size_t>(first_kept - keep);
    if (window_ties > ties_left) keep += static_cast<std::ptrdiff_t>(window_ties - ties_left);
    copied.erase(copied.begin(), keep);
  }

  std::lock_guard<std::mutex> guard(names_lock_);
  for (const Copied& entry : copied) {
    const TraceRecord& record = entry.record;
    TraceEvent event(FrameKey(names_[record.stream], record.timestamp));
    event.time = record.time;
    event.type = record.type;
    if (record.level == TraceEvent::PIPELINE) {
      trace.pipeline_events[names_[record.process]].emplace_back(event);
    } else {
      trace.module_events[names_[record.module]][names_[record.process]].emplace_back(event);
    }
  }
  return trace;
}

size_t PipelineTracer::GetCapacity() const { return VisibleOf(capacity_); }

size_t PipelineTracer::GetSlotCount() const { return SlotsOf(capacity_); }

}  // namespace ordalo
