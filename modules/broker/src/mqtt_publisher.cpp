#include <mosquitto.h>
#include <ordalo/broker/mqtt_publisher.h>
#include <ordalo/broker/result_message.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "module_params.h"

namespace ordalo {
namespace broker {

namespace {

constexpr char kLogCategory[] = "BROKER";
constexpr char kStreamIdField[] = "{stream_id}";

// Once per process: the library's init is not thread-safe, and its cleanup
// would pull the ground from under other clients of the process.
void InitClientLibrary() {
  static const int rc = mosquitto_lib_init();
  (void)rc;
}

std::string ErrorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

MqttPublisher::MqttPublisher(const std::string& name) : Module(name) {
  param_register_.SetModuleDesc(
      "Publishes one JSON message per frame that carries detections to an MQTT broker.");
  param_register_.Register("host", "broker address (127.0.0.1)");
  param_register_.Register("port", "broker port (1883)");
  param_register_.Register("client_id", "MQTT client id (empty: one made up)");
  param_register_.Register("qos", "0, 1 or 2 (0)");
  param_register_.Register("retain", "true: the broker keeps each topic's last message (false)");
  param_register_.Register("topic",
                           "topic pattern; {stream_id} is replaced, else a prefix followed by "
                           "/stream id (ordalo/{stream_id}/detections)");
  param_register_.Register("keepalive", "seconds, 5 to 65535 (60)");
  param_register_.Register("username", "user name for the broker (none)");
  param_register_.Register("password_env", "environment variable holding the password");
  param_register_.Register("password_file", "file holding the password (first line)");
  param_register_.Register("reconnect_min_s", "first reconnection delay, seconds (1)");
  param_register_.Register("reconnect_max_s", "longest reconnection delay, seconds (10)");
  param_register_.Register("max_pending",
                           "QoS 1/2: unacknowledged messages beyond which new ones are dropped "
                           "(10000)");
  param_register_.Register("connect_timeout_ms",
                           "how long Open waits for the first connection (2000)");
  param_register_.Register("close_timeout_ms",
                           "how long Close waits for messages on their way (2000)");
}

MqttPublisher::~MqttPublisher() { Close(); }

bool MqttPublisher::ReadSettings(const ModuleParamSet& params, Settings* s) const {
  const std::string& me = GetName();
  module_params::Reader read(kLogCategory, me, params);
  read.OnlyKnown({"host", "port", "client_id", "qos", "retain", "topic", "keepalive", "username",
                  "password_env", "password_file", "reconnect_min_s", "reconnect_max_s",
                  "max_pending", "close_timeout_ms", "connect_timeout_ms"},
                 module_params::KnownNames::kOmitted);
  module_params::ReadString(params, "host", &s->host);
  module_params::ReadString(params, "client_id", &s->client_id);
  module_params::ReadString(params, "topic", &s->topic);
  module_params::ReadString(params, "username", &s->username);
  read.Int("port", 1, 65535, &s->port)
      .Int("qos", 0, 2, &s->qos)
      .Bool("retain", &s->retain)
      .Int("keepalive", 5, 65535, &s->keepalive)
      .Int("reconnect_min_s", 1, 3600, &s->reconnect_min_s)
      .Int("reconnect_max_s", 1, 3600, &s->reconnect_max_s)
      .Int("max_pending", 1, 10000000, &s->max_pending)
      .Int("close_timeout_ms", 0, 600000, &s->close_timeout_ms)
      .Int("connect_timeout_ms", 0, 600000, &s->connect_timeout_ms);
  bool ok = read.ok();
  if (s->host.empty()) {
    LOGE(BROKER) << "[" << me << "]: parameter [host] must not be empty";
    ok = false;
  }
  if (s->reconnect_max_s < s->reconnect_min_s) {
    LOGE(BROKER) << "[" << me << "]: parameter [reconnect_max_s] (" << s->reconnect_max_s
                 << ") must not be below [reconnect_min_s] (" << s->reconnect_min_s << ")";
    ok = false;
  }
  if (s->topic.empty() || s->topic.find_first_of("+#") != std::string::npos) {
    LOGE(BROKER) << "[" << me << "]: parameter [topic] must be a topic name without + or #, not ["
                 << s->topic << "]";
    ok = false;
  }
  std::string password_env, password_file;
  module_params::ReadString(params, "password_env", &password_env);
  module_params::ReadString(params, "password_file", &password_file);
  if (!password_env.empty() && !password_file.empty()) {
    LOGE(BROKER) << "[" << me << "]: parameters [password_env] and [password_file] exclude "
                 << "each other";
    ok = false;
  } else if (!password_env.empty()) {
    const char* value = std::getenv(password_env.c_str());
    if (value == nullptr) {
      LOGE(BROKER) << "[" << me << "]: environment variable [" << password_env
                   << "] of parameter [password_env] is not set";
      ok = false;
    } else {
      s->password = value;
      s->has_password = true;
    }
  } else if (!password_file.empty()) {
    const std::string path = GetPathRelativeToTheJSONFile(password_file, params);
    std::ifstream in(path);
    if (!in) {
      LOGE(BROKER) << "[" << me << "]: cannot read the password file [" << path << "]";
      ok = false;
    } else {
      std::getline(in, s->password);
      if (!s->password.empty() && s->password.back() == '\r') s->password.pop_back();
      s->has_password = true;
    }
  }
  if (s->has_password && s->username.empty()) {
    LOGE(BROKER) << "[" << me << "]: a password needs parameter [username]";
    ok = false;
  }
  return ok;
}

bool MqttPublisher::CheckParamSet(const ModuleParamSet& params) const {
  Settings settings;
  return ReadSettings(params, &settings);
}

std::string MqttPublisher::Where() const {
  return "[" + settings_.host + ":" + std::to_string(settings_.port) + "]";
}

std::string MqttPublisher::TopicFor(const std::string& stream_id) const {
  std::string id = stream_id;
  for (char& c : id) {
    if (c == '+' || c == '#') c = '_';
  }
  const std::string& pattern = settings_.topic;
  if (pattern.find(kStreamIdField) == std::string::npos) {
    return pattern.back() == '/' ? pattern + id : pattern + "/" + id;
  }
  std::string topic;
  size_t from = 0;
  for (size_t at; (at = pattern.find(kStreamIdField, from)) != std::string::npos;) {
    topic.append(pattern, from, at - from);
    topic += id;
    from = at + sizeof(kStreamIdField) - 1;
  }
  topic.append(pattern, from, std::string::npos);
  return topic;
}

bool MqttPublisher::Open(ModuleParamSet params) {
  Settings settings;
  if (!ReadSettings(params, &settings)) return false;
  Close();
  settings_ = settings;
  published_ = 0;
  handed_over_ = 0;
  delivered_ = 0;
  lost_ = 0;
  connected_ = false;
  closing_ = false;
  outage_logged_ = false;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_.clear();
  }

