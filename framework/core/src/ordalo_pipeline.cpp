#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>
#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/pipeline_profiler.h>
#include <ordalo/profiler/process_profiler.h>
#include <time.h>

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "ordalo_idxmanager.h"
#include "ordalo_send_release.h"
#include "ordalo_user_code.h"
#include "ordalo_wake_batch.h"
#include "ordalo_worker_watch.h"

namespace ordalo {

namespace {

// The longest a producer waits for room in a full conveyor before it tries
// again.
constexpr std::chrono::milliseconds kFullConveyorWait(20);

// The pipeline whose TaskLoop runs on this thread, or null. A frame that a
// worker finishes while its own pipeline stops is an expected loss, not a
// caller's mistake: ProvideData drops it without an ERROR.
thread_local const Pipeline* t_worker_of = nullptr;
// The pipeline for which this thread, none of its workers, runs an inline
// module; null otherwise.
thread_local const Pipeline* t_guest_of = nullptr;

// The steady clock to a few milliseconds, for the start of an inline run:
// only a wait on a stuck Process, seconds later, reads it, and a fine
// reading would cost a good share of a cheap module's hop.
std::chrono::steady_clock::time_point CoarseNow() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// A node with an input queue and workers of its own.
bool HasQueue(const NodeContext& context) {
  return context.parent_nodes_mask != 0 && !context.is_inline;
}

}  // namespace

// The members are made one after another, and the first failure returns with the later ones still
// null. BuildPipeline and Start therefore check Usable() first, and the lookup and index methods
// test their pointer before using it.
Pipeline::Pipeline(const std::string& name) : name_(name) {
  watch_.reset(new (std::nothrow) internal::WorkerWatch());
  if (!watch_) {
    LOGF(CORE) << "Pipeline::Pipeline() failed to alloc WorkerWatch";
    return;
  }
  try {
    smsg_thread_ = std::thread(&Pipeline::StreamMsgHandleFunc, this);
  } catch (const std::system_error& e) {
    // Left unusable: without this thread no stream message would reach the
    // application.
    LOGE(CORE) << "Pipeline[" << name_
               << "] cannot start its stream-message thread: " << e.code().message();
    return;
  }

  event_bus_.reset(new (std::nothrow) EventBus());
  if (!event_bus_) {
    LOGF(CORE) << "Pipeline::Pipeline() failed to alloc EventBus";
    return;
  }
  // The watch captures this, so the bus has to go before the members its handler uses; the
  // destructor resets it by hand, ahead of the graph.
  event_bus_->AddBusWatch([this](const Event& event) { return DefaultBusWatch(event); });

  idx_manager_.reset(new (std::nothrow) IdxManager());
  if (!idx_manager_) {
    LOGF(CORE) << "Pipeline::Pipeline() failed to alloc IdxManager";
    return;
  }

  graph_.reset(new (std::nothrow) ODGraph<NodeContext>());
  if (!graph_) {
    LOGF(CORE) << "Pipeline::Pipeline() failed to alloc ODGraph";
    return;
  }
}

Pipeline::~Pipeline() {
  // Worker threads must never outlive the pipeline they run for.
  if (IsRunning()) Stop();
  running_.store(false);
  exit_msg_loop_.store(true);
  // Wakes the stream-message thread at once instead of at the end of its
  // 200 ms poll; it sees the exit flag first and delivers nothing more.
  msgq_.Push(StreamMsg());
  if (smsg_thread_.joinable()) smsg_thread_.join();
  event_bus_.reset();
  // A source's streams are closed by its destructor, and their threads may
  // still be handing a frame they made before the stop to a downstream
  // queue. The graph frees its nodes in no particular order, so the streams
  // are closed here, while every queue is still there.
  if (graph_) {
    for (const auto& head : graph_->GetHeads()) {
      if (auto* source = dynamic_cast<SourceModule*>(head->data.module.get())) {
        source->RemoveSources(false);
      }
    }
  }
  // Goes before idx_manager_: a module's destructor gives its index back through ReturnModuleIdx,
  // which does nothing once the manager is gone.
  graph_.reset();
  idx_manager_.reset();
}

// The steps depend on each other: modules receive their indices, the masks are made of those
// indices, the profiler reads the masks, and the connectors are made for nodes whose parent mask
// is not zero. built_ is cleared before the graph is touched, so a rebuild that fails leaves a
// pipeline that Start refuses, even if an earlier build had succeeded.
bool Pipeline::BuildPipeline(const ODGraphConfig& graph_config) {
  if (!Usable()) {
    LOGE(CORE) << "Pipeline[" << name_ << "] is unusable: its construction failed.";
    return false;
  }
  if (IsRunning()) {
    LOGE(CORE) << "Pipeline[" << name_ << "] is running, stop it before building it again.";
    return false;
  }
  built_ = false;
  profiler_.reset();
  profiling_enabled_ = false;

  ODGraphConfig config = graph_config;
  config.name = name_;
  if (!graph_->Init(config)) {
    LOGE(CORE) << "Init graph failed.";
    return false;
  }
  // Counted before any module is made. Each module needs its own bit in the uint64_t masks, and
  // past the limit GetModuleIdx has no index left to give.
  size_t module_count = 0;
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) ++module_count;
  if (module_count > GetMaxModuleNumber()) {
    LOGE(CORE) << "Pipeline[" << name_ << "]: the graph has " << module_count
               << " modules, more than the limit of " << GetMaxModuleNumber() << " modules.";
    return false;
  }
  if (!CreateModules()) {
    LOGE(CORE) << "Create modules failed.";
    return false;
  }
  GenerateModulesMask();
  CreateProfiler();
  built_ = CreateConnectors();
  return built_;
}

