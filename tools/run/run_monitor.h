// What ordalo-run watches while a pipeline runs: which streams have started
// and ended, how many frames have come out, and the errors reported.
#ifndef ORDALO_TOOLS_RUN_RUN_MONITOR_H_
#define ORDALO_TOOLS_RUN_RUN_MONITOR_H_

#include <ordalo/ordalo_eventbus.h>
#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ordalo {
namespace run {

// Installed as the pipeline's stream-message observer, as the observer of its
// root modules and, through OnFrameDone, as its frame-done callback. A stream
// starts when its first frame (or its end-of-stream frame) leaves a root
// module and ends with its EOS_MSG. Must outlive the pipeline it watches.
class RunMonitor : public StreamMsgObserver, public ModuleObserver {
 public:
  struct Snapshot {
    uint64_t frames_out = 0;  // data frames that passed every module
    size_t streams_started = 0;
    size_t streams_ended = 0;     // ended on their own, before the run began to stop
    size_t streams_stopped = 0;   // started and not ended when the run began to stop
    uint64_t invalid_frames = 0;  // FRAME_ERR_MSG
    size_t errors = 0;            // ERROR_MSG and STREAM_ERR_MSG
    bool all_ended() const { return streams_started > 0 && streams_ended >= streams_started; }
  };

  // Stream messages, on the pipeline's stream-message thread.
  void Update(const StreamMsg& msg) override;
  // Frames leaving a root module, on the thread that hands them on.
  void Notify(std::shared_ptr<ODFrameInfo> frame) override;
  // Frames that passed every module, on the thread that completed them.
  void OnFrameDone(const std::shared_ptr<ODFrameInfo>& frame);
  // A module failed a frame (an EVENT_ERROR), on the event bus thread. The
  // first failure of a module and stream counts as its ERROR_MSG; later ones
  // are only counted. True for that first failure.
  bool OnModuleError(const Event& event);
  // A stream error (an EVENT_STREAM_ERROR) with its reason, on the event bus
  // thread; the STREAM_ERR_MSG itself comes through Update.
  void OnStreamError(const Event& event);

  // The run stops the streams that are still going (--duration, a signal):
  // from now on an end of stream counts as stopped, not ended. Any thread.
  void BeginStop();

  // Consistent counts at one moment. Any thread.
  Snapshot Take() const;
  // Whether the EOS_MSG of `stream_id` has come. Any thread.
  bool Ended(const std::string& stream_id) const;
  // Every stream that has started, sorted, with whether it has ended. Any thread.
  std::vector<std::pair<std::string, bool>> Streams() const;
  // The ERROR_MSG and STREAM_ERR_MSG messages, in arrival order, one per
  // module and stream. Any thread.
  std::vector<StreamMsg> Errors() const;
  // Failed frames per (module, stream), from OnModuleError. Any thread.
  std::map<std::pair<std::string, std::string>, uint64_t> Failures() const;
  // The latest reason of each (module, stream)'s stream errors. Any thread.
  std::map<std::pair<std::string, std::string>, std::string> StreamErrorReasons() const;
  // Returns when a stream has ended, an error came, or `timeout` has passed.
  void WaitForChange(std::chrono::milliseconds timeout);

 private:
  std::atomic<uint64_t> frames_out_{0};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> started_ ORDALO_GUARDED_BY(mutex_);
  std::set<std::string> ended_ ORDALO_GUARDED_BY(mutex_);
  bool stopping_ ORDALO_GUARDED_BY(mutex_) = false;
  std::vector<StreamMsg> errors_ ORDALO_GUARDED_BY(mutex_);
  std::map<std::pair<std::string, std::string>, uint64_t> failures_ ORDALO_GUARDED_BY(mutex_);
  std::map<std::pair<std::string, std::string>, std::string> reasons_ ORDALO_GUARDED_BY(mutex_);
  uint64_t invalid_frames_ ORDALO_GUARDED_BY(mutex_) = 0;
  // Bumped on every end or error, so a waiter sees what it missed.
  uint64_t changes_ ORDALO_GUARDED_BY(mutex_) = 0;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_RUN_MONITOR_H_
