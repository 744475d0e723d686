#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/pipeline_profiler.h>

#include <algorithm>
#include <new>

#include "ordalo_user_code.h"

namespace ordalo {

// Lives here rather than with the rest of the frame because it needs Module.
uint64_t ODFrameInfo::MarkPassed(Module* module) {
  const size_t id = module->GetId();
  // A module without a valid index has no bit to set.
  if (id >= 64) return modules_mask_.load();
  const uint64_t bit = uint64_t{1} << id;
  // fetch_or orders the marks of one frame: the caller whose mark completes
  // a set of bits is the only one to see it complete.
  return modules_mask_.fetch_or(bit) | bit;
}

Module::~Module() {
  RwLockReadGuard guard(container_lock_);
  Pipeline* container = container_.load();
  if (container != nullptr) container->ReturnModuleIdx(id_.load());
}

void Module::SetContainer(Pipeline* container) {
  if (container != nullptr) {
    {
      RwLockWriteGuard guard(container_lock_);
      container_.store(container);
    }
    GetId();
  } else {
    RwLockWriteGuard guard(container_lock_);
    container_.store(nullptr);
    id_.store(INVALID_MODULE_ID);
  }
}

size_t Module::GetId() {
  size_t id = id_.load(std::memory_order_relaxed);
  if (id == INVALID_MODULE_ID) {
    RwLockReadGuard guard(container_lock_);
    Pipeline* container = container_.load();
    if (container != nullptr) {
      id = container->GetModuleIdx();
      id_.store(id);
    }
  }
  return id;
}

bool Module::PostEvent(EventType type, const std::string& msg) {
  Event e;
  e.type = type;
  e.message = msg;
  e.module_name = name_;
  return PostEvent(std::move(e));
}

bool Module::PostEvent(Event e) {
  RwLockReadGuard guard(container_lock_);
  Pipeline* container = container_.load();
  if (container == nullptr) {
    LOGW(CORE) << "[" << name_ << "] module's container is not set";
    return false;
  }
  EventBus* bus = container->GetEventBus();
  return bus != nullptr && bus->PostEvent(std::move(e));
}

void Module::SetObserver(ModuleObserver* observer) {
  RwLockWriteGuard guard(observer_lock_);
  observer_.store(observer);
}

void Module::NotifyObserver(std::shared_ptr<ODFrameInfo> data) {
  if (observer_.load(std::memory_order_acquire) == nullptr) return;
  RwLockReadGuard guard(observer_lock_);
  ModuleObserver* observer = observer_.load();
  if (observer != nullptr) {
    CallUserCode(name_, "its observer", [&] { observer->Notify(std::move(data)); });
  }
}

int Module::DoProcess(std::shared_ptr<ODFrameInfo> data) {
  bool removed = IsStreamRemoved(data->stream_id);
  if (!removed && data->payload && IsStreamRemoved(data->payload->stream_id)) {
    SetStreamRemoved(data->stream_id, true);
    removed = true;
  }
  if (HasTransmit()) {
    if (removed) data->flags |= OD_FRAME_FLAG_REMOVED;
    return Process(data);
  }
  if (data->IsEos()) {
    // The end-of-stream frame goes on whatever OnEos does: its stream must end.
    CallUserCode(name_, "OnEos", [&] { OnEos(data->stream_id); });
    return DoTransmitData(std::move(data));
  }
  if (!removed) {
    const int r = Process(data);
    if (r != 0) return r;
  }
  return DoTransmitData(std::move(data));
}

int Module::DoTransmitData(std::shared_ptr<ODFrameInfo> data) {
  return DoTransmitData(GetContainer(), std::move(data));
}

int Module::DoTransmitData(Pipeline* container, std::shared_ptr<ODFrameInfo> data) {
  if (data->IsEos() && data->payload && IsStreamRemoved(data->stream_id)) {
    SetStreamRemoved(data->stream_id, false);
  }
  if (container != nullptr) return container->ProvideData(this, std::move(data)) ? 1 : 0;
  if (HasTransmit()) NotifyObserver(std::move(data));
  return 0;
}

bool Module::TransmitData(std::shared_ptr<ODFrameInfo> data) {
  if (!HasTransmit()) return true;
  // One read of the container decides both where the frame goes and what the
  // answer means: a container cleared meanwhile cannot turn a frame the
  // observer got into a refusal.
  Pipeline* container = GetContainer();
  const int r = DoTransmitData(container, std::move(data));
  return container != nullptr ? r == 1 : true;
}

ModuleProfiler* Module::GetProfiler() {
  // On the frame path (end of stream): read without the lock, like DoTransmitData.
  Pipeline* container = GetContainer();
  if (container == nullptr) return nullptr;
  PipelineProfiler* profiler = container->GetProfiler();
  return profiler != nullptr ? profiler->GetModuleProfiler(name_) : nullptr;
}

// --- factory ---------------------------------------------------------------------

ModuleFactory* ModuleFactory::factory_ = nullptr;

ModuleFactory* ModuleFactory::Instance() {
  // A function-local static makes the first creation safe when several
  // threads (or plugins being loaded) ask at once.
  static ModuleFactory* const instance = [] {
    factory_ = new (std::nothrow) ModuleFactory();
    if (factory_ == nullptr) LOGF(CORE) << "ModuleFactory::Instance() new ModuleFactory failed.";
    return factory_;
  }();
  return instance;
}

bool ModuleFactory::Register(const std::string& class_name, ModuleCreator creator) {
  std::lock_guard<std::mutex> lk(map_mutex_);
  const bool is_new = map_.find(class_name) == map_.end();
  map_[class_name] = std::move(creator);
  history_.push_back(class_name);
  return is_new;
}

std::vector<std::string> ModuleFactory::GetRegistrationHistory() {
  std::lock_guard<std::mutex> lk(map_mutex_);
  return history_;
}

Module* ModuleFactory::Create(const std::string& class_name, const std::string& name) {
  ModuleCreator creator;
  {
    std::lock_guard<std::mutex> lk(map_mutex_);
    auto it = map_.find(class_name);
    if (it == map_.end()) return nullptr;
    creator = it->second;
  }
  return creator ? creator(name) : nullptr;
}

std::vector<std::string> ModuleFactory::GetRegisteredClassNames() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lk(map_mutex_);
    for (const auto& entry : map_) names.push_back(entry.first);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ordalo