bool Pipeline::CreateModules() {
  all_modules_mask_ = 0;
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    auto node = *it;
    const ODModuleConfig& config = node->GetConfig();
    Module* module = ModuleFactory::Instance()->Create(config.class_name, node->GetFullName());
    if (module == nullptr) {
      LOGE(CORE) << "Create module failed, module name : [" << config.name << "], class name : ["
                 << config.class_name << "].";
      return false;
    }
    NodeContext& context = node->data;
    module->context_ = &context;
    context.node = node;
    context.graph_node = node.get();
    context.parent_nodes_mask = 0;
    context.route_mask = 0;
    context.is_inline = config.is_inline;
    context.connector.reset();
    context.module = std::shared_ptr<Module>(module);
    module->SetContainer(this);
    all_modules_mask_ |= uint64_t{1} << module->GetId();
  }
  return true;
}

// Made once the routing masks exist: the profiler asks IsRootNode() of every
// module to decide which ones get an input-queue process, and the answer
// depends on the parent masks.
void Pipeline::CreateProfiler() {
  std::vector<std::shared_ptr<Module>> modules;
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    modules.push_back((*it)->data.module);
  }
  profiler_.reset(new (std::nothrow)
                      PipelineProfiler(graph_->GetConfig().profiler_config, name_, modules));
  profiling_enabled_ = profiler_ && profiler_->GetConfig().enable_profiling;
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    NodeContext& context = (*it)->data;
    ModuleProfiler* module_profiler =
        profiler_ ? profiler_->GetModuleProfiler(context.module->GetName()) : nullptr;
    context.process_profiler =
        module_profiler ? module_profiler->GetProcessProfiler(kPROCESS_PROFILER_NAME) : nullptr;
    // Nothing waits in the queue an inline module does not have.
    context.input_profiler = module_profiler && !context.is_inline
                                 ? module_profiler->GetProcessProfiler(kINPUT_PROFILER_NAME)
                                 : nullptr;
  }
}

// Needs the module indices, and turns graph edges into bit tests for the frame path. If A(0) feeds
// B(1) and C(2), and both feed D(3), then B and C get parent mask 0b0001, D gets 0b0110, and A
// keeps 0, which marks it as a root.
void Pipeline::GenerateModulesMask() {
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    auto node = *it;
    const uint64_t bit = uint64_t{1} << node->data.module->GetId();
    for (const auto& next : node->GetNext()) next->data.parent_nodes_mask |= bit;
  }
  // route_mask collects the modules reached from this head. TransmitData uses it to tell which
  // modules a frame from this head will not visit.
  for (const auto& head : graph_->GetHeads()) {
    for (auto it = head->DFSBegin(); it != head->DFSEnd(); ++it) {
      head->data.route_mask |= uint64_t{1} << (*it)->data.module->GetId();
    }
  }
}

