#include <mosquitto.h>
#include <ordalo/broker/mqtt_publisher.h>
#include <ordalo/broker/result_message.h>
#include <ordalo/frames/params.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ordalo {
namespace broker {

namespace {

constexpr char kLogCategory[] = "BROKER";
constexpr char kStreamIdField[] = "{stream_id}";

// Once per process: the library's init is not thread-safe, and its cleanup
// would pull the ground from under other clients of the process.
void InitClientLibrary() {
  // The initialiser of a function-local static runs on the first call only, and other threads
  // making that first call wait until it is done.
  static const int rc = mosquitto_lib_init();
  (void)rc;
}

std::string ErrorText(int rc) {
  // For this code the library leaves the real cause in errno, so errno must not be disturbed
  // between the failing call and this one.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// The longest topic name the protocol can carry (a 16-bit length).
constexpr size_t kMaxTopicBytes = 65535;
// Message ids are 16 bits and never 0: more than this many on their way at
// once would share ids.
constexpr int64_t kMaxMessageIds = 65535;

// Errors of mosquitto_publish that are about the message (its topic or size),
// not about the connection: they say nothing of an outage.
bool RefusesTheMessage(int rc) {
  return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE ||
         rc == MOSQ_ERR_OVERSIZE_PACKET;
}

// A stream id as a log line shows it: control characters escaped, and a very
// long id cut, so that a line stays one readable line.
std::string LoggedId(const std::string& id) {
  constexpr size_t kShown = 64;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < id.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xf];
    } else {
      text += static_cast<char>(c);
    }
  }
  if (id.size() > kShown) text += "... (" + std::to_string(id.size()) + " bytes)";
  return text;
}

// The value of integer parameter `name` when the contract accepts it, and
// otherwise (absent, or refused with its own ERROR) the declared `fallback`:
// a check across parameters then compares values the module could run with.
int64_t AcceptedInt(const frames::Contract& contract, const ModuleParamSet& params,
                    const std::string& name, int64_t fallback) {
  auto found = params.find(name);
  const frames::ParamDecl* decl = contract.FindParam(name);
  if (found == params.end() || decl == nullptr) return fallback;
  const std::string& text = found->second;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE) return fallback;
  if (decl->has_range() && (parsed < decl->min() || parsed > decl->max())) return fallback;
  return parsed;
}

}  // namespace

MqttPublisher::MqttPublisher(const std::string& name) : ContractModule(name, kLogCategory) {
  contract()
      .Describe("Publishes one JSON message per frame that carries detections to an MQTT broker.")
      .ReadsOneOf(frames::kTracks, frames::kDetections)
      .ReadsIfPresent(frames::kFrameTime, "for the message's time base and time")
      .ReadsIfPresent(frames::kEvents, "each event a message on the events topic")
      .Sink();
  Settings& d = declared_;
  contract().Param("host", "broker address", &d.host);
  contract().Param("port", "broker port", &d.port).Range(1, 65535);
  contract().Param("client_id", "MQTT client id (empty: one made up)", &d.client_id);
  contract().Param("qos", "MQTT quality of service", &d.qos).Range(0, 2);
  contract().Param("retain", "true: the broker keeps each topic's last message", &d.retain);
  contract().Param("topic",
                   "topic pattern; {stream_id} is replaced, else a prefix followed by /stream id",
                   &d.topic);
  contract().Param("events_topic",
                   "topic pattern of the events, as topic's (empty: events are not published)",
                   &d.events_topic);
  contract()
      .Param("keepalive", "seconds between pings of an idle connection", &d.keepalive)
      .Range(5, 65535);
  contract().Param("username", "user name for the broker (empty: none)", &d.username);
  contract().Param("password_env", "environment variable holding the password", &d.password_env);
  contract().Param("password_file",
                   "file holding the password (first line); relative to the graph file's folder",
                   &d.password_file);
  contract()
      .Param("reconnect_min_s", "first reconnection delay, seconds", &d.reconnect_min_s)
      .Range(1, 3600);
  contract()
      .Param("reconnect_max_s", "longest reconnection delay, seconds", &d.reconnect_max_s)
      .Range(1, 3600);
  contract()
      .Param("max_pending", "messages on their way beyond which new ones are dropped",
             &d.max_pending)
      .Range(1, 10000000);
  contract()
      .Param("connect_timeout_ms", "how long Open waits for the first connection",
             &d.connect_timeout_ms)
      .Range(0, 600000);
  contract()
      .Param("close_timeout_ms", "how long Close waits for messages on their way",
             &d.close_timeout_ms)
      .Range(0, 600000);
}

