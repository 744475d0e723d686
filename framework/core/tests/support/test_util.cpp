/*
 * Gives tests what they need to observe logs, wait on conditions and use ports and files. Log
 * records arrive through Send on whichever thread logs, and the query methods read the same list
 * under one mutex, so a test can poll them through WaitFor while other threads still log. Ports
 * and temporary folders are probed or created on the real system, and failure comes back as 0 or
 * an empty path.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace ordalo {
namespace test {

CapturingLogSink::CapturingLogSink() { AddLogSink(this); }

// Unregisters in the body, while mutex_ and logs_ still exist; members are destroyed only
// afterwards.
CapturingLogSink::~CapturingLogSink() { RemoveLogSink(this); }

void CapturingLogSink::Send(LogSeverity severity, const char* category, const char*, int,
                            const struct tm*, int, const char* message, size_t message_len) {
  std::lock_guard<std::mutex> lk(mutex_);
  // The text is copied by its length, so it need not end in a NUL.
  logs_.push_back({severity, category, std::string(message, message_len)});
}

std::vector<CapturedLog> CapturingLogSink::Logs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return logs_;
}

std::vector<std::string> CapturingLogSink::Messages(LogSeverity severity,
                                                    const std::string& category) const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<std::string> out;
  for (const auto& l : logs_) {
    if (l.severity == severity && (category.empty() || l.category == category)) {
      out.push_back(l.message);
    }
  }
  return out;
}

bool CapturingLogSink::Has(LogSeverity severity, const std::string& message) const {
  std::lock_guard<std::mutex> lk(mutex_);
  for (const auto& l : logs_) {
    if (l.severity == severity && l.message == message) return true;
  }
  return false;
}

// Takes no lock itself: Count locks mutex_, which is not recursive.
bool CapturingLogSink::HasSubstring(const std::string& part) const { return Count(part) > 0; }

// Counts records, not occurrences: a message holding `part` twice adds one, and an empty `part`
// matches every record.
size_t CapturingLogSink::Count(const std::string& part) const {
  std::lock_guard<std::mutex> lk(mutex_);
  size_t n = 0;
  for (const auto& l : logs_) {
    if (l.message.find(part) != std::string::npos) ++n;
  }
  return n;
}

void CapturingLogSink::Clear() {
  std::lock_guard<std::mutex> lk(mutex_);
  logs_.clear();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // Checks once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int FreeServerPort() {
  // Ports below the ephemeral range; 10000 and up keeps clear of the ports
  // well-known services listen on.
  int ephemeral_low = 32768;
  // Reads only the first number, the start of the range; if the file cannot be opened, 32768
  // stays.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000;
  // Keeps the range from being empty: a start of 32768 gives 10000 to 32767, a start of 1024 gives
  // 10000 to 10999.
  const int high = std::max(low + 1000, ephemeral_low) - 1;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

std::string DataPath(const std::string& relative) {
  return std::string(ORDALO_TEST_DATA_DIR) + "/" + relative;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ordalo_test_XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs tmpl's writable buffer.
  char* made = mkdtemp(tmpl.data());
  path_ = made != nullptr ? std::string(made) : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = File(name);
  // Lets `name` contain subfolders: "a/b.txt" first creates "a".
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace test
}  // namespace ordalo