bool Pipeline::CreateConnectors() {
  int workers = 0;  // at most kMaxPipelineWorkers + kMaxParallelism: no overflow
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    auto node = *it;
    const ODModuleConfig& config = node->GetConfig();
    if (node->data.is_inline) {
      if (node->data.parent_nodes_mask == 0) {
        LOGE(CORE) << "Module [" << config.name << "]: a root module cannot be inline: no "
                   << "upstream module hands it frames to run on its thread.";
        return false;
      }
      // Graph files cannot give these (the reader refuses them); a record
      // filled in code can.
      if (config.parallelism != ODModuleConfig().parallelism) {
        LOGE(CORE) << "Module [" << config.name << "]: an inline module has no worker threads, "
                   << "parallelism[" << config.parallelism << "] cannot be set.";
        return false;
      }
      if (config.max_input_queue_size != ODModuleConfig().max_input_queue_size) {
        LOGE(CORE) << "Module [" << config.name << "]: an inline module has no input queue, "
                   << "max_input_queue_size[" << config.max_input_queue_size << "] cannot be set.";
        return false;
      }
      continue;
    }
    if (node->data.parent_nodes_mask == 0) continue;
    if (config.parallelism < 1 || config.max_input_queue_size < 1) {
      LOGE(CORE) << "Module [" << config.name
                 << "]: parallelism or max_input_queue_size is not valid, parallelism["
                 << config.parallelism << "], max_input_queue_size[" << config.max_input_queue_size
                 << "].";
      return false;
    }
    if (config.parallelism > kMaxParallelism) {
      LOGE(CORE) << "Module [" << config.name << "]: parallelism[" << config.parallelism
                 << "] is above the limit of " << kMaxParallelism << ".";
      return false;
    }
    if (config.max_input_queue_size > kMaxInputQueueSize) {
      LOGE(CORE) << "Module [" << config.name << "]: max_input_queue_size["
                 << config.max_input_queue_size << "] is above the limit of " << kMaxInputQueueSize
                 << ".";
      return false;
    }
    workers += config.parallelism;
    if (workers > kMaxPipelineWorkers) {
      LOGE(CORE) << "Module [" << config.name << "]: parallelism[" << config.parallelism
                 << "] brings the worker threads of pipeline [" << name_ << "] to " << workers
                 << ", above the limit of " << kMaxPipelineWorkers << ".";
      return false;
    }
    node->data.connector = std::make_shared<Connector>(
        static_cast<size_t>(config.parallelism), static_cast<size_t>(config.max_input_queue_size));
  }
  return true;
}

namespace {

void CloseModule(Module* module) {
  CallUserCode(module->GetName(), "Close", [module] { module->Close(); });
}

}  // namespace

bool Pipeline::Start() {
  if (IsRunning()) {
    LOGW(CORE) << "Pipeline is running, the Pipeline::Start function is called multiple times.";
    return false;
  }
  if (!Usable() || !built_) {
    LOGE(CORE) << "Pipeline[" << name_ << "] is not built, call BuildPipeline successfully "
               << "before Pipeline::Start.";
    return false;
  }

  std::vector<Module*> opened;
  bool open_failed = false;
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    Module* module = (*it)->data.module.get();
    bool opened_ok = false;
    CallUserCode(module->GetName(), "Open",
                 [&] { opened_ok = module->Open((*it)->GetConfig().custom_params); });
    if (!opened_ok) {
      LOGE(CORE) << module->GetName() << " open failed!";
      open_failed = true;
      break;
    }
    opened.push_back(module);
  }
  if (open_failed) {
    for (Module* module : opened) CloseModule(module);
    return false;
  }

  // The queues take frames again before the pipeline says it runs: a source
  // that sees it running may send at once, and a stopped queue would drop
  // that frame without a word (after a Stop they are all stopped).
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    NodeContext& context = (*it)->data;
    if (HasQueue(context)) context.connector->Start();
  }
  running_.store(true);
  internal::RunRunningHook();
  // The system may refuse a thread (EAGAIN: a process or user thread limit,
  // memory). Stop what was started, like Stop, and say why.
  auto refused = [this](const std::string& what, const std::exception& e) {
    const auto* system_error = dynamic_cast<const std::system_error*>(&e);
    LOGE(CORE) << "Pipeline[" << name_ << "] cannot start " << what << ": "
               << (system_error != nullptr ? system_error->code().message() : e.what())
               << ". Stopping what was started.";
    Stop();
    return false;
  };
  try {
    internal::MaybeFailThreadCreation();
    event_bus_->Start();
  } catch (const std::exception& e) {
    return refused("the event bus thread", e);
  }
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    NodeContext* context = &(*it)->data;
    if (!HasQueue(*context)) continue;
    const int parallelism = (*it)->GetConfig().parallelism;
    for (int i = 0; i < parallelism; ++i) {
      internal::WorkerSlot* slot = nullptr;
      try {
        internal::MaybeFailThreadCreation();
        slot = watch_->Add(context->module->GetName(), static_cast<uint32_t>(i));
        threads_.emplace_back([this, context, i, slot] {
          watch_->RunAs(slot, [&] { TaskLoop(context, static_cast<uint32_t>(i)); });
        });
      } catch (const std::exception& e) {
        if (slot != nullptr) watch_->MarkExited(slot);  // its thread never ran
        return refused("worker thread " + std::to_string(i) + " of module [" +
                           context->module->GetName() + "]",
                       e);
      }
    }
  }
  LOGI(CORE) << "Pipeline[" << name_ << "] "
             << "Start";
  return true;
}

