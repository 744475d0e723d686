// ordalo-run GRAPH.json [options]
//
// Builds the pipeline a graph file describes, runs it until every stream has
// ended, --duration has passed or the user presses Ctrl-C, stops it cleanly
// and prints a report. See HelpText() in run/run_options.cpp for the options
// and the exit codes.
#include <gflags/gflags.h>
#include <ordalo/detail/thread_annotations.h>
#include <ordalo/frames/graph_check.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/stream_control.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_eventbus.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>
#include <ordalo/ordalo_version.h>
#include <ordalo/profiler/pipeline_profiler.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "run/cluster_admin.h"
#include "run/cluster_graph.h"
#include "run/cluster_worker.h"
#include "run/frame_latency.h"
#include "run/graph_contracts.h"
#include "run/graph_info.h"
#include "run/http_live.h"
#include "run/http_preview.h"
#include "run/http_server.h"
#include "run/module_catalog.h"
#include "run/plugins.h"
#include "run/run_monitor.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/stderr_log.h"
#include "run/stop_signals.h"
#include "run/stream_figures.h"
#include "run/trace_collector.h"
#include "run/trace_view.h"

namespace {

using ordalo::run::kExitModuleError;
using ordalo::run::kExitOk;
using ordalo::run::kExitUsage;
using ordalo::run::StopSignal;
using Clock = std::chrono::steady_clock;

void Complain(const std::string& line) { std::fprintf(stderr, "ordalo-run: %s\n", line.c_str()); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The pipeline is named after the graph file: "graphs/demo.json" gives "demo".
std::string PipelineNameOf(const std::string& graph_path) {
  std::string name = std::filesystem::path(graph_path).stem().string();
  // ':' would make the full node names ambiguous.
  for (char& c : name) {
    if (c == ':') c = '_';
  }
  return name.empty() ? "ordalo" : name;
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fflush(file.get()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The progress line on standard error: rewritten in place on a terminal,
// a plain line every few seconds otherwise (logs, CI).
class Progress {
 public:
  explicit Progress(bool enabled)
      : enabled_(enabled),
        tty_(isatty(STDERR_FILENO) == 1),
        interval_(tty_ ? std::chrono::milliseconds(500) : std::chrono::milliseconds(5000)) {}

  void Tick(const ordalo::run::RunMonitor::Snapshot& counts, Clock::time_point now,
            Clock::time_point start) {
    if (!enabled_) return;
    if (now - last_ < interval_) return;
    const double window = Seconds(now - last_);
    const double fps =
        window > 0 ? static_cast<double>(counts.frames_out - last_frames_) / window : 0.0;
    last_ = now;
    last_frames_ = counts.frames_out;
    Print(Line(counts, fps, Seconds(now - start)), false);
  }

  // The final line, with the average rate of the whole run and what was
  // lost, when anything was.
  void Finish(const ordalo::run::RunMonitor::Snapshot& counts, double elapsed,
              const std::string& losses) {
    if (!enabled_) return;
    const double fps = elapsed > 0 ? static_cast<double>(counts.frames_out) / elapsed : 0.0;
    Print(Line(counts, fps, elapsed) + (losses.empty() ? "" : "; " + losses), true);
  }

  void Begin(Clock::time_point start) { last_ = start; }

 private:
  static std::string Line(const ordalo::run::RunMonitor::Snapshot& counts, double fps,
                          double elapsed) {
    char stopped[64] = "";
    if (counts.streams_stopped > 0) {
      std::snprintf(stopped, sizeof(stopped), ", %zu stopped", counts.streams_stopped);
    }
    char line[320];
    std::snprintf(line, sizeof(line),
                  "ordalo-run: %llu frames out, %.1f fps, %zu/%zu streams ended%s, %.1f s",
                  static_cast<unsigned long long>(counts.frames_out), fps, counts.streams_ended,
                  counts.streams_started, stopped, elapsed);
    return line;
  }

  void Print(const std::string& line, bool last) {
    if (tty_) {
      // Erase the previous line; leave the cursor at the start of the line so
      // that a log line written meanwhile overwrites it instead of following it.
      std::fprintf(stderr, "\033[K%s%s", line.c_str(), last ? "\n" : "\r");
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }

  bool enabled_;
  bool tty_;
  Clock::duration interval_;
  Clock::time_point last_;
  uint64_t last_frames_ = 0;
};

// Ends logging when the run is over, after the pipeline is gone.
struct LoggingScope {
  explicit LoggingScope(const std::string& log_dir) {
    ordalo::InitOrdaloLogging(log_dir.empty() ? nullptr : log_dir.c_str());
  }
  ~LoggingScope() { ordalo::ShutdownOrdaloLogging(); }
};

// Creates the log folder if needed and makes sure a file can be made in it:
// a folder that exists but cannot be written is the same usage error as one
// that cannot be created.
bool PrepareLogDir(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    *error = ec ? ec.message() : std::string("not a folder");
    return false;
  }
  std::string probe = dir + "/.ordalo-run-XXXXXX";
  const int fd = mkstemp(&probe[0]);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

// The example modules (with the media, broker and vision libraries beside
// them), every --plugin, in command-line order, then every --python file. False, after saying why,
// when one does not load.
bool LoadModuleLibraries(const ordalo::run::RunOptions& options) {
  std::string error;
  std::vector<std::string> warnings;
  if (options.example_modules) {
    const std::string examples = ordalo::run::FindExampleModules();
    if (examples.empty()) {
      Complain("the example modules library was not found; running without it");
    } else if (!ordalo::run::LoadPlugin(examples, &error)) {
      Complain("cannot load the example modules " + examples + ": " + error);
      return false;
    }
    // The media modules come with the examples, when they were built.
    const std::string media = ordalo::run::FindMediaModules();
    if (media.empty()) {
      if (!ordalo::run::MediaModulesCandidates().empty()) {
        Complain("the media modules library was not found; running without it");
      }
    } else if (!ordalo::run::LoadPlugin(media, &error)) {
      Complain("cannot load the media modules " + media + ": " + error);
      return false;
    }
    // So are the result sinks (MqttPublisher, JsonLinesSink).
    const std::string broker = ordalo::run::FindBrokerModules();
    if (broker.empty()) {
      if (!ordalo::run::BrokerModulesCandidates().empty()) {
        Complain("the broker modules library was not found; running without it");
      }
    } else if (!ordalo::run::LoadPlugin(broker, &error)) {
      Complain("cannot load the broker modules " + broker + ": " + error);
      return false;
    }
    // And the detectors on OpenCV.
    const std::string vision = ordalo::run::FindVisionModules();
    if (vision.empty()) {
      if (!ordalo::run::VisionModulesCandidates().empty()) {
        Complain("the vision modules library was not found; running without it");
      }
    } else if (!ordalo::run::LoadPlugin(vision, &error)) {
      Complain("cannot load the vision modules " + vision + ": " + error);
      return false;
    }
  }
  const char* search_path = std::getenv("ORDALO_PLUGIN_PATH");
  for (const std::string& plugin : options.plugins) {
    const std::string path = ordalo::run::ResolvePlugin(plugin, search_path ? search_path : "");
    if (!ordalo::run::LoadPlugin(path, &error, &warnings)) {
      Complain("cannot load plugin " + plugin + ": " + error);
      return false;
    }
  }
  for (const std::string& warning : warnings) Complain("warning: " + warning);
  // Python only when asked for: the plugin starts the interpreter.
  if (!options.python_files.empty()) {
    const std::string plugin = ordalo::run::FindPythonPlugin();
    if (plugin.empty()) {
      Complain("--python needs the Python plugin (libordalo_python), which was not found");
      return false;
    }
    for (const std::string& file : options.python_files) {
      if (!ordalo::run::RunPythonFile(plugin, file, &error)) {
        Complain("cannot run Python file " + file + ":\n" + error);
        return false;
      }
    }
  }
  return true;
}

int ListOrInspect(const ordalo::run::RunOptions& options) {
  if (options.list) {
    const std::string text = ordalo::run::FormatClassList();
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  if (!options.inspect.empty()) {
    std::string text;
    if (!ordalo::run::FormatClassInspect(options.inspect, &text)) {
      Complain("no module class named [" + options.inspect + "] is registered (see --list)");
      return kExitUsage;
    }
    if (options.list) std::fputs("\n", stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  return kExitOk;
}

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// Finds which module did not open in the library's "NAME open failed!" line,
// while it is registered (from the constructor to the destructor).
class OpenFailureWatch : public ordalo::LogSink {
 public:
  OpenFailureWatch() { ordalo::AddLogSink(this); }
  ~OpenFailureWatch() override { ordalo::RemoveLogSink(this); }

  void Send(ordalo::LogSeverity severity, const char* category, const char*, int, const struct tm*,
            int, const char* message, size_t message_len) override {
    static const std::string kSuffix = " open failed!";
    if (severity != ordalo::SEVERITY_ERROR || std::strcmp(category, "CORE") != 0) return;
    const std::string text(message, message_len);
    if (text.size() <= kSuffix.size() ||
        text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (module_.empty()) module_ = text.substr(0, text.size() - kSuffix.size());
  }

  // The first module that did not open, or empty.
  std::string module() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return module_;
  }

 private:
  mutable std::mutex mutex_;
  std::string module_ ORDALO_GUARDED_BY(mutex_);
};

// One run of one graph, in the order of its steps: Read, Build, Start,
// RunUntilDone, Summarize. Each step returns kContinue or the exit code to
// end with. A stop signal is looked at before each step: once one has come,
// the run goes on to the report of what there is.
class Runner {
 public:
  static constexpr int kContinue = -1;

  explicit Runner(const ordalo::run::RunOptions& options)
      : options_(options), path_(options.graph_path), name_(PipelineNameOf(path_)) {}

  int Run() {
    int code = kContinue;
    for (int (Runner::*step)() : {&Runner::Read, &Runner::Build, &Runner::Start}) {
      if (StopSignal() != 0) break;
      code = (this->*step)();
      if (code != kContinue) break;
    }
    // A pipeline that started stops at once when a signal has come.
    if (started_) return Summarize(RunUntilDone());
    if (StopSignal() != 0) return Summarize(ordalo::run::StopReason::kInterrupted);
    return code;
  }

 private:
  // Reads the graph file and checks what can be checked without a pipeline.
  int Read() {
    // What the reader says of the keys it ignores, in the graph file and
    // then in the subgraph files that ReadGraphInfo reads.
    std::unique_ptr<ordalo::run::ReaderWarnings> warnings(new ordalo::run::ReaderWarnings());
    if (!config_.ParseByJSONFile(path_)) {
      Complain("cannot read graph file " + path_);
      return kExitUsage;
    }
    if (options_.clustered) {
      std::string source;
      std::vector<std::string> notes;
      std::string error;
      if (!ordalo::run::PrepareClusterGraph(&config_, &source, &notes, &error)) {
        Complain(error);
        return kExitUsage;
      }
      for (const std::string& note : notes) Complain("warning: " + note);
    }
    const std::vector<std::string> ignored = warnings->lines();
    warnings.reset(new ordalo::run::ReaderWarnings());
    ordalo::ProfilerConfig& profiler = config_.profiler_config;
    const bool tracing = !options_.trace_path.empty() || !options_.trace_view_path.empty();
    // The live figures of --http come from the profiler.
    if (options_.profile || tracing || !options_.http.empty()) profiler.enable_profiling = true;
    if (tracing) {
      profiler.enable_tracing = true;
      if (profiler.trace_event_capacity < options_.trace_capacity) {
        profiler.trace_event_capacity = options_.trace_capacity;
      }
    }
    const bool read = ordalo::run::ReadGraphInfo(config_, name_, &info_);
    const std::vector<std::string> ignored_in_subgraphs = warnings->lines();
    warnings.reset();
    if (!read) {
      Complain("graph file " + path_ + " does not build");
      return kExitUsage;
    }
    // The reader takes the keys of a subgraph's entry without a word.
    for (const ordalo::run::IgnoredSubgraphKey& key : ordalo::run::FindIgnoredSubgraphKeys(path_)) {
      Complain((options_.strict ? "ERROR: " : "WARNING: ") +
               ordalo::run::IgnoredKeyText(key, options_.strict));
      if (options_.strict) ++errors_;
    }
    // Refused in Build, once every other problem has been found too.
    if (options_.strict) {
      for (const std::string& line : ignored) {
        Complain(ordalo::run::StrictErrorLine(line, info_, false));
      }
      for (const std::string& line : ignored_in_subgraphs) {
        Complain(ordalo::run::StrictErrorLine(line, info_, true));
      }
      errors_ += ignored.size() + ignored_in_subgraphs.size();
    }
    std::string error;
    if (!options_.dot_path.empty() &&
        !WriteTextFile(options_.dot_path, ordalo::run::FormatDot(info_), &error)) {
      Complain(error);
      return kExitUsage;
    }
    const std::vector<std::string> problems = ordalo::run::FindGraphProblems(
        info_, ordalo::ModuleFactory::Instance()->GetRegisteredClassNames());
    if (!problems.empty()) {
      for (const std::string& problem : problems) Complain(problem);
      Complain("graph file " + path_ + " does not build");
      return kExitUsage;
    }
    // Opened before anything starts, so that a bad path is a usage error and
    // not the loss of a whole run's trace.
    if (!options_.check && errors_ == 0 &&
        (!OpenOutput(options_.trace_path, &trace_file_) ||
         !OpenOutput(options_.trace_view_path, &view_file_))) {
      return kExitUsage;
    }
    return kContinue;
  }

  // Builds the pipeline, lets every module check its parameters, and finds
  // the roots; --check ends here.
  int Build() {
    pipeline_.reset(new ordalo::Pipeline(name_));
    // --http lists ended streams too.
    keep_stream_figures_ =
        (options_.per_stream || !options_.http.empty()) && config_.profiler_config.enable_profiling;
    measure_latency_ = config_.profiler_config.enable_profiling;
    if (!options_.http.empty()) {
      preview_.reset(
          new ordalo::run::PreviewTap(options_.http_picture_fps, options_.http_picture_width));
    }
    pipeline_->SetStreamMsgObserver(&monitor_);
    pipeline_->SetFrameDoneCallback([this](std::shared_ptr<ordalo::ODFrameInfo> frame) {
      monitor_.OnFrameDone(frame);
      if (measure_latency_ && !frame->IsEos()) latency_.OnLeave(frame.get());
      if (preview_) preview_->Offer(*frame);
      if (keep_stream_figures_ && frame->IsEos()) {
        figures_.CaptureOverall(pipeline_.get(), frame->stream_id);
      }
    });
    if (!pipeline_->BuildPipeline(config_)) {
      Complain("graph file " + path_ + " does not build");
      return kExitUsage;
    }
    bool params_accepted = true;
    std::vector<std::string> idle_roots;
    for (const ordalo::run::ModuleInfo& m : info_.modules) {
      ordalo::Module* module = pipeline_->GetModule(m.full_name);
      if (module == nullptr) continue;
      if (!module->CheckParamSet(m.config.custom_params)) {
        Complain("module [" + m.display_name + "] rejects its custom_params");
        params_accepted = false;
      }
      (m.root ? roots_ : others_).push_back(module);
      // A root that is no source and does not hand frames on by itself has
      // nothing to work on: no frame ever comes from it.
      if (m.root && !ordalo::run::ProducesFrames(*module, true)) {
        idle_roots.push_back(m.display_name);
      }
    }
    if (options_.clustered) {
      for (ordalo::Module* root : roots_) {
        if (auto* control = dynamic_cast<ordalo::frames::StreamControl*>(root)) control_ = control;
      }
      if (control_ == nullptr) {
        Complain("--cluster: no root of graph file " + path_ + " takes streams at run time");
        return kExitUsage;
      }
    }
    const bool nothing_produces = !roots_.empty() && idle_roots.size() == roots_.size();
    if (nothing_produces) {
      for (const std::string& root : idle_roots) Complain(IdleRootText(root));
      if (options_.duration <= 0) {
        Complain("no root of graph file " + path_ + " produces frames: the run would never end;" +
                 " give --duration to run it anyway");
        ++errors_;
      }
    }
    // Beside a root that produces, an idle root starts a branch that no frame
    // reaches (a typo in "next_modules", most often): an error.
    if (!CheckContracts(nothing_produces,
                        nothing_produces ? std::vector<std::string>() : idle_roots)) {
      return kExitUsage;
    }
    if (!params_accepted) return kExitModuleError;
    if (options_.check) {
      size_t subgraph_modules = 0, inline_modules = 0;
      for (const auto& m : info_.modules) {
        subgraph_modules += m.subgraphs.empty() ? 0 : 1;
        inline_modules += m.is_inline ? 1 : 0;
      }
      const std::string inline_count =
          inline_modules == 0 ? "" : ", inline: " + std::to_string(inline_modules);
      std::printf("%s: the graph builds: %zu modules (roots: %zu, inside subgraphs: %zu%s)\n",
                  path_.c_str(), info_.modules.size(), roots_.size(), subgraph_modules,
                  inline_count.c_str());
      for (const auto& m : info_.modules) {
        if (!m.is_inline) continue;
        std::printf(
            "  module [%s] is inline: no input queue, no workers; it runs on the thread "
            "that hands it each frame\n",
            m.display_name.c_str());
      }
      return kExitOk;
    }
    ordalo::frames::GrantInPlace(check_, *pipeline_);
    return kContinue;
  }

  static std::string IdleRootText(const std::string& root) {
    return "module [" + root +
           "] is a root of the graph but no source module: " + "no frame will come from it";
  }

  // Checks the built graph against the contracts of its modules and prints
  // every finding, then an error for each of `idle_roots` that no finding
  // names; false, after one line that sums up, when the check or an earlier
  // step found an error. When no root produces (`nothing_produces`), the
  // graph is checked as if its roots brought frames.
  bool CheckContracts(bool nothing_produces, const std::vector<std::string>& idle_roots) {
    {
      // One module of each class, so that a finding can name the classes
      // that write a missing key.
      const ordalo::run::ClassSamples samples;
      check_ = ordalo::frames::CheckGraph(
          ordalo::run::GraphNodesOf(info_, *pipeline_, nothing_produces), samples.Contracts());
    }
    for (const std::string& line : ordalo::run::FindingLines(check_)) Complain(line);
    std::set<std::string> named;
    for (const ordalo::frames::Finding& finding : check_.findings) {
      if (finding.severity != ordalo::frames::Finding::Severity::kError) continue;
      ++errors_;
      named.insert(finding.module);
    }
    for (const std::string& root : idle_roots) {
      if (named.count(root) != 0) continue;
      Complain("ERROR: " + IdleRootText(root));
      ++errors_;
    }
    if (errors_ == 0) return true;
    Complain("graph file " + path_ + " is refused: " + std::to_string(errors_) +
             (errors_ == 1 ? " error" : " errors"));
    return false;
  }

  // Installs the observers and watchers, then starts the pipeline.
  int Start() {
    ordalo::run::StreamFigures* kept = keep_stream_figures_ ? &figures_ : nullptr;
    for (ordalo::Module* module : roots_) {
      watches_.emplace_back(new ordalo::run::ModuleWatch(module, &monitor_, kept,
                                                         measure_latency_ ? &latency_ : nullptr));
      module->SetObserver(watches_.back().get());
    }
    if (kept != nullptr) {
      for (ordalo::Module* module : others_) {
        watches_.emplace_back(new ordalo::run::ModuleWatch(module, nullptr, kept));
        module->SetObserver(watches_.back().get());
      }
    }
    // Added last, so it sees every event first. The default watch reports the
    // first failure of a run and then stops dispatching; every stream that
    // fails should be in the report, so failures are handled here: one
    // ERROR line per module and stream, the rest counted.
    pipeline_->GetEventBus()->AddBusWatch([this](const ordalo::Event& event) {
      if (event.type == ordalo::EVENT_WARNING && event.module_name == kDispatchMarker) {
        {
          std::lock_guard<std::mutex> lock(marker_mutex_);
          ++markers_seen_;
        }
        marker_cond_.notify_all();
        return ordalo::EVENT_HANDLE_INTERCEPTION;
      }
      if (event.type == ordalo::EVENT_STREAM_ERROR) monitor_.OnStreamError(event);
      if (event.type != ordalo::EVENT_ERROR) return ordalo::EVENT_HANDLE_NULL;
      if (monitor_.OnModuleError(event)) {
        LOGE(CORE) << "[" << event.module_name << "]: " << event.message;
      }
      return ordalo::EVENT_HANDLE_INTERCEPTION;
    });

    // Bound before anything starts: a port that is taken is a usage error.
    if (!options_.http.empty() && !StartHttp()) return kExitUsage;
    trace_start_ = Clock::now();
    {
      OpenFailureWatch open_failure;
      if (!pipeline_->Start()) {
        const std::string module = open_failure.module();
        Complain("the pipeline did not start" +
                 (module.empty() ? std::string() : ": module [" + module + "] did not open"));
        return kExitModuleError;
      }
    }
    started_ = true;
    start_ = Clock::now();
    if (control_ != nullptr) {
      cameras_.reset(new ordalo::run::StreamCameras(control_, pipeline_->GetEventBus()));
      ordalo::run::ClusterOptions cluster;
      cluster.address = options_.cluster;
      cluster.worker_id = options_.worker_id;
      cluster.ttl = std::chrono::milliseconds(static_cast<int64_t>(options_.lease_ttl * 1000));
      worker_.reset(new ordalo::run::ClusterWorker(cluster, cameras_.get()));
      worker_->Start();
      live_cluster_.store(worker_.get(), std::memory_order_release);
    }
    if (live_) live_->SetState(ordalo::run::LiveView::State::kRunning);
    if ((trace_file_ || view_file_) && pipeline_->GetProfiler() != nullptr) {
      collector_.reset(
          new ordalo::run::TraceCollector(pipeline_->GetProfiler()->GetTracer(), trace_start_));
      if (view_file_) {
        view_.reset(new ordalo::run::TraceView(name_, trace_start_));
        std::vector<std::string> order;
        for (const ordalo::run::ModuleInfo& m : info_.modules) order.push_back(m.full_name);
        view_->SetModuleOrder(order);
      }
      collector_->SetOutputs(static_cast<bool>(trace_file_), view_.get());
    }
    return kContinue;
  }

  // Waits until every stream has ended, --duration has passed or a stop
  // signal came; then stops the sources and the pipeline.
  ordalo::run::StopReason RunUntilDone() {
    Progress progress(options_.progress);
    progress.Begin(start_);
    Clock::time_point last_collect = start_;
    ordalo::run::StopReason reason = ordalo::run::StopReason::kStreamsEnded;
    for (;;) {
      // First, so that a signal that came while the modules opened stops the
      // run before anything else.
      if (StopSignal() != 0) {
        reason = ordalo::run::StopReason::kInterrupted;
        break;
      }
      const ordalo::run::RunMonitor::Snapshot counts = monitor_.Take();
      const Clock::time_point now = Clock::now();
      // A worker of a cluster runs until it is stopped: its cameras come and go.
      if (!worker_ && counts.all_ended() && !SourcesStillServe()) {
        reason = ordalo::run::StopReason::kStreamsEnded;
        break;
      }
      if (options_.duration > 0 && Seconds(now - start_) >= options_.duration) {
        reason = ordalo::run::StopReason::kDuration;
        break;
      }
      progress.Tick(counts, now, start_);
      if (collector_ && now - last_collect >= std::chrono::seconds(1)) {
        collector_->Collect(now);
        last_collect = now;
      }
      monitor_.WaitForChange(std::chrono::milliseconds(100));
    }
    // What ends from here on was ended by the run, not by its source.
    if (reason != ordalo::run::StopReason::kStreamsEnded) monitor_.BeginStop();
    if (worker_) {
      // It stops its cameras and hands them over before anything else stops.
      worker_->Stop();
      cluster_ = worker_->GetStatus();
    }
    WaitForPostedEvents(std::chrono::seconds(2));
    if (live_) live_->SetState(ordalo::run::LiveView::State::kStopping);
    // Sources first, so that their threads stop handing frames to a pipeline
    // that is about to refuse them.
    for (ordalo::Module* root : roots_) {
      if (auto* source = dynamic_cast<ordalo::SourceModule*>(root)) source->RemoveSources(false);
    }
    pipeline_->Stop();
    elapsed_ = Seconds(Clock::now() - start_);
    // The server stops with the pipeline; the report follows.
    if (http_) http_->Stop();
    // The modules are closed: their final figures are in.
    std::vector<const ordalo::Module*> modules;
    for (const ordalo::run::ModuleInfo& m : info_.modules) {
      if (const ordalo::Module* module = pipeline_->GetModule(m.full_name)) {
        modules.push_back(module);
      }
    }
    ordalo::run::ReadModuleStatus(modules, &status_);
    progress.Finish(monitor_.Take(), elapsed_, ordalo::run::LossText(status_));
    return reason;
  }

  // Whether a root that keeps stream health lists a stream whose end has not
  // come through yet. Such a source opens each stream on its own thread: one
  // stream can fail and end before another has sent its first frame, and
  // the count of started streams alone would end the run there.
  bool SourcesStillServe() const {
    for (const ordalo::Module* root : roots_) {
      const auto* status = dynamic_cast<const ordalo::frames::ModuleStatus*>(root);
      if (status == nullptr) continue;
      for (const ordalo::frames::StreamHealth& stream : status->GetStreamHealth()) {
        if (!monitor_.Ended(stream.stream_id)) return true;
      }
    }
    return false;
  }

  // Stopping the bus discards the events still queued, so a module failure
  // posted just before the last stream ended could go unreported (and the run
  // exit 0). Events are dispatched in order: once a marker posted now comes
  // through, every earlier event has been handled. The deadline covers a
  // dispatch thread that has already ended.
  void WaitForPostedEvents(std::chrono::milliseconds deadline) {
    ordalo::Event marker;
    marker.type = ordalo::EVENT_WARNING;
    marker.module_name = kDispatchMarker;
    uint64_t target = 0;
    {
      std::lock_guard<std::mutex> lock(marker_mutex_);
      target = markers_seen_ + 1;
    }
    if (!pipeline_->GetEventBus()->PostEvent(marker)) return;
    ordalo::detail::UniqueLock lock(marker_mutex_);
    marker_cond_.wait_for(lock.native(), deadline,
                          [&]() ORDALO_REQUIRES(marker_mutex_) { return markers_seen_ >= target; });
  }

  // Writes the traces and prints the report; returns the exit code.
  int Summarize(ordalo::run::StopReason reason) {
    ordalo::run::RunSummary summary;
    summary.graph_path = path_;
    summary.pipeline_name = name_;
    summary.stop_reason = reason;
    summary.elapsed_seconds = elapsed_;
    summary.counts = monitor_.Take();
    summary.errors = monitor_.Errors();
    summary.failures = monitor_.Failures();
    summary.stream_error_reasons = monitor_.StreamErrorReasons();
    summary.pipeline_started = started_;
    summary.deliveries = status_.deliveries;
    summary.stream_health = status_.stream_health;
    summary.module_counts = status_.module_counts;
    if (worker_) {
      summary.cluster.on = true;
      summary.cluster.worker_id = cluster_.worker_id;
      summary.cluster.cameras = cluster_.cameras;
      summary.cluster.workers = cluster_.workers;
    }
    ordalo::PipelineProfiler* profiler = started_ ? pipeline_->GetProfiler() : nullptr;
    if (profiler != nullptr) {
      summary.profiling = true;
      summary.profile = profiler->GetProfile();
      if (keep_stream_figures_) figures_.MergeInto(&summary.profile);
      summary.end_to_end = latency_.Overall();
      summary.end_to_end_streams = latency_.ByStream();
    }
    for (const ordalo::run::ModuleInfo& m : info_.modules) {
      summary.module_order.push_back(m.full_name);
    }
    if (collector_) {
      collector_->CollectAll(Clock::now());
      if (trace_file_) {
        if (WriteAll(trace_file_.get(), options_.trace_path, collector_->document().ToJsonStr())) {
          summary.trace_path = options_.trace_path;
        } else {
          summary.output_failed = true;
        }
      }
      if (view_file_) {
        if (WriteAll(view_file_.get(), options_.trace_view_path, view_->ToJson())) {
          summary.trace_view_path = options_.trace_view_path;
        } else {
          summary.output_failed = true;
        }
      }
    }
    // A signal that comes later, while the report is written, changes nothing.
    summary.stop_signal = StopSignal();
    summary.exit_code = ordalo::run::ExitCodeOf(summary, options_.fail_on_loss);

    const std::string report = options_.json
                                   ? ordalo::run::FormatReportJson(summary, options_.per_stream)
                                   : ordalo::run::FormatReport(summary, options_.per_stream);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    return summary.exit_code;
  }

  // Serves --http from now until the pipeline stops; false, after saying
  // why, when the address cannot be bound.
  bool StartHttp() {
    ordalo::run::HttpEndpoint endpoint;
    std::string error;
    ordalo::run::ParseHttpEndpoint(options_.http, &endpoint, &error);  // checked already
    ordalo::run::LiveSources sources;
    sources.graph_path = path_;
    sources.info = &info_;
    sources.pipeline = pipeline_.get();
    sources.monitor = &monitor_;
    sources.figures = keep_stream_figures_ ? &figures_ : nullptr;
    sources.previews = preview_ != nullptr;
    // The worker comes after the server; it lives until the runner ends.
    sources.cluster = [this](ordalo::run::RunSummary::Cluster* cluster) {
      const ordalo::run::ClusterWorker* worker = live_cluster_.load(std::memory_order_acquire);
      if (worker == nullptr) return false;
      const ordalo::run::ClusterWorker::Status status = worker->GetStatus();
      cluster->worker_id = status.worker_id;
      cluster->cameras = status.cameras;
      cluster->workers = status.workers;
      return true;
    };
    live_.reset(new ordalo::run::LiveView(sources));
    http_.reset(new ordalo::run::HttpServer(live_.get(), preview_.get(), name_,
                                            ordalo::run::FormatDot(info_),
                                            options_.http_picture_fps));
    if (!http_->Start(endpoint, &error)) {
      Complain("cannot serve HTTP on " + error);
      http_.reset();
      return false;
    }
    if (options_.verbosity != ordalo::run::Verbosity::kQuiet) {
      const bool v6 = endpoint.host.find(':') != std::string::npos;
      Complain("serving http://" + (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
               std::to_string(http_->port()) + "/ (/metrics, /status, /graph)");
    }
    return true;
  }

  static bool OpenOutput(const std::string& path, FilePtr* file) {
    if (path.empty()) return true;
    file->reset(std::fopen(path.c_str(), "w"));
    if (!*file) {
      Complain("cannot write " + path + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }

  static bool WriteAll(FILE* file, const std::string& path, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0) {
      Complain("cannot write " + path + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }

  const ordalo::run::RunOptions& options_;
  const std::string path_;
  const std::string name_;
  ordalo::ODGraphConfig config_;
  ordalo::run::GraphInfo info_;
  // Errors that refuse the graph before Start: --strict's, idle roots', the
  // graph check's.
  size_t errors_ = 0;
  ordalo::frames::GraphCheck check_;
  FilePtr trace_file_{nullptr, &std::fclose};
  FilePtr view_file_{nullptr, &std::fclose};

  // Everything the pipeline calls back is declared before it, so it outlives it.
  static constexpr const char* kDispatchMarker = "ordalo-run: events dispatched";
  std::mutex marker_mutex_;
  std::condition_variable marker_cond_;
  uint64_t markers_seen_ ORDALO_GUARDED_BY(marker_mutex_) = 0;
  ordalo::run::RunMonitor monitor_;
  ordalo::run::StreamFigures figures_;
  ordalo::run::FrameLatency latency_;
  bool measure_latency_ = false;  // with profiling: the OVERALL row's latencies
  std::vector<std::unique_ptr<ordalo::run::ModuleWatch>> watches_;
  bool keep_stream_figures_ = false;
  std::unique_ptr<ordalo::run::PreviewTap> preview_;  // --http: offered every frame done
  std::unique_ptr<ordalo::Pipeline> pipeline_;
  // --http; they read the pipeline, so they are destroyed before it.
  std::unique_ptr<ordalo::run::LiveView> live_;
  std::unique_ptr<ordalo::run::HttpServer> http_;
  bool started_ = false;  // Start succeeded
  // Deliveries and stream health, read once the pipeline has stopped.
  ordalo::run::RunSummary status_;
  std::vector<ordalo::Module*> roots_;
  std::vector<ordalo::Module*> others_;
  // With --cluster: the source the cameras run on, and the worker, which is
  // gone before the pipeline.
  ordalo::frames::StreamControl* control_ = nullptr;
  std::unique_ptr<ordalo::run::StreamCameras> cameras_;
  std::unique_ptr<ordalo::run::ClusterWorker> worker_;
  std::atomic<const ordalo::run::ClusterWorker*> live_cluster_{nullptr};  // worker_, for /status
  ordalo::run::ClusterWorker::Status cluster_;

  ordalo::TimePoint trace_start_;
  Clock::time_point start_;
  double elapsed_ = 0;
  std::unique_ptr<ordalo::run::TraceView> view_;
  std::unique_ptr<ordalo::run::TraceCollector> collector_;
};

int Run(const ordalo::run::RunOptions& options) {
  if (!options.log_dir.empty()) {
    std::string error;
    if (!PrepareLogDir(options.log_dir, &error)) {
      Complain("cannot use log folder " + options.log_dir + ": " + error);
      return kExitUsage;
    }
    gflags::SetCommandLineOption("log_to_file", "true");
  }
  ordalo::run::SetUpStderrLog(options.verbosity, options.info_categories);
  LoggingScope logging(options.log_dir);
  if (options.camera_command.kind != ordalo::run::CameraCommand::Kind::kNone) {
    std::string out;
    std::string error;
    const int code =
        ordalo::run::RunCameraCommand(options.cluster, options.camera_command, &out, &error);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (!error.empty()) Complain(error);
    return code;
  }
  // Interrupted while loading, a run still goes on to its (empty) report.
  if (!LoadModuleLibraries(options) && StopSignal() == 0) return kExitUsage;
  if (options.list || !options.inspect.empty()) {
    const int code = ListOrInspect(options);
    return StopSignal() != 0 ? ordalo::run::ExitCodeForSignal(StopSignal()) : code;
  }
  return Runner(options).Run();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a signal at any later moment gets its report.
  ordalo::run::InstallStopSignalHandlers();
  gflags::SetUsageMessage("ordalo-run GRAPH.json [options]");
  gflags::SetVersionString(ordalo::VersionString());
  ordalo::run::RunOptions options;
  std::string error;
  int code = kExitOk;
  switch (ordalo::run::ParseRunCommandLine(argc, argv, &options, &error)) {
    case ordalo::run::ParseResult::kHelp:
      std::fputs(ordalo::run::HelpText(ordalo::run::FindExampleModules()).c_str(), stdout);
      break;
    case ordalo::run::ParseResult::kHelpFull:
      gflags::ShowUsageWithFlags(argv[0]);
      break;
    case ordalo::run::ParseResult::kVersion:
      std::printf("ordalo-run %s\n", ordalo::VersionString());
      break;
    case ordalo::run::ParseResult::kBadUsage:
      Complain(error + " (see --help)");
      code = kExitUsage;
      break;
    case ordalo::run::ParseResult::kRun:
      code = Run(options);
      break;
  }
  gflags::ShutDownCommandLineFlags();
  return code;
}
