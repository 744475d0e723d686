// The profiling root of one pipeline: a module profiler per module, the
// pipeline-wide "OVERALL" process and the pipeline's only tracer.
#ifndef ORDALO_PROFILER_PIPELINE_PROFILER_H_
#define ORDALO_PROFILER_PIPELINE_PROFILER_H_

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/pipeline_tracer.h>
#include <ordalo/profiler/process_profiler.h>
#include <ordalo/profiler/profile.h>
#include <ordalo/profiler/trace.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ordalo {

class Module;
class Pipeline;

// Created by the pipeline once every module has its container, and owned by
// it until the pipeline is destroyed; it exists even with profiling off. The
// module table is fixed by the constructor, so lookups, records and profiles
// may come from any thread.
//
// Reading a trace for the serializer:
//   auto trace = pipeline.GetProfiler()->GetTracer()->GetTrace(start, end);
//   TraceSerializeHelper helper;
//   helper.Serialize(trace);
class PipelineProfiler : public NonCopyable {
 public:
  // Creates the tracer (trace_event_capacity; its store is made here only when
  // both profiling and tracing are on, otherwise on first use),
  // one module profiler per distinct module name with "PROCESS" and, for
  // modules that are not root nodes of their container, "INPUT_QUEUE", and
  // the "OVERALL" process. Null entries of `modules` are skipped.
  PipelineProfiler(const ProfilerConfig& config, const std::string& pipeline_name,
                   const std::vector<std::shared_ptr<Module>>& modules);
  ~PipelineProfiler();

  // A copy of the configuration.
  ProfilerConfig GetConfig() const { return config_; }
  std::string GetName() const { return pipeline_name_; }

  // The module's profiler (owned by this profiler), or null for unknown names.
  ModuleProfiler* GetModuleProfiler(const std::string& module_name) const;

  // A frame has passed every module: live end record of "OVERALL".
  void RecordOutput(const FrameKey& key);
  // The same for the frame (stream, timestamp), without building a FrameKey;
  // `stream_index` as in ProcessProfiler::RecordEnd.
  void RecordOutput(const std::string& stream, int64_t timestamp,
                    uint32_t stream_index = INVALID_STREAM_IDX);
  // The end of `stream` in "OVERALL".
  void OnStreamEos(const std::string& stream);

  // Live figures of the whole run. Not one snapshot: each process is read
  // under its own lock, one after another.
  PipelineProfile GetProfile();
  // Figures replayed from the traced events with start < time <= end: only
  // the modules and processes with events in the window appear. With tracing
  // off it logs WARNING, PROFILER and returns an empty profile.
  PipelineProfile GetProfile(const TimePoint& start, const TimePoint& end);

  // The pipeline's tracer, owned by this profiler; never null.
  PipelineTracer* GetTracer() const { return tracer_.get(); }

 private:
  ProfilerConfig config_;
  std::string pipeline_name_;
  std::unordered_map<std::string, std::unique_ptr<ModuleProfiler>> module_profilers_;
  std::unique_ptr<ProcessProfiler> overall_profiler_;
  std::unique_ptr<PipelineTracer> tracer_;
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_PIPELINE_PROFILER_H_