bool Pipeline::Stop() {
  if (!IsRunning()) return true;
  auto stop_connectors = [this] {
    for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
      NodeContext& context = (*it)->data;
      if (HasQueue(context) && context.connector) {
        context.connector->Stop();
        context.connector->EmptyDataQueue();
      }
    }
  };
  stop_connectors();
  running_.store(false);
  // A worker ends within one pop wait once its connector is stopped, unless
  // its module's Process does not return: then the wait goes on, but says
  // what it waits for.
  watch_->WaitForAll("Pipeline[" + name_ + "]: Stop");
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  watch_->Clear();
  // Threads that are no workers (a source's stream threads) may be running an
  // inline module; no Process may run once Stop has returned.
  watch_->WaitForGuests("Pipeline[" + name_ + "]: Stop");
  // A worker that checked the stop flag just before it was set may have
  // queued one last frame; drop it so that a later Start begins empty.
  stop_connectors();
  event_bus_->Stop();
  for (auto it = graph_->DFSBegin(); it != graph_->DFSEnd(); ++it) {
    CloseModule((*it)->data.module.get());
  }
  LOGI(CORE) << "Pipeline[" << name_ << "] "
             << "Stop";
  return true;
}

// Gives null for an unknown name or when there is no graph. The node keeps its ownership, so the
// pointer must not be deleted or used after the graph has let the module go.
Module* Pipeline::GetModule(const std::string& module_name) const {
  if (!graph_) return nullptr;
  auto node = graph_->GetNodeByName(module_name);
  return node ? node->data.module.get() : nullptr;
}

ODModuleConfig Pipeline::GetModuleConfig(const std::string& module_name) const {
  if (!graph_) return ODModuleConfig();
  auto node = graph_->GetNodeByName(module_name);
  return node ? node->GetConfig() : ODModuleConfig();
}

// Rests on the parent masks, so the answer means something only after GenerateModulesMask; before
// that every mask is zero and each node would look like a root. Unknown names give false.
bool Pipeline::IsRootNode(const std::string& module_name) const {
  if (!graph_) return false;
  auto node = graph_->GetNodeByName(module_name);
  return node && node->data.module && node->data.parent_nodes_mask == 0;
}

bool Pipeline::IsLeafNode(const std::string& module_name) const {
  if (!graph_) return false;
  auto node = graph_->GetNodeByName(module_name);
  return node && node->data.module && node->GetNext().empty();
}

bool Pipeline::IsInlineNode(const std::string& module_name) const {
  if (!graph_) return false;
  auto node = graph_->GetNodeByName(module_name);
  return node && node->data.module && node->data.is_inline;
}

// Null while profiling is off, even if a profiler object exists, so callers have to test the
// result.
PipelineProfiler* Pipeline::GetProfiler() const {
  return IsProfilingEnabled() ? profiler_.get() : nullptr;
}

// To be set before Start: OnPassThrough reads the callback on worker threads without a lock.
void Pipeline::SetFrameDoneCallback(std::function<void(std::shared_ptr<ODFrameInfo>)> callback) {
  frame_done_callback_ = std::move(callback);
}

// May be changed while the pipeline runs, since the message thread loads the pointer anew for each
// message. The pipeline does not own the observer, and an Update already under way on the old one
// can still be running when this returns.
void Pipeline::SetStreamMsgObserver(StreamMsgObserver* observer) { smsg_observer_.store(observer); }

StreamMsgObserver* Pipeline::GetStreamMsgObserver() const { return smsg_observer_.load(); }

