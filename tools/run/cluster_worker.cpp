#include "cluster_worker.h"

#include <ordalo/frames/stream_control.h>
#include <ordalo/ordalo_logging.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <set>

namespace ordalo {
namespace run {

namespace {

using std::chrono::milliseconds;

// Every script runs whole, with nothing in between: the checks and what they
// guard are one step. Keys are made from the cluster's name (ARGV[1]), which
// a single Redis server allows.

// ARGV: name, worker, token, ttl. 1 joined, 0 the id is held by another token.
const char kJoin[] = R"(
local lease = ARGV[1] .. ':worker:' .. ARGV[2]
local cur = redis.call('GET', lease)
if cur and cur ~= ARGV[3] then return 0 end
redis.call('SET', lease, ARGV[3], 'PX', ARGV[4])
redis.call('SADD', ARGV[1] .. ':workers', ARGV[2])
return 1
)";

// ARGV: name, worker, token, ttl, renew (1/0), then camera, owner value
// pairs. {lease (1 held, 0 gone, -1 another's), {1/0 per camera still ours},
// live workers, the camera table as HGETALL gives it}.
const char kTick[] = R"(
local p = ARGV[1]
local lease = p .. ':worker:' .. ARGV[2]
local state = 0
local cur = redis.call('GET', lease)
if cur == ARGV[3] then
  state = 1
  if ARGV[5] == '1' then redis.call('PEXPIRE', lease, ARGV[4]) end
elseif cur then
  state = -1
end
local held = {}
for i = 6, #ARGV, 2 do
  local key = p .. ':owner:' .. ARGV[i]
  if state == 1 and redis.call('GET', key) == ARGV[i + 1] then
    if ARGV[5] == '1' then redis.call('PEXPIRE', key, ARGV[4]) end
    held[#held + 1] = 1
  else
    held[#held + 1] = 0
  end
end
local live = {}
for _, w in ipairs(redis.call('SMEMBERS', p .. ':workers')) do
  if redis.call('EXISTS', p .. ':worker:' .. w) == 1 then
    live[#live + 1] = w
  else
    redis.call('SREM', p .. ':workers', w)
  end
end
return {state, held, live, redis.call('HGETALL', p .. ':cameras')}
)";

// ARGV: name, worker, token, ttl, camera. {1, owner value, previous owner}
// when won; {0, current owner value, ''} when held; {-1, '', ''} without a
// lease.
const char kClaim[] = R"(
local p = ARGV[1]
if redis.call('GET', p .. ':worker:' .. ARGV[2]) ~= ARGV[3] then return {-1, '', ''} end
local key = p .. ':owner:' .. ARGV[5]
local cur = redis.call('GET', key)
if cur then return {0, cur, ''} end
local gen = redis.call('HINCRBY', p .. ':generations', ARGV[5], 1)
local value = gen .. ' ' .. ARGV[2]
redis.call('SET', key, value, 'PX', ARGV[4])
local prev = redis.call('HGET', p .. ':last_owner', ARGV[5]) or ''
redis.call('HSET', p .. ':last_owner', ARGV[5], ARGV[2])
return {1, value, prev}
)";

// ARGV: name, then camera, owner value pairs: each key deleted only while it
// still holds that value. The number deleted.
const char kRelease[] = R"(
local n = 0
for i = 2, #ARGV, 2 do
  local key = ARGV[1] .. ':owner:' .. ARGV[i]
  if redis.call('GET', key) == ARGV[i + 1] then
    redis.call('DEL', key)
    n = n + 1
  end
end
return n
)";

// ARGV: name, worker, token. The lease, when still this worker's.
const char kLeave[] = R"(
local lease = ARGV[1] .. ':worker:' .. ARGV[2]
if redis.call('GET', lease) == ARGV[3] then
  redis.call('DEL', lease)
  redis.call('SREM', ARGV[1] .. ':workers', ARGV[2])
  return 1
end
return 0
)";

std::string NewToken() {
  std::random_device random;
  const uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
  char text[24];
  std::snprintf(text, sizeof(text), "%016" PRIx64, value);
  return text;
}

std::string Named(const std::string& worker) {
  return worker.empty() ? std::string("none") : "[" + worker + "]";
}

std::string Millis(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
}

// A tenth of the TTL, at most 500 ms, shortened so that a whole number of
// looks makes the renewal period (a third of the TTL): renewals ride on
// looks and come on time.
milliseconds PollOf(milliseconds ttl) {
  const milliseconds renewal = ttl / 3;
  const milliseconds most = std::max(milliseconds(20), std::min(ttl / 10, milliseconds(500)));
  const int64_t looks = (renewal.count() + most.count() - 1) / most.count();
  return std::max(milliseconds(10), milliseconds(renewal.count() / std::max<int64_t>(1, looks)));
}

}  // namespace

