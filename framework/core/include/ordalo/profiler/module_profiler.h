// Profiling of one module: one process profiler per registered process name.
#ifndef ORDALO_PROFILER_MODULE_PROFILER_H_
#define ORDALO_PROFILER_MODULE_PROFILER_H_

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/profiler/pipeline_tracer.h>
#include <ordalo/profiler/process_profiler.h>
#include <ordalo/profiler/profile.h>
#include <ordalo/profiler/trace.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace ordalo {

// Process names used by the pipeline's profiling calls.
extern const char* const kPROCESS_PROFILER_NAME;  // "PROCESS": a module's processing
extern const char* const kINPUT_PROFILER_NAME;    // "INPUT_QUEUE": the wait in its input queue
extern const char* const kOVERALL_PROCESS_NAME;   // "OVERALL": frames leaving the pipeline

// The processes of one module. The pipeline profiler registers "PROCESS" and,
// for non-root modules, "INPUT_QUEUE"; a module may register more of its own
// through Module::GetProfiler().
//
// The process table has no lock: register processes before frames flow.
// Once set up, recording, OnStreamEos and GetProfile may be called from any
// thread (each process has its own mutex).
class ModuleProfiler : public NonCopyable {
 public:
  // `tracer` is not owned and may be null.
  ModuleProfiler(const ProfilerConfig& config, const std::string& module_name,
                 PipelineTracer* tracer);
  ~ModuleProfiler();

  // Adds a process with level MODULE and this module's name. False when the
  // name is registered already (that profiler and its figures are kept).
  bool RegisterProcessName(const std::string& process_name);

  // Live start / end record of a registered process. False, with no other
  // effect, when the process is not registered.
  bool RecordProcessStart(const std::string& process_name, const FrameKey& key);
  bool RecordProcessEnd(const std::string& process_name, const FrameKey& key);

  // End of `stream` in every registered process.
  void OnStreamEos(const std::string& stream);

  // Live figures of every registered process.
  ModuleProfile GetProfile();
  // Figures replayed from a window's events: one profile per process that is
  // registered and has events in `events`; other names are skipped.
  ModuleProfile GetProfile(const ProcessEventMap& events);

  // The process's profiler (owned by this module profiler), or null.
  ProcessProfiler* GetProcessProfiler(const std::string& process_name);
  std::string GetName() const { return module_name_; }

 private:
  ProfilerConfig config_;
  std::string module_name_;
  PipelineTracer* tracer_;
  std::unordered_map<std::string, std::unique_ptr<ProcessProfiler>> process_profilers_;
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_MODULE_PROFILER_H_