uint32_t Pipeline::GetStreamIndex(const std::string& stream_id) {
  return idx_manager_ ? idx_manager_->GetStreamIndex(stream_id) : INVALID_STREAM_IDX;
}

void Pipeline::ReturnStreamIndex(const std::string& stream_id) {
  if (idx_manager_) idx_manager_->ReturnStreamIndex(stream_id);
}

size_t Pipeline::GetModuleIdx() {
  return idx_manager_ ? idx_manager_->GetModuleIdx() : INVALID_MODULE_ID;
}

void Pipeline::ReturnModuleIdx(size_t id) {
  if (idx_manager_) idx_manager_->ReturnModuleIdx(id);
}

// --- the frame path -----------------------------------------------------------------

bool Pipeline::OnOwnThread() const { return t_worker_of == this || t_guest_of == this; }

bool Pipeline::ProvideData(const Module* module, std::shared_ptr<ODFrameInfo> data) {
  if (!IsRunning() && OnOwnThread()) {
    LOGD(CORE) << "[" << (module != nullptr ? module->GetName() : std::string()) << "]"
               << " pipeline [" << name_ << "] is stopping, frame of stream "
               << (data ? data->stream_id : std::string()) << " dropped";
    return false;
  }
  if (!IsRunning()) {
    LOGE(CORE) << "[" << (module != nullptr ? module->GetName() : std::string()) << "]"
               << " Provide data to pipeline [" << name_ << "] failed, "
               << "pipeline is not running, start pipeline first. "
               << (data ? data->stream_id : std::string());
    return false;
  }
  if (module == nullptr) {
    LOGE(CORE) << "Provide data to pipeline [" << name_ << "] failed, "
               << "module can not be nullptr.";
    return false;
  }
  if (module->GetContainer() != this || module->context_ == nullptr) {
    LOGE(CORE) << "Provide data to pipeline [" << name_ << "] failed, "
               << "module named [" << module->GetName() << "] is not created by current pipeline.";
    return false;
  }
  if (!data) {
    LOGE(CORE) << "Provide data to pipeline [" << name_ << "] failed, data can not be nullptr.";
    return false;
  }
  NodeContext* context = module->context_;
  if (context->parent_nodes_mask != 0 && data->GetModulesMask() == 0) {
    LOGE(CORE) << "Provide data to pipeline [" << name_ << "] failed, "
               << "Data created by module named [" << module->GetName() << "]. "
               << "Data can be provided to pipeline only when the data is created by root nodes.";
    return false;
  }
  TransmitData(context, data);
  return true;
}

namespace {

// A module's Process, with an exception it throws taken as a failure of the
// frame.
int CallProcess(Module* module, const std::shared_ptr<ODFrameInfo>& data) {
  try {
    return module->DoProcess(data);
  } catch (const std::exception& e) {
    LOGE(CORE) << "[" << module->GetName() << "] threw while processing a frame of stream "
               << data->stream_id << ": " << e.what();
  } catch (...) {
    LOGE(CORE) << "[" << module->GetName() << "] threw while processing a frame of stream "
               << data->stream_id;
  }
  return -1;
}

}  // namespace

void Pipeline::TransmitData(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data) {
  if (data->IsInvalid()) {
    OnDataInvalid(context, data);
    return;
  }
  if (context->parent_nodes_mask == 0) {
    data->SetModulesMask(all_modules_mask_ ^ context->route_mask);
  }
  const bool eos = data->IsEos();
  if (eos) {
    OnEos(context, data);
  } else {
    OnProcessEnd(context, data);
    if (IsStreamRemoved(data->stream_id)) return;
  }
  const uint64_t mask = data->MarkPassed(context->module.get());
  if (PassedByAllModules(mask)) {
    OnPassThrough(data);
    return;
  }
  const ODGraph<NodeContext>::ODNode* node = context->graph_node;
  if (node == nullptr) return;
  // The queued modules first, so that their workers go on with the frame
  // while this thread runs the inline ones.
  bool any_inline = false;
  for (const auto& next : node->GetNext()) {
    NodeContext* next_context = &next->data;
    if (!PassedByAllParentNodes(next_context, mask)) continue;
    if (next_context->is_inline) {
      any_inline = true;
      continue;
    }
    if (!eos && IsProfilingEnabled() && next_context->input_profiler != nullptr) {
      next_context->input_profiler->RecordStart(data->stream_id, data->timestamp,
                                                data->GetStreamIndex());
    }
    DeliverTo(context, next_context, data);
  }
  if (!any_inline) return;
  // The mark above completed these modules' parents: no other thread runs
  // them for this frame. This thread serves the frame's stream in order, so
  // each stream reaches them in order too.
  for (const auto& next : node->GetNext()) {
    NodeContext* next_context = &next->data;
    if (next_context->is_inline && PassedByAllParentNodes(next_context, mask)) {
      RunInline(next_context, data);
    }
  }
}

