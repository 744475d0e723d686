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
  start_records_[stream];
  skip_counts_[stream];
}

bool RecordPolicy::AddStartTime(const FrameKey& key, const TimePoint& start) {
  auto records = start_records_.find(key.first);
  if (records == start_records_.end()) return false;
  records->second.emplace_back(key, start);
  skip_counts_[key.first].push_back(0);
  return true;
}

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

void RecordPolicy::OnStreamEos(const std::string& stream, size_t* remaining) {
  auto records = start_records_.find(stream);
  if (records == start_records_.end()) return;
  *remaining = records->second.size();
  start_records_.erase(records);
  skip_counts_.erase(stream);
  RemoveStreamMaxDpbSize(stream);
}

void RecordPolicy::SetStreamMaxDpbSize(const std::string& stream, size_t limit) {
  std::lock_guard<std::mutex> guard(dpb_lock_);
  max_dpb_sizes_[stream] = limit;
}

size_t RecordPolicy::GetStreamMaxDpbSize(const std::string& stream) {
  std::lock_guard<std::mutex> guard(dpb_lock_);
  return max_dpb_sizes_.emplace(stream, kDefaultMaxDpbSize).first->second;
}

void RecordPolicy::RemoveStreamMaxDpbSize(const std::string& stream) {
  std::lock_guard<std::mutex> guard(dpb_lock_);
  max_dpb_sizes_.erase(stream);
}

bool RecordPolicy::IsStreamExist(const std::string& stream) const {
  return start_records_.count(stream) != 0;
}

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
  if (tracer_ == nullptr) config_.enable_tracing = false;
}

ProcessProfiler::~ProcessProfiler() = default;

ProcessProfiler& ProcessProfiler::SetModuleName(const std::string& module_name) {
  module_name_ = module_name;
  return *this;
}

ProcessProfiler& ProcessProfiler::SetTraceLevel(const TraceEvent::Level& level) {
  trace_level_ = level;
  return *this;
}

void ProcessProfiler::RecordStart(const FrameKey& key) {
  if (!config_.enable_tracing && !config_.enable_profiling) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Read under the lock, so that one process's records are in time order.
  const TimePoint now = std::chrono::steady_clock::now();
  if (config_.enable_tracing) Tracing(key, now, TraceEvent::START);
  if (config_.enable_profiling) RecordStart(key, now);
}

void ProcessProfiler::RecordEnd(const FrameKey& key) {
  if (!config_.enable_tracing && !config_.enable_profiling) return;
  std::lock_guard<std::mutex> guard(lock_);
  const TimePoint now = std::chrono::steady_clock::now();
  if (config_.enable_tracing) Tracing(key, now, TraceEvent::END);
  if (config_.enable_profiling) RecordEnd(key, now);
}

void ProcessProfiler::RecordStart(const FrameKey& key, const TimePoint& time) {
  const std::string& stream = key.first;
  if (stream_profilers_.count(stream) == 0) OnStreamStart(stream);
  // While no frame is inside the process it is idle: that gap is not busy time.
  if (ongoing_ != 0) AddPhysicalTime(time);
  record_policy_->AddStartTime(key, time);
  last_record_time_ = time;
  ++ongoing_;
}

void ProcessProfiler::RecordEnd(const FrameKey& key, const TimePoint& time) {
  const std::string& stream = key.first;
  if (stream_profilers_.count(stream) == 0) OnStreamStart(stream);
  RecordPolicy::StartRecords::iterator position;
  if (!record_policy_->FindStartRecord(key, &position)) {
    if (last_record_time_ != TimePoint::min()) AddPhysicalTime(time);
  } else {
    if (ongoing_ != 0) AddPhysicalTime(time);
    AddLatency(stream, DurationMs(time - position->second));
    const size_t removed = record_policy_->RemoveThisAndOtherUselessRecords(stream, &position);
    ongoing_ -= removed;
    AddDropped(stream, removed - 1);
  }
  last_record_time_ = time;
  stream_profilers_.at(stream).AddCompleted();
  ++completed_;
}

void ProcessProfiler::OnStreamEos(const std::string& stream) {
  if (!config_.enable_tracing && !config_.enable_profiling) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto profiler = stream_profilers_.find(stream);
  if (profiler == stream_profilers_.end()) return;
  size_t remaining = 0;
  record_policy_->OnStreamEos(stream, &remaining);
  AddDropped(stream, remaining);
  ongoing_ -= remaining;
  stream_profilers_.erase(stream);
}

ProcessProfile ProcessProfiler::GetProfile() {
  ProcessProfile profile;
  profile.process_name = GetName();
  std::lock_guard<std::mutex> guard(lock_);
  profile.ongoing = ongoing_;
  FillProfileFigures(completed_, dropped_, latency_count_, total_latency_, max_latency_,
                     min_latency_, physical_time_, &profile);
  for (const auto& stream : stream_profilers_) {
    profile.stream_profiles.push_back(stream.second.GetProfile());
  }
  return profile;
}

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

void ProcessProfiler::Tracing(const FrameKey& key, const TimePoint& time, TraceEvent::Type type) {
  tracer_->RecordEvent(TraceEvent(key)
                           .SetModuleName(module_name_)
                           .SetProcessName(process_name_)
                           .SetLevel(trace_level_)
                           .SetTime(time)
                           .SetType(type));
}

void ProcessProfiler::AddPhysicalTime(const TimePoint& time) {
  physical_time_ += DurationMs(time - last_record_time_);
  for (auto& stream : stream_profilers_) stream.second.UpdatePhysicalTime(physical_time_);
}

void ProcessProfiler::AddLatency(const std::string& stream, const DurationMs& latency) {
  total_latency_ += latency;
  max_latency_ = std::max(latency, max_latency_);
  min_latency_ = std::min(latency, min_latency_);
  ++latency_count_;
  stream_profilers_.at(stream).AddLatency(latency);
}

void ProcessProfiler::AddDropped(const std::string& stream, uint64_t count) {
  dropped_ += count;
  stream_profilers_.at(stream).AddDropped(count);
}

void ProcessProfiler::OnStreamStart(const std::string& stream) {
  stream_profilers_.emplace(stream, StreamProfiler(stream));
  record_policy_->OnStreamStart(stream);
}

}  // namespace ordalo
