/*
 * Runs a mosquitto process for tests and records what a subscriber receives from it. Start picks
 * two ports and Launch writes the configuration, forks, executes the broker and polls until both
 * ports accept; the other broker methods act on the process through signals, with pid_ telling
 * whether there is one. The subscriber's callbacks run on libmosquitto's network thread and hand
 * their results to the test's thread under a mutex, waking it through a condition variable.
 * Restart needs an earlier Start and a broker that is no longer running.
 */
#include "test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace ordalo {
namespace test {

namespace {

constexpr char kMosquitto[] = "/usr/sbin/mosquitto";

// Tests for a listener with a bare TCP connection to loopback, closed at once; no MQTT packet is
// sent.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, which the polling in Pause treats as not yet
// stopped.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void InitLibrary() {
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

}  // namespace

MosquittoBroker::~MosquittoBroker() { Stop(); }

bool MosquittoBroker::Start() {
  // Another process may take a port between our look and the broker's
  // bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeServerPort();
    int side_port = FreeServerPort();
    // Both looks can return the same port, so one more is made. If the ports still clash, or
    // either is 0, the attempt is given up and the next one starts afresh.
    if (side_port == port) side_port = FreeServerPort();
    if (port != 0 && side_port != 0 && side_port != port &&
        Launch(port, side_port, Access::kOpen)) {
      return true;
    }
  }
  return false;
}

// Reuses the recorded ports so that clients can reconnect to the same address; refuses before a
// first Start and while a process is held.
bool MosquittoBroker::Restart(Access access) {
  return port_ != 0 && !running() && Launch(port_, side_port_, access);
}

void MosquittoBroker::WriteConfig(Access access) const {
  std::ofstream out(dir_.File("mosquitto.conf"));
  out << "per_listener_settings true\n"
      << "max_queued_messages 0\n"
      << "persistence false\n";
  // Started as root the broker would switch to the user "mosquitto".
  if (const passwd* pw = ::getpwuid(::geteuid())) out << "user " << pw->pw_name << "\n";
  // With per_listener_settings on, allow_anonymous applies to the listener named above it. That is
  // how kSideOnly closes the first port and leaves the second open.
  out << "listener " << port_ << " 127.0.0.1\n"
      << "allow_anonymous " << (access == Access::kOpen ? "true" : "false") << "\n"
      << "listener " << side_port_ << " 127.0.0.1\n"
      << "allow_anonymous true\n";
}

// The rewritten file keeps both ports and changes the access alone. The call returns once the
// signal is sent, without waiting for the reload.
void MosquittoBroker::Admit() {
  if (pid_ <= 0) return;
  WriteConfig(Access::kOpen);
  ::kill(pid_, SIGHUP);
}

bool MosquittoBroker::Launch(int port, int side_port, Access access) {
  // Both paths are built before the fork, because the child must not allocate memory.
  const std::string conf = dir_.File("mosquitto.conf");
  const std::string log = dir_.File("mosquitto.log");
  // Set before WriteConfig, which reads the ports from the members.
  port_ = port;
  side_port_ = side_port;
  WriteConfig(access);
  // Appending keeps the log of earlier runs across a restart. The descriptor itself closes on
  // exec, while the copies dup2 makes for stdout and stderr stay open.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return false;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the test process
    // has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that, and the child ends itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execl(kMosquitto, kMosquitto, "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid < 0) return false;
  pid_ = pid;
  bool exited = false;
  const bool up = WaitFor([&] {
    int status = 0;
    // A broker that ends early, for instance because its port was taken, stops the wait at once
    // instead of using up the timeout. This call also reaps it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited = true;
      return true;
    }
    return Accepts(port) && Accepts(side_port);
  });
  if (exited || !up) {
    std::cerr << "mosquitto on port " << port << " did not come up:\n" << ReadFile(log);
    if (exited) {
      // Already reaped, so the id may be reused by the system and must not be signalled; Stop is
      // for a process that still runs but never accepted.
      pid_ = -1;
    } else {
      Stop();
    }
    return false;
  }
  return true;
}

