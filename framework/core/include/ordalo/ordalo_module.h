// The base class of every processing step, and the factory that creates
// modules by class name.
//
// Lifecycle of a module inside a pipeline:
//   1. created by ModuleFactory::Create(class_name, node full name) and adopted by
//      the pipeline, which gives it its module index;
//   2. Open(custom_params) once, from Pipeline::Start, in depth-first graph order;
//   3. Process(frame) for every frame that reaches it, on up to `parallelism`
//      worker threads at once (the frames of one stream always on the same
//      thread, in order), or, for an "inline" module, on the threads of its
//      upstream modules (one at a time per stream, in order);
//      OnEos(stream_id) for every end-of-stream frame;
//   4. Close() once, from Pipeline::Stop (or from a failed Start if it was opened);
//   5. destroyed with the pipeline's graph.
//
// A minimal module:
//
//   class Blur : public ordalo::Module {
//    public:
//     explicit Blur(const std::string& name) : Module(name) {}
//     bool Open(ordalo::ModuleParamSet params) override { return true; }
//     void Close() override {}
//     int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
//       frame->collection.Add("blur.radius", 3);
//       return 0;  // handed on to the next modules
//     }
//   };
//   ORDALO_REGISTER_MODULE(Blur, "Blur");
//
// A graph file then refers to it with "class_name": "Blur".
#ifndef ORDALO_MODULE_H_
#define ORDALO_MODULE_H_

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_eventbus.h>
#include <ordalo/ordalo_frame.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ordalo {

class Pipeline;
class ModuleProfiler;
struct NodeContext;

// Receives every frame a module has finished (and its end-of-stream frames),
// on the thread that finished it.
class ModuleObserver {
 public:
  virtual void Notify(std::shared_ptr<ODFrameInfo> data) = 0;
  virtual ~ModuleObserver() = default;
};

// Documentation of a module's parameters; the library never reads it.
class ParamRegister {
 public:
  void Register(const std::string& key, const std::string& desc) {
    module_params_.emplace_back(key, desc);
  }
  const std::vector<std::pair<std::string, std::string>>& GetParams() const {
    return module_params_;
  }
  bool IsRegistered(const std::string& key) const {
    for (const auto& p : module_params_) {
      if (p.first == key) return true;
    }
    return false;
  }
  void SetModuleDesc(const std::string& desc) { module_desc_ = desc; }
  const std::string& GetModuleDesc() const { return module_desc_; }

 private:
  std::vector<std::pair<std::string, std::string>> module_params_;
  std::string module_desc_;
};

class Module : private NonCopyable {
 public:
  // The index is returned to the pipeline.
  virtual ~Module();

  // Receives a copy of the module's "custom_params"; false fails Pipeline::Start.
  virtual bool Open(ModuleParamSet param_set) = 0;
  // Called when the pipeline stops.
  virtual void Close() = 0;
  // 0 hands the frame on; any other value stops it here, and a negative value
  // is reported as a failure (EVENT_ERROR, then an ERROR_MSG for the stream).
  // Called concurrently on the module's worker threads (an inline module's:
  // on the threads that hand it frames). A Process that throws
  // is logged and treated as returning -1.
  // Process must return, and soon: a worker thread cannot be ended safely from
  // outside, so Pipeline::Stop, the pipeline's destructor and a forced
  // SourceModule::RemoveSource wait for a Process that never returns forever
  // (logging a WARNING every 5 s that names the module, the worker, the
  // stream and how long they have waited). A module that waits on something
  // external should bound that wait and give up when Close is due.
  virtual int Process(std::shared_ptr<ODFrameInfo> data) = 0;
  // The end-of-stream frame of `stream_id` reached this module.
  virtual void OnEos(const std::string& /*stream_id*/) {}
  // For applications and tools that validate parameters; the library never calls it.
  virtual bool CheckParamSet(const ModuleParamSet& /*param_set*/) const { return true; }

  std::string GetName() const { return name_; }
  // The pipeline that owns the module, or null; read without the lock.
  Pipeline* GetContainer() const { return container_.load(std::memory_order_acquire); }
  bool HasTransmit() const { return has_transmit_.load(); }

  // Posts an event with this module's name on the pipeline's bus. False, with a
  // WARNING, without a container; false while the bus is not running.
  bool PostEvent(EventType type, const std::string& msg);
  bool PostEvent(Event e);

  // Installs (or, with null, removes) the observer; safe while frames flow.
  void SetObserver(ModuleObserver* observer);
  void NotifyObserver(std::shared_ptr<ODFrameInfo> data);

  // Adopted by a pipeline: stores it and takes a module index from it. Null
  // forgets the container and the index (which is not returned).
  void SetContainer(Pipeline* container);
  // The module index (0 to 63), taken from the container on first use;
  // INVALID_MODULE_ID without a container or when all 64 are taken.
  size_t GetId();

