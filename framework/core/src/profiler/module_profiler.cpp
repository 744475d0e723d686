/*
 * Keeps one ProcessProfiler for each named process of a module and passes starts, ends and stream
 * ends on to them. A process has to be registered before it can be recorded; recording under an
 * unknown name returns false. The map is used without a lock, so registration has to be finished
 * before other threads record.
 */
#include <ordalo/profiler/module_profiler.h>

namespace ordalo {

const char* const kPROCESS_PROFILER_NAME = "PROCESS";
const char* const kINPUT_PROFILER_NAME = "INPUT_QUEUE";
const char* const kOVERALL_PROCESS_NAME = "OVERALL";

ModuleProfiler::ModuleProfiler(const ProfilerConfig& config, const std::string& module_name,
                               PipelineTracer* tracer)
    : config_(config), module_name_(module_name), tracer_(tracer) {}

ModuleProfiler::~ModuleProfiler() = default;

bool ModuleProfiler::RegisterProcessName(const std::string& process_name) {
  // A second registration leaves the existing profiler and its figures alone.
  if (process_profilers_.count(process_name) != 0) return false;
  std::unique_ptr<ProcessProfiler> profiler(new ProcessProfiler(config_, process_name, tracer_));
  // The tracer files events of this level under the module's name, which is how GetProfile gets
  // them back by process.
  profiler->SetModuleName(module_name_).SetTraceLevel(TraceEvent::MODULE);
  process_profilers_.emplace(process_name, std::move(profiler));
  return true;
}

bool ModuleProfiler::RecordProcessStart(const std::string& process_name, const FrameKey& key) {
  ProcessProfiler* profiler = GetProcessProfiler(process_name);
  if (profiler == nullptr) return false;
  profiler->RecordStart(key);
  return true;
}

bool ModuleProfiler::RecordProcessEnd(const std::string& process_name, const FrameKey& key) {
  ProcessProfiler* profiler = GetProcessProfiler(process_name);
  if (profiler == nullptr) return false;
  profiler->RecordEnd(key);
  return true;
}

void ModuleProfiler::OnStreamEos(const std::string& stream) {
  for (auto& process : process_profilers_) process.second->OnStreamEos(stream);
}

ModuleProfile ModuleProfiler::GetProfile() {
  ModuleProfile profile;
  profile.module_name = module_name_;
  for (auto& process : process_profilers_) {
    profile.process_profiles.push_back(process.second->GetProfile());
  }
  return profile;
}

// Computes the figures from traced events instead of the live counters. Processes without events
// do not appear in the result, and unregistered names are skipped.
ModuleProfile ModuleProfiler::GetProfile(const ProcessEventMap& events) {
  ModuleProfile profile;
  profile.module_name = module_name_;
  for (const auto& process : events) {
    ProcessProfiler* profiler = GetProcessProfiler(process.first);
    if (profiler == nullptr) continue;
    profile.process_profiles.push_back(profiler->GetProfile(process.second));
  }
  return profile;
}

ProcessProfiler* ModuleProfiler::GetProcessProfiler(const std::string& process_name) {
  auto it = process_profilers_.find(process_name);
  return it == process_profilers_.end() ? nullptr : it->second.get();
}

}  // namespace ordalo
