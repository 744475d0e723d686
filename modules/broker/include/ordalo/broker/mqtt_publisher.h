// MqttPublisher: publishes the result message of every frame that carries
// results (see result_message.h) to an MQTT broker, through libmosquitto, and
// hands every frame on. Frames without results are handed on without a
// message.
//
// Parameters (custom_params):
//   host             broker address (127.0.0.1)
//   port             broker port, 1 to 65535 (1883)
//   client_id        MQTT client id (empty: the broker's client library makes one up)
//   qos              0, 1 or 2 (0)
//   retain           true: the broker keeps the last message of each topic (false)
//   topic            the topic pattern; every "{stream_id}" in it is replaced by
//                    the frame's stream id, and a pattern without one is a prefix
//                    that the stream id follows after a "/"
//                    ("ordalo/{stream_id}/detections"). A "+" or "#" of a stream
//                    id, which a topic name cannot hold, becomes "_".
//   keepalive        seconds between pings of an idle connection, 5 to 65535 (60)
//   username         user name for the broker (none)
//   password_env     the name of an environment variable holding the password
//   password_file    a file holding the password (its first line); relative to
//                    the graph file's folder. The password is never logged.
//   reconnect_min_s  first delay before reconnecting to a broker that went away (1)
//   reconnect_max_s  the longest delay; the delay doubles up to it (10)
//   max_pending      QoS 1 and 2: messages handed to the client library and not
//                    yet acknowledged by the broker beyond which new messages are
//                    dropped and counted as lost, so that a broker that stops
//                    answering cannot make memory grow (10000)
//   connect_timeout_ms  how long Open waits for the first connection (2000)
//   close_timeout_ms how long Close waits for messages still on their way (2000)
//
// Process never waits for the network: the message is queued for the client
// library's own network thread, which connects, reconnects with back-off when
// the broker goes away, and sends. A message that cannot be handed over
// (while disconnected, at any QoS; too many pending; a topic the library
// refuses) is
// lost: counted, the first loss of each outage logged (WARNING, BROKER), the
// losses of a stream reported when its end-of-stream frame arrives, and the
// total at Close, where messages still unacknowledged after close_timeout_ms
// are counted as lost too. Published() == Delivered() + Lost() after Close.
#ifndef ORDALO_BROKER_MQTT_PUBLISHER_H_
#define ORDALO_BROKER_MQTT_PUBLISHER_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct mosquitto;

namespace ordalo {
namespace broker {

class MqttPublisher : public Module {
 public:
  // Registered as "MqttPublisher".
  explicit MqttPublisher(const std::string& name);
  // Closes the connection if Close was not called.
  ~MqttPublisher() override;

  // Checks the parameters, creates the client, starts its network thread and
  // waits up to connect_timeout_ms for the connection. False, with an ERROR
  // naming the module and the parameter, for unusable parameters or when the
  // client cannot be created. A broker that cannot be reached yet is no
  // failure: a WARNING, and the client keeps trying.
  bool Open(ModuleParamSet params) override;
  // Waits up to close_timeout_ms for messages on their way, disconnects,
  // stops the network thread, and reports the losses. Safe to call twice.
  void Close() override;
  // Queues the frame's message, if it carries results; never blocks on the
  // network; always 0.
  int Process(std::shared_ptr<ODFrameInfo> frame) override;
  // Reports (WARNING) the stream's messages that could not be handed over.
  void OnEos(const std::string& stream_id) override;
  bool CheckParamSet(const ModuleParamSet& params) const override;

  // Counts since the last Open, any thread. Published: frames with results
  // (each one message). Delivered: messages the broker acknowledged (QoS 1
  // and 2) or that were written to the connection (QoS 0). Lost: messages
  // refused or dropped, and at Close those never acknowledged.
  uint64_t Published() const { return published_.load(); }
  uint64_t Delivered() const { return delivered_.load(); }
  uint64_t Lost() const { return lost_.load(); }
  // Whether the client is connected to the broker right now.
  bool Connected() const { return connected_.load(); }
  // The topic of the messages of `stream_id` under the current parameters.
  std::string TopicFor(const std::string& stream_id) const;

 private:
  struct Settings {
    std::string host = "127.0.0.1";
    int64_t port = 1883;
    std::string client_id;
    int64_t qos = 0;
    bool retain = false;
    std::string topic = "ordalo/{stream_id}/detections";
    int64_t keepalive = 60;
    std::string username;
    std::string password;
    bool has_password = false;
    int64_t reconnect_min_s = 1;
    int64_t reconnect_max_s = 10;
    int64_t max_pending = 10000;
    int64_t close_timeout_ms = 2000;
    int64_t connect_timeout_ms = 2000;
  };
  struct StreamCounts {
    uint64_t messages = 0;
    uint64_t lost = 0;
  };

  bool ReadSettings(const ModuleParamSet& params, Settings* settings) const;
  std::string Where() const;  // "[host:port]"
  void CountLost(const std::string& stream_id, const char* reason);
  // Accepted by the client library and not yet delivered. Deliveries are
  // read first: a later delivery can only follow a later hand-over.
  uint64_t Pending() const {
    const uint64_t delivered = delivered_.load();
    return handed_over_.load() - delivered;
  }

  static void OnConnect(struct mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(struct mosquitto* mosq, void* self, int rc);
  static void OnPublish(struct mosquitto* mosq, void* self, int mid);

  Settings settings_;  // written by Open only, before any Process
  struct mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  // Set by the first loss of an outage, cleared on connection: one WARNING each.
  std::atomic<bool> outage_logged_{false};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> handed_over_{0};  // accepted by the client library
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> lost_{0};
  // With drain_cv_: Open waits for the connection, Close for Pending() == 0.
  std::mutex drain_mutex_;
  std::condition_variable drain_cv_;
  std::mutex streams_mutex_;
  std::unordered_map<std::string, StreamCounts> streams_ ORDALO_GUARDED_BY(streams_mutex_);
};

}  // namespace broker
}  // namespace ordalo

#endif  // ORDALO_BROKER_MQTT_PUBLISHER_H_
