// What ordalo-run's HTTP endpoints show of a running pipeline: one snapshot
// of its figures, read from the same places as the final report (the
// profiler, the run monitor, the modules' status) and cached for a moment, so
// that however many clients ask, the pipeline's locks are taken a few times a
// second at most and never while anything is formatted or written out.
#ifndef ORDALO_TOOLS_RUN_HTTP_LIVE_H_
#define ORDALO_TOOLS_RUN_HTTP_LIVE_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/profile.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph_info.h"
#include "run_monitor.h"
#include "run_report.h"
#include "stream_figures.h"

namespace ordalo {
namespace run {

// The frames of one module and one stream, as counters.
struct LiveFrames {
  uint64_t in = 0;       // taken up from the input queue, or lost there (a root: produced)
  uint64_t out = 0;      // handed on
  uint64_t dropped = 0;  // lost in the queue or in the module
  uint64_t failed = 0;   // Process returned an error
};

struct LiveModule {
  std::string name;          // full name, as in the report
  std::string display_name;  // without the pipeline's name
  std::string class_name;
  bool root = false;
  std::vector<std::string> next;  // display names of the modules it feeds
  size_t parallelism = 0;         // workers; 0 for a root
  size_t queue_capacity = 0;      // frames over every conveyor; 0 for a root
  uint64_t queue_depth = 0;       // frames handed to it and not taken up yet
  LiveFrames frames;              // every stream
  std::map<std::string, LiveFrames> streams;
  double fps = -1;           // frames handed on per second, lately; -1 before a second sample
  bool has_latency = false;  // a root has no process latency
  LatencyHistogram latency;
};

struct LiveStream {
  std::string id;
  std::string state;        // "running", "reconnecting", "ended", "failed"
  uint64_t frames_out = 0;  // frames of it that passed every module
  double fps = -1;          // as LiveModule::fps
  uint64_t reconnects = 0;
  std::string last_error;
};

struct LiveSnapshot {
  std::string pipeline;
  std::string state;  // "starting", "running", "stopping", "stopped"
  double uptime_seconds = 0;
  bool profiling = false;           // the module figures below are known
  std::vector<LiveModule> modules;  // graph order
  std::vector<LiveStream> streams;  // sorted by id
  double fps = -1;                  // frames out of the pipeline per second, lately
  bool previews = false;            // pictures of the streams can be asked for
  RunSummary summary;               // what the final report would say now
};

// The places the figures are read from; none is owned, all outlive the view.
struct LiveSources {
  std::string graph_path;  // as the report names it
  const GraphInfo* info = nullptr;
  Pipeline* pipeline = nullptr;
  const RunMonitor* monitor = nullptr;
  const StreamFigures* figures = nullptr;  // the figures of ended streams; may be null
  bool previews = false;                   // the runner keeps pictures for the page
  // The cluster this run is a worker of, as the report shows it; false while
  // it is none. Called from the server's threads.
  std::function<bool(RunSummary::Cluster*)> cluster;
};

// Thread-safe: any number of threads may call Take while the runner sets the
// state.
class LiveView {
 public:
  // A snapshot older than `max_age` is taken again.
  explicit LiveView(const LiveSources& sources,
                    std::chrono::milliseconds max_age = std::chrono::milliseconds(250));

  // The run's state for /status; the uptime counts from kRunning on.
  enum class State { kStarting, kRunning, kStopping, kStopped };
  void SetState(State state);

  // The latest snapshot, taken now when the last one is older than the
  // maximum age. Shared, so that formatting it needs no lock.
  std::shared_ptr<const LiveSnapshot> Take();

  // At most this many streams are listed per module and in the stream list,
  // live streams first: the pipeline holds at most 128 at a time, ended
  // streams stay listed while there is room.
  static constexpr size_t kMaxListedStreams = 128;

 private:
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<LiveSnapshot> Read(Clock::time_point now) ORDALO_REQUIRES(mutex_);
  void FillRates(Clock::time_point now, LiveSnapshot* snapshot) ORDALO_REQUIRES(mutex_);

  const LiveSources sources_;
  const std::chrono::milliseconds max_age_;
  std::atomic<State> state_{State::kStarting};
  std::atomic<int64_t> running_since_ns_{0};

  std::mutex mutex_;  // guards the fields below; held while a snapshot is read
  std::shared_ptr<const LiveSnapshot> latest_ ORDALO_GUARDED_BY(mutex_);
  Clock::time_point latest_at_ ORDALO_GUARDED_BY(mutex_);
  // Counts of earlier snapshots (frames out per module, per stream and of
  // the pipeline), oldest first, over the last few seconds: the rates.
  struct Sample {
    Clock::time_point at;
    std::map<std::string, uint64_t> modules;
    std::map<std::string, uint64_t> streams;
    uint64_t pipeline = 0;
  };
  std::deque<Sample> samples_ ORDALO_GUARDED_BY(mutex_);
};

// The text of a StreamHealth state, as /status and /metrics name it.
const char* StreamStateName(frames::StreamHealth::State state);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_HTTP_LIVE_H_
