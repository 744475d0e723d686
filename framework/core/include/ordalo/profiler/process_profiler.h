// Profiling of one process: a named span of work that frames enter and leave
// (a module's processing, the wait in its input queue, the pipeline's output).
#ifndef ORDALO_PROFILER_PROCESS_PROFILER_H_
#define ORDALO_PROFILER_PROCESS_PROFILER_H_

#include <ordalo/detail/spin_mutex.h>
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
  std::mutex dpb_lock_;
  std::unordered_map<std::string, size_t> max_dpb_sizes_ ORDALO_GUARDED_BY(dpb_lock_);
};

// Measures one process: per frame the latency from its start record to its
// end record, completed and dropped frames, the busy time of the process and
// from it the throughput, overall and per stream. With tracing on it also
// emits every live start and end as a TraceEvent to the pipeline's tracer.
//
// Live records, OnStreamEos and GetProfile() may be called from any thread;
// each holds the profiler's mutex for its bookkeeping (with both switches off
// live records and OnStreamEos return at once without it). A live record
// reads the clock before it takes the mutex and copies its trace event into
// the trace after it lets the mutex go; the event's place in the trace is
// claimed under the mutex, so that one process's events keep the order of
// its records. SetModuleName and SetTraceLevel belong to set-up, before
// records flow.
class ProcessProfiler : public NonCopyable {
 public:
  // `tracer` is not owned and may be null; without it tracing stays off
  // whatever the configuration says.
  ProcessProfiler(const ProfilerConfig& config, const std::string& process_name,
                  PipelineTracer* tracer);
  ~ProcessProfiler();

  ProcessProfiler& SetModuleName(const std::string& module_name);
  ProcessProfiler& SetTraceLevel(const TraceEvent::Level& level);

  // Live records, stamped with the steady clock as they are made. Records of
  // one process are kept in time order: a record whose reading is older than
  // one another thread recorded while it waited for the mutex is stamped with
  // a fresh reading taken once the mutex is held.
  void RecordStart(const FrameKey& key);
  void RecordEnd(const FrameKey& key);
  // The same for the frame (stream, timestamp), without building a FrameKey:
  // the pipeline's path, which copies no stream name. `stream_index` is the
  // frame's stream index (ODFrameInfo::GetStreamIndex), or INVALID_STREAM_IDX:
  // a hint that finds the stream's state without a lookup however many
  // streams take turns. It never changes a figure: a hint that another
  // stream used as well only costs a lookup.
  void RecordStart(const std::string& stream, int64_t timestamp,
                   uint32_t stream_index = INVALID_STREAM_IDX);
  void RecordEnd(const std::string& stream, int64_t timestamp,
                 uint32_t stream_index = INVALID_STREAM_IDX);
  // Live records stamped with `now`, a steady-clock reading the caller has
  // just taken, so that one reading serves two records made at one moment
  // (a frame's wait in a queue ends as its processing starts). The same
  // rule of time order applies.
  void RecordStartAt(const std::string& stream, int64_t timestamp, const TimePoint& now,
                     uint32_t stream_index = INVALID_STREAM_IDX);
  void RecordEndAt(const std::string& stream, int64_t timestamp, const TimePoint& now,
                   uint32_t stream_index = INVALID_STREAM_IDX);

  // Bookkeeping of a record at a given time, for replays and tests: they
  // read no switch and take the profiler's mutex. `stream_index` as above.
  void RecordStart(const FrameKey& key, const TimePoint& time,
                   uint32_t stream_index = INVALID_STREAM_IDX) ORDALO_EXCLUDES(lock_);
  void RecordEnd(const FrameKey& key, const TimePoint& time,
                 uint32_t stream_index = INVALID_STREAM_IDX) ORDALO_EXCLUDES(lock_);

  // The end of `stream`: its open start records count as dropped, and the
  // stream leaves the per-stream profiles.
  void OnStreamEos(const std::string& stream);

  // The live figures, with one StreamProfile per known stream.
  ProcessProfile GetProfile();
  // How the latency samples of the whole life of the profiler spread over
  // kLatencyBucketBoundsMs; every sample stays, ends of streams included.
  LatencyHistogram GetLatencyHistogram();
  // The figures of replaying `elements` (START and END, in order) on a fresh
  // profiler with this process's name; the live figures are not touched.
  ProcessProfile GetProfile(const std::vector<TraceElem>& elements) const;

  std::string GetName() const { return process_name_; }
  std::string GetModuleName() const { return module_name_; }

 private:
  // One start record still open in a stream: the stream is the owner's.
  struct OpenRecord {
    int64_t timestamp;
    TimePoint start;
    size_t skips;  // later frames of the stream that ended while it waited
  };

  // Everything the profiler keeps about one stream, found with one lookup per
  // record. The open records follow RecordPolicy's rules; they sit in a
  // vector that is reused, so that steady recording allocates nothing.
  struct StreamState {
    explicit StreamState(const std::string& stream) : profiler(stream) {}
    StreamProfiler profiler;
    // The process's busy time reaches a stream's profiler only when it is
    // read: physical_updates_ as the stream started tells whether the busy
    // time has grown since, and so whether the stream's figure is the
    // process's or still 0.
    uint64_t physical_updates_at_start = 0;
    size_t limit = RecordPolicy::kDefaultMaxDpbSize;
    uint32_t trace_id =
        PipelineTracer::kEmptyNameId;  // the tracer's id of the name, with tracing on
    std::vector<OpenRecord> open;      // oldest first, from `head` on
    size_t head = 0;
  };

