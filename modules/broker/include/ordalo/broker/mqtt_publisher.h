// MqttPublisher: publishes the result message of every frame that carries
// results (see result_message.h) to an MQTT broker, through libmosquitto, and
// hands every frame on. Frames without results are handed on without a
// message. Each event of a frame (frames::kEvents) is a message of its own,
// on the events topic, after the frame's detections message.
//
// Reads frames::kDetections (required by its contract, so that a graph
// without a module that writes it is refused before it runs), and
// frames::kFrameTime and frames::kEvents when a frame has them.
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
//                    ("ordalo/{stream_id}/detections"). Each "+", "#", NUL or
//                    other control character (U+0000 to U+001F, U+007F to
//                    U+009F) of a stream id, which a topic name cannot hold,
//                    becomes one "_"; a "/" stays a level separator.
//   events_topic     the topic pattern of the events, read as "topic" is
//                    ("ordalo/{stream_id}/events"); empty: events are not
//                    published
//   keepalive        seconds between pings of an idle connection, 5 to 65535 (60)
//   username         user name for the broker (none)
//   password_env     the name of an environment variable holding the password
//   password_file    a file holding the password (its first line); relative to
//                    the graph file's folder. The password is never logged.
//   reconnect_min_s  first delay before reconnecting to a broker that went away (1)
//   reconnect_max_s  the longest delay; the delay doubles up to it (10)
//   max_pending      messages handed to the client library and neither
//                    delivered nor lost yet, beyond which new messages are
//                    dropped and counted as lost, so that a broker that is away
//                    or stops answering cannot make memory grow (10000). At most
//                    65535 count, the number of message ids the protocol has.
//   connect_timeout_ms  how long Open waits for the first connection (2000)
//   close_timeout_ms how long Close waits for messages still on their way (2000)
//
// Process never waits for the network: the message is queued for the client
// library's own network thread, which connects, reconnects with back-off when
// the broker goes away, and sends. Every message ends either delivered (QoS 1
// and 2: acknowledged by the broker; QoS 0: written to the connection) or
// lost, exactly once, and is pending in between:
//   - QoS 1 and 2 messages made while the broker is away wait in the client
//     library, up to max_pending, and are sent after the reconnect (at least
//     once: a message in flight when the connection broke is sent again).
//   - QoS 0 messages made while the broker is away, and those not yet written
//     when the connection breaks, are lost.
//   - A topic the protocol cannot carry (longer than 65535 bytes, not valid
//     UTF-8) is refused: each of its messages is lost.
//   - At Close, messages still pending after close_timeout_ms are lost.
// One WARNING (BROKER) says when a connection breaks, and one when messages
// start being lost, with the reason, once per outage: an outage starts with
// the first loss or disconnection and ends at the next connection (a broker
// that hangs and comes back without one stays in its outage). A refused
// topic is warned once per stream, with its reason. The
// losses of a stream are reported when its end-of-stream frame arrives, and
// the total at Close. Published() == Delivered() + Lost() after Close.
#ifndef ORDALO_BROKER_MQTT_PUBLISHER_H_
#define ORDALO_BROKER_MQTT_PUBLISHER_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/module_status.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct mosquitto;

namespace ordalo {
namespace broker {

class MqttPublisher : public frames::ContractModule, public frames::ModuleStatus {
 public:
  // Registered as "MqttPublisher".
  explicit MqttPublisher(const std::string& name);
  // Closes the connection if Close was not called.
  ~MqttPublisher() override;

  // Queues the frame's message, if it carries results; never blocks on the
  // network; always 0.
  int Process(std::shared_ptr<ODFrameInfo> frame) override;

  // Counts since the last Open, any thread. Published: messages made, one
  // per frame with results and one per event. Delivered: messages the broker acknowledged (QoS 1
  // and 2) or that were written to the connection (QoS 0). Lost: messages
  // refused or dropped, and at Close those still pending. Each figure is
  // read alone; GetDeliveries and GetStreamDeliveries give a consistent set.
  uint64_t Published() const;
  uint64_t Delivered() const;
  uint64_t Lost() const;
  // Whether the client is connected to the broker right now.
  bool Connected() const { return connected_.load(); }
  // The topic of the messages of `stream_id` under the current parameters.
  std::string TopicFor(const std::string& stream_id) const;
  // The topic of the events of `stream_id`; empty when they are not published.
  std::string EventsTopicFor(const std::string& stream_id) const;

  // Unit "messages": sent = Delivered(), lost = Lost(), pending = the rest of
  // Published(), all taken at one instant.
  bool GetDeliveries(frames::Deliveries* out) const override;
  // The same for the messages of one stream since the last Open; false for a
  // stream that has published nothing. The streams' figures add up to
  // GetDeliveries at every instant.
  bool GetStreamDeliveries(const std::string& stream_id, frames::Deliveries* out) const;

