/*
 * Keeps a stream's last profiler figures at its end and puts them back into the final profile.
 * ModuleWatch hands each end-of-stream frame to CaptureModule, CaptureOverall does the same for
 * the whole pipeline, and MergeInto fills the gaps later. One mutex guards both maps, as captures
 * and the merge may run on different threads.
 */
#include "stream_figures.h"

#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/pipeline_profiler.h>

namespace ordalo {
namespace run {

namespace {

const StreamProfile* FindStream(const ProcessProfile& process, const std::string& stream) {
  for (const StreamProfile& s : process.stream_profiles) {
    if (s.stream_name == stream) return &s;
  }
  return nullptr;
}

// Figures still live in the profile win; a kept copy is added only for a stream the process no
// longer lists.
void AddMissing(const std::map<std::string, StreamProfile>& kept, ProcessProfile* process) {
  for (const auto& entry : kept) {
    if (FindStream(*process, entry.first) == nullptr) {
      process->stream_profiles.push_back(entry.second);
    }
  }
}

}  // namespace

void StreamFigures::CaptureModule(Module* module, const std::string& stream) {
  ModuleProfiler* profiler = module->GetProfiler();
  if (profiler == nullptr) return;
  // The profile is taken before the lock, so the mutex is held only while the maps change.
  const ModuleProfile profile = profiler->GetProfile();
  std::lock_guard<std::mutex> lock(mutex_);
  ByProcess& processes = modules_[profile.module_name];
  for (const ProcessProfile& process : profile.process_profiles) {
    if (const StreamProfile* figures = FindStream(process, stream)) {
      // If a stream of the same name ends here again, its newer figures replace the older ones.
      processes[process.process_name][stream] = *figures;
    }
  }
}

void StreamFigures::CaptureOverall(Pipeline* pipeline, const std::string& stream) {
  PipelineProfiler* profiler = pipeline->GetProfiler();
  if (profiler == nullptr) return;
  const PipelineProfile profile = profiler->GetProfile();
  const StreamProfile* figures = FindStream(profile.overall_profile, stream);
  if (figures == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  overall_[stream] = *figures;
}

void StreamFigures::MergeInto(PipelineProfile* profile) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (ModuleProfile& module : profile->module_profiles) {
    auto kept_module = modules_.find(module.module_name);
    // Kept figures of a module or process absent from the profile are left out; no rows are
    // created for them.
    if (kept_module == modules_.end()) continue;
    for (ProcessProfile& process : module.process_profiles) {
      auto kept = kept_module->second.find(process.process_name);
      if (kept != kept_module->second.end()) AddMissing(kept->second, &process);
    }
  }
  AddMissing(overall_, &profile->overall_profile);
}

void ModuleWatch::Notify(std::shared_ptr<ODFrameInfo> frame) {
  if (!frame) return;
  // Only data frames start a latency measurement, while the root monitor below gets end-of-stream
  // frames as well.
  if (latency_ != nullptr && !frame->IsEos()) latency_->OnEnter(frame.get());
  if (figures_ != nullptr && frame->IsEos()) figures_->CaptureModule(module_, frame->stream_id);
  if (root_monitor_ != nullptr) root_monitor_->Notify(frame);
}

}  // namespace run
}  // namespace ordalo
