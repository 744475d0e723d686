// Module classes written in Python: a class registered under a class name
// becomes a module that graph files refer to like any other. Its instance
// lives on the C++ side of the module, which calls it on the pipeline's
// worker threads, holding the interpreter's lock only while Python runs.
#ifndef ORDALO_PYTHON_PYTHON_MODULE_H_
#define ORDALO_PYTHON_PYTHON_MODULE_H_

#include <ordalo/frames/contract.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ordalo {
namespace python {

namespace py = pybind11;

// The category of the log lines of Python modules.
inline constexpr const char* kLogCategory = "PYTHON";

// A Python object that may be let go of on any thread: its last release takes
// the interpreter's lock, and is skipped once the interpreter is finalizing
// (when nothing may be released any more).
class SharedObject {
 public:
  SharedObject() = default;
  explicit SharedObject(py::object object);
  ~SharedObject();
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  const py::object& get() const { return object_; }
  // Holds `object` instead; the interpreter's lock must be held.
  void Set(py::object object) { object_ = std::move(object); }
  // Lets go of the object now; the interpreter's lock must be held.
  void Reset();

 private:
  py::object object_;
};

// Takes the interpreter's lock on a thread of the pipeline (a worker, the
// stream-message or event thread) for as long as it lives. Unlike
// py::gil_scoped_acquire, a thread that Python does not know keeps its
// Python thread state from its first call to its end, rather than making
// and deleting one on every call: a worker calls Python for every frame.
class ThreadGil {
 public:
  ThreadGil();
  ~ThreadGil();
  ThreadGil(const ThreadGil&) = delete;
  ThreadGil& operator=(const ThreadGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// One declared parameter of a Python module class.
struct ParamInfo {
  std::string name;
  std::string description;
  frames::ParamKind kind = frames::ParamKind::kText;
  // The default, in the member of its kind.
  int64_t integer = 0;
  double number = 0;
  bool flag = false;
  std::string text;
  std::vector<std::string> list;
  std::vector<std::string> choices;  // kChoice: the names; `text` is the default
  bool has_range = false;
  double min = 0;
  double max = 0;
  bool required = false;
};

// One key a Python module class reads or writes.
struct KeyUseInfo {
  frames::KeyUse use = frames::KeyUse::kReads;
  std::string key;  // a tag of the frame vocabulary ("ordalo.picture")
  std::string note;
};

// What a Python module class is, read once when it is registered.
struct ClassInfo {
  std::string class_name;
  std::shared_ptr<SharedObject> cls;
  bool has_contract = false;  // without one, nothing is checked for it
  std::string description;
  bool sink = false;
  std::vector<KeyUseInfo> keys;
  std::vector<ParamInfo> params;
};

// Whether `tag` names a record of the frame vocabulary that a Python contract
// may declare; fills its canonical tag ("detections" gives "ordalo.detections").
bool KnownKey(const std::string& tag, std::string* canonical);
// The canonical tags Python contracts may declare, for error messages.
std::vector<std::string> KnownKeys();

// Registers the class of `info` with the module factory. False when the name
// was already registered (the new class replaces the earlier one). Called
// with the interpreter's lock held.
bool RegisterClass(std::shared_ptr<const ClassInfo> info);

// Lets go of every registered Python class, at the interpreter's exit
// (before it is finalized): modules of those classes are made no more. Called
// with the interpreter's lock held.
void ForgetClasses();

// The Python instance behind a module made by RegisterClass's creator, or
// None for any other module. Called with the interpreter's lock held.
py::object InstanceOf(Module* module);

// Whether the calling thread is inside a call into a Python module (open,
// process, on_eos, close). Any thread.
bool InModuleCall();

// The traceback of the Python exception being handled, as Python prints it,
// without its final newline. Called with the interpreter's lock held.
std::string FormatTraceback(py::error_already_set& error);

}  // namespace python
}  // namespace ordalo

#endif  // ORDALO_PYTHON_PYTHON_MODULE_H_
