// ordalo-run's HTTP server (--http): /metrics, /status, /graph, the page at
// / and the pictures of the streams at /stream/ID.jpg, on Debian's
// cpp-httplib.
//
// Lifecycle: Start binds and starts serving on a thread of its own; Stop
// (or the destructor) stops accepting, lets the requests in progress end and
// joins every thread. Requests are served by a fixed pool of threads, and
// every socket read or write gives up after a few seconds, so a slow or
// stuck client holds at most one of those threads for that long. Nothing a
// request does takes a lock the pipeline's workers take per frame while it
// formats or writes: the figures come from LiveView's snapshots.
#ifndef ORDALO_TOOLS_RUN_HTTP_SERVER_H_
#define ORDALO_TOOLS_RUN_HTTP_SERVER_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http_live.h"
#include "http_preview.h"

namespace httplib {
class Server;
}

namespace ordalo {
namespace run {

// Where --http listens.
struct HttpEndpoint {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port, chosen when binding
};

// Reads "[ADDR:]PORT": "8080", "127.0.0.1:8080", "0.0.0.0:8080",
// "localhost:8080", "[::1]:8080". The address must be a numeric IPv4 or
// IPv6 address or "localhost"; the port 0 to 65535. False, with a one-line
// reason in `*error`, otherwise.
bool ParseHttpEndpoint(const std::string& text, HttpEndpoint* endpoint, std::string* error);

class HttpServer {
 public:
  // Neither is owned; both outlive the server. `preview` may be null.
  HttpServer(LiveView* live, PreviewTap* preview, std::string pipeline_name, std::string dot,
             double picture_fps);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `endpoint` and starts serving. False, with the reason in `*error`
  // ("127.0.0.1:8080: Address already in use"), when it cannot bind.
  bool Start(const HttpEndpoint& endpoint, std::string* error);
  // The port bound (the chosen one for port 0); 0 before Start.
  int port() const { return port_; }
  // Idempotent; returns once every server thread has ended.
  void Stop();

  // Threads that serve requests, and how long one socket read or write may
  // wait: also how long a stuck client can delay Stop.
  static constexpr int kThreads = 4;
  static constexpr int kSocketTimeoutSeconds = 2;

 private:
  void Routes();

  LiveView* const live_;
  PreviewTap* const preview_;
  const std::string pipeline_name_;
  const std::string dot_;
  const double picture_fps_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listening_done_{false};  // the serving thread has returned
  int port_ = 0;
};

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_HTTP_SERVER_H_
