/*
 * Gathers the progress of a run from several threads and hands it out as copies. Update, Notify,
 * OnModuleError and OnStreamError write under one mutex, while OnFrameDone touches only an atomic
 * counter. Update also bumps changes_ and wakes WaitForChange, after which the caller reads the
 * new state with Take, Streams or Errors.
 */
#include "run_monitor.h"

namespace ordalo {
namespace run {

void RunMonitor::Update(const StreamMsg& msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (msg.type) {
    case EOS_MSG:
      // A stream whose root has an observer of its own still ends here.
      started_.insert(msg.stream_id);
      // Once BeginStop has run, ended_ no longer grows, which lets Take count the remaining
      // streams as stopped.
      if (!stopping_) ended_.insert(msg.stream_id);
      break;
    case ERROR_MSG:
    case STREAM_ERR_MSG:
      for (const StreamMsg& known : errors_) {
        if (known.type == msg.type && known.module_name == msg.module_name &&
            known.stream_id == msg.stream_id) {
          // Leaves before changes_ is bumped, so a repeated error wakes no waiter.
          return;
        }
      }
      errors_.push_back(msg);
      break;
    case FRAME_ERR_MSG:
      ++invalid_frames_;
      return;
    default:
      return;
  }
  ++changes_;
  changed_.notify_all();
}

void RunMonitor::Notify(std::shared_ptr<ODFrameInfo> frame) {
  if (!frame) return;
  std::lock_guard<std::mutex> lock(mutex_);
  started_.insert(frame->stream_id);
}

void RunMonitor::OnFrameDone(const std::shared_ptr<ODFrameInfo>& frame) {
  if (frame && !frame->IsEos()) frames_out_.fetch_add(1, std::memory_order_relaxed);
}

bool RunMonitor::OnModuleError(const Event& event) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = ++failures_[std::make_pair(event.module_name, event.stream_id)] == 1;
  }
  // Update takes the same non-recursive mutex, so the block above must have released it. Three
  // failures of one module and stream give a count of 3 and one error.
  if (first) Update(StreamMsg{ERROR_MSG, event.stream_id, event.module_name, -1});
  return first;
}

void RunMonitor::OnStreamError(const Event& event) {
  if (event.message.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  reasons_[std::make_pair(event.module_name, event.stream_id)] = event.message;
}

std::map<std::pair<std::string, std::string>, std::string> RunMonitor::StreamErrorReasons() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reasons_;
}

std::map<std::pair<std::string, std::string>, uint64_t> RunMonitor::Failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

void RunMonitor::BeginStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
}

RunMonitor::Snapshot RunMonitor::Take() const {
  Snapshot s;
  s.frames_out = frames_out_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  s.streams_started = started_.size();
  s.streams_ended = ended_.size();
  // Cannot go below zero, since Update puts a stream into started_ before ended_. Five started and
  // three ended give two.
  if (stopping_) s.streams_stopped = started_.size() - ended_.size();
  s.invalid_frames = invalid_frames_;
  s.errors = errors_.size();
  return s;
}

bool RunMonitor::Ended(const std::string& stream_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_.count(stream_id) != 0;
}

std::vector<std::pair<std::string, bool>> RunMonitor::Streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, bool>> streams;
  streams.reserve(started_.size());
  for (const std::string& stream : started_)
    streams.emplace_back(stream, ended_.count(stream) != 0);
  return streams;
}

std::vector<StreamMsg> RunMonitor::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

void RunMonitor::WaitForChange(std::chrono::milliseconds timeout) {
  detail::UniqueLock lock(mutex_);
  // Taken at the call, so an earlier change does not end this wait; the comparison also filters
  // out spurious wakeups.
  const uint64_t seen = changes_;
  changed_.wait_for(lock.native(), timeout,
                    [&]() ORDALO_REQUIRES(mutex_) { return changes_ != seen; });
}

}  // namespace run
}  // namespace ordalo
