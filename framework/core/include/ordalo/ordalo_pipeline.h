// The pipeline: builds a graph of modules from a configuration, runs frames
// through it on worker threads and reports what happens to each stream.
//
//   ordalo::ODGraphConfig config;
//   if (!config.ParseByJSONFile("graph.json")) return 1;
//   ordalo::Pipeline pipeline("app");
//   pipeline.SetStreamMsgObserver(&my_observer);   // EOS_MSG, ERROR_MSG, ...
//   if (!pipeline.BuildPipeline(config) || !pipeline.Start()) return 1;
//   auto* source = dynamic_cast<MySource*>(pipeline.GetModule("src"));
//   source->AddSource(std::make_shared<MyHandler>(source, "cam0"));
//   ...                                            // until EOS_MSG for "cam0"
//   pipeline.Stop();
//
// States: constructed -> built (BuildPipeline) -> running (Start) and stopped
// again (Stop) any number of times -> destroyed (a running pipeline is
// stopped first). BuildPipeline, Start, Stop and the destructor are called
// from one application thread; frames enter through root modules on any
// thread. Stream messages reach the observer on the pipeline's own
// stream-message thread, one at a time, in the order they were queued.
#ifndef ORDALO_PIPELINE_H_
#define ORDALO_PIPELINE_H_

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_connector.h>
#include <ordalo/ordalo_eventbus.h>
#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_graph.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ordalo {

class IdxManager;
class PipelineProfiler;
class ProcessProfiler;
class SourceModule;
namespace internal {
class WorkerWatch;
}

// Limits BuildPipeline enforces on every module that has an input queue (the
// roots have none). A value above them fails the build with an ERROR naming
// the module, the value and the limit: a graph file must not be able to make
// Start create threads or queues without bound.
// Worker threads (and input queues) of one module.
constexpr int kMaxParallelism = 1024;
// Worker threads of all modules of one pipeline together.
constexpr int kMaxPipelineWorkers = 4096;
// Frames one input queue holds.
constexpr int kMaxInputQueueSize = 1 << 20;

// What happened to a stream.
enum StreamMsgType {
  EOS_MSG = 0,         // the stream's end-of-stream frame passed every module
  ERROR_MSG = 1,       // a module's Process failed (EVENT_ERROR)
  STREAM_ERR_MSG = 2,  // a module posted EVENT_STREAM_ERROR
  FRAME_ERR_MSG = 3,   // a frame flagged invalid was dropped
  USER0_MSG = 32,
  USER1_MSG,
  USER2_MSG,
  USER3_MSG,
  USER4_MSG,
  USER5_MSG,
  USER6_MSG,
  USER7_MSG,
  USER8_MSG,
  USER9_MSG,
};

struct StreamMsg {
  StreamMsgType type = EOS_MSG;
  std::string stream_id;
  std::string module_name;  // empty for EOS_MSG
  int64_t pts = -1;         // time stamp of the dropped frame (FRAME_ERR_MSG)
};

// Receives stream messages on the pipeline's stream-message thread. An Update
// that throws is logged; the thread goes on.
class StreamMsgObserver {
 public:
  virtual void Update(const StreamMsg& msg) = 0;
  virtual ~StreamMsgObserver() = default;
};

// The runtime record of one graph node.
struct NodeContext {
  std::shared_ptr<Module> module;
  std::shared_ptr<Connector> connector;  // null for root nodes
  uint64_t parent_nodes_mask = 0;        // bits of the direct upstream modules
  uint64_t route_mask = 0;               // roots only: every module reachable from it
  std::weak_ptr<ODGraph<NodeContext>::ODNode> node;
  // The same node, for the frame path: it holds this context, so it lives as
  // long as the context does and needs no lock of the weak pointer per frame.
  const ODGraph<NodeContext>::ODNode* graph_node = nullptr;
  // The module's "PROCESS" and "INPUT_QUEUE" profilers (null when it has
  // none), looked up once when the pipeline profiler is made rather than
  // for every frame; owned by the pipeline profiler.
  ProcessProfiler* process_profiler = nullptr;
  ProcessProfiler* input_profiler = nullptr;
  // "inline": no connector and no workers; the module runs on the thread
  // that completes a frame's last upstream module.
  bool is_inline = false;
};

class Pipeline : private NonCopyable {
 public:
  // Starts the stream-message thread and creates the event bus (with the
  // default watch), the index manager and an empty graph. An allocation
  // failure logs FATAL; if the filter suppresses that record, the pipeline is
  // left unusable and every operation fails cleanly.
  explicit Pipeline(const std::string& name);
  // Stops a running pipeline, ends the stream-message thread, then destroys
  // the bus, the graph (modules and connectors) and the index manager.
  virtual ~Pipeline();

  // Reads the graph (with its subgraph files), creates every module by class
  // name, computes the routing masks and creates the connectors. False, with
  // an ERROR log, on any failure, on a graph of more than 64 modules, on a
  // parallelism, worker count or queue size above the limits above, or
  // while the pipeline is running.
  bool BuildPipeline(const ODGraphConfig& graph_config);
  // Opens every module and starts the bus, the connectors and the workers.
  // False (nothing started) when already running, not built, or when a
  // module fails to open (the modules opened before it are closed). False
  // too when the system refuses a thread: the ERROR gives its reason, and
  // what was started is stopped again (as by Stop).
  bool Start();
  // Stops and empties the connectors, joins the workers, stops the bus and
  // closes every module. Always true. A worker whose module's Process does
  // not return is waited for (a thread cannot be ended safely from outside),
  // with a WARNING every 5 s naming the module, the worker, its stream and
  // how long Stop has waited. The destructor stops the same way.
  bool Stop();
  bool IsRunning() const { return running_.load(); }
  const std::string& GetName() const { return name_; }

