// Per-stream figures for the report. A process profiler forgets a stream
// when the stream's end-of-stream frame reaches it, so once every stream has
// ended the live profile has no per-stream figures left. They are read just
// before that moment instead: a module's observer sees the end-of-stream
// frame before the module's profiler does, and the frame-done callback sees it
// before the pipeline's "OVERALL" process does.
#ifndef ORDALO_TOOLS_RUN_STREAM_FIGURES_H_
#define ORDALO_TOOLS_RUN_STREAM_FIGURES_H_

#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/profile.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame_latency.h"

namespace ordalo {
namespace run {

class StreamFigures {
 public:
  // A stream ends at `module`: keeps its figures in each of the module's
  // processes. On the module's worker (or source) thread.
  void CaptureModule(Module* module, const std::string& stream);
  // A stream has passed every module: keeps its "OVERALL" figures. On the
  // thread that completed its end-of-stream frame.
  void CaptureOverall(Pipeline* pipeline, const std::string& stream);

  // Adds the kept figures of streams that `profile` no longer lists. Those
  // figures stop just before the end of their stream: frames that entered a
  // process and never left it, which the end of stream counts as dropped,
  // are missing from them. Any thread.
  void MergeInto(PipelineProfile* profile) const;

 private:
  using ByStream = std::map<std::string, StreamProfile>;
  using ByProcess = std::map<std::string, ByStream>;

  mutable std::mutex mutex_;
  // Module name -> process -> stream.
  std::map<std::string, ByProcess> modules_ ORDALO_GUARDED_BY(mutex_);
  ByStream overall_ ORDALO_GUARDED_BY(mutex_);
};

// The observer ordalo-run installs on a module: tells the stream figures
// about ends of streams and, for a root module, the run monitor about every
// frame that leaves it and the latency measure when the frame enters the
// pipeline. Any of them may be null. Not owned.
class ModuleWatch : public ModuleObserver {
 public:
  ModuleWatch(Module* module, ModuleObserver* root_monitor, StreamFigures* figures,
              FrameLatency* latency = nullptr)
      : module_(module), root_monitor_(root_monitor), figures_(figures), latency_(latency) {}

  void Notify(std::shared_ptr<ODFrameInfo> frame) override;

 private:
  Module* module_;
  ModuleObserver* root_monitor_;
  StreamFigures* figures_;
  FrameLatency* latency_;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_STREAM_FIGURES_H_
