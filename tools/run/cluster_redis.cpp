/*
 * Reads Redis credentials and runs commands over one blocking hiredis connection. The link
 * connects on the first command, sends AUTH if there is a password, and keeps the context for
 * later commands. A failed exchange drops the context, so the next command connects and
 * authenticates afresh; nothing is resent automatically. The reply accessors turn a missing or
 * wrongly typed reply into an empty string, 0 or null, so callers must test for failure and error
 * replies first.
 */
#include "cluster_redis.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ordalo {
namespace run {

namespace {

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The floor of
// 1 ms matters because a zero socket timeout means waiting forever.
timeval TimevalOf(std::chrono::milliseconds timeout) {
  const long long ms = std::max<long long>(1, timeout.count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

const char* kNoPassword =
    "Redis asks for a password: set ORDALO_REDIS_PASSWORD (and ORDALO_REDIS_USER for an ACL "
    "user) or give --redis-password-file";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

bool ReadRedisCredentials(const std::string& password_file, RedisCredentials* out,
                          std::string* error) {
  // Filled locally and moved out at the end, so a failure leaves the caller's credentials
  // untouched.
  RedisCredentials credentials;
  credentials.user = Env("ORDALO_REDIS_USER");
  credentials.password = Env("ORDALO_REDIS_PASSWORD");
  // The file takes precedence: its password replaces the one from the environment, while the user
  // still comes from the environment.
  if (!password_file.empty()) {
    const std::string where = "Redis password file " + password_file;
    const int fd = open(password_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot open " + where;
      return false;
    }
    struct stat st {};
    // Works on the open descriptor, not the path, so the type and mode checked belong to the very
    // file that is read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      *error = where + " is not a regular file";
      return false;
    }
    // Any group or other permission bit is refused: 0640 & 077 leaves 040, while 0600 leaves 0.
    if ((st.st_mode & 077) != 0) {
      close(fd);
      char mode[8];
      std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *error = where + " may be read by others (mode " + mode +
               "); it must be readable by its owner only (chmod 600)";
      return false;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (n < 0) {
      *error = "cannot read " + where;
      return false;
    }
    // Only the first line counts; without a newline, find gives npos and substr takes the whole
    // text. A file with CRLF endings leaves a trailing '\r', removed next, since it would
    // otherwise be sent as part of the password.
    credentials.password = text.substr(0, text.find('\n'));
    if (!credentials.password.empty() && credentials.password.back() == '\r') {
      credentials.password.pop_back();
    }
    if (credentials.password.empty()) {
      *error = where + " holds no password on its first line";
      return false;
    }
  }
  // Connect sends AUTH only when there is a password, so a user name alone would be silently
  // ignored.
  if (!credentials.user.empty() && credentials.password.empty()) {
    *error = "ORDALO_REDIS_USER needs a password (ORDALO_REDIS_PASSWORD or --redis-password-file)";
    return false;
  }
  *out = std::move(credentials);
  return true;
}

void RedisReply::Free(redisReply* reply) {
  if (reply != nullptr) freeReplyObject(reply);
}

bool RedisReply::IsError() const { return reply_ && reply_->type == REDIS_REPLY_ERROR; }
bool RedisReply::IsNil() const { return reply_ && reply_->type == REDIS_REPLY_NIL; }
bool RedisReply::IsArray() const { return reply_ && reply_->type == REDIS_REPLY_ARRAY; }
std::string RedisReply::Text() const { return TextOf(reply_.get()); }
long long RedisReply::Integer() const { return IntegerOf(reply_.get()); }
size_t RedisReply::Size() const { return IsArray() ? reply_->elements : 0; }

// The pointer belongs to this reply and is valid only while the reply lives. An index out of
// range, or a reply that is no array, gives null, which TextOf and IntegerOf accept.
const redisReply* RedisReply::Element(size_t i) const {
  return i < Size() ? reply_->element[i] : nullptr;
}

std::string RedisReply::TextOf(const redisReply* reply) {
  if (reply == nullptr) return "";
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS ||
      reply->type == REDIS_REPLY_ERROR) {
    // Built from the length, not up to a terminator, so values containing zero bytes survive
    // whole.
    return std::string(reply->str, reply->len);
  }
  return "";
}

long long RedisReply::IntegerOf(const redisReply* reply) {
  // A 0 can mean a real zero or a reply of another type, so it proves nothing until errors are
  // ruled out.
  return reply != nullptr && reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
}

size_t RedisReply::SizeOf(const redisReply* reply) {
  return reply != nullptr && reply->type == REDIS_REPLY_ARRAY ? reply->elements : 0;
}

const redisReply* RedisReply::ElementOf(const redisReply* reply, size_t i) {
  return i < SizeOf(reply) ? reply->element[i] : nullptr;
}

RedisLink::RedisLink(std::string host, int port, RedisCredentials credentials)
    : host_(std::move(host)), port_(port), credentials_(std::move(credentials)) {}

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
  // hiredis reports a failed connection through a context with err set; it still has to be freed,
  // after its message is copied out.
  if (context->err != 0) {
    *error = context->errstr;
    redisFree(context);
    return false;
  }
  context_ = context;
  if (credentials_.password.empty()) return true;
  // Before any other command; a reconnect comes back here too.
  std::vector<const char*> argv = {"AUTH"};
  // Byte lengths run parallel to argv, 4 being that of "AUTH". The result is AUTH password, or
  // AUTH user password when a user is set.
  std::vector<size_t> lengths = {4};
  if (!credentials_.user.empty()) {
    argv.push_back(credentials_.user.data());
    lengths.push_back(credentials_.user.size());
  }
  argv.push_back(credentials_.password.data());
  lengths.push_back(credentials_.password.size());
  if (redisSetTimeout(context_, TimevalOf(timeout)) != REDIS_OK) {
    *error = "cannot set the timeout";
    Drop();
    return false;
  }
  RedisReply reply(static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) {
    *error = context_->err != 0 ? context_->errstr : "no reply";
    // This is the system's text for EAGAIN, which a blocking socket gives when its receive timeout
    // runs out.
    if (*error == "Resource temporarily unavailable") *error = "no reply to AUTH in time";
    Drop();
    return false;
  }
  if (reply.IsError()) {
    // Redis's reply names neither the user nor the password.
    *error = "Redis refused the password (" + reply.Text() + ")";
    // Dropping the context keeps an unauthenticated connection from being reused by the next
    // command.
    Drop();
    return false;
  }
  return true;
}

RedisReply RedisLink::Command(const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, std::string* error) {
  // Connecting, AUTH and the command each get the full timeout, so a first call can last longer
  // than the value given.
  if (context_ == nullptr && !Connect(timeout, error)) return RedisReply();
  if (redisSetTimeout(context_, TimevalOf(timeout)) != REDIS_OK) {
    *error = context_->errstr[0] != '\0' ? context_->errstr : "cannot set the timeout";
    Drop();
    return RedisReply();
  }
  // Arguments go as pointer and length pairs, so spaces or zero bytes in a value cannot split or
  // cut it. The pointers borrow from args, which outlives the call.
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
  // Takes ownership of the raw reply. Error replies other than NOAUTH are returned as they are,
  // with the connection kept, so callers check IsError as well as an empty reply.
  RedisReply answer(static_cast<redisReply*>(reply));
  // A server that wants a password is as good as unreachable: the caller
  // retries, and sees why.
  if (answer.IsError() && answer.Text().rfind("NOAUTH", 0) == 0) {
    *error = kNoPassword;
    Drop();
    return RedisReply();
  }
  return answer;
}

}  // namespace run
}  // namespace ordalo
