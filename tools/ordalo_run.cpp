// ordalo-run GRAPH.json [options]
//
// Builds the pipeline a graph file describes, runs it until every stream has
// ended, --duration has passed or the user presses Ctrl-C, stops it cleanly
// and prints a report. See HelpText() in run/run_options.cpp for the options
// and the exit codes.
#include <gflags/gflags.h>
#include <ordalo/ordalo_config.h>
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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "run/graph_info.h"
#include "run/plugins.h"
#include "run/run_monitor.h"
#include "run/run_options.h"
#include "run/run_report.h"
#include "run/stream_figures.h"
#include "run/trace_collector.h"

namespace {

using ordalo::run::kExitModuleError;
using ordalo::run::kExitOk;
using ordalo::run::kExitUsage;
using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM; the main loop stops the pipeline when it sees it.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void OnStopSignal(int) { g_stop_requested.store(true); }

void InstallStopHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // A second Ctrl-C ends the process at once, for a stop that hangs.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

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

  // The final line, with the average rate of the whole run.
  void Finish(const ordalo::run::RunMonitor::Snapshot& counts, double elapsed) {
    if (!enabled_) return;
    const double fps = elapsed > 0 ? static_cast<double>(counts.frames_out) / elapsed : 0.0;
    Print(Line(counts, fps, elapsed), true);
  }

  void Begin(Clock::time_point start) { last_ = start; }

 private:
  static std::string Line(const ordalo::run::RunMonitor::Snapshot& counts, double fps,
                          double elapsed) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "ordalo-run: %llu frames out, %.1f fps, %zu/%zu streams ended, %.1f s",
                  static_cast<unsigned long long>(counts.frames_out), fps, counts.streams_ended,
                  counts.streams_started, elapsed);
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