  // Lookups by bare module name or full node name ("pipe/sub/module").
  Module* GetModule(const std::string& module_name) const;
  ODModuleConfig GetModuleConfig(const std::string& module_name) const;
  bool IsRootNode(const std::string& module_name) const;
  bool IsLeafNode(const std::string& module_name) const;
  // Whether the module runs inline: no input queue and no workers of its
  // own. False when no node has that name.
  bool IsInlineNode(const std::string& module_name) const;
  // Never null unless construction failed.
  EventBus* GetEventBus() const { return event_bus_.get(); }

  // Whether the graph's "profiler_config" switched profiling on.
  bool IsProfilingEnabled() const { return profiling_enabled_; }
  // The profiler when profiling is enabled, else null.
  PipelineProfiler* GetProfiler() const;

  // Entry of a frame from a root module (or from a module handing on a frame
  // it was given). False, with an ERROR log, when not running, when the module
  // is null or foreign, or when a non-root module injects a new frame.
  bool ProvideData(const Module* module, std::shared_ptr<ODFrameInfo> data);

  // Called, on the thread that completed it, for every frame that has passed
  // all modules. Set it before frames flow.
  void SetFrameDoneCallback(std::function<void(std::shared_ptr<ODFrameInfo>)> callback);
  // Installs the receiver of stream messages (not owned; must outlive its use).
  void SetStreamMsgObserver(StreamMsgObserver* observer);
  StreamMsgObserver* GetStreamMsgObserver() const;
  // Queues a stream message for the observer (any thread).
  void UpdateByStreamMsg(const StreamMsg& msg);

  // Index operations for modules and sources; any thread.
  uint32_t GetStreamIndex(const std::string& stream_id);
  void ReturnStreamIndex(const std::string& stream_id);
  size_t GetModuleIdx();
  void ReturnModuleIdx(size_t id);

  // The default bus watch: logs the event and turns it into a stream message.
  EventHandleFlag DefaultBusWatch(const Event& event);

 private:
  friend class SourceModule;  // describes busy workers while a forced removal waits

  bool CreateModules();
  void GenerateModulesMask();
  bool CreateConnectors();
  void CreateProfiler();
  bool Usable() const {
    return graph_ && event_bus_ && idx_manager_ && watch_ && smsg_thread_.joinable();
  }

  void TaskLoop(NodeContext* context, uint32_t conveyor_idx);
  void TransmitData(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data);
  // Queues the frame that `context`'s module has finished for one downstream
  // module, waiting for room while its conveyor is full; gives up when that
  // module's connector stops (or, for a data frame, when the handler sending
  // it is being closed).
  void DeliverTo(NodeContext* context, NodeContext* next_context,
                 const std::shared_ptr<ODFrameInfo>& data);
  // Runs the inline module of `context` on the calling thread for a frame
  // whose last upstream module this thread has just finished; the module
  // hands the frame on from here.
  void RunInline(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data);
  // This pipeline's own threads: its workers, and a thread while it runs an
  // inline module for it. A frame they hand on while the pipeline stops is
  // an expected loss.
  bool OnOwnThread() const;
  void OnProcessStart(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data);
  void OnProcessEnd(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data);
  void OnProcessFailed(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data, int ret);
  void OnDataInvalid(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data);
  void OnEos(NodeContext* context, const std::shared_ptr<ODFrameInfo>& data);
  void OnPassThrough(const std::shared_ptr<ODFrameInfo>& data);
  bool PassedByAllModules(uint64_t mask) const { return mask == all_modules_mask_; }
  void StreamMsgHandleFunc();

  std::unique_ptr<ODGraph<NodeContext>> graph_;
  std::string name_;
  std::atomic<bool> running_{false};
  std::unique_ptr<EventBus> event_bus_;
  std::unique_ptr<IdxManager> idx_manager_;
  uint64_t all_modules_mask_ = 0;

  // Stream messages.
  ThreadSafeQueue<StreamMsg> msgq_;
  std::thread smsg_thread_;
  std::atomic<StreamMsgObserver*> smsg_observer_{nullptr};
  std::atomic<bool> exit_msg_loop_{false};

  // Workers and the frame-done callback.
  std::vector<std::thread> threads_;
  // What each worker does, for the WARNINGs of a wait on a stuck one.
  std::unique_ptr<internal::WorkerWatch> watch_;
  std::function<void(std::shared_ptr<ODFrameInfo>)> frame_done_callback_;

  // Profiling.
  std::unique_ptr<PipelineProfiler> profiler_;
  bool profiling_enabled_ = false;  // cached: read for every frame at every module

  bool built_ = false;
};

// Whether `mask` holds every bit of the node's parents.
inline bool PassedByAllParentNodes(NodeContext* context, uint64_t mask) {
  return (context->parent_nodes_mask & mask) == context->parent_nodes_mask;
}

}  // namespace ordalo

#endif  // ORDALO_PIPELINE_H_