void MosquittoBroker::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // Stopped for certain before the test goes on: state T in /proc.
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  // The process name stands in parentheses and may itself contain one, hence the search from the
  // end. In "12 (mosquitto) T 1" the state letter is two characters after the last parenthesis.
  WaitFor([&] {
    const std::string text = ReadFile(stat);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
  });
}

void MosquittoBroker::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// SIGKILL also ends a paused broker, so no SIGCONT is needed first. The blocking waitpid reaps the
// process before pid_ is cleared.
void MosquittoBroker::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void MosquittoBroker::Stop() {
  if (pid_ <= 0) return;
  // A paused broker would not see the SIGTERM.
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A broker that ignores SIGTERM for long is killed.
  if (!WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
               std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

TestSubscriber::TestSubscriber() {
  InitLibrary();
  // A null id with a clean session lets the library generate one, so subscribers do not collide.
  // The object passed here comes back as self in the callbacks.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return;
  mosquitto_connect_callback_set(mosq_, &TestSubscriber::OnConnect);
  mosquitto_subscribe_callback_set(mosq_, &TestSubscriber::OnSubscribe);
  mosquitto_message_callback_set(mosq_, &TestSubscriber::OnMessage);
}

TestSubscriber::~TestSubscriber() {
  if (mosq_ == nullptr) return;
  // Disconnecting first lets the network thread finish, which the unforced loop_stop waits for.
  // Destroying comes last, when no callback can still use this object.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool TestSubscriber::Subscribe(int port, const std::string& filter, int qos) {
  if (mosq_ == nullptr) return false;
  {
    // Stored before connecting, because OnConnect reads both values on the network thread.
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = filter;
    qos_ = qos;
  }
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
  detail::UniqueLock lock(mutex_);
  // The predicate covers an acknowledgement that arrives before the wait begins. A refused
  // connection never subscribes, so it ends in false after the 30 seconds.
  return cv_.wait_for(lock.native(), std::chrono::seconds(30),
                      [&]() ORDALO_REQUIRES(mutex_) { return subscribed_; });
}

// Subscribing from here, not from Subscribe, means that a reconnect subscribes again, which a
// clean session needs. The filter is copied under the lock and the library called after its
// release.
void TestSubscriber::OnConnect(struct mosquitto* mosq, void* self, int rc) {
  auto* me = static_cast<TestSubscriber*>(self);
  std::string filter;
  int qos;
  {
    std::lock_guard<std::mutex> lock(me->mutex_);
    me->connect_rc_ = rc;
    filter = me->filter_;
    qos = me->qos_;
  }
  if (rc == 0) mosquitto_subscribe(mosq, nullptr, filter.c_str(), qos);
}

void TestSubscriber::OnSubscribe(struct mosquitto*, void* self, int, int, const int*) {
  auto* me = static_cast<TestSubscriber*>(self);
  std::lock_guard<std::mutex> lock(me->mutex_);
  me->subscribed_ = true;
  me->cv_.notify_all();
}

void TestSubscriber::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
  auto* me = static_cast<TestSubscriber*>(self);
  ReceivedMessage m;
  m.topic = msg->topic;
  // Copied by length, since the payload may hold zero bytes and the library frees the message
  // after the callback.
  m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  m.qos = msg->qos;
  std::lock_guard<std::mutex> lock(me->mutex_);
  me->messages_.push_back(std::move(m));
  me->cv_.notify_all();
}

// Returns a copy, so the caller can read it while further messages arrive.
std::vector<ReceivedMessage> TestSubscriber::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

size_t TestSubscriber::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

// Returns at once when enough messages are already there, and false if fewer than n have come
// after 60 seconds.
bool TestSubscriber::WaitCount(size_t n) {
  detail::UniqueLock lock(mutex_);
  return cv_.wait_for(lock.native(), std::chrono::seconds(60),
                      [&]() ORDALO_REQUIRES(mutex_) { return messages_.size() >= n; });
}

}  // namespace test
}  // namespace ordalo
