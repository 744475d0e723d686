/*
 * Adds, removes or lists the cameras held in a cluster's Redis hash, one command per call. Adding
 * and removing are a single HSET or HDEL that finishes inside the switch. Listing leaves the
 * switch and joins three sources over the same link: the camera hash, the set of workers with
 * their leases, and an owner key for each camera. The reads are separate commands, so a listing is
 * no atomic snapshot of a changing cluster.
 */
#include "cluster_admin.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "cluster_redis.h"

namespace ordalo {
namespace run {

namespace {

// Applies to each Redis command separately, so a listing with many workers and cameras can take
// far longer in total.
constexpr std::chrono::milliseconds kTimeout(3000);

}  // namespace

int RunCameraCommand(const ClusterAddress& address, const CameraCommand& command, std::string* out,
                     std::string* error) {
  const std::string table = address.Key("cameras");
  std::string value;
  // Checked before any Redis command is sent, so a bad camera gives exit code 2 even when the
  // server is down.
  if (command.kind == CameraCommand::Kind::kAdd &&
      !CameraValue(command.id, command.url_or_json, &value, error)) {
    return 2;
  }
  RedisLink redis(address.host, address.port, address.credentials);
  std::string why;
  // Also serves error replies from a server that did answer; the reason then is Redis's own text
  // instead of the link's.
  auto fail = [&](const std::string& reason) {
    *error = "cannot reach Redis at " + address.Endpoint() + ": " + reason;
    return 1;
  };
  switch (command.kind) {
    case CameraCommand::Kind::kNone:
      return 0;
    case CameraCommand::Kind::kAdd: {
      // HSET answers 1 for a new field and 0 when it overwrites one, which tells "added" from
      // "updated"; both are successes.
      RedisReply reply = redis.Command({"HSET", table, command.id, value}, kTimeout, &why);
      if (!reply || reply.IsError()) return fail(reply ? reply.Text() : why);
      *out = "camera [" + command.id + "] " + (reply.Integer() == 1 ? "added" : "updated") +
             " in " + table + ": " + value + "\n";
      return 0;
    }
    case CameraCommand::Kind::kRemove: {
      RedisReply reply = redis.Command({"HDEL", table, command.id}, kTimeout, &why);
      if (!reply || reply.IsError()) return fail(reply ? reply.Text() : why);
      // HDEL answers with the number of fields removed, so 0 means the ID was not in the table.
      if (reply.Integer() == 0) {
        *error = "no camera [" + command.id + "] in " + table;
        return 1;
      }
      *out = "camera [" + command.id + "] removed from " + table + "\n";
      return 0;
    }
    case CameraCommand::Kind::kList:
      break;
  }
  RedisReply cameras = redis.Command({"HGETALL", table}, kTimeout, &why);
  if (!cameras || cameras.IsError()) return fail(cameras ? cameras.Text() : why);
  std::vector<std::pair<std::string, std::string>> entries;
  // HGETALL returns a flat array of field, value, field, value. With 4 elements i takes 0 and 2;
  // the i + 1 bound keeps the value index inside the array.
  for (size_t i = 0; i + 1 < cameras.Size(); i += 2) {
    entries.emplace_back(RedisReply::TextOf(cameras.Element(i)),
                         RedisReply::TextOf(cameras.Element(i + 1)));
  }
  // Redis promises no order for hash fields; sorting the pairs puts the listing in ID order, the
  // same on each run.
  std::sort(entries.begin(), entries.end());
  // The live workers, as the workers count them: a member whose lease is there.
  RedisReply members = redis.Command({"SMEMBERS", address.Key("workers")}, kTimeout, &why);
  if (!members || members.IsError()) return fail(members ? members.Text() : why);
  size_t live = 0;
  for (size_t i = 0; i < members.Size(); ++i) {
    RedisReply lease =
        redis.Command({"EXISTS", address.Key("worker:" + RedisReply::TextOf(members.Element(i)))},
                      kTimeout, &why);
    if (!lease) return fail(why);
    // Membership in the set alone does not count: of three members with two lease keys present,
    // live ends at 2.
    if (lease.Integer() == 1) ++live;
  }
  std::string text = "cluster [" + address.name + "] at " + address.Endpoint() + ": " +
                     std::to_string(entries.size()) +
                     (entries.size() == 1 ? " camera, " : " cameras, ") + std::to_string(live) +
                     (live == 1 ? " worker\n" : " workers\n");
  for (const auto& entry : entries) {
    RedisReply owner = redis.Command({"GET", address.Key("owner:" + entry.first)}, kTimeout, &why);
    if (!owner) return fail(why);
    // The owner key holds "GENERATION WORKER".
    const std::string held = owner.Text();
    const size_t space = held.find(' ');
    // A missing owner key gives a nil reply, whose text is empty, so no space is found and the
    // owner is "none". "7 alpha" becomes "alpha (generation 7)"; the split is at the first space,
    // so later ones stay in the worker's name.
    const std::string who = space == std::string::npos ? std::string("none")
                                                       : held.substr(space + 1) + " (generation " +
                                                             held.substr(0, space) + ")";
    text += "  " + entry.first + "  " + entry.second + "  owner: " + who + "\n";
  }
  *out = text;
  // The text is handed over only once each lookup has succeeded, so a failure midway leaves no
  // partial listing in the output.
  return 0;
}

}  // namespace run
}  // namespace ordalo
