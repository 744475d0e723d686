// What each worker thread of a pipeline is doing, so that a wait for a worker
// that does not end (a Process that never returns) can say what it waits for
// instead of hanging without a word. Internal to the library.
#ifndef ORDALO_WORKER_WATCH_H_
#define ORDALO_WORKER_WATCH_H_

#include <ordalo/detail/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ordalo {

class Module;

namespace internal {

// How often a wait on something stuck logs its WARNING; 5 s unless a test
// shortens it. Any thread.
std::chrono::milliseconds StuckWaitWarningPeriod();
// Test hook: sets the period (a zero or negative value restores 5 s).
void SetStuckWaitWarningPeriodForTest(std::chrono::milliseconds period);

// Test hook: with n > 0, the n-th thread the next pipeline Start would create
// (the event bus's, then the workers' in start order) fails as if the system
// had refused it (EAGAIN); 0 switches the hook off. Any thread.
void FailThreadCreationForTest(int n);
// Called by Start before each thread it creates: throws the simulated
// std::system_error when the hook says so.
void MaybeFailThreadCreation();

// Test hook: `hook` runs on the thread of every later Start, at the moment
// the pipeline starts running (frames are taken from then on), before any
// thread is started. An empty function switches it off. Not for use while a
// Start runs.
void SetRunningHookForTest(std::function<void()> hook);
// Called by Start at that moment.
void RunRunningHook();

// One worker's state. Written by its own thread, read by the thread that
// waits for it or describes it.
struct WorkerSlot {
  std::string module_name;
  uint32_t index = 0;
  // While the worker is in Process: the stream id of that frame (which the
  // worker holds alive meanwhile) and when the call began, set and cleared
  // by the worker without a lock. A reader copies the id under busy_mutex
  // with `reading` raised; a worker that clears the id while a reader is at
  // it waits for that lock before it lets the frame go. So the worker pays
  // for the lock only when someone is looking.
  std::mutex busy_mutex;
  std::atomic<bool> reading{false};
  std::atomic<const std::string*> stream_id{nullptr};
  std::atomic<std::chrono::steady_clock::rep> since{0};
  // The inline module whose Process the worker runs for the frame of its own
  // module (set with stream_id), or null while that is its own module's.
  std::atomic<const Module*> inline_module{nullptr};
  // Guest slots only (see GuestScope): the guest scopes its thread is in,
  // and whether the thread that had the slot has ended.
  std::atomic<int> active{0};
  std::atomic<bool> free{false};
  // Guarded by WorkerWatch::mutex_, which the annotations cannot name from here.
  bool exited = false;
};

class WorkerWatch {
 public:
  // A slot for a worker about to be started; owned by the watch until Clear.
  WorkerSlot* Add(const std::string& module_name, uint32_t index);
  // Forgets every slot; only once their threads are joined.
  void Clear();

  // Runs `body` on the calling thread as the worker of `slot`: its frames are
  // reported busy through ProcessingMark, and its end wakes WaitForExit.
  void RunAs(WorkerSlot* slot, const std::function<void()>& body);

  // Waits until the worker of `slot` has ended. While it waits, every
  // StuckWaitWarningPeriod() it logs a WARNING that starts with `who` (e.g.
  // "Pipeline[p]: Stop") and names the module, the worker, its stream and
  // how long it has waited.
  void WaitForExit(WorkerSlot* slot, const std::string& who);
  // WaitForExit for every slot, in the order they were added.
  void WaitForAll(const std::string& who);
  // For a slot whose thread could not be started.
  void MarkExited(WorkerSlot* slot);

  // An inline module running on a thread that is none of the pipeline's
  // workers (a source's stream thread, a module's own thread): Stop cannot
  // join such a thread, so it waits until none is inside an inline run.
  // Each such thread gets a slot of its own for the pipeline, kept for the
  // thread's lifetime and reused after it ends, so that a run costs the
  // thread two atomic operations on its own slot and no shared lock; while
  // the scope lasts the slot is the thread's worker slot, and ProcessingMark
  // works as on a worker. Scopes nest.
  class GuestScope {
   public:
    // Enters unless `running` is false. Stop clears its flag before it
    // waits for the guests, so no run it does not see can start.
    GuestScope(WorkerWatch* watch, const std::atomic<bool>& running);
    ~GuestScope();
    GuestScope(const GuestScope&) = delete;
    GuestScope& operator=(const GuestScope&) = delete;
    // False when the pipeline no longer runs.
    bool entered() const { return slot_ != nullptr; }

   private:
    WorkerWatch* watch_;
    WorkerSlot* slot_ = nullptr;
    WorkerSlot* outer_slot_ = nullptr;  // the thread's worker slot before
  };
  // Waits until no thread is inside a guest scope, with a WARNING every
  // StuckWaitWarningPeriod() that starts with `who` for each one still in.
  void WaitForGuests(const std::string& who);

  // "module [m] worker i has been in Process with a frame of stream [s] for
  // x s" for every worker busy that long at least ("inline module [n] on
  // worker i of module [m] has been ..." while it runs an inline module's
  // Process, "inline module [n] has been ..." for a guest run), joined by
  // "; "; empty when none is.
  std::string DescribeBusy(std::chrono::milliseconds at_least);

  // Marks the calling worker busy with a frame of `stream_id` (which must
  // outlive the mark) since `now`, for its lifetime, in Process of its own
  // module or of `inline_module`; nothing on a thread that is no worker.
  // Marks nest: an inline module's mark inside its upstream module's puts
  // the outer one back when it ends.
  class ProcessingMark {
   public:
    ProcessingMark(const std::string& stream_id, std::chrono::steady_clock::time_point now,
                   const Module* inline_module = nullptr);
    ~ProcessingMark();
    ProcessingMark(const ProcessingMark&) = delete;
    ProcessingMark& operator=(const ProcessingMark&) = delete;

   private:
    WorkerSlot* slot_;
    const std::string* outer_stream_id_ = nullptr;
    std::chrono::steady_clock::rep outer_since_ = 0;
    const Module* outer_module_ = nullptr;
  };

 private:
  void WaitForExit(WorkerSlot* slot, const std::string& who,
                   std::chrono::steady_clock::time_point start);

  std::mutex mutex_;  // also guards the exited flag of every slot
  std::condition_variable exited_cond_;
  std::vector<std::unique_ptr<WorkerSlot>> slots_ ORDALO_GUARDED_BY(mutex_);

  // The calling thread's guest slot of this watch, made or reused.
  WorkerSlot* GuestSlot();

  // Tells apart watches that follow one another at the same address, for
  // the threads' caches of their slots.
  const uint64_t generation_;
  std::mutex guests_mutex_;
  std::condition_variable guests_cond_;
  // Shared with the caches of the threads that use them, which may outlive
  // the watch.
  std::vector<std::shared_ptr<WorkerSlot>> guests_ ORDALO_GUARDED_BY(guests_mutex_);
  std::atomic<bool> guests_awaited_{false};

 public:
  WorkerWatch();
};

// "12.3 s": durations in WARNINGs.
std::string SecondsText(std::chrono::steady_clock::duration d);

}  // namespace internal
}  // namespace ordalo

#endif  // ORDALO_WORKER_WATCH_H_