int Run(const ordalo::run::RunOptions& options) {
  if (!options.log_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.log_dir, ec);
    if (ec || !std::filesystem::is_directory(options.log_dir)) {
      Complain("cannot use log folder " + options.log_dir + ": " +
               (ec ? ec.message() : std::string("not a folder")));
      return kExitUsage;
    }
    FLAGS_log_to_file = true;
  }
  LoggingScope logging(options.log_dir);

  std::string error;
  if (options.example_modules) {
    const std::string examples = ordalo::run::FindExampleModules();
    if (examples.empty()) {
      Complain("the example modules library was not found; running without it");
    } else if (!ordalo::run::LoadPlugin(examples, &error)) {
      Complain("cannot load the example modules " + examples + ": " + error);
      return kExitUsage;
    }
  }
  for (const std::string& plugin : options.plugins) {
    if (!ordalo::run::LoadPlugin(plugin, &error)) {
      Complain("cannot load plugin " + plugin + ": " + error);
      return kExitUsage;
    }
  }

  const std::string& path = options.graph_path;
  ordalo::ODGraphConfig config;
  if (!config.ParseByJSONFile(path)) {
    Complain("cannot read graph file " + path);
    return kExitUsage;
  }
  if (options.profile || !options.trace_path.empty()) {
    config.profiler_config.enable_profiling = true;
  }
  if (!options.trace_path.empty()) {
    config.profiler_config.enable_tracing = true;
    if (config.profiler_config.trace_event_capacity < options.trace_capacity) {
      config.profiler_config.trace_event_capacity = options.trace_capacity;
    }
  }

  const std::string name = PipelineNameOf(path);
  ordalo::run::GraphInfo info;
  if (!ordalo::run::ReadGraphInfo(config, name, &info)) {
    Complain("graph file " + path + " does not build");
    return kExitUsage;
  }
  if (!options.dot_path.empty() &&
      !WriteTextFile(options.dot_path, ordalo::run::FormatDot(info), &error)) {
    Complain(error);
    return kExitUsage;
  }
  const std::vector<std::string> problems = ordalo::run::FindGraphProblems(
      info, ordalo::ModuleFactory::Instance()->GetRegisteredClassNames());
  if (!problems.empty()) {
    for (const std::string& problem : problems) Complain(problem);
    Complain("graph file " + path + " does not build");
    return kExitUsage;
  }

  // Opened before anything starts, so that a bad path is a usage error and
  // not the loss of a whole run's trace.
  std::unique_ptr<FILE, int (*)(FILE*)> trace_file(nullptr, &std::fclose);
  if (!options.check && !options.trace_path.empty()) {
    trace_file.reset(std::fopen(options.trace_path.c_str(), "w"));
    if (!trace_file) {
      Complain("cannot write " + options.trace_path + ": " + std::strerror(errno));
      return kExitUsage;
    }
  }

  // Everything the pipeline calls back outlives it.
  ordalo::run::RunMonitor monitor;
  ordalo::run::StreamFigures figures;
  std::vector<std::unique_ptr<ordalo::run::ModuleWatch>> watches;
  ordalo::Pipeline pipeline(name);
  const bool keep_stream_figures = options.per_stream && config.profiler_config.enable_profiling;
  pipeline.SetStreamMsgObserver(&monitor);
  pipeline.SetFrameDoneCallback([&](std::shared_ptr<ordalo::ODFrameInfo> frame) {
    monitor.OnFrameDone(frame);
    if (keep_stream_figures && frame->IsEos()) figures.CaptureOverall(&pipeline, frame->stream_id);
  });
  if (!pipeline.BuildPipeline(config)) {
    Complain("graph file " + path + " does not build");
    return kExitUsage;
  }

  bool params_accepted = true;
  std::vector<ordalo::Module*> roots;
  std::vector<ordalo::Module*> others;
  for (const ordalo::run::ModuleInfo& m : info.modules) {
    ordalo::Module* module = pipeline.GetModule(m.full_name);
    if (module == nullptr) continue;
    if (!module->CheckParamSet(m.config.custom_params)) {
      Complain("module [" + m.display_name + "] rejects its custom_params");
      params_accepted = false;
    }
    (m.root ? roots : others).push_back(module);
  }
  if (options.check) {
    if (!params_accepted) return kExitModuleError;
    size_t subgraph_modules = 0;
    for (const auto& m : info.modules) subgraph_modules += m.subgraphs.empty() ? 0 : 1;
    std::printf("%s: the graph builds: %zu modules (roots: %zu, inside subgraphs: %zu)\n",
                path.c_str(), info.modules.size(), roots.size(), subgraph_modules);
    return kExitOk;
  }
  if (!params_accepted) return kExitModuleError;

  ordalo::run::StreamFigures* kept = keep_stream_figures ? &figures : nullptr;
  for (ordalo::Module* module : roots) {
    watches.emplace_back(new ordalo::run::ModuleWatch(module, &monitor, kept));
    module->SetObserver(watches.back().get());
  }
  if (kept != nullptr) {
    for (ordalo::Module* module : others) {
      watches.emplace_back(new ordalo::run::ModuleWatch(module, nullptr, kept));
      module->SetObserver(watches.back().get());
    }
  }
  InstallStopHandlers();

  const ordalo::TimePoint trace_start = Clock::now();
  if (!pipeline.Start()) {
    Complain("the pipeline did not start");
    return kExitModuleError;
  }
  const Clock::time_point start = Clock::now();

  std::unique_ptr<ordalo::run::TraceCollector> collector;
  if (trace_file && pipeline.GetProfiler() != nullptr) {
    collector.reset(
        new ordalo::run::TraceCollector(pipeline.GetProfiler()->GetTracer(), trace_start));
  }
  Progress progress(options.progress);
  progress.Begin(start);
  Clock::time_point last_collect = start;
  ordalo::run::StopReason reason = ordalo::run::StopReason::kStreamsEnded;
  for (;;) {
    const ordalo::run::RunMonitor::Snapshot counts = monitor.Take();
    const Clock::time_point now = Clock::now();
    if (counts.all_ended()) {
      reason = ordalo::run::StopReason::kStreamsEnded;
      break;
    }
    if (g_stop_requested.load()) {
      reason = ordalo::run::StopReason::kInterrupted;
      break;
    }
    if (options.duration > 0 && Seconds(now - start) >= options.duration) {
      reason = ordalo::run::StopReason::kDuration;
      break;
    }
    progress.Tick(counts, now, start);
    if (collector && now - last_collect >= std::chrono::seconds(1)) {
      collector->Collect(now);
      last_collect = now;
    }
    monitor.WaitForChange(std::chrono::milliseconds(100));
  }

  // Sources first, so that their threads stop handing frames to a pipeline
  // that is about to refuse them.
  for (ordalo::Module* root : roots) {
    if (auto* source = dynamic_cast<ordalo::SourceModule*>(root)) source->RemoveSources(false);
  }
  pipeline.Stop();
  const double elapsed = Seconds(Clock::now() - start);

  ordalo::run::RunSummary summary;
  summary.graph_path = path;
  summary.pipeline_name = name;
  summary.stop_reason = reason;
  summary.elapsed_seconds = elapsed;
  summary.counts = monitor.Take();
  summary.errors = monitor.Errors();
  progress.Finish(summary.counts, elapsed);
  if (ordalo::PipelineProfiler* profiler = pipeline.GetProfiler()) {
    summary.profiling = true;
    summary.profile = profiler->GetProfile();
    if (keep_stream_figures) figures.MergeInto(&summary.profile);
  }
  for (const ordalo::run::ModuleInfo& m : info.modules) summary.module_order.push_back(m.full_name);
  summary.exit_code = summary.errors.empty() ? kExitOk : kExitModuleError;

  if (collector) {
    collector->CollectAll(Clock::now());
    const std::string text = collector->document().ToJsonStr();
    if (std::fwrite(text.data(), 1, text.size(), trace_file.get()) != text.size() ||
        std::fflush(trace_file.get()) != 0) {
      Complain("cannot write " + options.trace_path + ": " + std::strerror(errno));
      summary.exit_code = kExitModuleError;
    } else {
      summary.trace_path = options.trace_path;
    }
  }

  const std::string report = options.json
                                 ? ordalo::run::FormatReportJson(summary, options.per_stream)
                                 : ordalo::run::FormatReport(summary, options.per_stream);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return summary.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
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
