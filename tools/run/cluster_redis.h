// A blocking connection to one Redis server through hiredis, made again on
// the next command after it broke. Not synchronised: one thread uses it.
#ifndef ORDALO_TOOLS_RUN_CLUSTER_REDIS_H_
#define ORDALO_TOOLS_RUN_CLUSTER_REDIS_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster_table.h"

struct redisContext;
struct redisReply;

namespace ordalo {
namespace run {

// One reply, freed with it.
class RedisReply {
 public:
  RedisReply() = default;
  explicit RedisReply(redisReply* reply) : reply_(reply, &Free) {}

  explicit operator bool() const { return reply_ != nullptr; }
  bool IsError() const;
  bool IsNil() const;
  bool IsArray() const;
  // The text of a string, status or error reply; empty for others.
  std::string Text() const;
  long long Integer() const;  // 0 unless an integer reply
  size_t Size() const;        // elements of an array reply
  // Element `i` of an array reply as a view that the reply owns.
  const redisReply* Element(size_t i) const;
  const redisReply* get() const { return reply_.get(); }

  static std::string TextOf(const redisReply* reply);
  static long long IntegerOf(const redisReply* reply);
  static size_t SizeOf(const redisReply* reply);  // 0 unless an array reply
  static const redisReply* ElementOf(const redisReply* reply, size_t i);

 private:
  static void Free(redisReply* reply);
  std::shared_ptr<redisReply> reply_;
};

// The credentials from ORDALO_REDIS_USER and ORDALO_REDIS_PASSWORD, or, when
// `password_file` is given, the password from its first line (read once; a
// file that its group or others may read is refused, as it could have leaked).
// False with the reason in `*error`, which never holds the password.
bool ReadRedisCredentials(const std::string& password_file, RedisCredentials* out,
                          std::string* error);

class RedisLink {
 public:
  // With a password, every connection is authenticated before its first command.
  RedisLink(std::string host, int port, RedisCredentials credentials = {});
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Sends one command and waits at most `timeout` (for the connection too,
  // when there is none). A reply (which may be an error reply), or none with
  // the reason in `*error` when the server could not be reached or did not
  // answer in time; the connection is dropped then.
  RedisReply Command(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                     std::string* error);
  bool connected() const { return context_ != nullptr; }
  void Drop();

 private:
  bool Connect(std::chrono::milliseconds timeout, std::string* error);

  const std::string host_;
  const int port_;
  const RedisCredentials credentials_;
  redisContext* context_ = nullptr;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_CLUSTER_REDIS_H_