MqttPublisher::~MqttPublisher() { Close(); }

bool MqttPublisher::CheckParams(const ModuleParamSet& params) const {
  const std::string& me = GetName();
  const Settings defaults;
  Settings s;
  frames::params::ReadString(params, "host", &s.host);
  frames::params::ReadString(params, "topic", &s.topic);
  frames::params::ReadString(params, "events_topic", &s.events_topic);
  frames::params::ReadString(params, "username", &s.username);
  frames::params::ReadString(params, "password_env", &s.password_env);
  frames::params::ReadString(params, "password_file", &s.password_file);
  s.reconnect_min_s =
      AcceptedInt(GetContract(), params, "reconnect_min_s", defaults.reconnect_min_s);
  s.reconnect_max_s =
      AcceptedInt(GetContract(), params, "reconnect_max_s", defaults.reconnect_max_s);
  bool ok = true;
  if (s.host.empty()) {
    LOGE(BROKER) << "[" << me << "]: parameter [host] must not be empty";
    ok = false;
  }
  if (s.reconnect_max_s < s.reconnect_min_s) {
    LOGE(BROKER) << "[" << me << "]: parameter [reconnect_max_s] (" << s.reconnect_max_s
                 << ") must not be below [reconnect_min_s] (" << s.reconnect_min_s << ")";
    ok = false;
  }
  // An empty events topic turns the events off; the detections topic is needed.
  for (const auto& pattern :
       {std::make_pair("topic", &s.topic), std::make_pair("events_topic", &s.events_topic)}) {
    const std::string& topic = *pattern.second;
    const char* name = pattern.first;
    if (topic.empty() && pattern.second == &s.events_topic) continue;
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
      LOGE(BROKER) << "[" << me << "]: parameter [" << name
                   << "] must be a topic name without + or #, not [" << topic << "]";
      ok = false;
    } else if (topic.size() > kMaxTopicBytes ||
               mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) !=
                   MOSQ_ERR_SUCCESS) {
      LOGE(BROKER) << "[" << me << "]: parameter [" << name
                   << "] must be valid UTF-8 without control "
                   << "characters, at most " << kMaxTopicBytes << " bytes, not [" << LoggedId(topic)
                   << "]";
      ok = false;
    }
  }
  if (!ReadPassword(params, &s)) {
    ok = false;
  } else if (s.has_password && s.username.empty()) {
    LOGE(BROKER) << "[" << me << "]: a password needs parameter [username]";
    ok = false;
  }
  return ok;
}

bool MqttPublisher::ReadPassword(const ModuleParamSet& params, Settings* s) const {
  const std::string& me = GetName();
  s->password.clear();
  s->has_password = false;
  if (!s->password_env.empty() && !s->password_file.empty()) {
    LOGE(BROKER) << "[" << me << "]: parameters [password_env] and [password_file] exclude "
                 << "each other";
    return false;
  }
  if (!s->password_env.empty()) {
    const char* value = std::getenv(s->password_env.c_str());
    if (value == nullptr) {
      LOGE(BROKER) << "[" << me << "]: environment variable [" << s->password_env
                   << "] of parameter [password_env] is not set";
      return false;
    }
    s->password = value;
    s->has_password = true;
  } else if (!s->password_file.empty()) {
    const std::string path = GetPathRelativeToTheJSONFile(s->password_file, params);
    std::ifstream in(path);
    if (!in) {
      LOGE(BROKER) << "[" << me << "]: cannot read the password file [" << path << "]";
      return false;
    }
    std::getline(in, s->password);
    if (!s->password.empty() && s->password.back() == '\r') s->password.pop_back();
    s->has_password = true;
  }
  return true;
}

