#include <ordalo/detail/thread_annotations.h>
#include <ordalo/frames/module.h>
#include <ordalo/ordalo_eventbus.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_pipeline.h>

#include <algorithm>
#include <chrono>

namespace ordalo {
namespace frames {

HasContract::~HasContract() = default;

void HasContract::GrantInPlace(const std::string& key) {
  std::lock_guard<std::mutex> lock(in_place_mutex_);
  in_place_.insert(key);
}

bool HasContract::InPlaceGranted(const std::string& key) const {
  std::lock_guard<std::mutex> lock(in_place_mutex_);
  return in_place_.count(key) != 0;
}

void HasContract::EndStreamState(const std::string& stream_id) {
  for (PerStreamBase* state : per_stream_) state->Erase(stream_id);
}

void HasContract::ClearStreamState() {
  for (PerStreamBase* state : per_stream_) state->Clear();
}

template <typename Base>
void WithContract<Base>::ReportMissing(const ODFrameInfo& frame, const char* noun) const {
  LogMessage(GetContract().log_category(), __FILE__, __LINE__, SEVERITY_ERROR).stream()
      << "[" << this->GetName() << "]: frame " << frame.timestamp << " of stream ["
      << frame.stream_id << "] has no " << noun;
}

template class WithContract<Module>;
template class WithContract<SourceModule>;

ContractSource::~ContractSource() { StopWaiting(); }

bool ContractSource::WaitForFlow(const std::function<bool()>& stopping) {
  // Held for the whole wait: the destructor may release this thread while
  // the module's members are going away.
  const std::shared_ptr<Flow> flow = flow_;
  Pipeline* pipeline = GetContainer();
  // The pipeline says nothing when it starts running; look, less often the
  // longer it takes (Start opens the other modules meanwhile).
  auto flowing = [pipeline] {
    return pipeline == nullptr || (pipeline->IsRunning() && pipeline->GetEventBus() != nullptr &&
                                   pipeline->GetEventBus()->IsRunning());
  };
  std::chrono::milliseconds pause(1);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(flow->mutex);
      if (flow->stopped) return false;
    }
    // Outside the lock: `stopping` may well call StopWaiting.
    if (stopping && stopping()) return false;
    if (flowing()) return true;
    detail::UniqueLock lock(flow->mutex);
    if (flow->stopped) return false;
    flow->changed.wait_for(lock.native(), pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

void ContractSource::StopWaiting() {
  {
    std::lock_guard<std::mutex> lock(flow_->mutex);
    flow_->stopped = true;
  }
  flow_->changed.notify_all();
}

void ContractSource::ResumeWaiting() {
  std::lock_guard<std::mutex> lock(flow_->mutex);
  flow_->stopped = false;
}

}  // namespace frames
}  // namespace ordalo
