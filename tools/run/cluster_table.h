// What the workers of a cluster agree on without talking to each other: where
// the cluster lives (its Redis URL), what a camera of its table is, and which
// live worker owns each camera (rendezvous hashing: every worker computes the
// same answer from the same list).
#ifndef ORDALO_TOOLS_RUN_CLUSTER_TABLE_H_
#define ORDALO_TOOLS_RUN_CLUSTER_TABLE_H_

#include <ordalo/ordalo_common.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ordalo {
namespace run {

// What a connection to Redis sends with AUTH, never part of the URL and never
// logged. No password: no AUTH. No user: Redis's "default" user.
struct RedisCredentials {
  std::string user;
  std::string password;
};

// redis://HOST:PORT/NAME: the Redis server and the cluster's name, which
// prefixes every key of the cluster ("NAME:cameras", ...).
struct ClusterAddress {
  std::string host;
  int port = 6379;
  std::string name;
  RedisCredentials credentials;
  std::string Key(const std::string& suffix) const { return name + ":" + suffix; }
  std::string Endpoint() const { return host + ":" + std::to_string(port); }
};

// Reads "redis://HOST[:PORT]/NAME"; false with the reason in `*error`. NAME
// is letters, digits and "._-"; HOST a name or an address ([...] for IPv6).
bool ParseClusterUrl(const std::string& text, ClusterAddress* out, std::string* error);

// One camera of the table: field `id` of "NAME:cameras", its value a JSON
// object with "url" and, optionally, parameters of its own for the source.
struct Camera {
  std::string id;
  std::string url;
  ModuleParamSet params;  // every other member, as a graph file would spell it
  std::string json;       // the value as the table holds it
};

// Reads one entry of the table; false with the reason in `*error`.
bool ParseCamera(const std::string& id, const std::string& json, Camera* out, std::string* error);

// The table's value for `--camera-add ID URL_OR_JSON`: URL_OR_JSON itself when it is a JSON
// object (checked), else {"url": URL_OR_JSON}. False with the reason in `*error`.
bool CameraValue(const std::string& id, const std::string& url_or_json, std::string* value,
                 std::string* error);

// The weight of `worker` for `camera`: 64-bit FNV-1a over both, finished
// with splitmix64's mixer so that close ids give unrelated weights. The same
// on every machine and in every build.
uint64_t RendezvousWeight(const std::string& camera, const std::string& worker);

// The worker of `workers` with the highest weight for `camera` (ties go to
// the smaller id); empty when there is none. Losing or adding one worker
// moves only the cameras that worker loses or wins.
std::string PickOwner(const std::string& camera, const std::vector<std::string>& workers);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_CLUSTER_TABLE_H_