  InitClientLibrary();
  mosq_ = mosquitto_new(settings_.client_id.empty() ? nullptr : settings_.client_id.c_str(), true,
                        this);
  if (mosq_ == nullptr) {
    LOGE(BROKER) << "[" << GetName() << "]: cannot create an MQTT client: " << std::strerror(errno);
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &MqttPublisher::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttPublisher::OnPublish);
  int rc = MOSQ_ERR_SUCCESS;
  if (!settings_.username.empty()) {
    rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                   settings_.has_password ? settings_.password.c_str() : nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_reconnect_delay_set(mosq_, static_cast<unsigned>(settings_.reconnect_min_s),
                                       static_cast<unsigned>(settings_.reconnect_max_s), true);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    LOGE(BROKER) << "[" << GetName() << "]: cannot set up the MQTT client: " << ErrorText(rc);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return false;
  }
  // The network thread first: it keeps retrying a connection that fails,
  // also the first one, which it would not do for a connection refused
  // before it started.
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    LOGE(BROKER) << "[" << GetName()
                 << "]: cannot start the MQTT network thread: " << ErrorText(rc);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return false;
  }
  rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), static_cast<int>(settings_.port),
                               static_cast<int>(settings_.keepalive));
  bool connected = false;
  if (rc == MOSQ_ERR_SUCCESS) {
    // A broker that is there takes the first frames; one that is not costs
    // Start at most connect_timeout_ms.
    std::unique_lock<std::mutex> lock(drain_mutex_);
    connected = drain_cv_.wait_for(lock, std::chrono::milliseconds(settings_.connect_timeout_ms),
                                   [&] { return connected_.load(); });
  }
  if (!connected) {
    LOGW(BROKER) << "[" << GetName() << "]: not connected to " << Where() << " yet"
                 << (rc == MOSQ_ERR_SUCCESS ? std::string() : " (" + ErrorText(rc) + ")")
                 << "; retrying in the background";
  }
  return true;
}

