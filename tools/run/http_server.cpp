/*
 * Parses the --http argument, binds the address and serves the pipeline's figures, graph and
 * pictures. Start sets the server's limits, registers the handlers and binds on the caller's
 * thread, so that a failure can be returned; only then does a thread of its own begin to accept.
 * The handlers run on pool threads and read members fixed at construction, LiveView's snapshots
 * and the preview tap. Stop waits until the accept loop runs or has returned, ends it and joins.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ordalo/frames/preview.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "http_formats.h"

namespace ordalo {
namespace run {

namespace {

bool IsNumericAddress(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Why `endpoint` cannot be bound, as the system says it: cpp-httplib only
// says that it could not.
std::string BindError(const HttpEndpoint& endpoint) {
  // The bind is tried again by hand, over the addresses the host resolves to, only so that errno
  // can tell why it failed.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  const int gai = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) return gai_strerror(gai);
  std::string reason = "cannot bind";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    const bool bound = bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0;
    // errno is read before close(), which may overwrite it. If an address binds this time, the
    // reason found so far stands.
    if (!bound) reason = std::strerror(errno);
    close(fd);
    if (bound) break;
  }
  freeaddrinfo(found);
  return reason;
}

std::string Shown(const HttpEndpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

void NoCache(httplib::Response* response) { response->set_header("Cache-Control", "no-store"); }

}  // namespace

bool ParseHttpEndpoint(const std::string& text, HttpEndpoint* endpoint, std::string* error) {
  std::string host = "127.0.0.1";
  std::string port = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) {
      *error = "--http takes [ADDR:]PORT, not '" + text + "'";
      return false;
    }
    // For "[::1]:8080" `close` is 4: the host is the 3 characters after the bracket, "::1", and
    // the port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (text.find(':') != std::string::npos) {
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The tests run left to right, so std::stoi sees only one to five digits: at most 99999, which
  // neither throws nor overflows. "00080" passes as 80.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    *error = "--http: '" + port + "' is not a port number (0 to 65535)";
    return false;
  }
  if (host != "localhost" && !IsNumericAddress(host)) {
    *error = "--http: '" + host + "' is not an IP address";
    return false;
  }
  // Written only once both parts have passed, so a refused text leaves the caller's endpoint as it
  // was.
  endpoint->host = host;
  endpoint->port = std::stoi(port);
  return true;
}

HttpServer::HttpServer(LiveView* live, PreviewTap* preview, std::string pipeline_name,
                       std::string dot, double picture_fps)
    : live_(live),
      preview_(preview),
      pipeline_name_(std::move(pipeline_name)),
      dot_(std::move(dot)),
      picture_fps_(picture_fps) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// when nobody called Stop.
HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const HttpEndpoint& endpoint, std::string* error) {
  server_.reset(new httplib::Server());
  server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server_->set_read_timeout(kSocketTimeoutSeconds, 0);
  server_->set_write_timeout(kSocketTimeoutSeconds, 0);
  server_->set_keep_alive_timeout(kSocketTimeoutSeconds);
  server_->set_keep_alive_max_count(100);
  server_->set_payload_max_length(64 * 1024);
  Routes();
  int port = endpoint.port;
  // For port 0 the assignment inside the condition keeps the port the system chose; a failure
  // gives a negative number.
  const bool bound = port == 0 ? (port = server_->bind_to_any_port(endpoint.host)) > 0
                               : server_->bind_to_port(endpoint.host, port);
  if (!bound) {
    *error = Shown(endpoint) + ": " + BindError(endpoint);
    server_.reset();
    return false;
  }
  port_ = port;
  // The thread works on a plain pointer: Stop resets server_ only after joining, so the pointer
  // outlives its use.
  httplib::Server* server = server_.get();
  listening_done_.store(false);
  thread_ = std::thread([this, server] {
    server->listen_after_bind();
    // Set however listening ended, failure included: otherwise Stop would wait forever for a
    // server that never came to run.
    listening_done_.store(true);
  });
  return true;
}

void HttpServer::Stop() {
  if (!server_) return;
  // stop() does nothing before the server runs, and the thread may not have
  // got that far: a run can end as soon as it starts.
  while (!server_->is_running() && !listening_done_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  // listen_after_bind shuts its pool down before it returns, so this join also waits for the
  // requests in progress; only then may the server be destroyed.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void HttpServer::Routes() {
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    // The shared pointer keeps this snapshot alive while it is formatted, even if LiveView moves
    // on to a newer one.
    const std::shared_ptr<const LiveSnapshot> snapshot = live_->Take();
    NoCache(&response);
    response.set_content(FormatMetrics(*snapshot), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/status", [this](const httplib::Request&, httplib::Response& response) {
    const std::shared_ptr<const LiveSnapshot> snapshot = live_->Take();
    NoCache(&response);
    response.set_content(FormatStatus(*snapshot), "application/json");
  });
  server_->Get("/graph", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(dot_, "text/vnd.graphviz; charset=utf-8");
  });
  server_->Get("/", [this](const httplib::Request&, httplib::Response& response) {
    NoCache(&response);
    response.set_content(FormatPage(pipeline_name_, picture_fps_), "text/html; charset=utf-8");
  });
  // The group takes all up to the last ".jpg": "/stream/a.jpg.jpg" asks for the stream "a.jpg".
  server_->Get(
      R"(/stream/(.+)\.jpg)", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string stream = request.matches[1];
        // Only streams the pipeline knows, so that no request makes the tap
        // keep anything for a name of its own.
        const std::shared_ptr<const LiveSnapshot> snapshot = live_->Take();
        bool known = false;
        for (const LiveStream& s : snapshot->streams) known = known || s.id == stream;
        std::string jpeg;
        NoCache(&response);
        if (!known || preview_ == nullptr) {
          response.status = 404;
          response.set_content("no stream named " + stream + "\n", "text/plain");
        } else if (!preview_->Latest(stream, &jpeg)) {
          // Pictures are kept from the first request on; the page asks again.
          response.status = 503;
          response.set_header("Retry-After", "1");
          response.set_content(
              frames::HasPreviewEncoder() ? "no picture yet\n" : "no picture encoder loaded\n",
              "text/plain");
        } else {
          response.set_content(std::move(jpeg), "image/jpeg");
        }
      });
}

}  // namespace run
}  // namespace ordalo