CameraHost::~CameraHost() = default;

bool StreamCameras::StartCamera(const Camera& camera) {
  return control_->AddStream(camera.id, camera.url, camera.params);
}

void StreamCameras::StopCameras(const std::vector<std::string>& ids) {
  if (ids.size() == 1) {
    control_->RemoveStream(ids[0]);
    return;
  }
  // Each removal marks its stream first and then waits for its end: side by
  // side, none runs on while another is being waited for.
  std::vector<std::thread> removals;
  for (const std::string& id : ids) {
    removals.emplace_back([this, id] { control_->RemoveStream(id); });
  }
  for (std::thread& removal : removals) removal.join();
}

void StreamCameras::OwnerChanged(const std::string& worker, const std::string& camera,
                                 const std::string& from, const std::string& to) {
  if (bus_ == nullptr || !bus_->IsRunning()) return;
  Event event;
  event.type = kEventOwnerChanged;
  event.stream_id = camera;
  event.module_name = "cluster";
  event.message =
      "worker [" + worker + "]: camera [" + camera + "] from " + Named(from) + " to " + Named(to);
  event.thread_id = std::this_thread::get_id();
  bus_->PostEvent(event);
}

std::string DefaultWorkerId() {
  char host[256] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof(host), "worker");
  }
  return std::string(host) + "-" + std::to_string(getpid());
}

ClusterWorker::ClusterWorker(ClusterOptions options, CameraHost* host)
    : options_(std::move(options)),
      host_(host),
      token_(NewToken()),
      poll_(PollOf(options_.ttl)),
      margin_(options_.ttl / 10),
      redis_(options_.address.host, options_.address.port, options_.address.credentials) {
  if (options_.worker_id.empty()) options_.worker_id = DefaultWorkerId();
  std::lock_guard<std::mutex> lock(mutex_);
  status_.worker_id = options_.worker_id;
}

ClusterWorker::~ClusterWorker() { Stop(); }

ClusterWorker::Time ClusterWorker::Now() {
  // Runs on while the machine sleeps, as the keys' TTLs do on the server.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void ClusterWorker::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread(&ClusterWorker::Run, this);
}

void ClusterWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ClusterWorker::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

ClusterWorker::Status ClusterWorker::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void ClusterWorker::Publish() {
  Status status;
  status.worker_id = options_.worker_id;
  for (const auto& entry : held_) status.cameras.push_back(entry.first);
  status.workers = live_.size();
  status.reachable = reachable_;
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = std::move(status);
}

