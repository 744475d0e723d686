/*
 * Runs the streams of a source module: registers their handlers, passes their frames on to the
 * pipeline and tears them down again. A handler builds a frame with its stream index filled in and
 * sends it through the module, which drops ordinary frames of a stream marked as removed. Removal
 * keeps a fixed order: set the mark, close the handler, wait for the end of the stream, then
 * unregister and detach. The handler map has its own mutex, each handler guards its index with
 * another, and a thread-local pointer lets a blocked send notice that its handler is closing.
 */
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <bitset>

#include "ordalo_send_release.h"
#include "ordalo_stream_tables.h"
#include "ordalo_user_code.h"
#include "ordalo_worker_watch.h"

namespace ordalo {

namespace internal {

namespace {
thread_local const std::atomic<bool>* t_send_release_ = nullptr;
}  // namespace

ScopedSendRelease::ScopedSendRelease(const std::atomic<bool>* closing)
    : previous_(t_send_release_) {
  // The old pointer is kept and put back by the destructor, so nested sends on one thread each see
  // their own flag again once the inner one ends.
  t_send_release_ = closing;
}

ScopedSendRelease::~ScopedSendRelease() { t_send_release_ = previous_; }

// Reads the flag afresh on each call, so a waiting sender has to poll it. Outside a handler's
// SendData the pointer is null and the answer is false.
bool SendReleased() { return t_send_release_ != nullptr && t_send_release_->load(); }

}  // namespace internal

namespace {

// Stream indices of source modules that have no pipeline, shared by all of them.
std::mutex stream_idx_lock;
std::unordered_map<std::string, uint32_t> stream_idx_map ORDALO_GUARDED_BY(stream_idx_lock);
// Bit i is set exactly while some entry of stream_idx_map holds i, so both must change under the
// same lock.
std::bitset<MAX_STREAM_NUM> stream_bitset ORDALO_GUARDED_BY(stream_idx_lock);

// Asking again for a known stream gives the same index; a new one gets the lowest free bit. With
// 0, 1 and 2 taken and 1 given back, the next new stream gets 1. When all are taken nothing is
// recorded, so a later call can still succeed.
uint32_t _GetStreamIndex(const std::string& stream_id) {
  std::lock_guard<std::mutex> lk(stream_idx_lock);
  auto it = stream_idx_map.find(stream_id);
  if (it != stream_idx_map.end()) return it->second;
  for (uint32_t i = 0; i < GetMaxStreamNumber(); ++i) {
    if (!stream_bitset[i]) {
      stream_bitset.set(i);
      stream_idx_map[stream_id] = i;
      return i;
    }
  }
  return INVALID_STREAM_IDX;
}

int _ReturnStreamIndex(const std::string& stream_id) {
  std::lock_guard<std::mutex> lk(stream_idx_lock);
  auto it = stream_idx_map.find(stream_id);
  if (it == stream_idx_map.end() || it->second >= GetMaxStreamNumber()) return -1;
  stream_bitset.reset(it->second);
  stream_idx_map.erase(it);
  return 0;
}

}  // namespace

// Before Close: a handler thread blocked in SendData on a full queue lets go
// of its frame, so that a Close that joins that thread returns.
void SourceModule::CloseHandler(const std::string& stream_id, SourceHandler* handler) {
  handler->closing_.store(true);
  CallUserCode(stream_id, "stream Close", [handler] { handler->Close(); });
}

namespace {}  // namespace

// --- handlers ----------------------------------------------------------------------

SourceHandler::SourceHandler(SourceModule* module, const std::string& stream_id)
    : module_(module), stream_id_(stream_id) {}

SourceHandler::~SourceHandler() {
  // Only a handler that took the index gives it back: a rejected duplicate
  // of a running stream must not free the index that stream still uses.
  std::lock_guard<std::mutex> lk(index_mutex_);
  if (!detached_ && stream_index_ != INVALID_STREAM_IDX && module_ != nullptr) {
    module_->ReturnStreamIndex(stream_id_);
  }
}

// Safe to repeat, since the first call sets detached_. After that neither GetStreamIndex nor the
// destructor calls the module for an index, which matters when a caller keeps the handler longer
// than the module lives.
void SourceHandler::Detach() {
  std::lock_guard<std::mutex> lk(index_mutex_);
  if (!detached_ && stream_index_ != INVALID_STREAM_IDX && module_ != nullptr) {
    module_->ReturnStreamIndex(stream_id_);
  }
  stream_index_ = INVALID_STREAM_IDX;
  detached_ = true;
}

// The index is taken on first use, and the mutex stops two threads from racing for it. A failed
// attempt leaves INVALID_STREAM_IDX in place, so the next call tries again.
uint32_t SourceHandler::GetStreamIndex() {
  std::lock_guard<std::mutex> lk(index_mutex_);
  if (!detached_ && stream_index_ == INVALID_STREAM_IDX && module_ != nullptr) {
    stream_index_ = module_->GetStreamIndex(stream_id_);
  }
  return stream_index_;
}

std::shared_ptr<ODFrameInfo> SourceHandler::CreateFrameInfo(bool eos,
                                                            std::shared_ptr<ODFrameInfo> payload) {
  std::shared_ptr<ODFrameInfo> data = ODFrameInfo::Create(stream_id_, eos, std::move(payload));
  // The index may be INVALID_STREAM_IDX, when none is free or the handler is detached; the frame
  // is returned all the same.
  if (data) data->SetStreamIndex(GetStreamIndex());
  return data;
}

bool SourceHandler::SendData(std::shared_ptr<ODFrameInfo> data) {
  const internal::ScopedSendRelease release(&closing_);
  return module_ != nullptr && module_->SendData(std::move(data));
}

// --- the module --------------------------------------------------------------------

SourceModule::SourceModule(const std::string& name) : Module(name) { SetHasTransmit(true); }

SourceModule::~SourceModule() { RemoveSources(false); }

// handlers_mutex_ is held from the duplicate check to the insertion, Open included. Open must
// therefore not add, remove or look up sources of this module on the same thread.
int SourceModule::AddSource(std::shared_ptr<SourceHandler> handler) {
  if (!handler) {
    LOGE(CORE) << "handler is null";
    return -1;
  }
  const std::string stream_id = handler->GetStreamId();
  std::lock_guard<std::mutex> lk(handlers_mutex_);
  if (handlers_.count(stream_id) != 0) {
    LOGE(CORE) << "[" << stream_id << "]: "
               << "Duplicate stream_id";
    return -1;
  }
  if (handlers_.size() >= GetMaxStreamNumber()) {
    LOGW(CORE) << "[" << stream_id << "]: "
               << " doesn't add to pipeline because of maximum limitation: "
               << GetMaxStreamNumber();
    return -1;
  }
  // Has to precede Open: a mark left by an earlier forced removal would make SendData refuse the
  // first frames of the new stream.
  SetStreamRemoved(stream_id, false);
  LOGI(CORE) << "[" << stream_id << "]: "
             << "Stream opening...";
  bool opened = false;
  CallUserCode(stream_id, "stream Open", [&] { opened = handler->Open(); });
  if (!opened) {
    LOGE(CORE) << "[" << stream_id << "]: "
               << "stream Open failed";
    return -1;
  }
  handlers_[stream_id] = std::move(handler);
  LOGI(CORE) << "Add stream success, stream id : [" << stream_id << "]";
  return 0;
}

int SourceModule::RemoveSource(std::shared_ptr<SourceHandler> handler, bool force) {
  if (!handler) return -1;
  // Matches by stream id, not by object: whichever handler is registered under that id is removed.
  return RemoveSource(handler->GetStreamId(), force);
}

int SourceModule::RemoveSource(const std::string& stream_id, bool force) {
  LOGI(CORE) << "Begin to remove stream, stream id : [" << stream_id << "]";
  SetStreamRemoved(stream_id, force);
  {
    std::lock_guard<std::mutex> lk(handlers_mutex_);
    auto it = handlers_.find(stream_id);
    if (it == handlers_.end()) {
      LOGW(CORE) << "stream named [" << stream_id << "] does not exist\n";
      return 0;
    }
    LOGI(CORE) << "[" << stream_id << "]: "
               << "Stream closing...";
    CloseHandler(stream_id, it->second.get());
    LOGI(CORE) << "[" << stream_id << "]: "
               << "Stream close done";
  }
  // Waits without handlers_mutex_, so other streams can still be added or removed. The closed
  // handler stays in the map meanwhile, which makes AddSource refuse the same id until the removal
  // is over.
  WaitForStreamEnd(stream_id, force);
  SetStreamRemoved(stream_id, false);
  std::shared_ptr<SourceHandler> released;
  {
    std::lock_guard<std::mutex> lk(handlers_mutex_);
    // Looked up again because another removal may have erased the entry during the wait.
    auto it = handlers_.find(stream_id);
    if (it == handlers_.end()) {
      LOGW(CORE) << "source does not exist\n";
      return 0;
    }
    released = std::move(it->second);
    handlers_.erase(it);
  }
  // Outside the handler lock: giving the index back takes the container lock.
  released->Detach();
  released.reset();
  LOGI(CORE) << "Finish removing stream, stream id : [" << stream_id << "]";
  return 0;
}

int SourceModule::RemoveSources(bool force) {
  {
    std::lock_guard<std::mutex> lk(handlers_mutex_);
    for (const auto& entry : handlers_) SetStreamRemoved(entry.first, force);
  }
  {
    std::lock_guard<std::mutex> lk(handlers_mutex_);
    // Every handler is closed before the first wait below, so the streams can drain side by side
    // instead of one after another. Unlike in RemoveSource, that wait holds handlers_mutex_, and
    // AddSource blocks until it ends.
    for (const auto& entry : handlers_) CloseHandler(entry.first, entry.second.get());
  }
  std::unordered_map<std::string, std::shared_ptr<SourceHandler>> released;
  {
    std::lock_guard<std::mutex> lk(handlers_mutex_);
    for (const auto& entry : handlers_) {
      WaitForStreamEnd(entry.first, force);
      SetStreamRemoved(entry.first, false);
    }
    released.swap(handlers_);
  }
  for (const auto& entry : released) entry.second->Detach();
  return 0;
}

// CheckStreamEosReached(stream_id, force), except that a forced removal says
// what it waits for every few seconds (the end-of-stream frame may be stuck
// behind a Process that does not return), and that a plain removal leaves no
// end-of-stream bookkeeping behind: nothing asks about the stream after it.
void SourceModule::WaitForStreamEnd(const std::string& stream_id, bool force) {
  if (!force) {
    if (!CheckStreamEosReached(stream_id, false)) internal::ForgetStreamEos(stream_id);
    return;
  }
  internal::WaitStreamEosReached(
      stream_id, [this, &stream_id](std::chrono::steady_clock::duration waited) {
        std::string busy;
        {
          // The guard covers only the building of the text, not the logging, and is not held
          // between warnings.
          RwLockReadGuard guard(container_lock_);
          Pipeline* container = container_.load();
          if (container != nullptr && container->watch_) {
            busy = container->watch_->DescribeBusy(internal::StuckWaitWarningPeriod());
          }
        }
        LOGW(CORE) << "[" << stream_id << "]: forced removal from [" << GetName() << "] has waited "
                   << internal::SecondsText(waited) << " for the end-of-stream frame of the stream"
                   << (busy.empty() ? std::string(".") : "; " + busy + ".");
      });
}

std::shared_ptr<SourceHandler> SourceModule::GetSourceHandler(const std::string& stream_id) {
  std::lock_guard<std::mutex> lk(handlers_mutex_);
  auto it = handlers_.find(stream_id);
  return it != handlers_.end() ? it->second : nullptr;
}

bool SourceModule::SendData(std::shared_ptr<ODFrameInfo> data) {
  if (!data) return false;
  // The end-of-stream frame passes even for a removed stream, because a forced removal waits for
  // it to arrive.
  if (!data->IsEos() && IsStreamRemoved(data->stream_id)) return false;
  return TransmitData(std::move(data));
}

// Inside a pipeline the container numbers the streams; otherwise the table shared by modules
// without one does.
uint32_t SourceModule::GetStreamIndex(const std::string& stream_id) {
  RwLockReadGuard guard(container_lock_);
  Pipeline* container = container_.load();
  if (container != nullptr) return container->GetStreamIndex(stream_id);
  return _GetStreamIndex(stream_id);
}

void SourceModule::ReturnStreamIndex(const std::string& stream_id) {
  RwLockReadGuard guard(container_lock_);
  Pipeline* container = container_.load();
  if (container != nullptr) container->ReturnStreamIndex(stream_id);
  // Runs with a container too, since the index may have been taken before the module had one. For
  // an id the table does not hold, the call changes nothing and its -1 is ignored.
  _ReturnStreamIndex(stream_id);
}

}  // namespace ordalo
