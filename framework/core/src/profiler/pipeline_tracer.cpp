#include <ordalo/ordalo_logging.h>
#include <ordalo/profiler/pipeline_tracer.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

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

PipelineTracer::PipelineTracer(size_t capacity)
    : capacity_(CouldEverAllocate(capacity) ? capacity : 1) {
  // The capacity comes from the graph file: one that can never be allocated
  // is reported while the pipeline is built, not on the first traced frame.
  if (capacity_ != capacity) LogAllocationFailure(capacity);
  ids_.emplace(std::string(), kEmptyNameId);
  names_.emplace_back();
}

PipelineTracer::~PipelineTracer() = default;

void PipelineTracer::Enable() { GetRing(); }

bool PipelineTracer::IsEnabled() const { return ring_.load(std::memory_order_acquire) != nullptr; }

PipelineTracer::Ring* PipelineTracer::GetRing() {
  Ring* ring = ring_.load(std::memory_order_acquire);
  return ring != nullptr ? ring : MakeRing();
}

PipelineTracer::Ring* PipelineTracer::MakeRing() {
  std::lock_guard<std::mutex> guard(ring_lock_);
  if (owned_ring_) return owned_ring_.get();
  try {
    owned_ring_.reset(new Ring(capacity_, kSpareFraction));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (!owned_ring_) {
    LogAllocationFailure(capacity_);
    owned_ring_.reset(new Ring(1, kSpareFraction));
  }
  ring_.store(owned_ring_.get(), std::memory_order_release);
  return owned_ring_.get();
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

void PipelineTracer::RecordEvent(const TraceRecord& record) { GetRing()->push_back(record); }

PipelineTracer::Reservation PipelineTracer::Reserve() {
  Reservation reservation;
  reservation.ring = GetRing();
  reservation.index = reservation.ring->Claim();
  return reservation;
}

void PipelineTracer::Write(const Reservation& reservation, const TraceRecord& record) {
  reservation.ring->WriteAt(reservation.index, record);
}

PipelineTrace PipelineTracer::GetTrace(const TimePoint& start, const TimePoint& end) const {
  PipelineTrace trace;
  if (end <= start) return trace;
  const Ring* ring = ring_.load(std::memory_order_acquire);
  if (ring == nullptr) return trace;
  // Copy the window's records first and resolve their names afterwards, so
  // that the name table's mutex is never held while a ring slot is waited on.
  // End first: a begin() read afterwards can only be later, so the window
  // never spans more than the capacity while writers go on appending.
  std::vector<TraceRecord> records;
  const auto last = ring->end();
  for (auto it = ring->begin(); it < last; ++it) {
    const TraceRecord record = *it;
    if (!(start < record.time && record.time <= end)) continue;
    if (record.level != TraceEvent::PIPELINE && record.level != TraceEvent::MODULE) continue;
    records.push_back(record);
  }
  std::lock_guard<std::mutex> guard(names_lock_);
  for (const TraceRecord& record : records) {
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