void ClusterWorker::Run() {
  LOGI(CLUSTER) << "worker [" << options_.worker_id << "] of cluster [" << options_.address.name
                << "] at " << options_.address.Endpoint() << ", lease " << options_.ttl.count()
                << " ms";
  while (!Stopping()) {
    // First, also after the process was frozen: nothing runs on keys that
    // may have expired.
    DropIfExpired();
    const bool answered = Tick();
    Publish();
    milliseconds wait = poll_;
    if (answered || !held_.empty()) {
      // While cameras are held, their keys are renewed at the usual pace.
      backoff_ = milliseconds(0);
    } else {
      const milliseconds most = std::max(options_.ttl, milliseconds(1000));
      backoff_ = backoff_.count() == 0 ? poll_ : std::min(backoff_ * 2, most);
      wait = backoff_;
    }
    if (!held_.empty()) {
      const auto left = std::chrono::duration_cast<milliseconds>(valid_until_ - Now());
      wait = std::max(milliseconds(0), std::min(wait, left + milliseconds(1)));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, wait, [this]() ORDALO_REQUIRES(mutex_) { return stop_; });
  }
  // Leaving: the cameras stop here, and their keys go, so that the others
  // take them at once instead of after the TTL.
  std::vector<std::string> ids;
  for (const auto& entry : held_) ids.push_back(entry.first);
  Drop(ids, {}, true, "the worker is leaving");
  if (joined_ && reachable_) {
    std::string error;
    Eval(kLeave, {options_.address.name, options_.worker_id, token_}, &error);
  }
  joined_ = false;
}

milliseconds ClusterWorker::CommandTimeout() const {
  milliseconds timeout = std::max(milliseconds(50), std::min(options_.ttl / 5, milliseconds(2000)));
  if (!held_.empty()) {
    // No answer is waited for beyond the moment the cameras must stop.
    const auto left = std::chrono::duration_cast<milliseconds>(valid_until_ - Now());
    timeout = std::max(milliseconds(1), std::min(timeout, left));
  }
  return timeout;
}

RedisReply ClusterWorker::Eval(const char* script, std::vector<std::string> args,
                               std::string* error) {
  args.insert(args.begin(), {"EVAL", script, "0"});
  RedisReply reply = redis_.Command(args, CommandTimeout(), error);
  if (reply && reply.IsError()) {
    *error = "Redis refused a script: " + reply.Text();
    LOGE(CLUSTER) << "worker [" << options_.worker_id << "]: " << *error;
    return RedisReply();
  }
  reachable_ = static_cast<bool>(reply);
  if (!reply) {
    // One line per outage.
    if (!outage_logged_) {
      outage_logged_ = true;
      away_since_ = Now();
      const std::string where = "worker [" + options_.worker_id + "]: ";
      if (!ever_reached_) {
        LOGE(CLUSTER) << where << "cannot reach Redis at " << options_.address.Endpoint() << ": "
                      << *error << "; retrying with back-off";
      } else if (!held_.empty()) {
        LOGW(CLUSTER) << where << "lost Redis at " << options_.address.Endpoint() << ": " << *error
                      << "; keeping its " << held_.size() << " cameras for at most "
                      << Millis(valid_until_ - Now());
      } else {
        LOGW(CLUSTER) << where << "lost Redis at " << options_.address.Endpoint() << ": " << *error
                      << "; retrying with back-off";
      }
    }
    return reply;
  }
  if (outage_logged_) {
    LOGW(CLUSTER) << "worker [" << options_.worker_id << "]: reached Redis at "
                  << options_.address.Endpoint() << " after " << Millis(Now() - away_since_);
    outage_logged_ = false;
  }
  ever_reached_ = true;
  return reply;
}

bool ClusterWorker::Join() {
  const Time sent = Now();
  std::string error;
  RedisReply reply = Eval(
      kJoin,
      {options_.address.name, options_.worker_id, token_, std::to_string(options_.ttl.count())},
      &error);
  if (!reply) return false;
  if (reply.Integer() != 1) {
    if (id_taken_logged_) return false;
    id_taken_logged_ = true;
    LOGW(CLUSTER) << "worker id [" << options_.worker_id
                  << "] holds a lease of another process (or of an earlier one that ended "
                     "without leaving): waiting for it to run out";
    return false;
  }
  joined_ = true;
  id_taken_logged_ = false;
  last_renew_ = sent;
  valid_until_ = sent + options_.ttl - margin_;
  LOGI(CLUSTER) << "worker [" << options_.worker_id << "] joined cluster [" << options_.address.name
                << "]";
  return true;
}