void MqttPublisher::Close() {
  if (mosq_ == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(drain_mutex_);
    drain_cv_.wait_for(lock, std::chrono::milliseconds(settings_.close_timeout_ms),
                       [&] { return Pending() == 0 || !connected_.load(); });
  }
  closing_ = true;
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_ = false;
  // Nothing arrives any more: what is still pending never will.
  const uint64_t unacknowledged = Pending();
  handed_over_ -= unacknowledged;
  lost_ += unacknowledged;
  const uint64_t lost = lost_.load();
  if (lost > 0) {
    LOGW(BROKER) << "[" << GetName() << "]: " << lost << " of " << published_.load()
                 << " messages could not be sent to " << Where() << " (" << unacknowledged
                 << " never acknowledged)";
  }
}

void MqttPublisher::CountLost(const std::string& stream_id, const char* reason) {
  ++lost_;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    ++streams_[stream_id].lost;
  }
  if (!outage_logged_.exchange(true)) {
    LOGW(BROKER) << "[" << GetName() << "]: cannot publish to " << Where() << " (" << reason
                 << "); counting lost messages";
  }
}

int MqttPublisher::Process(std::shared_ptr<ODFrameInfo> frame) {
  const results::Detections* detections = FrameDetections(*frame);
  if (detections == nullptr || mosq_ == nullptr) return 0;
  const std::string message = FrameResultMessage(*frame, *detections);
  const std::string topic = TopicFor(frame->stream_id);
  ++published_;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    ++streams_[frame->stream_id].messages;
  }
  // QoS 1 and 2 messages stay with the client library until acknowledged:
  // a broker that stops answering must not make them pile up.
  if (settings_.qos > 0 && Pending() >= static_cast<uint64_t>(settings_.max_pending)) {
    CountLost(frame->stream_id, "too many messages waiting for acknowledgement");
    return 0;
  }
  // Counted before the call: the acknowledgement may come before it returns.
  ++handed_over_;
  const int rc =
      mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(message.size()),
                        message.data(), static_cast<int>(settings_.qos), settings_.retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    --handed_over_;
    CountLost(frame->stream_id, mosquitto_strerror(rc));
  }
  return 0;
}

void MqttPublisher::OnEos(const std::string& stream_id) {
  StreamCounts counts;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    auto found = streams_.find(stream_id);
    if (found == streams_.end()) return;
    counts = found->second;
    streams_.erase(found);
  }
  if (counts.lost > 0) {
    LOGW(BROKER) << "[" << GetName() << "]: " << counts.lost << " of " << counts.messages
                 << " messages of stream [" << stream_id << "] could not be sent to " << Where();
  }
}

void MqttPublisher::OnConnect(struct mosquitto*, void* self, int rc) {
  auto* me = static_cast<MqttPublisher*>(self);
  if (rc != 0) {
    LOGW(BROKER) << "[" << me->GetName() << "]: " << me->Where()
                 << " refused the connection: " << mosquitto_connack_string(rc);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(me->drain_mutex_);
    me->connected_ = true;
  }
  me->drain_cv_.notify_all();
  me->outage_logged_ = false;
  LOGI(BROKER) << "[" << me->GetName() << "]: connected to " << me->Where();
}

void MqttPublisher::OnDisconnect(struct mosquitto*, void* self, int rc) {
  auto* me = static_cast<MqttPublisher*>(self);
  // Also called when a connection attempt fails: only a connection that was
  // up can be lost.
  const bool was_connected = me->connected_.exchange(false);
  {
    // Close may be waiting for a drain that cannot come now.
    std::lock_guard<std::mutex> lock(me->drain_mutex_);
  }
  me->drain_cv_.notify_all();
  if (rc != 0 && was_connected && !me->closing_.load()) {
    LOGW(BROKER) << "[" << me->GetName() << "]: lost the connection to " << me->Where()
                 << "; reconnecting";
  }
}

void MqttPublisher::OnPublish(struct mosquitto*, void* self, int) {
  auto* me = static_cast<MqttPublisher*>(self);
  ++me->delivered_;
  if (me->Pending() == 0) {
    // A broker that caught up: its next stall is a new outage, logged again.
    me->outage_logged_ = false;
    std::lock_guard<std::mutex> lock(me->drain_mutex_);
    me->drain_cv_.notify_all();
  }
}

ORDALO_REGISTER_MODULE(MqttPublisher, "MqttPublisher");

}  // namespace broker
}  // namespace ordalo
