// ordalo-run in a child process for the runner's end-to-end tests.
#ifndef ORDALO_TOOLS_TESTS_RUN_CHILD_H_
#define ORDALO_TOOLS_TESTS_RUN_CHILD_H_

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace ordalo {
namespace test {

// ordalo-run in a child process, its output collected while it runs. `env`
// entries ("NAME=value") are added to the environment, `cwd` (when not empty)
// is the folder it starts in. SIGINT and SIGTERM start with their default
// action; with `hold_stop_signals` they also start blocked, so that one sent
// before ordalo-run is ready waits for it instead of killing it.
class Tool {
 public:
  explicit Tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::string& cwd = "", bool hold_stop_signals = false) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> all = {ORDALO_RUN_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The library's logging defaults come from ORDALO_* variables: the child
    // gets the defaults whatever the environment of the tests says.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("ORDALO_", 0) != 0) envp.push_back(*e);
    }
    std::vector<std::string> extra = env;
    for (std::string& e : extra) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int sig : {SIGINT, SIGTERM}) {
      if (hold_stop_signals) {
        sigaddset(&mask, sig);
      } else {
        sigdelset(&mask, sig);
      }
    }
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, ORDALO_RUN_BINARY, &actions, &attributes, argv.data(), envp.data()) !=
        0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    readers_.emplace_back(&Tool::Drain, this, out[0], &out_);
    readers_.emplace_back(&Tool::Drain, this, err[0], &err_);
  }

  ~Tool() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

  bool started() const { return pid_ > 0; }

  // Waits for the child to exit; false when it is still running at the deadline.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(300)) {
    if (pid_ <= 0) return false;
    if (exited_) return true;
    const bool done = WaitFor(
        [this] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    if (done) {
      for (auto& t : readers_) t.join();
      readers_.clear();
    }
    return done;
  }

  void Signal(int sig) { kill(pid_, sig); }
  // Whether `sig` has been sent to the child and not yet taken by one of its
  // threads; false once it has gone.
  bool SignalPending(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("ShdPnd:", 0) == 0) {
        return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
      }
    }
    return false;
  }
  // Threads of the child now, from /proc; 0 once it has gone.
  size_t ThreadCount() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
  }
  int exit_code() const { return exit_code_; }
  std::string out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }

 private:
  void Drain(int fd, std::string* into) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      into->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::vector<std::thread> readers_;
  mutable std::mutex mutex_;
  std::string out_ ORDALO_GUARDED_BY(mutex_);
  std::string err_ ORDALO_GUARDED_BY(mutex_);
};

}  // namespace test
}  // namespace ordalo

#endif  // ORDALO_TOOLS_TESTS_RUN_CHILD_H_
