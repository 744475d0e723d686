// The extension module `ordalo._ordalo`: pipelines, the module catalogue,
// module libraries and Python module classes. The pure-Python package
// `ordalo` wraps it.
//
// The interpreter's lock: every call that can block on the pipeline's
// threads (build, start, stop, wait, destruction) lets go of it, because
// those threads take it to run Python modules and callbacks. Callbacks run
// on the pipeline's threads holding it and no lock of the pipeline that a
// Python caller could wait on.
#include <dlfcn.h>
#include <ordalo/frames/graph_check.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>
#include <ordalo/ordalo_version.h>
#include <ordalo/profiler/pipeline_profiler.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frame_view.h"
#include "python_module.h"
#include "run/graph_contracts.h"
#include "run/graph_info.h"
#include "run/module_catalog.h"
#include "run/plugins.h"
#include "run/run_monitor.h"
#include "run/stderr_log.h"

// Paths of the module libraries relative to the folder of this extension,
// set by the build: the installed layout and the build tree, each a list
// separated by ';'.
#ifndef ORDALO_PYTHON_INSTALLED_LIBRARIES
#define ORDALO_PYTHON_INSTALLED_LIBRARIES ""
#endif
#ifndef ORDALO_PYTHON_BUILD_TREE_LIBRARIES
#define ORDALO_PYTHON_BUILD_TREE_LIBRARIES ""
#endif

namespace ordalo {
namespace python {

namespace {

// A failure of the library, raised as ordalo.Error with the library's message.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Collects the ERROR lines that the library logs on the calling thread
// while a scope is open, so that a failure raised to Python carries them.
class ErrorLines : public LogSink {
 public:
  static ErrorLines& Instance() {
    // Never destroyed: registered with the logging for the whole process.
    static ErrorLines* sink = [] {
      auto* s = new ErrorLines();
      AddLogSink(s);
      return s;
    }();
    return *sink;
  }

  void Send(LogSeverity severity, const char* category, const char*, int, const struct tm*, int,
            const char* message, size_t message_len) override {
    std::vector<std::string>* target = target_;
    if (target == nullptr || severity > SEVERITY_ERROR) return;
    target->push_back(std::string(category) + ": " + std::string(message, message_len));
  }

  // While it lives, the calling thread's ERROR lines go to `lines`.
  class Scope {
   public:
    Scope() {
      Instance();
      previous_ = target_;
      target_ = &lines_;
    }
    ~Scope() { target_ = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // `summary`, then every line caught, one per line.
    [[noreturn]] void Raise(const std::string& summary) const {
      std::string text = summary;
      for (const std::string& line : lines_) text += "\n" + line;
      throw Error(text);
    }

   private:
    std::vector<std::string> lines_;
    std::vector<std::string>* previous_ = nullptr;
  };

 private:
  ErrorLines() = default;
  static thread_local std::vector<std::string>* target_;
};

thread_local std::vector<std::string>* ErrorLines::target_ = nullptr;

// Records every log line while it is installed, for tests and tools that look
// at what the library says (the Python side of a capturing LogSink).
class LogRecorder : public LogSink {
 public:
  struct Record {
    std::string severity;
    std::string category;
    std::string message;
  };

  ~LogRecorder() override { Uninstall(); }
  void Install() {
    std::lock_guard<std::mutex> lock(install_mutex_);
    if (!installed_) AddLogSink(this);
    installed_ = true;
  }
  void Uninstall() {
    std::lock_guard<std::mutex> lock(install_mutex_);
    if (installed_) RemoveLogSink(this);
    installed_ = false;
  }

