// Profiling of one process: a named span of work that frames enter and leave
// (a module's processing, the wait in its input queue, the pipeline's output).
#ifndef ORDALO_PROFILER_PROCESS_PROFILER_H_
#define ORDALO_PROFILER_PROCESS_PROFILER_H_

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/profiler/pipeline_tracer.h>
#include <ordalo/profiler/profile.h>
#include <ordalo/profiler/stream_profiler.h>
#include <ordalo/profiler/trace.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ordalo {

// Keeps, per stream, the start records of frames that entered a process and
// have not left it, oldest first, and decides when an old start record is
// given up. Frames of a stream may leave out of order; a start record
// overtaken by more later frames of its stream than the stream's limit (its
// maximum DPB size, 16 unless set) is given up.
//
// The record maps have no lock: the owning ProcessProfiler calls them only
// while holding its own mutex. The limits may be set from any thread.
class RecordPolicy {
 public:
  // (frame, start time), oldest first.
  using StartRecords = std::list<std::pair<FrameKey, TimePoint>>;

  // The limit of a stream that has none set.
  static constexpr size_t kDefaultMaxDpbSize = 16;

  RecordPolicy() = default;

  // Makes the stream known (empty records) unless it is known already.
  void OnStreamStart(const std::string& stream);
  // Appends a start record. False when the key's stream is not known.
  bool AddStartTime(const FrameKey& key, const TimePoint& start);
  // Finds the oldest start record of `key` and stores its position. False
  // when the stream is not known or has no such record.
  bool FindStartRecord(const FrameKey& key, StartRecords::iterator* position);
  // Counts one more overtaking frame for every record older than `position`,
  // erases those now over the limit and the record at `position`. Returns the
  // number erased (given-up records + 1), or 0 when the stream is not known.
  size_t RemoveThisAndOtherUselessRecords(const std::string& stream,
                                          StartRecords::iterator* position);
  // Forgets the stream (records, counters and limit) and stores how many
  // start records were still open in `*remaining`; leaves `*remaining`
  // unchanged when the stream is not known.
  void OnStreamEos(const std::string& stream, size_t* remaining);

  // The limits; any thread.
  void SetStreamMaxDpbSize(const std::string& stream, size_t limit);
  // The stream's limit; stores and returns 16 when none is set.
  size_t GetStreamMaxDpbSize(const std::string& stream);
  void RemoveStreamMaxDpbSize(const std::string& stream);

  bool IsStreamExist(const std::string& stream) const;
  // The records of a known stream. Asking for an unknown stream is a
  // programming error and stops the program.
  StartRecords& GetRecords(const std::string& stream);

 private:
  std::unordered_map<std::string, StartRecords> start_records_;
  // Parallel to each stream's records: how many later frames of the stream
  // ended while that record waited.
  std::unordered_map<std::string, std::list<size_t>> skip_counts_;
  std::mutex dpb_lock_;  // guards max_dpb_sizes_
  std::unordered_map<std::string, size_t> max_dpb_sizes_;
};

// Measures one process: per frame the latency from its start record to its
// end record, completed and dropped frames, the busy time of the process and
// from it the throughput, overall and per stream. With tracing on it also
// emits every live start and end as a TraceEvent to the pipeline's tracer.
//
// Live records, OnStreamEos and GetProfile() may be called from any thread;
// each holds the profiler's mutex for its whole run (with both switches off
// live records and OnStreamEos return at once without it). SetModuleName and
// SetTraceLevel belong to set-up, before records flow.
class ProcessProfiler : public NonCopyable {
 public:
  // `tracer` is not owned and may be null; without it tracing stays off
  // whatever the configuration says.
  ProcessProfiler(const ProfilerConfig& config, const std::string& process_name,
                  PipelineTracer* tracer);
  ~ProcessProfiler();

  ProcessProfiler& SetModuleName(const std::string& module_name);
  ProcessProfiler& SetTraceLevel(const TraceEvent::Level& level);

  // Live records, stamped with the steady clock once the mutex is held.
  void RecordStart(const FrameKey& key);
  void RecordEnd(const FrameKey& key);

  // Bookkeeping of a record at a given time. They take no lock and read no
  // switch: call them only from inside a live record or on a profiler no
  // other thread sees (a replay).
  void RecordStart(const FrameKey& key, const TimePoint& time);
  void RecordEnd(const FrameKey& key, const TimePoint& time);

  // The end of `stream`: its open start records count as dropped, and the
  // stream leaves the per-stream profiles.
  void OnStreamEos(const std::string& stream);

  // The live figures, with one StreamProfile per known stream.
  ProcessProfile GetProfile();
  // The figures of replaying `elements` (START and END, in order) on a fresh
  // profiler with this process's name; the live figures are not touched.
  ProcessProfile GetProfile(const std::vector<TraceElem>& elements) const;

  std::string GetName() const { return process_name_; }
  std::string GetModuleName() const { return module_name_; }

 private:
  void Tracing(const FrameKey& key, const TimePoint& time, TraceEvent::Type type);
  void AddPhysicalTime(const TimePoint& time);
  void AddLatency(const std::string& stream, const DurationMs& latency);
  void AddDropped(const std::string& stream, uint64_t count);
  void OnStreamStart(const std::string& stream);

  ProfilerConfig config_;
  // Guards every field below except module_name_ and process_name_, which
  // are fixed once set-up is over.
  std::mutex lock_;
  uint64_t ongoing_ = 0;
  uint64_t dropped_ = 0;
  uint64_t completed_ = 0;
  uint64_t latency_count_ = 0;
  // TimePoint::min() stands for nothing recorded yet.
  TimePoint last_record_time_ = TimePoint::min();
  DurationMs total_latency_{0};
  DurationMs max_latency_{0};
  DurationMs min_latency_;
  DurationMs physical_time_{0};
  std::string module_name_;
  std::string process_name_;
  PipelineTracer* tracer_;
  std::unique_ptr<RecordPolicy> record_policy_;
  // Every creator that gives a tracer sets the level right after
  // construction; MODULE is only a harmless starting value.
  TraceEvent::Level trace_level_ = TraceEvent::MODULE;
  std::unordered_map<std::string, StreamProfiler> stream_profilers_;
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_PROCESS_PROFILER_H_
