/*
 * Keeps one profiler per distinct module name and one for the pipeline as a whole, all handed the
 * same tracer. Frame and stream ends reported here go to the overall profiler alone; a module's
 * own profiler is reached through GetModuleProfiler. Results are gathered into a PipelineProfile,
 * either from the profilers' own state or from the trace events of a time window.
 */
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/pipeline_profiler.h>

namespace ordalo {

PipelineProfiler::PipelineProfiler(const ProfilerConfig& config, const std::string& pipeline_name,
                                   const std::vector<std::shared_ptr<Module>>& modules)
    : config_(config), pipeline_name_(pipeline_name) {
  // The tracer always exists; its store only once tracing is used. When the
  // pipeline will trace, the store is made here rather than by the first
  // traced frame on a worker thread.
  tracer_.reset(new PipelineTracer(static_cast<size_t>(config_.trace_event_capacity)));
  if (config_.enable_tracing && config_.enable_profiling) tracer_->Enable();
  for (const auto& module : modules) {
    if (!module) continue;
    const std::string name = module->GetName();
    // Emplacing null first means a profiler is built only for a new name. Two modules both named
    // "a" share the one made for the first.
    auto inserted = module_profilers_.emplace(name, nullptr);
    if (inserted.second) {
      inserted.first->second.reset(new ModuleProfiler(config_, name, tracer_.get()));
    }
    ModuleProfiler* profiler = inserted.first->second.get();
    profiler->RegisterProcessName(kPROCESS_PROFILER_NAME);
    // Root modules create their frames themselves and inline modules have no
    // input queue: nothing waits in one.
    Pipeline* container = module->GetContainer();
    // A module without a container gets no input process either, since its place in the pipeline
    // cannot be checked.
    if (container != nullptr && !container->IsRootNode(name) && !container->IsInlineNode(name)) {
      profiler->RegisterProcessName(kINPUT_PROFILER_NAME);
    }
  }
  overall_profiler_.reset(new ProcessProfiler(config_, kOVERALL_PROCESS_NAME, tracer_.get()));
  // The windowed GetProfile looks for this profiler's events among the pipeline events, not the
  // module events.
  overall_profiler_->SetTraceLevel(TraceEvent::PIPELINE);
}

PipelineProfiler::~PipelineProfiler() = default;

// The map keeps ownership of the result; an unknown name gives null.
ModuleProfiler* PipelineProfiler::GetModuleProfiler(const std::string& module_name) const {
  auto it = module_profilers_.find(module_name);
  return it == module_profilers_.end() ? nullptr : it->second.get();
}

void PipelineProfiler::RecordOutput(const FrameKey& key) { overall_profiler_->RecordEnd(key); }

void PipelineProfiler::RecordOutput(const std::string& stream, int64_t timestamp,
                                    uint32_t stream_index) {
  overall_profiler_->RecordEnd(stream, timestamp, stream_index);
}

void PipelineProfiler::OnStreamEos(const std::string& stream) {
  overall_profiler_->OnStreamEos(stream);
}

PipelineProfile PipelineProfiler::GetProfile() {
  PipelineProfile profile;
  profile.pipeline_name = pipeline_name_;
  for (auto& module : module_profilers_) {
    profile.module_profiles.push_back(module.second->GetProfile());
  }
  profile.overall_profile = overall_profiler_->GetProfile();
  return profile;
}

// Modules without an entry in the window's trace are left out, so the list can be shorter than the
// one from GetProfile(). With tracing disabled even the pipeline name stays unset.
PipelineProfile PipelineProfiler::GetProfile(const TimePoint& start, const TimePoint& end) {
  if (!config_.enable_tracing) {
    LOGW(PROFILER) << "Over time profiling can not use as tracing is disabled.";
    return PipelineProfile();
  }
  const PipelineTrace trace = tracer_->GetTrace(start, end);
  PipelineProfile profile;
  profile.pipeline_name = pipeline_name_;
  for (const auto& module : trace.module_events) {
    ModuleProfiler* profiler = GetModuleProfiler(module.first);
    if (profiler == nullptr) continue;
    profile.module_profiles.push_back(profiler->GetProfile(module.second));
  }
  auto overall = trace.pipeline_events.find(kOVERALL_PROCESS_NAME);
  // Without overall events in the window, overall_profile keeps its default value.
  if (overall != trace.pipeline_events.end()) {
    profile.overall_profile = overall_profiler_->GetProfile(overall->second);
  }
  return profile;
}

}  // namespace ordalo
