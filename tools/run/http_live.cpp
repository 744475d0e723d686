/*
 * Gathers the figures of a running pipeline into a snapshot and shares it among callers until it
 * reaches the maximum age. Take does this under one mutex: Read collects counts from the monitor,
 * the profiler and the modules, then FillRates compares them with an earlier sample to get rates
 * per second. A finished snapshot is handed out as shared const data, so a caller can go on
 * reading it after a newer one has replaced it. SetState works through atomics and then drops the
 * cached snapshot, so the next Take shows the new state.
 */
#include "http_live.h"

#include <ordalo/frames/preview.h>
#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/pipeline_profiler.h>
#include <ordalo/profiler/process_profiler.h>

#include <algorithm>
#include <set>

namespace ordalo {
namespace run {

namespace {

// Rates are taken over about this long a window.
constexpr std::chrono::seconds kRateWindow(3);

// The result points into `module` and holds only while its list is unchanged; null when no process
// has that name.
const ProcessProfile* FindProcess(const ModuleProfile& module, const std::string& name) {
  for (const ProcessProfile& process : module.process_profiles) {
    if (process.process_name == name) return &process;
  }
  return nullptr;
}

// The result points into `profile`. Read therefore merges the figures of ended streams first and
// looks modules up afterwards.
const ModuleProfile* FindModule(const PipelineProfile& profile, const std::string& name) {
  for (const ModuleProfile& module : profile.module_profiles) {
    if (module.module_name == name) return &module;
  }
  return nullptr;
}

}  // namespace

// Read compares against "ended" and "failed", the metrics list all four texts, and the page builds
// style names from them, so a changed text must change there too.
const char* StreamStateName(frames::StreamHealth::State state) {
  switch (state) {
    case frames::StreamHealth::State::kRunning:
      return "running";
    case frames::StreamHealth::State::kReconnecting:
      return "reconnecting";
    case frames::StreamHealth::State::kEnded:
      return "ended";
    case frames::StreamHealth::State::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator is not handled.
  return "running";
}

LiveView::LiveView(const LiveSources& sources, std::chrono::milliseconds max_age)
    : sources_(sources), max_age_(max_age) {}

// The start time is stored before the state, so a reader that sees kRunning also finds a start
// time. Setting kRunning again restarts the uptime.
void LiveView::SetState(State state) {
  if (state == State::kRunning) {
    running_since_ns_.store(Clock::now().time_since_epoch().count());
  }
  // Stored before the cache is cleared. The other way round, a Take in between could cache the old
  // state again for up to the maximum age.
  state_.store(state);
  {
    // A snapshot taken before says the old state.
    std::lock_guard<std::mutex> lock(mutex_);
    // Callers that still hold the old snapshot keep it alive. The lock ends with this block
    // because Take below locks the same mutex, which is not recursive.
    latest_.reset();
  }
  // The first sample of the rates, so that the first request has them.
  if (state == State::kRunning) Take();
}

std::shared_ptr<const LiveSnapshot> LiveView::Take() {
  // Read before the lock. A caller that waited while another took a snapshot has a `now` before
  // latest_at_, so the difference is negative and it shares that snapshot.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // With a maximum age of 250 ms, a snapshot 249 ms old is reused and one 250 ms old is replaced.
  if (latest_ && now - latest_at_ < max_age_) return latest_;
  std::shared_ptr<LiveSnapshot> snapshot = Read(now);
  FillRates(now, snapshot.get());
  // From here on the snapshot is shared as const, so everything has to be filled in before this
  // line.
  latest_ = snapshot;
  latest_at_ = now;
  return latest_;
}

std::shared_ptr<LiveSnapshot> LiveView::Read(Clock::time_point now) {
  auto snapshot = std::make_shared<LiveSnapshot>();
  const GraphInfo& info = *sources_.info;
  // Loaded once, so that the state's name and the uptime decision below agree even if SetState
  // runs meanwhile.
  const State state = state_.load();
  static const char* const kStateNames[] = {"starting", "running", "stopping", "stopped"};
  // Indexed by the enumerator's value, so the names must keep the order of LiveView::State.
  snapshot->state = kStateNames[static_cast<int>(state)];
  snapshot->pipeline = info.name;
  snapshot->previews = sources_.previews && frames::HasPreviewEncoder();
  const int64_t since = running_since_ns_.load();
  // A start time of 0 means the run has not reached kRunning, and the uptime stays 0. It goes on
  // counting in kStopping and kStopped.
  if (since != 0 && state != State::kStarting) {
    snapshot->uptime_seconds =
        std::chrono::duration<double>(now - Clock::time_point(Clock::duration(since))).count();
  }

  // The report's content, as Summarize gathers it at the end.
  RunSummary& summary = snapshot->summary;
  summary.pipeline_name = info.name;
  summary.graph_path = sources_.graph_path;
  summary.elapsed_seconds = snapshot->uptime_seconds;
  // The run has no stop reason yet; FormatStatus removes "stopped_by" from the report again.
  summary.stop_reason = StopReason::kStreamsEnded;
  summary.counts = sources_.monitor->Take();
  summary.errors = sources_.monitor->Errors();
  summary.failures = sources_.monitor->Failures();
  summary.stream_error_reasons = sources_.monitor->StreamErrorReasons();
  // The callback runs with mutex_ held, so it must not call Take or SetState on this view.
  if (sources_.cluster) summary.cluster.on = sources_.cluster(&summary.cluster);
  std::vector<const Module*> modules;
  for (const ModuleInfo& m : info.modules) {
    summary.module_order.push_back(m.full_name);
    if (const Module* module = sources_.pipeline->GetModule(m.full_name)) {
      modules.push_back(module);
    }
  }
  ReadModuleStatus(modules, &summary);
  PipelineProfiler* profiler = sources_.pipeline->GetProfiler();
  if (profiler != nullptr) {
    summary.profiling = true;
    snapshot->profiling = true;
    summary.profile = profiler->GetProfile();
    if (sources_.figures != nullptr) sources_.figures->MergeInto(&summary.profile);
  }

  // The modules, in graph order.
  std::map<std::string, std::string> display;
  // Filled completely before the next loop, because a module can feed one that comes later in the
  // list.
  for (const ModuleInfo& m : info.modules) display[m.full_name] = m.display_name;
  for (const ModuleInfo& m : info.modules) {
    LiveModule module;
    module.name = m.full_name;
    module.display_name = m.display_name;
    module.class_name = m.config.class_name;
    module.root = m.root;
    for (const std::string& next : m.next) module.next.push_back(display[next]);
    if (!m.root) {
      // Clamped before the cast, as a negative number would become a huge size_t. Parallelism 4
      // with a queue size of 20 gives a capacity of 80.
      module.parallelism = static_cast<size_t>(std::max(0, m.config.parallelism));
      module.queue_capacity =
          module.parallelism * static_cast<size_t>(std::max(0, m.config.max_input_queue_size));
    }
    if (const ModuleProfile* profile = FindModule(summary.profile, m.full_name)) {
      const ProcessProfile* process = FindProcess(*profile, kPROCESS_PROFILER_NAME);
      const ProcessProfile* input = FindProcess(*profile, kINPUT_PROFILER_NAME);
      if (process != nullptr) {
        module.frames.out = process->completed;
        module.frames.dropped += process->dropped;
        // Used when there is no input profile, as for a source: what it completed is also what it
        // took in. The block below overwrites it otherwise.
        module.frames.in = process->completed;
        for (const StreamProfile& stream : process->stream_profiles) {
          LiveFrames& frames = module.streams[stream.stream_name];
          frames.out = stream.completed;
          frames.dropped += stream.dropped;
          frames.in = stream.completed;
        }
      }
      // Queue figures replace `in` and add to `dropped`. Input handled 100 and dropped 3, process
      // completed 90 and dropped 2: in is 100, out 90, dropped 5.
      if (input != nullptr) {
        module.queue_depth = input->ongoing;
        module.frames.in = input->handled;
        module.frames.dropped += input->dropped;
        for (const StreamProfile& stream : input->stream_profiles) {
          LiveFrames& frames = module.streams[stream.stream_name];
          frames.in = stream.handled;
          frames.dropped += stream.dropped;
        }
      }
    }
    if (profiler != nullptr && !m.root) {
      if (ModuleProfiler* module_profiler = profiler->GetModuleProfiler(m.full_name)) {
        if (ProcessProfiler* process =
                module_profiler->GetProcessProfiler(kPROCESS_PROFILER_NAME)) {
          module.has_latency = true;
          module.latency = process->GetLatencyHistogram();
        }
      }
    }
    // Failures are keyed by module and stream and come from the run monitor, so they are counted
    // without a profiler too.
    for (const auto& failure : summary.failures) {
      if (failure.first.first != m.full_name) continue;
      module.frames.failed += failure.second;
      module.streams[failure.first.second].failed += failure.second;
    }
    snapshot->modules.push_back(std::move(module));
  }

  // The streams: what the sources that keep stream health say, else what
  // the run monitor saw.
  std::map<std::string, LiveStream> streams;
  for (const auto& seen : sources_.monitor->Streams()) {
    LiveStream& stream = streams[seen.first];
    stream.id = seen.first;
    stream.state = seen.second ? "ended" : "running";
  }
  for (const ModuleStreamHealth& module : summary.stream_health) {
    for (const frames::StreamHealth& health : module.streams) {
      LiveStream& stream = streams[health.stream_id];
      stream.id = health.stream_id;
      // The source's word, unless the stream has passed every module since.
      if (stream.state != "ended" || health.state == frames::StreamHealth::State::kFailed) {
        stream.state = StreamStateName(health.state);
      }
      stream.reconnects = health.reconnects;
      stream.last_error = health.last_error;
    }
  }
  for (const auto& reason : summary.stream_error_reasons) {
    auto stream = streams.find(reason.first.second);
    // Only fills a gap: an error text from the source is kept, and streams not known by now are
    // not added.
    if (stream != streams.end() && stream->second.last_error.empty()) {
      stream->second.last_error = reason.second;
    }
  }
  for (const StreamProfile& overall : summary.profile.overall_profile.stream_profiles) {
    auto stream = streams.find(overall.stream_name);
    if (stream != streams.end()) stream->second.frames_out = overall.completed;
  }
  // Live streams first when there are more than can be listed.
  std::vector<LiveStream> listed;
  // Pass 0 takes the live streams, pass 1 the ended and failed ones while there is room. With 100
  // live and 50 over, all 100 and 28 of the others are listed.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& entry : streams) {
      const bool over = entry.second.state == "ended" || entry.second.state == "failed";
      if (over != (pass == 1) || listed.size() >= kMaxListedStreams) continue;
      listed.push_back(entry.second);
    }
  }
  std::sort(listed.begin(), listed.end(),
            [](const LiveStream& a, const LiveStream& b) { return a.id < b.id; });
  std::set<std::string> kept;
  for (const LiveStream& stream : listed) kept.insert(stream.id);
  for (LiveModule& module : snapshot->modules) {
    for (auto it = module.streams.begin(); it != module.streams.end();) {
      // Drops unlisted streams from the module's per-stream figures; its totals still include
      // them. Continuing from erase's result is required, as the erased iterator is no longer
      // valid.
      it = kept.count(it->first) != 0 ? std::next(it) : module.streams.erase(it);
    }
  }
  snapshot->streams = std::move(listed);
  return snapshot;
}

// Without an earlier sample the rates stay at -1, which /status shows as null.
void LiveView::FillRates(Clock::time_point now, LiveSnapshot* snapshot) {
  Sample sample;
  sample.at = now;
  for (const LiveModule& module : snapshot->modules)
    sample.modules[module.name] = module.frames.out;
  for (const LiveStream& stream : snapshot->streams) sample.streams[stream.id] = stream.frames_out;
  sample.pipeline = snapshot->summary.counts.frames_out;
  // The oldest sample inside the window, or the latest one before it.
  while (samples_.size() > 1 && now - samples_[1].at >= kRateWindow) samples_.pop_front();
  if (!samples_.empty()) {
    const Sample& old = samples_.front();
    const double seconds = std::chrono::duration<double>(now - old.at).count();
    // SetState clears the cache, so two samples can lie very close together. One frame within 1 ms
    // would show as 1000 fps.
    if (seconds > 0.05) {
      auto rate = [seconds](uint64_t later, uint64_t earlier) {
        // A count that went back gives 0, since the unsigned difference would wrap. 90 more frames
        // over 3 s give 30.
        return later >= earlier ? static_cast<double>(later - earlier) / seconds : 0.0;
      };
      for (LiveModule& module : snapshot->modules) {
        auto before = old.modules.find(module.name);
        if (before != old.modules.end()) module.fps = rate(module.frames.out, before->second);
      }
      for (LiveStream& stream : snapshot->streams) {
        auto before = old.streams.find(stream.id);
        // A stream absent from the old sample counts from 0: 45 frames over 3 s give 15. A module
        // absent from it keeps -1.
        stream.fps = rate(stream.frames_out, before != old.streams.end() ? before->second : 0);
      }
      snapshot->fps = rate(sample.pipeline, old.pipeline);
    }
  }
  // Added after the comparison, so that a snapshot is not measured against itself.
  samples_.push_back(std::move(sample));
}

}  // namespace run
}  // namespace ordalo