  // The frame path, called by the pipeline's worker threads. DoProcess returns
  // Process's result, or 0 / 1 when the frame was handed on (refused / accepted).
  int DoProcess(std::shared_ptr<ODFrameInfo> data);
  int DoTransmitData(std::shared_ptr<ODFrameInfo> data);
  // For modules that hand frames on by themselves: passes the frame to the
  // pipeline (or, without one, to the observer). True when it was handed on;
  // true without doing anything on modules that do not transmit by themselves.
  bool TransmitData(std::shared_ptr<ODFrameInfo> data);

  // This module's profiler, null unless its pipeline has profiling enabled.
  ModuleProfiler* GetProfiler();

  const ParamRegister& GetParamRegister() const { return param_register_; }

 protected:
  explicit Module(const std::string& name) : name_(name) {}
  // Called by the constructor of a module that hands frames on by itself.
  void SetHasTransmit(bool has_transmit) { has_transmit_.store(has_transmit); }

  ParamRegister param_register_;

 private:
  friend class Pipeline;
  friend class SourceModule;

  // Hands the frame to `container` (the one read by the caller), or without
  // one to the observer of a module that transmits by itself.
  int DoTransmitData(Pipeline* container, std::shared_ptr<ODFrameInfo> data);

  // Written under the write side of container_lock_; read under its read
  // side, except on the frame path, which reads it without the lock: the
  // pipeline sets it before Start and the module outlives the pipeline's
  // workers, so the frame path only ever sees a pipeline that exists.
  std::atomic<Pipeline*> container_{nullptr};
  RwLock container_lock_;
  std::string name_;
  std::atomic<bool> has_transmit_{false};
  // Written under the write side of observer_lock_. A frame path that finds
  // it null (the usual case) returns without the lock; otherwise it calls
  // the observer under the read side, so that once SetObserver has returned
  // no call to the observer it replaced is still running.
  std::atomic<ModuleObserver*> observer_{nullptr};
  RwLock observer_lock_;
  // Assigned once, before workers start; atomic so that the concurrent reads
  // of the frame path never race with the first assignment.
  std::atomic<size_t> id_{INVALID_MODULE_ID};
  NodeContext* context_ = nullptr;
};

// Creates a module of one class with the given name; the caller owns it.
using ModuleCreator = std::function<Module*(const std::string& name)>;

// The process-wide registry of module classes. Registration normally happens
// at load time through ORDALO_REGISTER_MODULE; all operations are thread-safe.
class ModuleFactory {
 public:
  // The one instance, created on first use and never destroyed.
  static ModuleFactory* Instance();
  virtual ~ModuleFactory() = default;

  // Registers `creator` under `class_name`. True when the name was new; a
  // second registration replaces the creator and returns false.
  bool Register(const std::string& class_name, ModuleCreator creator);
  // A new module of that class (exact, case-sensitive name), or null when none
  // is registered under it.
  Module* Create(const std::string& class_name, const std::string& name);
  // Registered class names, sorted.
  std::vector<std::string> GetRegisteredClassNames();
  // Every registration so far, in order, a name registered twice twice: a
  // loader compares it before and after loading a library to tell what that
  // library registered and what it replaced. Any thread.
  std::vector<std::string> GetRegistrationHistory();

 private:
  ModuleFactory() = default;

  std::mutex map_mutex_;  // against registrations from loaded plugins
  std::unordered_map<std::string, ModuleCreator> map_ ORDALO_GUARDED_BY(map_mutex_);
  std::vector<std::string> history_ ORDALO_GUARDED_BY(map_mutex_);
  static ModuleFactory* factory_;
};

// Registers module class T (constructible from a name) under `class_name`
// while the program or plugin is loaded.
template <typename T>
class ModuleRegistrar {
 public:
  explicit ModuleRegistrar(const std::string& class_name) {
    ModuleFactory::Instance()->Register(class_name,
                                        [](const std::string& name) { return new T(name); });
  }
};

}  // namespace ordalo

#define ORDALO_MODULE_REGISTRAR_CONCAT2_(a, b) a##b
#define ORDALO_MODULE_REGISTRAR_CONCAT_(a, b) ORDALO_MODULE_REGISTRAR_CONCAT2_(a, b)
// ORDALO_REGISTER_MODULE(MyModule, "MyModule"); next to the class, at namespace scope.
#define ORDALO_REGISTER_MODULE(type, class_name)                                \
  static const ::ordalo::ModuleRegistrar<type> ORDALO_MODULE_REGISTRAR_CONCAT_( \
      ordalo_module_registrar_, __COUNTER__)(class_name)

#endif  // ORDALO_MODULE_H_
