// A blocking connection to one Redis server through hiredis, made again on
// the next command after it broke. Not synchronised: one thread uses it.
#ifndef ORDALO_TOOLS_RUN_CLUSTER_REDIS_H_
#define ORDALO_TOOLS_RUN_CLUSTER_REDIS_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

class RedisLink {
 public:
  RedisLink(std::string host, int port);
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
  redisContext* context_ = nullptr;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_CLUSTER_REDIS_H_
