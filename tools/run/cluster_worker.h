// One worker of a cluster: holds its lease in Redis, watches the live
// workers and the camera table, and runs the cameras that rendezvous hashing
// gives it, each only after it has won the camera's owner key.
//
// Keys, under the cluster's name N:
//   N:cameras         hash: camera id -> {"url": ..., parameters}
//   N:workers         set of worker ids that joined (pruned of dead ones)
//   N:worker:ID       the lease of worker ID: a token, with the TTL
//   N:owner:CAM       the owner of camera CAM: "GENERATION WORKER", the TTL
//   N:generations     hash: camera id -> its last generation
//   N:last_owner      hash: camera id -> the worker that took it last
//
// A worker renews its lease and owner keys at a third of the TTL and looks
// at the table and the workers about every tenth of it (at most every 500
// ms), with one script call that also carries the renewals: a dead worker's
// cameras start elsewhere within TTL + one look + their start.
// It counts its keys lost a tenth of the TTL before they can have expired
// (measured from the renewal's sending, on a clock that runs through a
// suspend) and stops their cameras then, before anything else, whether Redis
// is away, the worker was frozen or its renewal was late; so no camera runs
// on two workers at once. Every command, and every change of ownership, is
// made on the worker's own thread.
#ifndef ORDALO_TOOLS_RUN_CLUSTER_WORKER_H_
#define ORDALO_TOOLS_RUN_CLUSTER_WORKER_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/ordalo_eventbus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster_redis.h"
#include "cluster_table.h"

namespace ordalo {
namespace frames {
class StreamControl;
}  // namespace frames

namespace run {

// The type of the event posted on a pipeline's bus for each change of a
// camera's owner: a value the library's own watch passes by.
constexpr EventType kEventOwnerChanged = static_cast<EventType>(64);

// Where a worker runs its cameras.
class CameraHost {
 public:
  virtual ~CameraHost();
  // Starts `camera`; false when it cannot (the host said why).
  virtual bool StartCamera(const Camera& camera) = 0;
  // Stops every camera of `ids` at once; returns when none runs any more.
  virtual void StopCameras(const std::vector<std::string>& ids) = 0;
  // Camera `camera` went from worker `from` to worker `to` (either may be
  // empty: none); `worker` is the one that saw it.
  virtual void OwnerChanged(const std::string& /*worker*/, const std::string& /*camera*/,
                            const std::string& /*from*/, const std::string& /*to*/) {}
};

// Runs the cameras on a source's run-time streams (the stream id is the
// camera id) and posts each change of owner on `bus` (may be null) as a
// kEventOwnerChanged event: the camera as its stream id, module "cluster",
// the message "worker [W]: camera [C] from [A] to [B]".
class StreamCameras : public CameraHost {
 public:
  StreamCameras(frames::StreamControl* control, EventBus* bus) : control_(control), bus_(bus) {}
  bool StartCamera(const Camera& camera) override;
  void StopCameras(const std::vector<std::string>& ids) override;
  void OwnerChanged(const std::string& worker, const std::string& camera, const std::string& from,
                    const std::string& to) override;

 private:
  frames::StreamControl* const control_;
  EventBus* const bus_;
};

struct ClusterOptions {
  ClusterAddress address;
  std::string worker_id;  // empty: host name + "-" + pid
  std::chrono::milliseconds ttl{5000};
};

// The worker id by default: the host name and the process id.
std::string DefaultWorkerId();

class ClusterWorker {
 public:
  // What the worker holds, as of its last look.
  struct Status {
    std::string worker_id;
    std::vector<std::string> cameras;  // the cameras it runs, sorted
    size_t workers = 0;                // live workers it saw, itself included
    bool reachable = false;            // its last command reached Redis
  };

  // `host` must outlive the worker.
  ClusterWorker(ClusterOptions options, CameraHost* host);
  // Stop.
  ~ClusterWorker();
  ClusterWorker(const ClusterWorker&) = delete;
  ClusterWorker& operator=(const ClusterWorker&) = delete;

  // Starts the worker's thread; it connects, joins and takes its cameras.
  void Start();
  // Leaves the cluster: stops every camera, then gives its keys up so that
  // the others take its cameras at once. Idempotent.
  void Stop();

  Status GetStatus() const;
  const std::string& worker_id() const { return options_.worker_id; }

 private:
  using Time = std::chrono::nanoseconds;  // on CLOCK_BOOTTIME
  static Time Now();

  struct Held {
    Camera camera;
    std::string owner_value;  // "GENERATION WORKER"
  };

  void Run();
  // One look: join if need be, renew, compare, stop and start. False when
  // Redis did not answer.
  bool Tick();
  bool Join();
  // Stops the cameras of `ids` (held ones) and forgets them; `to` names the
  // next owner of each (empty: none). Then, with `release` and Redis
  // answering, deletes those of their keys that are still its own.
  void Drop(const std::vector<std::string>& ids, const std::map<std::string, std::string>& to,
            bool release, const std::string& why);
  // Stops everything held when its keys may have expired. True when it did.
  bool DropIfExpired();
  void Claim(const Camera& camera);
  RedisReply Eval(const char* script, std::vector<std::string> args, std::string* error);
  std::chrono::milliseconds CommandTimeout() const;
  void Publish();
  bool Stopping();

  ClusterOptions options_;
  CameraHost* const host_;
  const std::string token_;
  const std::chrono::milliseconds poll_;
  const std::chrono::milliseconds margin_;

  // The worker thread's own state.
  RedisLink redis_;
  bool joined_ = false;
  bool reachable_ = false;
  bool ever_reached_ = false;
  bool outage_logged_ = false;
  bool id_taken_logged_ = false;
  Time valid_until_{0};  // the keys held count as ours until then
  Time last_renew_{0};
  Time away_since_{0};
  std::chrono::milliseconds backoff_{0};
  std::map<std::string, Held> held_;
  std::vector<std::string> live_;
  // Cameras that did not start, with the value they had: not tried again
  // until their value changes.
  std::map<std::string, std::string> refused_;
  std::map<std::string, std::string> bad_entries_;  // the same for entries that do not parse

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ ORDALO_GUARDED_BY(mutex_) = false;
  Status status_ ORDALO_GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_CLUSTER_WORKER_H_
