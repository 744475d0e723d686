#include "python_module.h"

#include <ordalo/frames/detections.h>
#include <ordalo/frames/events.h>
#include <ordalo/frames/frame_time.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <deque>
#include <exception>
#include <utility>

#include "frame_view.h"

namespace ordalo {
namespace python {

namespace {

// Whether Python objects may still be touched from this thread.
bool InterpreterAlive() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

void LogError(const std::string& text) {
  LogMessage(kLogCategory, __FILE__, __LINE__, SEVERITY_ERROR).stream() << text;
}

// `head` and a traceback in one log record, which holds at most
// LogMessage::MaxLogMsgLen bytes: a long traceback keeps its end, where
// Python puts the innermost call and the exception.
std::string WithTraceback(const std::string& head, const std::string& traceback) {
  const size_t room = LogMessage::MaxLogMsgLen - 16;
  if (head.size() + traceback.size() <= room || head.size() >= room) return head + traceback;
  std::string tail = traceback.substr(traceback.size() - (room - head.size()));
  const size_t line = tail.find('\n');
  if (line != std::string::npos) tail = tail.substr(line + 1);
  return head + "  ...\n" + tail;
}

thread_local int t_module_calls = 0;

// The Python thread state of a thread Python did not start, made on its
// first call into Python and deleted when the thread ends. It holds one
// count of the state, so that the calls in between only take and give back
// the lock.
class KeptThreadState {
 public:
  KeptThreadState() {
    if (PyGILState_GetThisThreadState() != nullptr) return;  // Python's own thread
    PyGILState_Ensure();
    saved_ = PyEval_SaveThread();
  }
  ~KeptThreadState() {
    // A thread that outlives the interpreter leaves its state behind.
    if (saved_ == nullptr || !InterpreterAlive()) return;
    PyEval_RestoreThread(saved_);
    PyGILState_Release(PyGILState_UNLOCKED);
  }
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  PyThreadState* saved_ = nullptr;
};

// Marks the calling thread as inside a Python module while it lives.
struct ModuleCallScope {
  ModuleCallScope() { ++t_module_calls; }
  ~ModuleCallScope() { --t_module_calls; }
  ModuleCallScope(const ModuleCallScope&) = delete;
  ModuleCallScope& operator=(const ModuleCallScope&) = delete;
};

// Calls a keyed member template of the frame vocabulary by tag.
template <typename F>
bool WithKey(const std::string& tag, F&& f) {
  if (tag == frames::kPicture.name()) return f(frames::kPicture), true;
  if (tag == frames::kSmallPicture.name()) return f(frames::kSmallPicture), true;
  if (tag == frames::kDrawnPicture.name()) return f(frames::kDrawnPicture), true;
  if (tag == frames::kDetections.name()) return f(frames::kDetections), true;
  if (tag == frames::kTracks.name()) return f(frames::kTracks), true;
  if (tag == frames::kFrameTime.name()) return f(frames::kFrameTime), true;
  if (tag == frames::kEvents.name()) return f(frames::kEvents), true;
  if (tag == frames::kRegions.name()) return f(frames::kRegions), true;
  return false;
}

// The Python side of one module: the instance of its class and the calls
// into it. Every call takes the interpreter's lock for as long as Python
// runs, and turns a Python exception into one ERROR line with its traceback.
class Bridge {
 public:
  Bridge(std::shared_ptr<const ClassInfo> info, std::string name)
      : info_(std::move(info)), name_(std::move(name)) {}
  ~Bridge() {
    if (!InterpreterAlive()) return;
    py::gil_scoped_acquire gil;
    process_ = py::object();
    instance_.Reset();
  }

  // Makes the instance; false after an ERROR with the traceback.
  bool Create() {
    py::gil_scoped_acquire gil;
    try {
      py::object instance = info_->cls->get()();
      // The module's name, for its own messages; a class with slots goes without.
      if (!py::hasattr(instance, "name")) {
        try {
          instance.attr("name") = name_;
        } catch (py::error_already_set&) {
        }
      }
      process_ = instance.attr("process");
      instance_.Set(std::move(instance));
      return true;
    } catch (py::error_already_set& e) {
      LogError(WithTraceback("[" + name_ + "]: the Python class " + info_->class_name +
                                 " could not be instantiated:\n",
                             FormatTraceback(e)));
    }
    return false;
  }

  bool Open(const std::function<py::dict()>& params) {
    py::gil_scoped_acquire gil;
    ModuleCallScope scope;
    try {
      if (!py::hasattr(instance_.get(), "open")) return true;
      py::object result = instance_.get().attr("open")(params());
      // None is success, as for a function that returns nothing.
      return result.is_none() || result.cast<bool>();
    } catch (py::error_already_set& e) {
      LogError(WithTraceback("[" + name_ + "]: open failed:\n", FormatTraceback(e)));
    } catch (const std::exception& e) {
      LogError("[" + name_ + "]: open failed: " + e.what());
    }
    return false;
  }

  void Close() { Call("close", nullptr); }
  void OnEos(const std::string& stream_id) { Call("on_eos", &stream_id); }

