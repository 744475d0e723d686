/*
 * Turns the starts and ends of frames into latency, busy time, completed and dropped counts for a
 * process and its streams, and into trace events when tracing is on. Live records pass through
 * LiveRecord, which works under lock_ and hands on to StartAt or EndAt; the overloads taking a
 * FrameKey and a time go straight to those two. A start stays open until an end with its timestamp
 * arrives, and older starts overtaken more often than the stream's limit are dropped. OnStreamEos
 * drops what is still open. RecordPolicy applies the same rule to lists of its own and supplies
 * the limits.
 */
#include <ordalo/profiler/process_profiler.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "profile_figures.h"

namespace ordalo {

// ---------------------------------------------------------------------------
// RecordPolicy

void RecordPolicy::OnStreamStart(const std::string& stream) {
  if (start_records_.count(stream) != 0) return;
  // Indexing alone creates the empty lists. Both maps must gain the stream together, because a
  // record and its skip count are matched only by their position.
  start_records_[stream];
  skip_counts_[stream];
}

// Refuses a stream that has no lists, so OnStreamStart has to come first.
bool RecordPolicy::AddStartTime(const FrameKey& key, const TimePoint& start) {
  auto records = start_records_.find(key.first);
  if (records == start_records_.end()) return false;
  records->second.emplace_back(key, start);
  skip_counts_[key.first].push_back(0);
  return true;
}

// Scans from the oldest record, so of two starts with the same key the earlier one is found. On
// false, the position is left as it was.
bool RecordPolicy::FindStartRecord(const FrameKey& key, StartRecords::iterator* position) {
  auto records = start_records_.find(key.first);
  if (records == start_records_.end()) return false;
  for (auto it = records->second.begin(); it != records->second.end(); ++it) {
    if (it->first == key) {
      *position = it;
      return true;
    }
  }
  return false;
}

// Removes the matched record and every older one now overtaken more than `limit` times; the result
// counts the matched one too. With a limit of 1 and open records A (skipped once), B (never) and
// C, ending C raises A to 2 and B to 1: A goes, B stays, and 2 is returned.
size_t RecordPolicy::RemoveThisAndOtherUselessRecords(const std::string& stream,
                                                      StartRecords::iterator* position) {
  auto records_it = start_records_.find(stream);
  if (records_it == start_records_.end()) return 0;
  const size_t limit = GetStreamMaxDpbSize(stream);
  StartRecords& records = records_it->second;
  std::list<size_t>& counts = skip_counts_[stream];

  size_t removed = 0;
  auto record = records.begin();
  auto count = counts.begin();
  while (record != *position && record != records.end()) {
    if (++*count > limit) {
      // Erasing yields the next element, so neither iterator is advanced here; both lists must
      // move in step or counts would belong to the wrong records.
      record = records.erase(record);
      count = counts.erase(count);
      ++removed;
    } else {
      ++record;
      ++count;
    }
  }
  if (record != records.end()) {
    records.erase(record);
    counts.erase(count);
  }
  return removed + 1;
}

// For an unknown stream `remaining` is not written, so the caller has to initialise it.
void RecordPolicy::OnStreamEos(const std::string& stream, size_t* remaining) {
  auto records = start_records_.find(stream);
  if (records == start_records_.end()) return;
  *remaining = records->second.size();
  start_records_.erase(records);
  skip_counts_.erase(stream);
  // The limit goes with the stream: one that returns under the same name gets the default unless
  // it is set again.
  RemoveStreamMaxDpbSize(stream);
}

void RecordPolicy::SetStreamMaxDpbSize(const std::string& stream, size_t limit) {
  std::lock_guard<std::mutex> guard(dpb_lock_);
  max_dpb_sizes_[stream] = limit;
}

size_t RecordPolicy::GetStreamMaxDpbSize(const std::string& stream) {
  std::lock_guard<std::mutex> guard(dpb_lock_);
  // An existing limit wins, since emplace does not overwrite; otherwise the default is stored. The
  // value is copied out while the lock is still held.
  return max_dpb_sizes_.emplace(stream, kDefaultMaxDpbSize).first->second;
}

void RecordPolicy::RemoveStreamMaxDpbSize(const std::string& stream) {
  std::lock_guard<std::mutex> guard(dpb_lock_);
  max_dpb_sizes_.erase(stream);
}

bool RecordPolicy::IsStreamExist(const std::string& stream) const {
  return start_records_.count(stream) != 0;
}

// The reference holds only until OnStreamEos erases the stream's list.
RecordPolicy::StartRecords& RecordPolicy::GetRecords(const std::string& stream) {
  auto records = start_records_.find(stream);
  // Checked in every build type: handing out a reference to nothing would
  // corrupt memory silently.
  if (records == start_records_.end()) {
    std::fprintf(stderr, "RecordPolicy::GetRecords: unknown stream [%s]\n", stream.c_str());
    std::abort();
  }
  return records->second;
}

// ---------------------------------------------------------------------------
// ProcessProfiler

ProcessProfiler::ProcessProfiler(const ProfilerConfig& config, const std::string& process_name,
                                 PipelineTracer* tracer)
    : config_(config),
      min_latency_(std::numeric_limits<double>::max()),
      process_name_(process_name),
      tracer_(tracer),
      record_policy_(new RecordPolicy()) {
  // Without a tracer the switch is forced off, so code that finds enable_tracing set can use
  // tracer_ without a null check.
  if (tracer_ == nullptr) config_.enable_tracing = false;
  if (config_.enable_tracing) process_name_id_ = tracer_->InternName(process_name_);
}

ProcessProfiler::~ProcessProfiler() = default;

ProcessProfiler& ProcessProfiler::SetModuleName(const std::string& module_name) {
  module_name_ = module_name;
  // Events already recorded keep the id they were written with.
  if (config_.enable_tracing) module_name_id_ = tracer_->InternName(module_name_);
  return *this;
}

ProcessProfiler& ProcessProfiler::SetTraceLevel(const TraceEvent::Level& level) {
  // Tracing reads the level under this same lock.
  std::lock_guard<detail::SpinMutex> guard(lock_);
  trace_level_ = level;
  return *this;
}

// Different streams may share a slot. That costs a map lookup but never gives a wrong stream,
// because the stored name is compared before use.
size_t ProcessProfiler::StreamCacheSlotOf(const std::string& stream, uint32_t stream_index) {
  if (stream_index != INVALID_STREAM_IDX) return stream_index % kStreamCacheSlots;
  if (stream.empty()) return 0;
  // Names of one pipeline's streams mostly differ in their last characters.
  const size_t n = stream.size();
  // The weight of 10 makes two trailing digits count like a decimal number: "s19" gives 57 + 490 +
  // 3 = 550 and "s20" gives 48 + 500 + 3 = 551, neighbouring slots. The casts keep characters
  // above 127 from turning negative.
  const size_t mix = static_cast<unsigned char>(stream[n - 1]) +
                     (n > 1 ? 10u * static_cast<unsigned char>(stream[n - 2]) : 0) + n;
  return mix % kStreamCacheSlots;
}

// The usual record finds its stream in its slot. The lookup, and the start
// of a new stream, live apart, so that the usual record pays for no more
// than the compare.
inline ProcessProfiler::StreamState* ProcessProfiler::FindOrStartStream(const std::string& stream,
                                                                        uint32_t stream_index) {
  if (stream_cache_) {
    CachedStream& cached = stream_cache_[StreamCacheSlotOf(stream, stream_index)];
    if (cached.state != nullptr && *cached.name == stream) return cached.state;
  }
  return LookUpStream(stream, stream_index);
}

ProcessProfiler::StreamState* ProcessProfiler::LookUpStream(const std::string& stream,
                                                            uint32_t stream_index) {
  if (!stream_cache_) stream_cache_.reset(new CachedStream[kStreamCacheSlots]);
  auto state = stream_profilers_.find(stream);
  if (state == stream_profilers_.end()) {
    state = stream_profilers_.emplace(stream, StreamState(stream)).first;
    // Lets GetProfile tell whether any busy time was added since this stream began.
    state->second.physical_updates_at_start = physical_updates_;
    // Copied once, so that ending a frame need not take dpb_lock_ and search the limits again.
    state->second.limit = record_policy_->GetStreamMaxDpbSize(stream);
    if (config_.enable_tracing) state->second.trace_id = tracer_->InternName(stream);
  }
  // Map nodes stay where they are until erased, so the pointers hold.
  CachedStream& cached = stream_cache_[StreamCacheSlotOf(stream, stream_index)];
  // Replaces whichever stream used the slot before; that one is found through the map next time.
  cached.name = &state->first;
  cached.state = &state->second;
  return cached.state;
}

void ProcessProfiler::RecordStart(const FrameKey& key) { RecordStart(key.first, key.second); }

void ProcessProfiler::RecordEnd(const FrameKey& key) { RecordEnd(key.first, key.second); }

void ProcessProfiler::RecordStart(const std::string& stream, int64_t timestamp,
                                  uint32_t stream_index) {
  if (!config_.enable_tracing && !config_.enable_profiling) return;
  LiveRecord(stream, timestamp, stream_index, std::chrono::steady_clock::now(), TraceEvent::START);
}

void ProcessProfiler::RecordEnd(const std::string& stream, int64_t timestamp,
                                uint32_t stream_index) {
  if (!config_.enable_tracing && !config_.enable_profiling) return;
  LiveRecord(stream, timestamp, stream_index, std::chrono::steady_clock::now(), TraceEvent::END);
}

// The given time is not final: LiveRecord replaces it with a fresh clock reading when it lies
// before the last live record.
void ProcessProfiler::RecordStartAt(const std::string& stream, int64_t timestamp,
                                    const TimePoint& now, uint32_t stream_index) {
  if (!config_.enable_tracing && !config_.enable_profiling) return;
  LiveRecord(stream, timestamp, stream_index, now, TraceEvent::START);
}

void ProcessProfiler::RecordEndAt(const std::string& stream, int64_t timestamp,
                                  const TimePoint& now, uint32_t stream_index) {
  if (!config_.enable_tracing && !config_.enable_profiling) return;
  LiveRecord(stream, timestamp, stream_index, now, TraceEvent::END);
}

void ProcessProfiler::LiveRecord(const std::string& stream, int64_t timestamp,
                                 uint32_t stream_index, TimePoint now, TraceEvent::Type type) {
  TraceRecord trace;
  PipelineTracer::Reservation place;
  {
    std::lock_guard<detail::SpinMutex> guard(lock_);
    // The reading was taken before the lock, so that the lock's hold is
    // short. A thread that recorded a later reading while this one waited
    // went first: read the clock again, now that the lock is held, so that
    // one process's records stay in time order, as the busy time and the
    // replay of a trace need.
    if (now < last_live_time_) now = std::chrono::steady_clock::now();
    // For example, one thread reads 10 ms and waits while another records 12 ms; it then finds 10
    // < 12 and takes a new reading, say 13 ms.
    last_live_time_ = now;
    // One lookup of the stream serves the bookkeeping and the trace event:
    // with profiling on, the stream's state holds its name's id.
    StreamState* state =
        config_.enable_profiling ? FindOrStartStream(stream, stream_index) : nullptr;
    if (config_.enable_tracing) {
      // With profiling off there is no stream state, so the id comes from a separate map.
      const uint32_t stream_id = state != nullptr ? state->trace_id : TraceStreamId(stream);
      Tracing(stream_id, timestamp, now, type, &trace);
      // The reserved slot stays held until Write gives it back, and GetTrace waits for held slots.
      // No path may leave between the two calls.
      place = tracer_->Reserve(now, &last_trace_order_);
    }
    if (state != nullptr) {
      if (type == TraceEvent::START) {
        StartAt(state, timestamp, now);
      } else {
        EndAt(state, timestamp, now);
      }
    }
  }
  // The event's place in the trace was fixed under the lock; copying it there
  // needs no lock.
  if (config_.enable_tracing) tracer_->Write(place, trace);
}

// Checks no switches, writes no trace event and takes the time as given. The caller must pass
// records in time order, since busy time is the difference between neighbouring records.
void ProcessProfiler::RecordStart(const FrameKey& key, const TimePoint& time,
                                  uint32_t stream_index) {
  std::lock_guard<detail::SpinMutex> guard(lock_);
  StartAt(FindOrStartStream(key.first, stream_index), key.second, time);
}

void ProcessProfiler::RecordEnd(const FrameKey& key, const TimePoint& time, uint32_t stream_index) {
  std::lock_guard<detail::SpinMutex> guard(lock_);
  EndAt(FindOrStartStream(key.first, stream_index), key.second, time);
}

// Frames inside from 0 to 10 ms and from 50 to 60 ms give 20 ms of busy time; the 40 ms between
// them are skipped because ongoing_ is 0 at the second start.
void ProcessProfiler::StartAt(StreamState* stream, int64_t timestamp, const TimePoint& time) {
  // While no frame is inside the process it is idle: that gap is not busy time.
  if (ongoing_ != 0) AddPhysicalTime(time);
  stream->open.push_back(OpenRecord{timestamp, time, 0});
  last_record_time_ = time;
  ++ongoing_;
}

void ProcessProfiler::EndAt(StreamState* stream, int64_t timestamp, const TimePoint& time) {
  // The oldest open record of the frame; frames mostly leave in the order
  // they entered, so this is nearly always the first one looked at.
  size_t position = stream->head;
  // The search begins at head, as the elements before it are already freed and may still carry old
  // timestamps.
  while (position < stream->open.size() && stream->open[position].timestamp != timestamp) {
    ++position;
  }
  if (position == stream->open.size()) {
    // An end without an open start gives no latency sample but still counts as completed, so
    // completed_ can exceed latency_count_. TimePoint::min() marks that nothing was recorded yet,
    // and there is no gap to measure from it.
    if (last_record_time_ != TimePoint::min()) AddPhysicalTime(time);
  } else {
    if (ongoing_ != 0) AddPhysicalTime(time);
    // The start time has to be read before the removal below, which may overwrite or erase this
    // element.
    AddLatency(stream, DurationMs(time - stream->open[position].start));
    const size_t removed = RemoveThisAndOtherUselessRecords(stream, position);
    // The matched frame has left the process but was not dropped, hence the one less in the next
    // line.
    ongoing_ -= removed;
    AddDropped(stream, removed - 1);
  }
  last_record_time_ = time;
  stream->profiler.AddCompleted();
  ++completed_;
}

// With a limit of 2, head at 0 and open records A (2 skips), B (0 skips) and the matched C at
// position 2: B rises to 1 and moves into slot 2, A rises to 3 and is removed, head becomes 2, and
// the result is 2.
size_t ProcessProfiler::RemoveThisAndOtherUselessRecords(StreamState* stream, size_t position) {
  std::vector<OpenRecord>& open = stream->open;
  // Every older record has been overtaken once more. The survivors move up
  // into the matched record's slot, keeping their order, and the front of
  // the open records moves past what was freed: no element after `position`
  // is touched.
  size_t removed = 0;
  size_t free_slot = position;
  // The index is tested before it is decreased, so the loop stops at head without wrapping below
  // zero. free_slot stays above i, so no record is overwritten before it has been visited.
  for (size_t i = position; i-- > stream->head;) {
    if (++open[i].skips > stream->limit) {
      ++removed;
      continue;
    }
    open[free_slot--] = open[i];
  }
  stream->head = free_slot + 1;
  // Keep the vector's storage for the next records instead of growing it.
  if (stream->head == open.size()) {
    open.clear();
    stream->head = 0;
  } else if (stream->head >= 32 && stream->head * 2 >= open.size()) {
    // Shifting waits until at least half the vector is freed, so no more elements move than were
    // freed: at head 32 a size of 60 moves 28, while a size of 100 is left alone.
    open.erase(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(stream->head));
    stream->head = 0;
  }
  return removed + 1;
}

void ProcessProfiler::OnStreamEos(const std::string& stream) {
  if (!config_.enable_tracing && !config_.enable_profiling) return;
  std::lock_guard<detail::SpinMutex> guard(lock_);
  auto state = stream_profilers_.find(stream);
  if (state == stream_profilers_.end()) return;
  // Elements before head are already freed and must not be counted as dropped again.
  const size_t remaining = state->second.open.size() - state->second.head;
  record_policy_->RemoveStreamMaxDpbSize(stream);
  AddDropped(&state->second, remaining);
  ongoing_ -= remaining;
  if (stream_cache_) {
    // One stream can sit in several slots when it was recorded with different indexes. Each must
    // be cleared before the erase below, or its pointers would dangle.
    for (size_t slot = 0; slot < kStreamCacheSlots; ++slot) {
      if (stream_cache_[slot].state == &state->second) stream_cache_[slot] = CachedStream();
    }
  }
  stream_profilers_.erase(state);
}

ProcessProfile ProcessProfiler::GetProfile() {
  ProcessProfile profile;
  profile.process_name = GetName();
  std::lock_guard<detail::SpinMutex> guard(lock_);
  profile.ongoing = ongoing_;
  FillProfileFigures(completed_, dropped_, latency_count_, total_latency_, max_latency_,
                     min_latency_, physical_time_, &profile);
  for (auto& stream : stream_profilers_) {
    StreamState& state = stream.second;
    // A stream is given the busy time of the whole process, but only once some was added after the
    // stream began.
    if (physical_updates_ > state.physical_updates_at_start) {
      state.profiler.UpdatePhysicalTime(physical_time_);
    }
    profile.stream_profiles.push_back(state.profiler.GetProfile());
  }
  return profile;
}

// One hold of the lock covers all the copies, so the buckets add up to `samples`.
LatencyHistogram ProcessProfiler::GetLatencyHistogram() {
  LatencyHistogram histogram;
  std::lock_guard<detail::SpinMutex> guard(lock_);
  for (size_t i = 0; i < kLatencyBucketCount; ++i) histogram.counts[i] = latency_buckets_[i];
  histogram.samples = latency_count_;
  histogram.total_ms = total_latency_.count();
  return histogram;
}

// Replays the elements, which must be in time order, through a temporary profiler, leaving this
// one's figures untouched. Its streams use the default limit, not limits set on this profiler.
ProcessProfile ProcessProfiler::GetProfile(const std::vector<TraceElem>& elements) const {
  ProcessProfiler replay(ProfilerConfig(), process_name_, nullptr);
  for (const TraceElem& element : elements) {
    switch (element.type) {
      case TraceEvent::START:
        replay.RecordStart(element.key, element.time);
        break;
      case TraceEvent::END:
        replay.RecordEnd(element.key, element.time);
        break;
      default:
        break;
    }
  }
  return replay.GetProfile();
}

// Remembers the last stream, so a run of events from one stream costs a string compare instead of
// a map lookup. The caller must hold lock_, which guards that memory.
uint32_t ProcessProfiler::TraceStreamId(const std::string& stream) {
  if (last_trace_stream_ == nullptr || *last_trace_stream_ != stream) {
    auto known = trace_stream_ids_.find(stream);
    if (known == trace_stream_ids_.end()) {
      known = trace_stream_ids_.emplace(stream, tracer_->InternName(stream)).first;
    }
    // Points at the key inside the map rather than at the caller's string, which may be gone by
    // the next call.
    last_trace_stream_ = &known->first;
    last_trace_stream_id_ = known->second;
  }
  return last_trace_stream_id_;
}

void ProcessProfiler::Tracing(uint32_t stream_id, int64_t timestamp, const TimePoint& time,
                              TraceEvent::Type type, TraceRecord* record) {
  record->timestamp = timestamp;
  record->time = time;
  record->stream = stream_id;
  record->module = module_name_id_;
  record->process = process_name_id_;
  record->level = trace_level_;
  record->type = type;
}

// Adds the span since the previous record. Callers move last_record_time_ on afterwards; doing so
// first would make every span zero.
void ProcessProfiler::AddPhysicalTime(const TimePoint& time) {
  physical_time_ += DurationMs(time - last_record_time_);
  ++physical_updates_;
}

void ProcessProfiler::AddLatency(StreamState* stream, const DurationMs& latency) {
  total_latency_ += latency;
  max_latency_ = std::max(latency, max_latency_);
  min_latency_ = std::min(latency, min_latency_);
  ++latency_count_;
  // Most samples fall into the first buckets: a forward scan is the shortest.
  size_t bucket = 0;
  // Upper bounds are inclusive: with bounds of 1 and 2 ms, a latency of 1 ms would fall in the
  // first bucket and 1.5 ms in the second. The last bucket has no bound and takes everything
  // longer.
  while (bucket + 1 < kLatencyBucketCount && latency.count() > kLatencyBucketBoundsMs[bucket]) {
    ++bucket;
  }
  ++latency_buckets_[bucket];
  stream->profiler.AddLatency(latency);
}

// A count of 0 is usual, since EndAt calls this for every matched end.
void ProcessProfiler::AddDropped(StreamState* stream, uint64_t count) {
  dropped_ += count;
  stream->profiler.AddDropped(count);
}

}  // namespace ordalo
