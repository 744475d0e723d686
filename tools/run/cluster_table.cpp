/*
 * Turns the text a cluster is configured with into checked values, and ranks workers for a camera
 * by hashing. The parsers write their result only after every check has passed; a failure fills
 * `*error` and leaves the output as it was. CameraValue runs whatever it builds through
 * ParseCamera, so an entry is accepted under the same rules a worker reads it with. PickOwner
 * scores each candidate with RendezvousWeight and keeps no state between calls.
 */
#include "cluster_table.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdlib>

namespace ordalo {
namespace run {

namespace {

// The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be. Since
// ':' is refused, the first ':' of a key always ends the cluster's name.
bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

std::string JsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Each step can be undone, so two different hashes never become equal here.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

bool ParseClusterUrl(const std::string& text, ClusterAddress* out, std::string* error) {
  static const std::string kScheme = "redis://";
  const std::string form = "; expected redis://HOST:PORT/NAME";
  if (text.compare(0, kScheme.size(), kScheme) != 0) {
    *error = "cluster URL '" + text + "' does not start with redis://" + form;
    return false;
  }
  const std::string rest = text.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash + 1 >= rest.size()) {
    *error = "cluster URL '" + text + "' names no cluster" + form;
    return false;
  }
  std::string host = rest.substr(0, slash);
  const std::string name = rest.substr(slash + 1);
  for (char c : name) {
    if (!NameChar(c)) {
      *error = "cluster name '" + name + "' may hold only letters, digits and ._-";
      return false;
    }
  }
  int port = 6379;
  size_t colon = std::string::npos;
  // The colons inside a bracketed address are not port separators, so only one right after ']'
  // counts: "[::1]:7000" gives port 7000 and, once the brackets are stripped below, host "::1".
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) {
      *error = "cluster URL '" + text + "' has an unclosed [";
      return false;
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') {
        *error = "cluster URL '" + text + "' has text after its address" + form;
        return false;
      }
      colon = close + 1;
    }
  } else {
    colon = host.rfind(':');
  }
  if (colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 10);
    // "6379x" stops at the x, and a number too large for long is clamped by strtol, so it fails
    // the upper bound.
    if (digits.empty() || *end != '\0' || value < 1 || value > 65535) {
      *error = "cluster URL '" + text + "' has no port from 1 to 65535 after ':'";
      return false;
    }
    port = static_cast<int>(value);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    *error = "cluster URL '" + text + "' names no host" + form;
    return false;
  }
  out->host = host;
  out->port = port;
  out->name = name;
  return true;
}

bool ParseCamera(const std::string& id, const std::string& json, Camera* out, std::string* error) {
  rapidjson::Document doc;
  if (doc.Parse(json.c_str(), json.size()).HasParseError() || !doc.IsObject()) {
    *error = "camera [" + id + "] is not a JSON object: " + json;
    return false;
  }
  auto url = doc.FindMember("url");
  if (url == doc.MemberEnd() || !url->value.IsString() || url->value.GetStringLength() == 0) {
    *error = "camera [" + id + "] has no \"url\" text: " + json;
    return false;
  }
  Camera camera;
  camera.id = id;
  // Kept byte for byte: the worker compares it with the table's text to notice a changed entry,
  // and a rewritten form could differ in spacing alone.
  camera.json = json;
  camera.url = url->value.GetString();
  for (const auto& member : doc.GetObject()) {
    const std::string key = member.name.GetString();
    if (key == "url") continue;
    // Strings lose their quotes, other values keep their JSON spelling: {"a": "x", "b": 5, "c":
    // [1, 2]} gives x, 5 and [1,2].
    camera.params[key] =
        member.value.IsString() ? std::string(member.value.GetString()) : JsonText(member.value);
  }
  *out = std::move(camera);
  return true;
}

bool CameraValue(const std::string& id, const std::string& url_or_json, std::string* value,
                 std::string* error) {
  if (id.empty()) {
    *error = "a camera id may not be empty";
    return false;
  }
  std::string json = url_or_json;
  // Only a '{' as the very first character selects JSON. Empty text becomes an empty "url", which
  // ParseCamera then refuses.
  if (url_or_json.empty() || url_or_json[0] != '{') {
    rapidjson::Document doc;
    doc.SetObject();
    doc.AddMember("url", rapidjson::Value(url_or_json.c_str(), doc.GetAllocator()),
                  doc.GetAllocator());
    json = JsonText(doc);
  }
  Camera camera;
  if (!ParseCamera(id, json, &camera, error)) return false;
  *value = json;
  return true;
}

uint64_t RendezvousWeight(const std::string& camera, const std::string& worker) {
  uint64_t hash = 0xcbf29ce484222325ull;
  auto feed = [&hash](const std::string& text) {
    // Unsigned, because a signed char above 0x7f would sign-extend into the upper bits and give
    // other weights on other platforms.
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
  };
  feed(camera);
  // A separator that neither id holds keeps ("ab", "c") apart from ("a", "bc").
  hash ^= 0xff;
  hash *= 0x100000001b3ull;
  feed(worker);
  return Mix(hash);
}

std::string PickOwner(const std::string& camera, const std::vector<std::string>& workers) {
  std::string best;
  uint64_t best_weight = 0;
  for (const std::string& worker : workers) {
    const uint64_t weight = RendezvousWeight(camera, worker);
    // The empty check lets the first worker in even at weight 0. With the tie rule, the order of
    // the list does not matter: weights a=10, b=30, c=20 pick b; without c still b, without b it
    // is c.
    if (best.empty() || weight > best_weight || (weight == best_weight && worker < best)) {
      best = worker;
      best_weight = weight;
    }
  }
  return best;
}

}  // namespace run
}  // namespace ordalo
