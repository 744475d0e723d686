#include "cluster_redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>

namespace ordalo {
namespace run {

namespace {

timeval TimevalOf(std::chrono::milliseconds timeout) {
  const long long ms = std::max<long long>(1, timeout.count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

}  // namespace

void RedisReply::Free(redisReply* reply) {
  if (reply != nullptr) freeReplyObject(reply);
}

bool RedisReply::IsError() const { return reply_ && reply_->type == REDIS_REPLY_ERROR; }
bool RedisReply::IsNil() const { return reply_ && reply_->type == REDIS_REPLY_NIL; }
bool RedisReply::IsArray() const { return reply_ && reply_->type == REDIS_REPLY_ARRAY; }
std::string RedisReply::Text() const { return TextOf(reply_.get()); }
long long RedisReply::Integer() const { return IntegerOf(reply_.get()); }
size_t RedisReply::Size() const { return IsArray() ? reply_->elements : 0; }

const redisReply* RedisReply::Element(size_t i) const {
  return i < Size() ? reply_->element[i] : nullptr;
}

std::string RedisReply::TextOf(const redisReply* reply) {
  if (reply == nullptr) return "";
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS ||
      reply->type == REDIS_REPLY_ERROR) {
    return std::string(reply->str, reply->len);
  }
  return "";
}

long long RedisReply::IntegerOf(const redisReply* reply) {
  return reply != nullptr && reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
}

size_t RedisReply::SizeOf(const redisReply* reply) {
  return reply != nullptr && reply->type == REDIS_REPLY_ARRAY ? reply->elements : 0;
}

const redisReply* RedisReply::ElementOf(const redisReply* reply, size_t i) {
  return i < SizeOf(reply) ? reply->element[i] : nullptr;
}

RedisLink::RedisLink(std::string host, int port) : host_(std::move(host)), port_(port) {}

RedisLink::~RedisLink() { Drop(); }

void RedisLink::Drop() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

bool RedisLink::Connect(std::chrono::milliseconds timeout, std::string* error) {
  redisContext* context = redisConnectWithTimeout(host_.c_str(), port_, TimevalOf(timeout));
  if (context == nullptr) {
    *error = "out of memory";
    return false;
  }
  if (context->err != 0) {
    *error = context->errstr;
    redisFree(context);
    return false;
  }
  context_ = context;
  return true;
}

RedisReply RedisLink::Command(const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, std::string* error) {
  if (context_ == nullptr && !Connect(timeout, error)) return RedisReply();
  if (redisSetTimeout(context_, TimevalOf(timeout)) != REDIS_OK) {
    *error = context_->errstr[0] != '\0' ? context_->errstr : "cannot set the timeout";
    Drop();
    return RedisReply();
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  void* reply =
      redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (reply == nullptr) {
    // A broken or timed-out connection cannot be used again.
    *error = context_->err != 0 ? context_->errstr : "no reply";
    if (*error == "Resource temporarily unavailable") *error = "no reply in time";
    Drop();
    return RedisReply();
  }
  return RedisReply(static_cast<redisReply*>(reply));
}

}  // namespace run
}  // namespace ordalo