void Pipeline::RunInline(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data) {
  Module* module = context->module.get();
  const auto now = CoarseNow();
  // A worker of this pipeline is joined by Stop; any other thread enters a
  // guest scope, which Stop waits for.
  std::optional<internal::WorkerWatch::GuestScope> guest;
  if (t_worker_of != this) guest.emplace(watch_.get(), running_);
  if (guest ? !guest->entered() : !IsRunning()) {
    LOGD(CORE) << "[" << module->GetName() << "]"
               << " pipeline [" << name_ << "] is stopping, frame of stream " << data->stream_id
               << " dropped";
    return;
  }
  struct GuestOf {
    const Pipeline* outer = t_guest_of;
    bool set;
    GuestOf(const Pipeline* pipeline, bool set_it) : set(set_it) {
      if (set) t_guest_of = pipeline;
    }
    ~GuestOf() {
      if (set) t_guest_of = outer;
    }
  } guest_of(this, guest.has_value());
  OnProcessStart(context, data);
  int ret;
  {
    const internal::WorkerWatch::ProcessingMark processing(data->stream_id, now, module);
    ret = CallProcess(module, data);
  }
  if (ret < 0) OnProcessFailed(context, data, ret);
}

// Blocks the calling thread until the frame is queued, the connector stops or a closing handler
// gives the frame up. When the connector stops, the frame is dropped without a log line.
void Pipeline::DeliverTo(NodeContext* context, NodeContext* next_context,
                         const std::shared_ptr<ODFrameInfo>& data) {
  Connector* connector = next_context->connector.get();
  // Zero conveyors only after a suppressed allocation failure: nothing to deliver to.
  if (connector->GetConveyorCount() == 0) return;
  // The same stream index leads to the same conveyor, and so to one worker, which keeps a stream's
  // frames in order. Stream index 5 with 4 conveyors goes to conveyor 1.
  const int idx = static_cast<int>(data->GetStreamIndex() % connector->GetConveyorCount());
  const bool eos = data->IsEos();
  std::chrono::steady_clock::time_point released_at{}, warned_at{};
  while (!connector->IsStopped()) {
    if (connector->PushDataBufferToConveyor(idx, data)) return;
    // A handler being closed gives a data frame up rather than wait for
    // room; its end-of-stream frame, which ends the stream for every
    // module and the application, still waits, saying so.
    if (internal::SendReleased()) {
      if (!eos) {
        LOGI(CORE) << "[" << context->module->GetName() << "] dropped a frame of stream ["
                   << data->stream_id << "] on its way to the full queue of ["
                   << next_context->module->GetName() << "]: its handler is being closed.";
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      // A zero time point means not set yet. The first pass starts both clocks, so the first
      // warning comes one full period later.
      if (released_at == std::chrono::steady_clock::time_point{}) released_at = warned_at = now;
      if (now - warned_at >= internal::StuckWaitWarningPeriod()) {
        LOGW(CORE) << "[" << context->module->GetName() << "] the closing handler of stream ["
                   << data->stream_id << "] has waited " << internal::SecondsText(now - released_at)
                   << " to hand its end-of-stream frame to the full queue of ["
                   << next_context->module->GetName() << "].";
        warned_at = now;
      }
    }
    // Logs only at multiples of 50 so that a long wait does not flood the log; with full 20 ms
    // waits, 50 tries take about a second.
    if (connector->GetFailTime(idx) % 50 == 0) {
      LOGD(CORE) << "[" << next_context->module->GetName() << " " << idx << "] "
                 << "Input buffer is full";
    }
    // Back-pressure paces this thread to the downstream worker: the wait
    // ends as soon as that worker takes a frame from this conveyor (or the
    // connector stops), so a fast module is never left idle behind a
    // producer that is still asleep, and a producer never spins for room.
    connector->WaitForRoomInConveyor(idx, kFullConveyorWait);
  }
}

void Pipeline::TaskLoop(NodeContext* context, uint32_t conveyor_idx) {
  const std::shared_ptr<Module> module = context->module;
  const std::shared_ptr<Connector> connector = context->connector;
  const int idx = static_cast<int>(conveyor_idx);
  t_worker_of = this;
  internal::WakeBatch wake_batch;
  while (true) {
    std::shared_ptr<ODFrameInfo> data;
    while (!data && !connector->IsStopped()) data = connector->PopDataBufferFromConveyor(idx);
    if (connector->IsStopped()) return;
    const auto now = std::chrono::steady_clock::now();
    wake_batch.BeforeFrame(now);
    OnProcessStart(context, data);
    const internal::WorkerWatch::ProcessingMark processing(data->stream_id, now);
    const int ret = CallProcess(module.get(), data);
    if (ret < 0) OnProcessFailed(context, data, ret);
    wake_batch.AfterFrame();
  }
}

void Pipeline::OnProcessStart(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data) {
  if (!IsProfilingEnabled() || data->IsEos()) return;
  // The frame's wait in the queue ends as its processing starts: one reading.
  const TimePoint now = std::chrono::steady_clock::now();
  if (context->input_profiler != nullptr) {
    context->input_profiler->RecordEndAt(data->stream_id, data->timestamp, now,
                                         data->GetStreamIndex());
  }
  if (context->process_profiler != nullptr) {
    context->process_profiler->RecordStartAt(data->stream_id, data->timestamp, now,
                                             data->GetStreamIndex());
  }
}

// Called when the module hands the frame on, before delivery, so time blocked on a full downstream
// queue is not counted as processing. Root modules get here without a preceding OnProcessStart,
// since no TaskLoop runs for them.
void Pipeline::OnProcessEnd(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data) {
  if (IsProfilingEnabled() && context->process_profiler != nullptr) {
    context->process_profiler->RecordEnd(data->stream_id, data->timestamp, data->GetStreamIndex());
  }
  context->module->NotifyObserver(data);
}

// Reports through the event bus, not directly to the application; DefaultBusWatch turns the event
// into an ERROR_MSG. The failed frame itself is not sent on from here.
void Pipeline::OnProcessFailed(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data,
                               int ret) {
  Event e;
  e.type = EVENT_ERROR;
  e.module_name = context->module->GetName();
  e.message = e.module_name + " process failed, return number: " + std::to_string(ret);
  e.stream_id = data->stream_id;
  e.thread_id = std::this_thread::get_id();
  event_bus_->PostEvent(std::move(e));
}

// Goes straight to the message queue without using the bus, and unlike the messages made in
// DefaultBusWatch it carries the frame's timestamp.
void Pipeline::OnDataInvalid(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data) {
  const std::string module_name = context->module->GetName();
  LOGW(CORE) << "[" << name_ << "]"
             << " got frame error from " << module_name << " stream_id: " << data->stream_id
             << ", pts: " << data->timestamp;
  StreamMsg msg;
  msg.type = FRAME_ERR_MSG;
  msg.stream_id = data->stream_id;
  msg.module_name = module_name;
  msg.pts = data->timestamp;
  UpdateByStreamMsg(msg);
}

// Runs once for each module the end-of-stream frame leaves, so one stream causes several EVENT_EOS
// events. The application's single EOS_MSG comes from OnPassThrough, when the last module has
// marked the frame.
void Pipeline::OnEos(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data) {
  Module* module = context->module.get();
  module->NotifyObserver(data);
  if (IsProfilingEnabled()) {
    ModuleProfiler* profiler = module->GetProfiler();
    if (profiler != nullptr) profiler->OnStreamEos(data->stream_id);
  }
  const std::string module_name = module->GetName();
  LOGI(CORE) << "[" << module_name << "]"
             << " [" << data->stream_id << "] got eos.";
  Event e;
  e.type = EVENT_EOS;
  e.module_name = module_name;
  e.stream_id = data->stream_id;
  e.thread_id = std::this_thread::get_id();
  event_bus_->PostEvent(std::move(e));
}

void Pipeline::OnPassThrough(const std::shared_ptr<ODFrameInfo>& data) {
  // Runs on the thread of the module that completed the mask, so a slow callback holds that thread
  // up. End-of-stream frames are passed to it too, before their EOS_MSG is queued.
  if (frame_done_callback_) {
    CallUserCode(name_, "the frame-done callback", [&] { frame_done_callback_(data); });
  }
  const bool eos = data->IsEos();
  if (eos) {
    StreamMsg msg;
    msg.type = EOS_MSG;
    msg.stream_id = data->stream_id;
    UpdateByStreamMsg(msg);
  }
  if (IsProfilingEnabled()) {
    if (eos) {
      profiler_->OnStreamEos(data->stream_id);
    } else {
      profiler_->RecordOutput(data->stream_id, data->timestamp, data->GetStreamIndex());
    }
  }
}

// --- stream messages and the default watch --------------------------------------------

void Pipeline::UpdateByStreamMsg(const StreamMsg& msg) {
  LOGD(CORE) << "[" << name_ << "] "
             << "stream: " << msg.stream_id << " got message: " << static_cast<int>(msg.type);
  // Only queued here. The observer is called on the message thread, so a slow one does not hold up
  // the worker or the bus that reports.
  msgq_.Push(msg);
}

void Pipeline::StreamMsgHandleFunc() {
  // Every way out goes through the exit check below, so the line is written
  // even when the pipeline is destroyed before this thread first runs.
  while (true) {
    StreamMsg msg;
    bool got = false;
    while (!got && !exit_msg_loop_.load()) {
      got = msgq_.WaitAndTryPop(msg, std::chrono::milliseconds(200));
    }
    // Tested even when a message was popped, so the exit flag wins and messages still queued are
    // discarded.
    if (exit_msg_loop_.load()) {
      LOGI(CORE) << "[" << name_ << "] stop updating stream message";
      return;
    }
    const int type = static_cast<int>(msg.type);
    // Relies on the enumerators within each range being consecutive. A message type added outside
    // both ranges would be skipped without a log line.
    if (!((type >= EOS_MSG && type <= FRAME_ERR_MSG) || (type >= USER0_MSG && type <= USER9_MSG))) {
      continue;
    }
    LOGD(CORE) << "[" << name_ << "] "
               << "stream: " << msg.stream_id << " notify message: " << type;
    StreamMsgObserver* observer = smsg_observer_.load();
    // Messages that arrive while no observer is set are lost, not kept for a later one.
    if (observer == nullptr) continue;
    try {
      observer->Update(msg);
    } catch (const std::exception& e) {
      LOGE(CORE) << "[" << name_ << "] stream message observer threw: " << e.what();
    } catch (...) {
      LOGE(CORE) << "[" << name_ << "] stream message observer threw";
    }
  }
}

// Links the event bus to the application: module errors and stream errors become stream messages,
// while the other types are at most logged. The messages leave pts unset, as these events describe
// no particular frame.
EventHandleFlag Pipeline::DefaultBusWatch(const Event& event) {
  StreamMsg msg;
  switch (event.type) {
    case EVENT_ERROR:
      msg.type = ERROR_MSG;
      msg.stream_id = event.stream_id;
      msg.module_name = event.module_name;
      UpdateByStreamMsg(msg);
      LOGE(CORE) << "[" << event.module_name << "]: " << event.message;
      return EVENT_HANDLE_STOP;
    case EVENT_WARNING:
      LOGW(CORE) << "[" << event.module_name << "]: " << event.message;
      return EVENT_HANDLE_SYNCED;
    // Only logged, because each module posts its own; a message from here would tell the
    // application of the stream's end once per module, and before the last one was done.
    case EVENT_EOS:
      LOGD(CORE) << "Pipeline received eos from module " << event.module_name << " of stream "
                 << event.stream_id;
      return EVENT_HANDLE_SYNCED;
    case EVENT_STREAM_ERROR:
      msg.type = STREAM_ERR_MSG;
      msg.stream_id = event.stream_id;
      msg.module_name = event.module_name;
      UpdateByStreamMsg(msg);
      LOGD(CORE) << "Pipeline received stream error from module " << event.module_name
                 << " of stream " << event.stream_id;
      return EVENT_HANDLE_SYNCED;
    case EVENT_STOP:
      LOGI(CORE) << "[" << event.module_name << "]: " << event.message;
      return EVENT_HANDLE_STOP;
    case EVENT_INVALID:
      LOGE(CORE) << "[" << event.module_name << "]: " << event.message;
      return EVENT_HANDLE_NULL;
    default:
      return EVENT_HANDLE_NULL;
  }
}

}  // namespace ordalo