 protected:
  // What single parameters cannot say: a host or topic that cannot be used,
  // reconnect delays in the wrong order, the password sources.
  bool CheckParams(const ModuleParamSet& params) const override;
  // Closes a connection still open, creates the client, starts its network
  // thread and waits up to connect_timeout_ms for the connection. False,
  // with an ERROR naming the module, when the client cannot be created or
  // the password cannot be read. A broker that cannot be reached yet is no
  // failure: a WARNING, and the client keeps trying.
  bool OnOpen(const ModuleParamSet& params) override;
  // Waits up to close_timeout_ms for messages on their way, disconnects,
  // stops the network thread, counts what is still pending as lost, and
  // reports the losses. Safe to call twice.
  void OnClose() override;
  // Reports (WARNING) the stream's messages lost since its previous end.
  void OnStreamEnd(const std::string& stream_id) override;

 private:
  // The parameters (the declared defaults here), and the password read for
  // them.
  struct Settings {
    std::string host = "127.0.0.1";
    int64_t port = 1883;
    std::string client_id;
    int64_t qos = 0;
    bool retain = false;
    std::string topic = "ordalo/{stream_id}/detections";
    std::string events_topic = "ordalo/{stream_id}/events";
    int64_t keepalive = 60;
    std::string username;
    std::string password_env;
    std::string password_file;
    std::string password;  // not a parameter: read from one of the two above
    bool has_password = false;
    int64_t reconnect_min_s = 1;
    int64_t reconnect_max_s = 10;
    int64_t max_pending = 10000;
    int64_t close_timeout_ms = 2000;
    int64_t connect_timeout_ms = 2000;
  };
  struct Counts {
    uint64_t published = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t pending() const { return published - delivered - lost; }
  };
  struct StreamCounts {
    Counts counts;
    // At the stream's previous end of stream: its next report starts there.
    uint64_t published_at_eos = 0;
    uint64_t lost_at_eos = 0;
    bool refusal_logged = false;
  };
  // Why a message was lost: an outage of the broker (warned once per outage)
  // or its stream's topic (warned once per stream).
  enum class Loss { kOutage, kTopic };

  // Reads the password named by `settings` into it; false after an ERROR.
  bool ReadPassword(const ModuleParamSet& params, Settings* settings) const;
  std::string Where() const;  // "[host:port]"
  // `pattern` with `stream_id` put in, as "topic" says.
  static std::string Expand(const std::string& pattern, const std::string& stream_id);
  // Queues one message of stream `id` on `topic`, made by `make_message`
  // only when it can be sent, and counts it; logs what is lost.
  void Publish(const std::string& id, const std::string& topic,
               const std::function<std::string()>& make_message);
  // Why the protocol cannot carry `topic`, or empty when it can.
  static std::string TopicRefusal(const std::string& topic);
  // Counts one message of `stream` lost; returns the WARNING to log (outside
  // the lock), or empty when this outage or stream has had its WARNING.
  std::string CountLost(StreamCounts* stream, const std::string& stream_id, Loss loss,
                        const std::string& reason) ORDALO_REQUIRES(mutex_);
  void CountDelivered(StreamCounts* stream) ORDALO_REQUIRES(mutex_);

  static void OnConnect(struct mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(struct mosquitto* mosq, void* self, int rc);
  static void OnPublish(struct mosquitto* mosq, void* self, int mid);

  // What the contract reads for each Open; only the thread that opens the
  // module touches it.
  Settings declared_;
  // The settings of the connection: written by Open only, after the previous
  // connection has closed and before any Process.
  Settings settings_;
  struct mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};

  // All counts and the messages on their way, under one lock, so that a
  // reader always sees figures that add up. The streams' figures last until
  // the next Open (not frames::PerStream, which forgets a stream at its end:
  // the report after Close still asks for them).
  mutable std::mutex mutex_;
  // With mutex_: Open waits for the connection, Close for nothing pending.
  std::condition_variable drain_cv_;
  Counts totals_ ORDALO_GUARDED_BY(mutex_);
  // Node-based: the pointers held in in_flight_ stay valid; entries live
  // until the next Open.
  std::unordered_map<std::string, StreamCounts> streams_ ORDALO_GUARDED_BY(mutex_);
  // The messages accepted by the client library and not delivered yet, by
  // message id.
  std::unordered_map<int, StreamCounts*> in_flight_ ORDALO_GUARDED_BY(mutex_);
  // Deliveries the network thread reported for ids that a Process still
  // inside mosquitto_publish has not recorded yet; cleared when none is.
  std::unordered_map<int, int> early_ ORDALO_GUARDED_BY(mutex_);
  int publishing_ ORDALO_GUARDED_BY(mutex_) = 0;  // Process calls inside mosquitto_publish
  // Counts the connections lost: a QoS 0 message accepted across one may
  // have been dropped with the connection.
  uint64_t disconnections_ ORDALO_GUARDED_BY(mutex_) = 0;
  // Set by the first loss of an outage, cleared when it ends: one WARNING each.
  bool outage_logged_ ORDALO_GUARDED_BY(mutex_) = false;
  // The same for a broker that refuses the connection, retried all along.
  bool connect_refusal_logged_ ORDALO_GUARDED_BY(mutex_) = false;
};

}  // namespace broker
}  // namespace ordalo

#endif  // ORDALO_BROKER_MQTT_PUBLISHER_H_