  // The bookkeeping of RecordStart and RecordEnd for a stream found (or
  // started) with FindOrStartStream, with the mutex held.
  void StartAt(StreamState* stream, int64_t timestamp, const TimePoint& time)
      ORDALO_REQUIRES(lock_);
  void EndAt(StreamState* stream, int64_t timestamp, const TimePoint& time) ORDALO_REQUIRES(lock_);
  // A live record: mutex, trace event, bookkeeping.
  void LiveRecord(const std::string& stream, int64_t timestamp, uint32_t stream_index,
                  TimePoint now, TraceEvent::Type type) ORDALO_EXCLUDES(lock_);
  // Fills `record` with the trace event of a live record.
  void Tracing(uint32_t stream_id, int64_t timestamp, const TimePoint& time, TraceEvent::Type type,
               TraceRecord* record) ORDALO_REQUIRES(lock_);
  // The tracer's id of a stream name, for tracing without profiling.
  uint32_t TraceStreamId(const std::string& stream) ORDALO_REQUIRES(lock_);
  void AddPhysicalTime(const TimePoint& time) ORDALO_REQUIRES(lock_);
  void AddLatency(StreamState* stream, const DurationMs& latency) ORDALO_REQUIRES(lock_);
  void AddDropped(StreamState* stream, uint64_t count) ORDALO_REQUIRES(lock_);
  // The stream's state, made (with OnStreamStart's effects) when it is new.
  StreamState* FindOrStartStream(const std::string& stream, uint32_t stream_index)
      ORDALO_REQUIRES(lock_);
  // FindOrStartStream when the stream is not in its slot.
  __attribute__((noinline)) StreamState* LookUpStream(const std::string& stream,
                                                      uint32_t stream_index) ORDALO_REQUIRES(lock_);
  // Erases the matched record at `position` and the older ones that are over
  // the stream's limit; returns how many were erased (given up + 1).
  static size_t RemoveThisAndOtherUselessRecords(StreamState* stream, size_t position);

  ProfilerConfig config_;
  // Guards every field below except module_name_, process_name_ and the two
  // name ids, which are fixed once set-up is over. The lock and what every
  // record changes fill two cache lines of their own, and what records only
  // read starts on a third: records of one process come from several
  // threads, and each line they change has to travel between their cores.
  alignas(64) detail::SpinMutex lock_;
  uint64_t ongoing_ ORDALO_GUARDED_BY(lock_) = 0;
  uint64_t dropped_ ORDALO_GUARDED_BY(lock_) = 0;
  uint64_t completed_ ORDALO_GUARDED_BY(lock_) = 0;
  uint64_t latency_count_ ORDALO_GUARDED_BY(lock_) = 0;
  // TimePoint::min() stands for nothing recorded yet.
  TimePoint last_record_time_ ORDALO_GUARDED_BY(lock_) = TimePoint::min();
  // The time of the latest live record, traced or counted.
  TimePoint last_live_time_ ORDALO_GUARDED_BY(lock_) = TimePoint::min();
  // Where the process's latest trace event stands in the tracer's order.
  uint64_t last_trace_order_ ORDALO_GUARDED_BY(lock_) = 0;
  alignas(64) DurationMs total_latency_ ORDALO_GUARDED_BY(lock_){0};
  DurationMs max_latency_ ORDALO_GUARDED_BY(lock_){0};
  DurationMs min_latency_ ORDALO_GUARDED_BY(lock_);
  DurationMs physical_time_ ORDALO_GUARDED_BY(lock_){0};
  // Kept beside the totals above, which a stream's end never takes back.
  uint64_t latency_buckets_[kLatencyBucketCount] ORDALO_GUARDED_BY(lock_) = {};
  uint64_t physical_updates_ ORDALO_GUARDED_BY(lock_) = 0;  // how often physical_time_ has grown
  alignas(64) std::string module_name_;
  std::string process_name_;
  PipelineTracer* const tracer_;  // fixed at construction
  // The tracer's ids of the two names, interned once at set-up.
  uint32_t module_name_id_ = PipelineTracer::kEmptyNameId;
  uint32_t process_name_id_ = PipelineTracer::kEmptyNameId;
  // Keeps the streams' DPB limits; the open records are in StreamState.
  const std::unique_ptr<RecordPolicy> record_policy_;  // fixed at construction
  // Every creator that gives a tracer sets the level right after
  // construction; MODULE is only a harmless starting value.
  TraceEvent::Level trace_level_ ORDALO_GUARDED_BY(lock_) = TraceEvent::MODULE;
  std::unordered_map<std::string, StreamState> stream_profilers_ ORDALO_GUARDED_BY(lock_);
  // Streams found before, one slot per stream index (the pipeline's streams
  // hold distinct indices below MAX_STREAM_NUM), or chosen from a few
  // characters of the name when a record brings no index: a name compare
  // replaces the hash lookup however many streams take turns. A slot is
  // emptied when its stream ends; a name whose slot holds another stream is
  // looked up in the map and takes the slot. Made on first use.
  struct CachedStream {
    const std::string* name = nullptr;  // the key in stream_profilers_
    StreamState* state = nullptr;
  };
  static constexpr size_t kStreamCacheSlots = MAX_STREAM_NUM;
  static size_t StreamCacheSlotOf(const std::string& stream, uint32_t stream_index);
  std::unique_ptr<CachedStream[]> stream_cache_ ORDALO_GUARDED_BY(lock_);
  // Tracer ids of the stream names seen while profiling is off (with it on,
  // each StreamState holds its own), kept for the profiler's life.
  std::unordered_map<std::string, uint32_t> trace_stream_ids_ ORDALO_GUARDED_BY(lock_);
  const std::string* last_trace_stream_ ORDALO_GUARDED_BY(lock_) = nullptr;
  uint32_t last_trace_stream_id_ ORDALO_GUARDED_BY(lock_) = PipelineTracer::kEmptyNameId;
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_PROCESS_PROFILER_H_