  int Process(const std::shared_ptr<ODFrameInfo>& frame) {
    ThreadGil gil;
    ModuleCallScope scope;
    try {
      py::object result = process_(FrameView{frame});
      if (result.is_none()) return 0;
      if (PyBool_Check(result.ptr())) {
        throw py::type_error("process returned a bool; return None (or 0) to hand the frame on");
      }
      return result.cast<int>();
    } catch (py::error_already_set& e) {
      LogError(WithTraceback("[" + name_ + "]: process failed on frame " +
                                 std::to_string(frame->timestamp) + " of stream [" +
                                 frame->stream_id + "]:\n",
                             FormatTraceback(e)));
    } catch (const std::exception& e) {
      LogError("[" + name_ + "]: process failed on frame " + std::to_string(frame->timestamp) +
               " of stream [" + frame->stream_id + "]: " + e.what());
    }
    return -1;
  }

  const py::object& instance() const { return instance_.get(); }

 private:
  // Calls `method` (when the class has it) with `arg`, or with nothing.
  void Call(const char* method, const std::string* arg) {
    ThreadGil gil;
    ModuleCallScope scope;
    try {
      if (!py::hasattr(instance_.get(), method)) return;
      if (arg != nullptr) {
        instance_.get().attr(method)(*arg);
      } else {
        instance_.get().attr(method)();
      }
    } catch (py::error_already_set& e) {
      LogError(WithTraceback("[" + name_ + "]: " + method + " failed:\n", FormatTraceback(e)));
    }
  }

  const std::shared_ptr<const ClassInfo> info_;
  const std::string name_;
  SharedObject instance_;
  py::object process_;  // the bound method, looked up once
};

// The parameters as Python sees them without a contract: every value as the
// text the graph file gave.
py::dict TextParams(const ModuleParamSet& params) {
  py::dict out;
  for (const auto& p : params) out[py::str(p.first)] = py::str(p.second);
  return out;
}

// Found by InstanceOf: what every module made from a Python class has.
class PythonBacked {
 public:
  virtual ~PythonBacked() = default;
  virtual const py::object& Instance() const = 0;
};

class PlainModule : public Module, public PythonBacked {
 public:
  PlainModule(std::shared_ptr<const ClassInfo> info, const std::string& name)
      : Module(name), bridge_(std::move(info), name) {}
  bool Create() { return bridge_.Create(); }

  bool Open(ModuleParamSet params) override {
    return bridge_.Open([&params] { return TextParams(params); });
  }
  void Close() override { bridge_.Close(); }
  int Process(std::shared_ptr<ODFrameInfo> data) override { return bridge_.Process(data); }
  void OnEos(const std::string& stream_id) override { bridge_.OnEos(stream_id); }
  const py::object& Instance() const override { return bridge_.instance(); }

 private:
  Bridge bridge_;
};

class ContractedModule : public frames::ContractModule, public PythonBacked {
 public:
  ContractedModule(std::shared_ptr<const ClassInfo> info, const std::string& name)
      : ContractModule(name, kLogCategory), info_(info), bridge_(info, name) {
    contract().Describe(info->description);
    if (info->sink) contract().Sink();
    for (const KeyUseInfo& key : info->keys) {
      WithKey(key.key, [&](const auto& k) {
        switch (key.use) {
          case frames::KeyUse::kReads:
            contract().Reads(k, key.note);
            break;
          case frames::KeyUse::kReadsIfPresent:
            contract().ReadsIfPresent(k, key.note);
            break;
          case frames::KeyUse::kWrites:
            contract().Writes(k, key.note);
            break;
          case frames::KeyUse::kChangesInPlace:
            contract().ChangesInPlace(k, key.note);
            break;
        }
      });
    }
    for (const ParamInfo& p : info->params) Declare(p);
  }
  bool Create() { return bridge_.Create(); }

  int Process(std::shared_ptr<ODFrameInfo> data) override { return bridge_.Process(data); }
  const py::object& Instance() const override { return bridge_.instance(); }

 protected:
  bool OnOpen(const ModuleParamSet& params) override {
    return bridge_.Open([this, &params] { return Params(params); });
  }
  void OnClose() override { bridge_.Close(); }
  void OnStreamEnd(const std::string& stream_id) override { bridge_.OnEos(stream_id); }

 private:
  // Where the contract reads one parameter's value.
  struct Slot {
    const ParamInfo* info = nullptr;
    int64_t integer = 0;
    double number = 0;
    bool flag = false;
    std::string text;
    std::vector<std::string> list;
    size_t choice = 0;
  };

