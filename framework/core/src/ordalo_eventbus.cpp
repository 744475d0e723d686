#include <ordalo/ordalo_eventbus.h>
#include <ordalo/ordalo_logging.h>

#include <exception>

namespace ordalo {

EventBus::~EventBus() { Stop(); }

bool EventBus::Start() {
  if (running_.load()) return true;
  // The dispatch thread may have ended by itself (stop event, EVENT_HANDLE_STOP)
  // while the bus was running: it must be joined before a new one starts.
  if (event_thread_.joinable()) event_thread_.join();
  running_.store(true);
  event_thread_ = std::thread(&EventBus::EventLoop, this);
  return true;
}

void EventBus::Stop() {
  if (!running_.load()) return;
  running_.store(false);
  // The dispatch thread (and any PollEvent caller) sees the cleared mark at
  // once instead of at the end of its 100 ms poll.
  queue_.WakeAll();
  test_eventq_.WakeAll();
  if (event_thread_.joinable()) event_thread_.join();
}

uint32_t EventBus::AddBusWatch(BusWatcher func) {
  std::lock_guard<std::mutex> lk(watcher_mtx_);
  bus_watchers_.push_front(std::move(func));
  return static_cast<uint32_t>(bus_watchers_.size());
}

void EventBus::ClearAllWatchers() {
  std::lock_guard<std::mutex> lk(watcher_mtx_);
  bus_watchers_.clear();
}

// The reference outlives the lock: the caller reads the list unguarded, which
// is sound only while no other thread adds or clears watchers.
const std::list<BusWatcher>& EventBus::GetBusWatchers() const ORDALO_NO_THREAD_SAFETY_ANALYSIS {
  std::lock_guard<std::mutex> lk(watcher_mtx_);
  return bus_watchers_;
}

bool EventBus::PostEvent(Event event) {
  if (!running_.load()) {
    LOGW(CORE) << "Post event failed, pipeline not running";
    return false;
  }
  queue_.Push(event);
  if (test_eventq_enabled_.exchange(false)) test_eventq_.Push(event);
  return true;
}

Event EventBus::PollFrom(ThreadSafeQueue<Event>& queue) {
  Event event;
  event.type = EVENT_INVALID;
  while (running_.load()) {
    if (queue.WaitAndTryPop(event, std::chrono::milliseconds(100), running_)) break;
  }
  if (!running_.load()) event.type = EVENT_STOP;
  return event;
}

Event EventBus::PollEvent() { return PollFrom(queue_); }

Event EventBus::PollEventToTest() { return PollFrom(test_eventq_); }

void EventBus::EventLoop() {
  EventHandleFlag flag = EVENT_HANDLE_NULL;
  while (IsRunning()) {
    Event event = PollEvent();
    if (event.type == EVENT_INVALID) {
      LOGI(CORE) << "[EventLoop] event type is invalid";
      break;
    }
    if (event.type == EVENT_STOP) {
      LOGI(CORE) << "[EventLoop] Get stop event";
      break;
    }
    {
      std::lock_guard<std::mutex> lk(watcher_mtx_);
      for (const BusWatcher& watcher : bus_watchers_) {
        try {
          flag = watcher(event);
        } catch (const std::exception& e) {
          LOGE(CORE) << "[EventLoop] a bus watcher threw: " << e.what();
          flag = EVENT_HANDLE_NULL;
        } catch (...) {
          LOGE(CORE) << "[EventLoop] a bus watcher threw";
          flag = EVENT_HANDLE_NULL;
        }
        if (flag == EVENT_HANDLE_INTERCEPTION || flag == EVENT_HANDLE_STOP) break;
      }
    }
    if (flag == EVENT_HANDLE_STOP) break;
  }
  LOGI(CORE) << "Event bus exit.";
}

}  // namespace ordalo
