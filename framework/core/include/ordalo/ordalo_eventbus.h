// Events posted by modules and the pipeline, and the bus that dispatches them
// to watchers on a thread of its own.
#ifndef ORDALO_EVENTBUS_H_
#define ORDALO_EVENTBUS_H_

#include <ordalo/ordalo_common.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace ordalo {

enum EventType : int {
  EVENT_INVALID = 0,  // ends the dispatch thread
  EVENT_ERROR = 1,    // e.g. a module's processing failed
  EVENT_WARNING = 2,
  EVENT_EOS = 3,           // a module has handled the end of a stream
  EVENT_STOP = 4,          // ends the dispatch thread
  EVENT_STREAM_ERROR = 5,  // an error of one stream
};

struct Event {
  EventType type = EVENT_INVALID;
  std::string stream_id;
  std::string message;
  std::string module_name;
  std::thread::id thread_id;
};

// A watcher's answer.
enum EventHandleFlag {
  EVENT_HANDLE_NULL = 0,          // not handled: the next watcher gets the event
  EVENT_HANDLE_INTERCEPTION = 1,  // handled: the remaining watchers do not get it
  EVENT_HANDLE_SYNCED = 2,        // handled: the next watcher still gets it
  EVENT_HANDLE_STOP = 3,          // not passed on, and the dispatch thread ends
};

using BusWatcher = std::function<EventHandleFlag(const Event&)>;

// Queue of events with one dispatch thread. Any thread may post; watchers are
// called on the dispatch thread, newest first, with the watcher list locked:
// a watcher must not add or clear watchers. A watcher that throws is logged
// and treated as answering EVENT_HANDLE_NULL.
//
// States: constructed (not running) -> running (Start) -> possibly dispatch
// ended by EVENT_INVALID, EVENT_STOP or EVENT_HANDLE_STOP while still marked
// running (later posts are queued, not dispatched) -> stopped (Stop).
class EventBus : private NonCopyable {
 public:
  EventBus() = default;
  // Stops the bus first.
  ~EventBus();

  // Marks the bus running and starts the dispatch thread. Always true; a call
  // on a running bus changes nothing.
  bool Start();
  // Clears the running mark, wakes the dispatch thread and joins it.
  void Stop();
  bool IsRunning() const { return running_.load(); }

  // Adds a watcher in front of the others; returns the number of watchers.
  uint32_t AddBusWatch(BusWatcher func);
  void ClearAllWatchers();
  // The watcher list itself; read it only while no thread adds or clears.
  const std::list<BusWatcher>& GetBusWatchers() const;

  // Queues the event. False (with a WARNING) when the bus is not running.
  bool PostEvent(Event event);
  // Waits for the next event while running; an event of type EVENT_STOP once
  // the bus has been stopped.
  Event PollEvent();
  // Like PollEvent, on the copy of the first event ever posted while running.
  Event PollEventToTest();

 private:
  void EventLoop();
  Event PollFrom(ThreadSafeQueue<Event>& queue);

  mutable std::mutex watcher_mtx_;  // held during dispatch
  ThreadSafeQueue<Event> queue_;
  ThreadSafeQueue<Event> test_eventq_;
  // Several threads may post the first event at once: exchanged atomically so
  // that exactly one copy is taken.
  std::atomic<bool> test_eventq_enabled_{true};
  std::list<BusWatcher> bus_watchers_ ORDALO_GUARDED_BY(watcher_mtx_);
  std::thread event_thread_;
  std::atomic<bool> running_{false};
};

}  // namespace ordalo

#endif  // ORDALO_EVENTBUS_H_
