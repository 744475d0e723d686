// A real mosquitto broker for tests, started on a free loopback port with a
// configuration of the test's own, and a libmosquitto subscriber that records
// what it receives.
#ifndef ORDALO_BROKER_TESTS_TEST_BROKER_H_
#define ORDALO_BROKER_TESTS_TEST_BROKER_H_

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_util.h"

struct mosquitto;
struct mosquitto_message;

namespace ordalo {
namespace test {

// One mosquitto process: two listeners on free 127.0.0.1 ports, port() for
// the clients under test and side_port() for test subscribers, anonymous
// access, no persistence, no limit on queued messages (a slow subscriber must
// not lose QoS 1 messages in tests that count exact deliveries). The
// destructor kills it, and the process dies with the test process in any case.
class MosquittoBroker {
 public:
  MosquittoBroker() = default;
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Who port() lets in. kSideOnly refuses every client there (CONNACK "not
  // authorised") while side_port() takes subscribers: a test can subscribe
  // to a restarted broker before the client under test may reconnect.
  enum class Access { kOpen, kSideOnly };

  // Starts the broker on free ports and waits until it accepts connections.
  // False (with the broker's own log in the test output) when it cannot.
  bool Start();
  // Starts it again on the ports of the last Start, after Stop or Kill.
  bool Restart(Access access = Access::kOpen);
  // Lets clients in at port() again after Restart(kSideOnly): the broker
  // reloads its configuration (SIGHUP).
  void Admit();
  // Terminates the broker (SIGTERM) and waits for it; nothing when it is not
  // running.
  void Stop();
  // Kills it (SIGKILL), as a crash would, and waits for it.
  void Kill();
  // Freezes the broker (SIGSTOP): connections stay open and nothing is
  // answered, as with a broker that hangs; Resume (SIGCONT) lets it go on.
  void Pause();
  void Resume();
  int port() const { return port_; }
  int side_port() const { return side_port_; }
  bool running() const { return pid_ > 0; }

 private:
  bool Launch(int port, int side_port, Access access);
  void WriteConfig(Access access) const;

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int side_port_ = 0;
};

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
};

// A libmosquitto client subscribed to one topic filter, on its own network
// thread. Messages are recorded in arrival order.
class TestSubscriber {
 public:
  TestSubscriber();
  ~TestSubscriber();
  TestSubscriber(const TestSubscriber&) = delete;
  TestSubscriber& operator=(const TestSubscriber&) = delete;

  // Connects to 127.0.0.1:port and subscribes; true once the broker has
  // acknowledged the subscription.
  bool Subscribe(int port, const std::string& filter, int qos);
  std::vector<ReceivedMessage> Messages();
  size_t Count();
  // Waits (generously) until at least `n` messages have arrived.
  bool WaitCount(size_t n);

 private:
  static void OnConnect(struct mosquitto* mosq, void* self, int rc);
  static void OnSubscribe(struct mosquitto* mosq, void* self, int mid, int count,
                          const int* granted);
  static void OnMessage(struct mosquitto* mosq, void* self, const struct mosquitto_message* msg);

  struct mosquitto* mosq_ = nullptr;
  std::string filter_;
  int qos_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool subscribed_ ORDALO_GUARDED_BY(mutex_) = false;
  int connect_rc_ ORDALO_GUARDED_BY(mutex_) = -1;
  std::vector<ReceivedMessage> messages_ ORDALO_GUARDED_BY(mutex_);
};

}  // namespace test
}  // namespace ordalo

#endif  // ORDALO_BROKER_TESTS_TEST_BROKER_H_