  void Declare(const ParamInfo& p) {
    slots_.emplace_back();
    Slot& slot = slots_.back();
    slot.info = &p;
    frames::ParamDecl* decl = nullptr;
    switch (p.kind) {
      case frames::ParamKind::kInteger:
        slot.integer = p.integer;
        decl = &contract().Param(p.name, p.description, &slot.integer);
        break;
      case frames::ParamKind::kNumber:
        slot.number = p.number;
        decl = &contract().Param(p.name, p.description, &slot.number);
        break;
      case frames::ParamKind::kBool:
        slot.flag = p.flag;
        decl = &contract().Param(p.name, p.description, &slot.flag);
        break;
      case frames::ParamKind::kText:
        slot.text = p.text;
        decl = &contract().Param(p.name, p.description, &slot.text);
        break;
      case frames::ParamKind::kList:
        slot.list = p.list;
        decl = &contract().Param(p.name, p.description, &slot.list);
        break;
      case frames::ParamKind::kChoice: {
        std::vector<std::pair<std::string, size_t>> names;
        for (size_t i = 0; i < p.choices.size(); ++i) {
          names.emplace_back(p.choices[i], i);
          if (p.choices[i] == p.text) slot.choice = i;
        }
        decl = &contract().Choice(p.name, p.description, &slot.choice, std::move(names));
        break;
      }
    }
    if (p.has_range) decl->Range(p.min, p.max);
    if (p.required) decl->Required();
  }

  // The declared parameters with the values the contract read, as Python
  // values, and every other entry (such as "json_file_dir") as its text.
  py::dict Params(const ModuleParamSet& params) const {
    py::dict out = TextParams(params);
    for (const Slot& slot : slots_) {
      py::str key(slot.info->name);
      switch (slot.info->kind) {
        case frames::ParamKind::kInteger:
          out[key] = py::int_(slot.integer);
          break;
        case frames::ParamKind::kNumber:
          out[key] = py::float_(slot.number);
          break;
        case frames::ParamKind::kBool:
          out[key] = py::bool_(slot.flag);
          break;
        case frames::ParamKind::kText:
          out[key] = py::str(slot.text);
          break;
        case frames::ParamKind::kList: {
          py::list list;
          for (const std::string& s : slot.list) list.append(py::str(s));
          out[key] = list;
          break;
        }
        case frames::ParamKind::kChoice:
          out[key] = py::str(slot.info->choices[slot.choice]);
          break;
      }
    }
    return out;
  }

  const std::shared_ptr<const ClassInfo> info_;  // the ParamInfos the slots point to
  std::deque<Slot> slots_;  // a deque: the contract keeps pointers into the slots
  Bridge bridge_;
};

}  // namespace

SharedObject::SharedObject(py::object object) : object_(std::move(object)) {}

SharedObject::~SharedObject() {
  if (!object_) return;
  if (!InterpreterAlive()) {
    // Too late to let go of it: keep the reference rather than touch a
    // dying interpreter.
    object_.release();
    return;
  }
  py::gil_scoped_acquire gil;
  object_ = py::object();
}

void SharedObject::Reset() { object_ = py::object(); }

bool InModuleCall() { return t_module_calls > 0; }

ThreadGil::ThreadGil() {
  static thread_local KeptThreadState kept;
  state_ = PyGILState_Ensure();
}

ThreadGil::~ThreadGil() { PyGILState_Release(state_); }

bool KnownKey(const std::string& tag, std::string* canonical) {
  const std::string full = tag.find('.') == std::string::npos ? "ordalo." + tag : tag;
  const bool known = WithKey(full, [](const auto&) {});
  if (known) *canonical = full;
  return known;
}

std::vector<std::string> KnownKeys() {
  return {frames::kPicture.name(),    frames::kSmallPicture.name(), frames::kDrawnPicture.name(),
          frames::kDetections.name(), frames::kTracks.name(),       frames::kFrameTime.name(),
          frames::kEvents.name(),     frames::kRegions.name()};
}

namespace {

// Every class registered, so that ForgetClasses finds them; guarded by the
// interpreter's lock, which registration and ForgetClasses hold.
std::vector<std::shared_ptr<const ClassInfo>>& Registered() {
  static auto* classes = new std::vector<std::shared_ptr<const ClassInfo>>();
  return *classes;
}

}  // namespace

void ForgetClasses() {
  for (const auto& info : Registered()) info->cls->Reset();
}

bool RegisterClass(std::shared_ptr<const ClassInfo> info) {
  Registered().push_back(info);
  const std::string class_name = info->class_name;
  return ModuleFactory::Instance()->Register(
      class_name, [info](const std::string& name) -> Module* {
        if (!InterpreterAlive()) return nullptr;
        {
          ThreadGil gil;
          if (!info->cls->get()) return nullptr;  // forgotten at the interpreter's exit
        }
        if (info->has_contract) {
          std::unique_ptr<ContractedModule> module(new ContractedModule(info, name));
          return module->Create() ? module.release() : nullptr;
        }
        std::unique_ptr<PlainModule> module(new PlainModule(info, name));
        return module->Create() ? module.release() : nullptr;
      });
}

py::object InstanceOf(Module* module) {
  const auto* backed = dynamic_cast<const PythonBacked*>(module);
  return backed != nullptr ? backed->Instance() : py::none();
}

std::string FormatTraceback(py::error_already_set& error) {
  try {
    py::object lines = py::module_::import("traceback")
                           .attr("format_exception")(error.type(), error.value(), error.trace());
    std::string text = py::str("").attr("join")(lines).cast<std::string>();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (py::error_already_set&) {
    return error.what();
  }
}

}  // namespace python
}  // namespace ordalo