bool ClusterWorker::DropIfExpired() {
  if (held_.empty() || Now() < valid_until_) return false;
  std::vector<std::string> ids;
  for (const auto& entry : held_) ids.push_back(entry.first);
  LOGW(CLUSTER) << "worker [" << options_.worker_id << "]: its keys were not renewed for "
                << Millis(Now() - last_renew_) << " (lease " << options_.ttl.count()
                << " ms): stopping its " << ids.size() << " cameras";
  Drop(ids, {}, true, "its keys may have expired");
  return true;
}

void ClusterWorker::Drop(const std::vector<std::string>& ids,
                         const std::map<std::string, std::string>& to, bool release,
                         const std::string& why) {
  if (ids.empty()) return;
  host_->StopCameras(ids);
  // Deleting a key only while it holds this worker's own value and
  // generation is safe whenever it comes; without it, the worker's own stale
  // keys would keep the cameras from it until they expire.
  if (release && reachable_) {
    std::vector<std::string> args = {options_.address.name};
    for (const std::string& id : ids) {
      args.push_back(id);
      args.push_back(held_[id].owner_value);
    }
    std::string error;
    Eval(kRelease, args, &error);  // what is not deleted expires
  }
  for (const std::string& id : ids) {
    auto next = to.find(id);
    const std::string next_owner = next != to.end() ? next->second : std::string();
    LOGI(CLUSTER) << "camera [" << id << "]: from [" << options_.worker_id << "] to "
                  << Named(next_owner) << " (" << why << ")";
    host_->OwnerChanged(options_.worker_id, id, options_.worker_id, next_owner);
    held_.erase(id);
  }
}

void ClusterWorker::Claim(const Camera& camera) {
  std::string error;
  RedisReply reply = Eval(kClaim,
                          {options_.address.name, options_.worker_id, token_,
                           std::to_string(options_.ttl.count()), camera.id},
                          &error);
  if (!reply || reply.Size() != 3) return;
  const long long won = RedisReply::IntegerOf(reply.Element(0));
  if (won < 0) {
    joined_ = false;
    return;
  }
  if (won == 0) {
    LOGD(CLUSTER) << "worker [" << options_.worker_id << "]: camera [" << camera.id
                  << "] is still held (" << RedisReply::TextOf(reply.Element(1)) << ")";
    return;
  }
  Held held;
  held.camera = camera;
  held.owner_value = RedisReply::TextOf(reply.Element(1));
  const std::string previous = RedisReply::TextOf(reply.Element(2));
  if (!host_->StartCamera(camera)) {
    LOGW(CLUSTER) << "worker [" << options_.worker_id << "]: camera [" << camera.id
                  << "] did not start; it is tried again when its entry changes";
    refused_[camera.id] = camera.json;
    std::string ignored;
    Eval(kRelease, {options_.address.name, camera.id, held.owner_value}, &ignored);
    return;
  }
  held_[camera.id] = std::move(held);
  LOGI(CLUSTER) << "camera [" << camera.id << "]: from " << Named(previous) << " to ["
                << options_.worker_id << "]";
  host_->OwnerChanged(options_.worker_id, camera.id, previous, options_.worker_id);
}