std::string MqttPublisher::Where() const {
  return "[" + settings_.host + ":" + std::to_string(settings_.port) + "]";
}

std::string MqttPublisher::TopicFor(const std::string& stream_id) const {
  return Expand(settings_.topic, stream_id);
}

std::string MqttPublisher::EventsTopicFor(const std::string& stream_id) const {
  return settings_.events_topic.empty() ? std::string() : Expand(settings_.events_topic, stream_id);
}

std::string MqttPublisher::Expand(const std::string& pattern, const std::string& stream_id) {
  // Wildcards and control characters, which a topic name cannot hold,
  // become "_": C0 controls and DEL as single bytes, C1 controls (U+0080 to
  // U+009F) as their two-byte UTF-8 form. Anything else stays, and a topic
  // that is still not valid UTF-8 is refused when published.
  std::string id;
  id.reserve(stream_id.size());
  for (size_t i = 0; i < stream_id.size(); ++i) {
    const auto c = static_cast<unsigned char>(stream_id[i]);
    if (c == '+' || c == '#' || c < 0x20 || c == 0x7f) {
      id += '_';
    } else if (c == 0xc2 && i + 1 < stream_id.size() &&
               static_cast<unsigned char>(stream_id[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(stream_id[i + 1]) >= 0x80) {
      id += '_';
      ++i;
    } else {
      id += static_cast<char>(c);
    }
  }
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

bool MqttPublisher::OnOpen(const ModuleParamSet& params) {
  // CheckParams has read the password too, but into a copy it may not keep.
  Settings settings = declared_;
  if (!ReadPassword(params, &settings)) return false;
  OnClose();
  settings_ = settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    totals_ = Counts();
    streams_.clear();
    in_flight_.clear();
    early_.clear();
    publishing_ = 0;
    disconnections_ = 0;
    outage_logged_ = false;
    connect_refusal_logged_ = false;
  }
  connected_ = false;
  closing_ = false;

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
    std::unique_lock<std::mutex> lock(mutex_);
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

void MqttPublisher::OnClose() {
  if (mosq_ == nullptr) return;
  {
    // Also while disconnected: QoS 1 and 2 messages still go if the broker
    // comes back in time.
    detail::UniqueLock lock(mutex_);
    drain_cv_.wait_for(lock.native(), std::chrono::milliseconds(settings_.close_timeout_ms),
                       [&]() ORDALO_REQUIRES(mutex_) { return totals_.pending() == 0; });
  }
  closing_ = true;
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_ = false;
  Counts totals;
  uint64_t unacknowledged = 0;
  {
    // Nothing arrives any more: what is still on its way never will.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : in_flight_) {
      ++entry.second->counts.lost;
      ++totals_.lost;
      ++unacknowledged;
    }
    in_flight_.clear();
    early_.clear();
    totals = totals_;
  }
  if (totals.lost > 0) {
    LOGW(BROKER) << "[" << GetName() << "]: " << totals.lost << " of " << totals.published
                 << " messages could not be sent to " << Where() << " (" << unacknowledged
                 << " never acknowledged)";
  }
}

std::string MqttPublisher::TopicRefusal(const std::string& topic) {
  if (topic.size() > kMaxTopicBytes) {
    return "the topic is " + std::to_string(topic.size()) + " bytes long, more than the " +
           std::to_string(kMaxTopicBytes) + " an MQTT topic can hold";
  }
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return "the topic is not valid UTF-8";
  }
  return std::string();
}

std::string MqttPublisher::CountLost(StreamCounts* stream, const std::string& stream_id, Loss loss,
                                     const std::string& reason) {
  ++stream->counts.lost;
  ++totals_.lost;
  drain_cv_.notify_all();
  if (loss == Loss::kTopic) {
    if (stream->refusal_logged) return std::string();
    stream->refusal_logged = true;
    return "[" + GetName() + "]: cannot publish the messages of stream [" + LoggedId(stream_id) +
           "] to " + Where() + ": " + reason + "; counting them lost";
  }
  if (outage_logged_) return std::string();
  outage_logged_ = true;
  return "[" + GetName() + "]: cannot publish to " + Where() + " (" + reason +
         "); counting lost messages";
}

void MqttPublisher::CountDelivered(StreamCounts* stream) {
  ++stream->counts.delivered;
  ++totals_.delivered;
  drain_cv_.notify_all();
}

int MqttPublisher::Process(std::shared_ptr<ODFrameInfo> frame) {
  // A frame without detections or events (or with records of other types
  // under their keys) passes without a message.
  if (mosq_ == nullptr) return 0;
  const std::string& id = frame->stream_id;
  // The tracked boxes, when a tracker ran: they carry the track ids.
  const frames::Detections* detections = frames::kTracks.Find(*frame);
  if (detections == nullptr) detections = frames::kDetections.Find(*frame);
  if (detections != nullptr) {
    Publish(id, TopicFor(id), [&] { return FrameResultMessage(*frame, *detections); });
  }
  const frames::Events* events =
      settings_.events_topic.empty() ? nullptr : frames::kEvents.Find(*frame);
  if (events != nullptr && !events->events.empty()) {
    const std::string topic = EventsTopicFor(id);
    for (const frames::Event& event : events->events) {
      Publish(id, topic, [&] { return EventMessage(id, event); });
    }
  }
  return 0;
}

void MqttPublisher::Publish(const std::string& id, const std::string& topic,
                            const std::function<std::string()>& make_message) {
  const std::string refusal = TopicRefusal(topic);
  const auto limit =
      static_cast<uint64_t>(std::min<int64_t>(settings_.max_pending, kMaxMessageIds));
  std::string warning;
  StreamCounts* stream = nullptr;
  bool send = false;
  uint64_t disconnections = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream = &streams_[id];
    ++stream->counts.published;
    ++totals_.published;
    if (!refusal.empty()) {
      warning = CountLost(stream, id, Loss::kTopic, refusal);
    } else if (totals_.pending() > limit) {
      // This message is pending already: it would be one too many.
      warning = CountLost(stream, id, Loss::kOutage,
                          settings_.qos > 0 ? "too many messages waiting for acknowledgement"
                                            : "too many messages waiting to be sent");
    } else {
      send = true;
      ++publishing_;
      disconnections = disconnections_;
    }
  }
  if (send) {
    const std::string message = make_message();
    int mid = 0;  // never a message id
    const int rc =
        mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(message.size()),
                          message.data(), static_cast<int>(settings_.qos), settings_.retain);
    std::lock_guard<std::mutex> lock(mutex_);
    --publishing_;
    // At QoS 1 and 2 the client library keeps a message it could not send
    // for want of a connection, and sends it after the reconnect.
    const bool kept =
        mid != 0 && (rc == MOSQ_ERR_SUCCESS || (settings_.qos > 0 && rc == MOSQ_ERR_NO_CONN));
    auto early = kept ? early_.find(mid) : early_.end();
    if (!kept) {
      warning = CountLost(stream, id, RefusesTheMessage(rc) ? Loss::kTopic : Loss::kOutage,
                          ErrorText(rc));
    } else if (early != early_.end()) {
      // Delivered before we could record it.
      if (--early->second == 0) early_.erase(early);
      CountDelivered(stream);
    } else if (settings_.qos == 0 && disconnections_ != disconnections) {
      // Accepted while the connection broke: it went with it, unwritten.
      warning = CountLost(stream, id, Loss::kOutage, "the connection was lost");
    } else {
      auto inserted = in_flight_.emplace(mid, stream);
      if (!inserted.second) {
        // An id in use again: the older message cannot be told apart any more.
        warning =
            CountLost(inserted.first->second, std::string(), Loss::kOutage, "message id reused");
        inserted.first->second = stream;
      }
    }
    // What no Process is waiting for any more belongs to messages already
    // counted.
    if (publishing_ == 0) early_.clear();
  }
  if (!warning.empty()) LOGW(BROKER) << warning;
}