  void Send(LogSeverity severity, const char* category, const char*, int, const struct tm*, int,
            const char* message, size_t message_len) override {
    static const char* const kNames[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    const int s = static_cast<int>(severity);
    Record record{s >= 0 && s < 6 ? kNames[s] : "?", category, std::string(message, message_len)};
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(record));
  }

  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  std::mutex install_mutex_;  // guards installed_
  bool installed_ = false;
  mutable std::mutex mutex_;  // guards records_; taken on the logging threads
  std::vector<Record> records_;
};

// The folder this extension was loaded from, ending with '/'.
std::string ExtensionDir() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ExtensionDir), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  return std::filesystem::path(info.dli_fname).parent_path().string() + "/";
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin < list.size()) {
    size_t end = list.find(';', begin);
    if (end == std::string::npos) end = list.size();
    if (end > begin) parts.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

// The module libraries that come with the package (examples, media, broker,
// vision), from the installed layout if it has them, else the build tree.
std::vector<std::string> StandardLibraries() {
  const std::string dir = ExtensionDir();
  for (const char* list : {ORDALO_PYTHON_INSTALLED_LIBRARIES, ORDALO_PYTHON_BUILD_TREE_LIBRARIES}) {
    std::vector<std::string> found;
    for (const std::string& relative : Split(list)) {
      std::error_code ec;
      const std::filesystem::path path = std::filesystem::path(dir + relative).lexically_normal();
      if (std::filesystem::exists(path, ec)) found.push_back(path.string());
    }
    if (!found.empty()) return found;
  }
  return {};
}

void LoadLibrary(const std::string& path, std::vector<std::string>* warnings) {
  std::string error;
  bool loaded = false;
  {
    py::gil_scoped_release release;  // the library's classes may be Python's
    loaded = run::LoadPlugin(path, &error, warnings);
  }
  if (!loaded) throw Error("cannot load module library " + path + ": " + error);
}

// Loads the standard libraries once; later calls return at once.
std::vector<std::string> LoadStandardLibraries() {
  static std::vector<std::string>* loaded = nullptr;
  if (loaded != nullptr) return *loaded;
  std::vector<std::string> paths = StandardLibraries();
  for (const std::string& path : paths) LoadLibrary(path, nullptr);
  loaded = new std::vector<std::string>(paths);
  return paths;
}

const char* StreamMsgTypeName(StreamMsgType type) {
  switch (type) {
    case EOS_MSG:
      return "eos";
    case ERROR_MSG:
      return "error";
    case STREAM_ERR_MSG:
      return "stream_error";
    case FRAME_ERR_MSG:
      return "frame_error";
    default:
      break;
  }
  static const char* const kUser[] = {"user0", "user1", "user2", "user3", "user4",
                                      "user5", "user6", "user7", "user8", "user9"};
  const int user = static_cast<int>(type) - static_cast<int>(USER0_MSG);
  return user >= 0 && user < 10 ? kUser[user] : "unknown";
}

const char* EventTypeName(EventType type) {
  switch (type) {
    case EVENT_ERROR:
      return "error";
    case EVENT_WARNING:
      return "warning";
    case EVENT_EOS:
      return "eos";
    case EVENT_STOP:
      return "stop";
    case EVENT_STREAM_ERROR:
      return "stream_error";
    default:
      return "invalid";
  }
}

py::dict StreamProfileDict(const StreamProfile& s) {
  py::dict d;
  d["stream"] = s.stream_name;
  d["handled"] = s.handled;
  d["completed"] = s.completed;
  d["dropped"] = s.dropped;
  d["latency_avg_ms"] = s.latency_avg;
  d["latency_max_ms"] = s.latency_max;
  d["latency_min_ms"] = s.latency_min;
  d["throughput"] = s.throughput;
  return d;
}

py::dict ProcessProfileDict(const ProcessProfile& p) {
  py::dict d;
  d["process"] = p.process_name;
  d["handled"] = p.handled;
  d["completed"] = p.completed;
  d["dropped"] = p.dropped;
  d["ongoing"] = p.ongoing;
  d["latency_avg_ms"] = p.latency_avg;
  d["latency_max_ms"] = p.latency_max;
  d["latency_min_ms"] = p.latency_min;
  d["throughput"] = p.throughput;
  py::list streams;
  for (const StreamProfile& s : p.stream_profiles) streams.append(StreamProfileDict(s));
  d["streams"] = streams;
  return d;
}

// Marks a thread of the pipeline (a worker, the stream-message or event
// thread) while it runs Python, so that a callback that tries to stop or
// wait for its own pipeline is refused rather than left to deadlock.
thread_local int t_callback_depth = 0;
struct CallbackScope {
  CallbackScope() { ++t_callback_depth; }
  ~CallbackScope() { --t_callback_depth; }
};

void RefuseInCallback(const char* what) {
  if (t_callback_depth > 0 || InModuleCall()) {
    throw std::runtime_error(std::string("Pipeline.") + what +
                             " cannot be called from a callback or module of a pipeline, "
                             "which runs on the pipeline's own threads");
  }
}

// Calls a Python callback on a thread of the pipeline. An exception is
// reported as one ERROR line with its traceback; the pipeline goes on.
template <typename... Args>
void CallBack(const SharedObject* callback, const char* what, Args&&... args) {
  if (callback == nullptr || !callback->get()) return;
  ThreadGil gil;
  CallbackScope scope;
  try {
    callback->get()(std::forward<Args>(args)...);
  } catch (py::error_already_set& e) {
    LogMessage(kLogCategory, __FILE__, __LINE__, SEVERITY_ERROR).stream()
        << "the " << what << " callback failed:\n"
        << FormatTraceback(e);
  }
}

// A pipeline built from a graph, with what a Python caller needs around it:
// the streams it has seen start and end, the callbacks, the module list.
class PyPipeline : public StreamMsgObserver {
 public:
  PyPipeline(const ODGraphConfig& config, const std::string& name) {
    LoadStandardLibraries();
    ErrorLines::Scope errors;
    {
      py::gil_scoped_release release;
      built_ = Build(config, name);
    }
    if (!built_) {
      pipeline_.reset();
      errors.Raise("the graph does not build");
    }
  }
  // Python lets go of it holding the interpreter's lock, which the
  // pipeline's threads may be waiting for.
  ~PyPipeline() override {
    if (!pipeline_) return;
    py::gil_scoped_release release;
    if (pipeline_->IsRunning()) {
      for (Module* root : roots_) {
        if (auto* source = dynamic_cast<SourceModule*>(root)) source->RemoveSources(false);
      }
    }
    Destroy();
  }

  void Start() {
    RefuseInCallback("start");
    Usable();
    if (pipeline_->IsRunning()) return;
    ErrorLines::Scope errors;
    bool started = false;
    {
      py::gil_scoped_release release;
      started = pipeline_->Start();
    }
    if (!started) errors.Raise("the pipeline did not start");
  }

  // Waits until every stream has ended (true) or `timeout` seconds have
  // passed (false). Ctrl-C raises KeyboardInterrupt; the pipeline runs on.
  bool Wait(std::optional<double> timeout) {
    RefuseInCallback("wait");
    Usable();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (Ended()) return true;
      // Stopped before its streams ended (or never started): they never will.
      if (!pipeline_->IsRunning()) throw std::runtime_error("the pipeline is not running");
      if (timeout &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
              *timeout) {
        return false;
      }
      {
        py::gil_scoped_release release;
        monitor_.WaitForChange(std::chrono::milliseconds(100));
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  // Stops the sources, then the pipeline; every callback for what happened
  // before has run when it returns.
  void Stop() {
    RefuseInCallback("stop");
    if (!pipeline_ || !pipeline_->IsRunning()) return;
    py::gil_scoped_release release;
    FlushEvents();
    for (Module* root : roots_) {
      if (auto* source = dynamic_cast<SourceModule*>(root)) source->RemoveSources(false);
    }
    pipeline_->Stop();
    FlushStreamMessages();
  }

  // Stops and destroys the pipeline; the object is of no more use.
  void Close() {
    RefuseInCallback("close");
    Stop();
    py::gil_scoped_release release;
    Destroy();
  }

  bool running() const { return pipeline_ && pipeline_->IsRunning(); }
  bool closed() const { return !pipeline_; }
  const std::string& name() const { return name_; }

  void SetCallback(std::unique_ptr<SharedObject>* slot, py::object callback) {
    if (running()) throw std::runtime_error("set callbacks before the pipeline starts");
    slot->reset(callback.is_none() ? nullptr : new SharedObject(std::move(callback)));
  }
  std::unique_ptr<SharedObject> on_stream_message_, on_event_, on_frame_done_;

  py::dict Counts() const {
    const run::RunMonitor::Snapshot s = monitor_.Take();
    py::dict d;
    d["frames_out"] = s.frames_out;
    d["streams_started"] = s.streams_started;
    d["streams_ended"] = s.streams_ended;
    d["invalid_frames"] = s.invalid_frames;
    d["errors"] = s.errors;
    return d;
  }

  py::object Profile() const {
    Usable();
    PipelineProfiler* profiler = pipeline_->GetProfiler();
    if (profiler == nullptr) return py::none();
    PipelineProfile profile;
    {
      py::gil_scoped_release release;
      profile = profiler->GetProfile();
    }
    py::dict d;
    d["pipeline"] = profile.pipeline_name;
    py::dict modules;
    for (const ModuleProfile& m : profile.module_profiles) {
      py::dict processes;
      for (const ProcessProfile& p : m.process_profiles) {
        processes[py::str(p.process_name)] = ProcessProfileDict(p);
      }
      modules[py::str(m.module_name)] = processes;
    }
    d["modules"] = modules;
    d["overall"] = ProcessProfileDict(profile.overall_profile);
    return std::move(d);
  }

  // The running counts of every module that keeps some (lines, zones).
  py::list ModuleCounts() const {
    Usable();
    py::list out;
    for (const run::ModuleInfo& m : info_.modules) {
      const auto* status =
          dynamic_cast<const frames::ModuleStatus*>(pipeline_->GetModule(m.full_name));
      if (status == nullptr) continue;
      for (const frames::Count& c : status->GetCounts()) {
        py::dict d;
        d["module"] = m.display_name;
        d["stream"] = c.stream_id;
        d["region"] = c.region;
        d["name"] = c.name;
        d["label"] = c.label;
        d["value"] = c.value;
        out.append(d);
      }
    }
    return out;
  }

  py::list Modules() const {
    Usable();
    py::list out;
    for (const run::ModuleInfo& m : info_.modules) {
      py::dict d;
      d["name"] = m.display_name;
      d["full_name"] = m.full_name;
      d["class_name"] = m.config.class_name;
      d["root"] = m.root;
      d["next"] = m.next;
      d["parallelism"] = m.config.parallelism;
      out.append(d);
    }
    return out;
  }

  // The Python object behind module `name`, or None for a C++ module.
  py::object ModuleInstance(const std::string& name) const {
    Usable();
    Module* module = pipeline_->GetModule(name);
    if (module == nullptr) {
      const std::string full = name_ + "/" + name;
      module = pipeline_->GetModule(full);
    }
    if (module == nullptr) throw py::key_error("no module named [" + name + "]");
    return InstanceOf(module);
  }

  void Update(const StreamMsg& msg) override {
    if (msg.type == USER9_MSG && msg.stream_id == kFlushMarker) {
      {
        std::lock_guard<std::mutex> lock(flush_mutex_);
        ++flushes_seen_;
      }
      flush_cond_.notify_all();
      return;
    }
    monitor_.Update(msg);
    CallBack(on_stream_message_.get(), "stream message", StreamMessage(msg));
  }

  struct PyStreamMessage {
    std::string type;
    std::string stream_id;
    std::string module;
    int64_t pts = -1;
  };
  struct PyEvent {
    std::string type;
    std::string stream_id;
    std::string module;
    std::string message;
  };

 private:
  static constexpr const char* kFlushMarker = "\x01ordalo.python.flush";
  static constexpr const char* kEventMarker = "\x01ordalo.python.events";

  static PyStreamMessage StreamMessage(const StreamMsg& msg) {
    return PyStreamMessage{StreamMsgTypeName(msg.type), msg.stream_id, msg.module_name, msg.pts};
  }

  void Usable() const {
    if (!pipeline_) throw std::runtime_error("the pipeline is closed");
  }

  bool Build(const ODGraphConfig& config, const std::string& name) {
    name_ = name;
    if (!run::ReadGraphInfo(config, name, &info_)) return false;
    pipeline_.reset(new Pipeline(name));
    pipeline_->SetStreamMsgObserver(this);
    pipeline_->SetFrameDoneCallback([this](std::shared_ptr<ODFrameInfo> frame) {
      monitor_.OnFrameDone(frame);
      if (on_frame_done_) CallBack(on_frame_done_.get(), "frame-done", FrameView{frame});
    });
    if (!pipeline_->BuildPipeline(config)) return false;
    if (!CheckContracts()) return false;
    for (const run::ModuleInfo& m : info_.modules) {
      if (!m.root) continue;
      if (Module* module = pipeline_->GetModule(m.full_name)) {
        roots_.push_back(module);
        module->SetObserver(&monitor_);
      }
    }
    // In front of the default watch, which stops dispatching after the first
    // failure: every failure and every event reaches Python.
    pipeline_->GetEventBus()->AddBusWatch([this](const Event& event) {
      if (event.type == EVENT_WARNING && event.module_name == kEventMarker) {
        {
          std::lock_guard<std::mutex> lock(flush_mutex_);
          ++events_seen_;
        }
        flush_cond_.notify_all();
        return EVENT_HANDLE_INTERCEPTION;
      }
      CallBack(
          on_event_.get(), "event",
          PyEvent{EventTypeName(event.type), event.stream_id, event.module_name, event.message});
      if (event.type == EVENT_STREAM_ERROR) monitor_.OnStreamError(event);
      if (event.type != EVENT_ERROR) return EVENT_HANDLE_NULL;
      // The first failure of a module and stream is its ERROR_MSG.
      if (monitor_.OnModuleError(event)) {
        LOGE(CORE) << "[" << event.module_name << "]: " << event.message;
        pipeline_->UpdateByStreamMsg(StreamMsg{ERROR_MSG, event.stream_id, event.module_name, -1});
      }
      return EVENT_HANDLE_INTERCEPTION;
    });
    return true;
  }

  // The check ordalo-run makes before a run: every module finds what it
  // reads written upstream, and frames reach every module. Its findings are
  // logged (errors as ERROR lines, which the failure raised then carries).
  bool CheckContracts() {
    bool produces = false;
    for (const run::ModuleInfo& m : info_.modules) {
      const Module* module = m.root ? pipeline_->GetModule(m.full_name) : nullptr;
      produces = produces || (module != nullptr && run::ProducesFrames(*module, true));
    }
    frames::GraphCheck check;
    {
      const run::ClassSamples samples;
      check =
          frames::CheckGraph(run::GraphNodesOf(info_, *pipeline_, !produces), samples.Contracts());
    }
    for (const frames::Finding& finding : check.findings) {
      if (finding.severity == frames::Finding::Severity::kError) {
        LOGE(CORE) << finding.text;
      } else {
        LOGW(CORE) << finding.text;
      }
    }
    if (!check.ok()) return false;
    frames::GrantInPlace(check, *pipeline_);
    return true;
  }

  bool Ended() const {
    if (!monitor_.Take().all_ended()) return false;
    // A source that opens each stream on its own thread: one stream can end
    // before another has sent its first frame.
    for (const Module* root : roots_) {
      const auto* status = dynamic_cast<const frames::ModuleStatus*>(root);
      if (status == nullptr) continue;
      for (const frames::StreamHealth& stream : status->GetStreamHealth()) {
        if (!monitor_.Ended(stream.stream_id)) return false;
      }
    }
    return true;
  }

  // Events are dispatched in order: once a marker posted now has come
  // through, so has every event before it. Bounded, for a bus that has ended.
  void FlushEvents() {
    Event marker;
    marker.type = EVENT_WARNING;
    marker.module_name = kEventMarker;
    std::unique_lock<std::mutex> lock(flush_mutex_);
    const uint64_t target = events_seen_ + 1;
    lock.unlock();
    if (!pipeline_->GetEventBus()->PostEvent(marker)) return;
    lock.lock();
    flush_cond_.wait_for(lock, std::chrono::seconds(2), [&] { return events_seen_ >= target; });
  }

  // The same for stream messages, which their thread delivers in order.
  void FlushStreamMessages() {
    std::unique_lock<std::mutex> lock(flush_mutex_);
    const uint64_t target = flushes_seen_ + 1;
    lock.unlock();
    pipeline_->UpdateByStreamMsg(StreamMsg{USER9_MSG, kFlushMarker, "", -1});
    lock.lock();
    flush_cond_.wait_for(lock, std::chrono::seconds(5), [&] { return flushes_seen_ >= target; });
  }

  // Without the interpreter's lock: modules and callbacks of the pipeline's
  // threads may need it to finish.
  void Destroy() {
    if (!pipeline_) return;
    for (Module* root : roots_) root->SetObserver(nullptr);
    roots_.clear();
    pipeline_.reset();
  }

  std::string name_;
  run::GraphInfo info_;
  run::RunMonitor monitor_;
  std::vector<Module*> roots_;
  std::mutex flush_mutex_;  // guards flushes_seen_ and events_seen_
  std::condition_variable flush_cond_;
  uint64_t flushes_seen_ = 0;
  uint64_t events_seen_ = 0;
  bool built_ = false;
  // Last: destroyed first, while everything it calls back still exists.
  std::unique_ptr<Pipeline> pipeline_;
};

ODGraphConfig ParseFile(const std::string& path) {
  ErrorLines::Scope errors;
  ODGraphConfig config;
  bool parsed = false;
  {
    py::gil_scoped_release release;
    parsed = config.ParseByJSONFile(path);
  }
  if (!parsed) errors.Raise("cannot read graph file " + path);
  return config;
}

ODGraphConfig ParseText(const std::string& text, const std::string& base_dir) {
  ErrorLines::Scope errors;
  ODGraphConfig config;
  config.json_file_dir = base_dir.empty() || base_dir.back() == '/' ? base_dir : base_dir + "/";
  if (!config.ParseByJSONStr(text)) errors.Raise("cannot read the graph");
  return config;
}

py::dict ParamDict(const frames::ParamDecl& p) {
  py::dict d;
  d["name"] = p.name();
  d["kind"] = frames::ParamKindName(p.kind());
  d["accepts"] = p.Accepts();
  d["default"] = p.default_text().empty() ? py::object(py::none()) : py::str(p.default_text());
  d["required"] = p.required();
  d["min"] = p.has_range() ? py::object(py::float_(p.min())) : py::object(py::none());
  d["max"] = p.has_range() ? py::object(py::float_(p.max())) : py::object(py::none());
  d["choices"] = p.choices();
  d["description"] = p.description();
  return d;
}

py::dict ClassDict(const std::string& class_name, const Module* module) {
  py::dict d;
  d["name"] = class_name;
  if (module == nullptr) {
    d["kind"] = py::none();
    d["description"] = "(its creator made no module)";
    d["contract"] = false;
    return d;
  }
  const std::string kind = run::KindOf(*module);
  d["kind"] = kind.empty() ? std::string("processing module") : kind;
  d["description"] = run::DescriptionOf(*module);
  const frames::Contract* contract = run::ContractOf(*module);
  d["contract"] = contract != nullptr;
  py::list keys;
  py::list params;
  if (contract != nullptr) {
    for (const frames::KeyDecl& decl : contract->keys()) {
      py::dict k;
      std::vector<std::string> names, types;
      for (const frames::KeyInfo& info : decl.keys) {
        names.push_back(info.name);
        types.push_back(info.type_name);
      }
      k["keys"] = names;
      k["types"] = types;
      k["use"] = frames::KeyUseName(decl.use);
      k["note"] = decl.note;
      keys.append(k);
    }
    for (const frames::ParamDecl* p : contract->params()) params.append(ParamDict(*p));
  } else {
    for (const auto& p : module->GetParamRegister().GetParams()) {
      py::dict pd;
      pd["name"] = p.first;
      pd["description"] = p.second;
      params.append(pd);
    }
  }
  d["keys"] = keys;
  d["params"] = params;
  return d;
}

frames::ParamKind KindNamed(const std::string& name) {
  static const std::pair<const char*, frames::ParamKind> kKinds[] = {
      {"integer", frames::ParamKind::kInteger}, {"number", frames::ParamKind::kNumber},
      {"bool", frames::ParamKind::kBool},       {"text", frames::ParamKind::kText},
      {"choice", frames::ParamKind::kChoice},   {"list", frames::ParamKind::kList}};
  for (const auto& k : kKinds) {
    if (name == k.first) return k.second;
  }
  throw py::value_error("unknown parameter kind " + name);
}

frames::KeyUse UseNamed(const std::string& name) {
  static const std::pair<const char*, frames::KeyUse> kUses[] = {
      {"reads", frames::KeyUse::kReads},
      {"reads_if_present", frames::KeyUse::kReadsIfPresent},
      {"writes", frames::KeyUse::kWrites},
      {"changes_in_place", frames::KeyUse::kChangesInPlace}};
  for (const auto& u : kUses) {
    if (name == u.first) return u.second;
  }
  throw py::value_error("unknown key use " + name);
}

// `contract` is None or the dict the package's Contract.info() makes.
bool Register(const std::string& class_name, py::object cls, py::object contract) {
  if (class_name.empty()) throw py::value_error("a module class needs a name");
  if (!py::hasattr(cls, "process")) {
    throw py::type_error("module class " + class_name + " has no process(frame) method");
  }
  auto info = std::make_shared<ClassInfo>();
  info->class_name = class_name;
  info->cls = std::make_shared<SharedObject>(cls);
  if (!contract.is_none()) {
    info->has_contract = true;
    info->description = contract["description"].cast<std::string>();
    info->sink = contract["sink"].cast<bool>();
    for (py::handle item : contract["keys"]) {
      py::tuple t = item.cast<py::tuple>();
      KeyUseInfo key;
      key.use = UseNamed(t[0].cast<std::string>());
      const std::string tag = t[1].cast<std::string>();
      if (!KnownKey(tag, &key.key)) {
        std::string known;
        for (const std::string& k : KnownKeys()) known += (known.empty() ? "" : ", ") + k;
        throw py::value_error("module class " + class_name + ": unknown frame record [" + tag +
                              "]; known: " + known);
      }
      key.note = t[2].cast<std::string>();
      info->keys.push_back(std::move(key));
    }
    for (py::handle item : contract["params"]) {
      py::dict d = item.cast<py::dict>();
      ParamInfo p;
      p.name = d["name"].cast<std::string>();
      p.description = d["description"].cast<std::string>();
      p.kind = KindNamed(d["kind"].cast<std::string>());
      py::object def = d["default"];
      switch (p.kind) {
        case frames::ParamKind::kInteger:
          p.integer = def.cast<int64_t>();
          break;
        case frames::ParamKind::kNumber:
          p.number = def.cast<double>();
          break;
        case frames::ParamKind::kBool:
          p.flag = def.cast<bool>();
          break;
        case frames::ParamKind::kText:
        case frames::ParamKind::kChoice:
          p.text = def.cast<std::string>();
          break;
        case frames::ParamKind::kList:
          p.list = def.cast<std::vector<std::string>>();
          break;
      }
      p.choices = d["choices"].cast<std::vector<std::string>>();
      if (!d["range"].is_none()) {
        p.has_range = true;
        p.min = d["range"].cast<py::tuple>()[0].cast<double>();
        p.max = d["range"].cast<py::tuple>()[1].cast<double>();
      }
      p.required = d["required"].cast<bool>();
      info->params.push_back(std::move(p));
    }
  }
  return RegisterClass(info);
}

}  // namespace

}  // namespace python
}  // namespace ordalo

PYBIND11_MODULE(_ordalo, m) {
  namespace py = pybind11;
  using namespace ordalo::python;
  m.doc() = "The C++ side of the ordalo package; use `import ordalo`.";

  // As quiet as ordalo-run: warnings and errors on standard error; inside
  // ordalo-run (--python), which marks sys, the runner's own set-up stays.
  if (!py::hasattr(py::module_::import("sys"), "_ordalo_host")) {
    ordalo::run::SetUpStderrLog(ordalo::run::Verbosity::kQuiet, {});
    if (!ordalo::IsInitOrdaloLogging()) ordalo::InitOrdaloLogging(nullptr);
  }
  py::register_exception<Error>(m, "Error", PyExc_RuntimeError);
  BindFrames(m);

  py::class_<PyPipeline::PyStreamMessage>(m, "StreamMessage",
                                          "What happened to a stream: type is 'eos', 'error', "
                                          "'stream_error', 'frame_error' or 'user0'..'user9'.")
      .def_readonly("type", &PyPipeline::PyStreamMessage::type)
      .def_readonly("stream_id", &PyPipeline::PyStreamMessage::stream_id)
      .def_readonly("module", &PyPipeline::PyStreamMessage::module)
      .def_readonly("pts", &PyPipeline::PyStreamMessage::pts)
      .def("__repr__", [](const PyPipeline::PyStreamMessage& s) {
        return "StreamMessage(type='" + s.type + "', stream_id='" + s.stream_id + "', module='" +
               s.module + "')";
      });
  py::class_<PyPipeline::PyEvent>(m, "Event",
                                  "An event of the pipeline's bus: type is 'error', 'warning', "
                                  "'eos', 'stop' or 'stream_error'.")
      .def_readonly("type", &PyPipeline::PyEvent::type)
      .def_readonly("stream_id", &PyPipeline::PyEvent::stream_id)
      .def_readonly("module", &PyPipeline::PyEvent::module)
      .def_readonly("message", &PyPipeline::PyEvent::message)
      .def("__repr__", [](const PyPipeline::PyEvent& e) {
        return "Event(type='" + e.type + "', module='" + e.module + "', stream_id='" + e.stream_id +
               "', message='" + e.message + "')";
      });

  py::class_<PyPipeline>(m, "_Pipeline")
      .def_static(
          "from_file",
          [](const std::string& path, const std::string& name) {
            return std::make_unique<PyPipeline>(ParseFile(path), name);
          },
          py::arg("path"), py::arg("name"))
      .def_static(
          "from_json",
          [](const std::string& text, const std::string& name, const std::string& base_dir) {
            return std::make_unique<PyPipeline>(ParseText(text, base_dir), name);
          },
          py::arg("text"), py::arg("name"), py::arg("base_dir"))
      .def("start", &PyPipeline::Start)
      .def("stop", &PyPipeline::Stop)
      .def("close", &PyPipeline::Close)
      .def("wait", &PyPipeline::Wait, py::arg("timeout") = py::none())
      .def_property_readonly("running", &PyPipeline::running)
      .def_property_readonly("closed", &PyPipeline::closed)
      .def_property_readonly("name", &PyPipeline::name)
      .def("set_on_stream_message",
           [](PyPipeline& p, py::object f) { p.SetCallback(&p.on_stream_message_, f); })
      .def("set_on_event", [](PyPipeline& p, py::object f) { p.SetCallback(&p.on_event_, f); })
      .def("set_on_frame_done",
           [](PyPipeline& p, py::object f) { p.SetCallback(&p.on_frame_done_, f); })
      .def("counts", &PyPipeline::Counts)
      .def("profile", &PyPipeline::Profile)
      .def("module_counts", &PyPipeline::ModuleCounts)
      .def("modules", &PyPipeline::Modules)
      .def("module", &PyPipeline::ModuleInstance, py::arg("name"));

  m.def("register_module", &Register, py::arg("class_name"), py::arg("cls"), py::arg("contract"),
        "Registers a Python class under `class_name`; False when it replaced an earlier class.");
  m.def(
      "load_library",
      [](const std::string& path) {
        std::vector<std::string> warnings;
        LoadLibrary(path, &warnings);
        return warnings;
      },
      py::arg("path"));
  m.def("load_standard_libraries", &LoadStandardLibraries);
  m.def("forget_classes", &ForgetClasses);
  m.def("standard_libraries", &StandardLibraries);
  m.def("class_names", [] { return ordalo::ModuleFactory::Instance()->GetRegisteredClassNames(); });
  m.def("classes", [] {
    const ordalo::run::ClassSamples samples;
    py::list out;
    for (const auto& c : samples.classes()) out.append(ClassDict(c.first, c.second.get()));
    return out;
  });
  m.def(
      "inspect_class",
      [](const std::string& class_name) -> py::object {
        ordalo::ModuleFactory* factory = ordalo::ModuleFactory::Instance();
        const auto names = factory->GetRegisteredClassNames();
        if (std::find(names.begin(), names.end(), class_name) == names.end()) return py::none();
        std::unique_ptr<ordalo::Module> module(factory->Create(class_name, class_name));
        return ClassDict(class_name, module.get());
      },
      py::arg("class_name"));
  m.def("list_text", &ordalo::run::FormatClassList);
  m.def(
      "inspect_text",
      [](const std::string& class_name) -> py::object {
        std::string text;
        if (!ordalo::run::FormatClassInspect(class_name, &text)) return py::none();
        return py::str(text);
      },
      py::arg("class_name"));
  m.def("version", [] { return std::string(ordalo::VersionString()); });
  m.def(
      "log",
      [](const std::string& severity, const std::string& message, const std::string& category) {
        static const char* const kNames[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
        int level = -1;
        for (int i = 1; i < 6; ++i) {
          if (severity == kNames[i]) level = i;
        }
        if (level < 0) throw py::value_error("severity is ERROR, WARNING, INFO, DEBUG or TRACE");
        // The logging keeps the category pointer only for the record's life.
        ordalo::LogMessage(category.c_str(), "python", 0, static_cast<ordalo::LogSeverity>(level))
                .stream()
            << message;
      },
      py::arg("severity"), py::arg("message"), py::arg("category") = "PYTHON");

  py::class_<LogRecorder>(m, "_LogRecorder")
      .def(py::init<>())
      .def("install", &LogRecorder::Install)
      .def("uninstall", &LogRecorder::Uninstall)
      .def("clear", &LogRecorder::Clear)
      .def("records", [](const LogRecorder& r) {
        py::list out;
        for (const LogRecorder::Record& record : r.Records()) {
          out.append(py::make_tuple(record.severity, record.category, record.message));
        }
        return out;
      });
}