bool ClusterWorker::Tick() {
  if (!joined_ && !Join()) return reachable_;
  const Time sent = Now();
  // Half a look early rather than a look late.
  const bool renew = sent - last_renew_ >= options_.ttl / 3 - poll_ / 2;
  std::vector<std::string> args = {options_.address.name, options_.worker_id, token_,
                                   std::to_string(options_.ttl.count()), renew ? "1" : "0"};
  std::vector<std::string> asked;
  for (const auto& entry : held_) {
    asked.push_back(entry.first);
    args.push_back(entry.first);
    args.push_back(entry.second.owner_value);
  }
  std::string error;
  RedisReply reply = Eval(kTick, args, &error);
  if (!reply) return false;
  if (reply.Size() != 4) {
    LOGE(CLUSTER) << "worker [" << options_.worker_id << "]: an answer of Redis not understood";
    return false;
  }
  const long long lease = RedisReply::IntegerOf(reply.Element(0));
  if (lease == 1 && renew) {
    last_renew_ = sent;
    valid_until_ = sent + options_.ttl - margin_;
  }
  // An answer that came too late renews nothing that can be relied on.
  if (DropIfExpired()) return true;
  if (lease != 1) {
    std::vector<std::string> ids;
    for (const auto& entry : held_) ids.push_back(entry.first);
    if (lease == 0) {
      LOGW(CLUSTER) << "worker [" << options_.worker_id << "]: its lease is gone (expired, or "
                    << "Redis restarted): stopping its " << ids.size()
                    << " cameras and joining again";
      Drop(ids, {}, true, "its lease is gone");
    } else {
      LOGE(CLUSTER) << "worker id [" << options_.worker_id
                    << "] is used by another process: stopping its " << ids.size() << " cameras";
      Drop(ids, {}, true, "its worker id is used by another process");
    }
    joined_ = false;
    return true;
  }

  const redisReply* flags = reply.Element(1);
  std::vector<std::string> lost;
  for (size_t i = 0; i < asked.size(); ++i) {
    const bool ours = RedisReply::IntegerOf(RedisReply::ElementOf(flags, i)) == 1;
    if (!ours) lost.push_back(asked[i]);
  }
  if (!lost.empty()) Drop(lost, {}, false, "its owner key is gone");

  live_.clear();
  const redisReply* workers = reply.Element(2);
  for (size_t i = 0; i < RedisReply::SizeOf(workers); ++i) {
    live_.push_back(RedisReply::TextOf(RedisReply::ElementOf(workers, i)));
  }
  if (std::find(live_.begin(), live_.end(), options_.worker_id) == live_.end()) {
    live_.push_back(options_.worker_id);
  }
  std::map<std::string, std::string> table;
  const redisReply* cameras = reply.Element(3);
  for (size_t i = 0; i + 1 < RedisReply::SizeOf(cameras); i += 2) {
    table[RedisReply::TextOf(RedisReply::ElementOf(cameras, i))] =
        RedisReply::TextOf(RedisReply::ElementOf(cameras, i + 1));
  }

  // What this worker gives up: cameras gone from the table, changed (they
  // start again from their new entry), or now another's.
  std::vector<std::string> give_up;
  std::map<std::string, std::string> next;
  for (const auto& entry : held_) {
    auto found = table.find(entry.first);
    if (found == table.end()) {
      give_up.push_back(entry.first);
    } else if (found->second != entry.second.camera.json) {
      give_up.push_back(entry.first);
      next[entry.first] = options_.worker_id;
    } else {
      const std::string owner = PickOwner(entry.first, live_);
      if (owner != options_.worker_id) {
        give_up.push_back(entry.first);
        next[entry.first] = owner;
      }
    }
  }
  Drop(give_up, next, true, "reassigned");

  for (auto it = refused_.begin(); it != refused_.end();) {
    auto found = table.find(it->first);
    it = found == table.end() || found->second != it->second ? refused_.erase(it) : std::next(it);
  }
  for (auto it = bad_entries_.begin(); it != bad_entries_.end();) {
    auto found = table.find(it->first);
    it = found == table.end() || found->second != it->second ? bad_entries_.erase(it)
                                                             : std::next(it);
  }
  for (const auto& entry : table) {
    if (!joined_ || Stopping()) break;
    if (held_.count(entry.first) != 0 || refused_.count(entry.first) != 0) continue;
    if (PickOwner(entry.first, live_) != options_.worker_id) continue;
    Camera camera;
    std::string why;
    if (!ParseCamera(entry.first, entry.second, &camera, &why)) {
      if (bad_entries_.count(entry.first) == 0) {
        LOGW(CLUSTER) << "worker [" << options_.worker_id
                      << "]: " << options_.address.Key("cameras") << ": " << why;
        bad_entries_[entry.first] = entry.second;
      }
      continue;
    }
    Claim(camera);
  }
  return reachable_;
}

}  // namespace run
}  // namespace ordalo