void MqttPublisher::OnStreamEnd(const std::string& stream_id) {
  uint64_t published = 0, lost = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = streams_.find(stream_id);
    if (found == streams_.end()) return;
    StreamCounts& stream = found->second;
    published = stream.counts.published - stream.published_at_eos;
    lost = stream.counts.lost - stream.lost_at_eos;
    stream.published_at_eos = stream.counts.published;
    stream.lost_at_eos = stream.counts.lost;
  }
  if (lost > 0) {
    LOGW(BROKER) << "[" << GetName() << "]: " << lost << " of " << published
                 << " messages of stream [" << LoggedId(stream_id) << "] could not be sent to "
                 << Where();
  }
}

uint64_t MqttPublisher::Published() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_.published;
}

uint64_t MqttPublisher::Delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_.delivered;
}

uint64_t MqttPublisher::Lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_.lost;
}

namespace {

void Fill(uint64_t published, uint64_t delivered, uint64_t lost, frames::Deliveries* out) {
  out->unit = "messages";
  out->sent = delivered;
  out->lost = lost;
  out->pending = published - delivered - lost;
}

}  // namespace

bool MqttPublisher::GetDeliveries(frames::Deliveries* out) const {
  if (out == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Fill(totals_.published, totals_.delivered, totals_.lost, out);
  return true;
}

bool MqttPublisher::GetStreamDeliveries(const std::string& stream_id,
                                        frames::Deliveries* out) const {
  if (out == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = streams_.find(stream_id);
  if (found == streams_.end()) return false;
  const Counts& c = found->second.counts;
  Fill(c.published, c.delivered, c.lost, out);
  return true;
}

void MqttPublisher::OnConnect(struct mosquitto*, void* self, int rc) {
  auto* me = static_cast<MqttPublisher*>(self);
  if (rc != 0) {
    // The client retries every reconnect delay: once per outage is enough.
    bool logged;
    {
      std::lock_guard<std::mutex> lock(me->mutex_);
      logged = me->connect_refusal_logged_;
      me->connect_refusal_logged_ = true;
    }
    if (!logged) {
      LOGW(BROKER) << "[" << me->GetName() << "]: " << me->Where()
                   << " refused the connection: " << mosquitto_connack_string(rc);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(me->mutex_);
    me->connected_ = true;
    // The outage is over: the next loss starts another, and says so.
    me->outage_logged_ = false;
    me->connect_refusal_logged_ = false;
  }
  me->drain_cv_.notify_all();
  LOGI(BROKER) << "[" << me->GetName() << "]: connected to " << me->Where();
}

void MqttPublisher::OnDisconnect(struct mosquitto*, void* self, int rc) {
  auto* me = static_cast<MqttPublisher*>(self);
  // Also called when a connection attempt fails: only a connection that was
  // up can be lost.
  const bool was_connected = me->connected_.exchange(false);
  std::string warning;
  {
    std::lock_guard<std::mutex> lock(me->mutex_);
    ++me->disconnections_;
    // QoS 0 messages not written yet went with the connection; Close counts
    // its own.
    if (me->settings_.qos == 0 && !me->closing_.load()) {
      for (const auto& entry : me->in_flight_) {
        std::string first =
            me->CountLost(entry.second, std::string(), Loss::kOutage, "the connection was lost");
        if (warning.empty()) warning = std::move(first);
      }
      me->in_flight_.clear();
    }
  }
  me->drain_cv_.notify_all();
  if (rc != 0 && was_connected && !me->closing_.load()) {
    LOGW(BROKER) << "[" << me->GetName() << "]: lost the connection to " << me->Where()
                 << "; reconnecting";
  }
  if (!warning.empty()) LOGW(BROKER) << warning;
}

void MqttPublisher::OnPublish(struct mosquitto*, void* self, int mid) {
  auto* me = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(me->mutex_);
  auto found = me->in_flight_.find(mid);
  if (found != me->in_flight_.end()) {
    me->CountDelivered(found->second);
    // Deliveries never end an outage, only a new connection does: a broker
    // that keeps up with some messages while others are dropped is one
    // outage, not one per acknowledgement.
    me->in_flight_.erase(found);
  } else if (me->publishing_ > 0) {
    // Maybe a Process that has not recorded this id yet; otherwise a message
    // counted already, forgotten when no Process is left waiting.
    ++me->early_[mid];
  }
}

ORDALO_REGISTER_MODULE(MqttPublisher, "MqttPublisher");

}  // namespace broker
}  // namespace ordalo
