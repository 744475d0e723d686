#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ordalo {
namespace run {

namespace {

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
// Read in the handler, written once before it is installed.
bool g_stderr_is_terminal = false;

constexpr char kForcing[] = "ordalo-run: second interrupt: forcing the exit\n";
// On a terminal the progress line may sit where the cursor is: erase it.
constexpr char kEraseLine[] = "\r\033[K";

// Async-signal-safe only: an atomic exchange, write(2) and _exit(2).
extern "C" void OnStopSignal(int signal_number) {
  int none = 0;
  if (g_stop_signal.compare_exchange_strong(none, signal_number)) return;
  if (g_stderr_is_terminal) {
    ssize_t written = write(STDERR_FILENO, kEraseLine, sizeof(kEraseLine) - 1);
    (void)written;
  }
  ssize_t written = write(STDERR_FILENO, kForcing, sizeof(kForcing) - 1);
  (void)written;
  _exit(128 + signal_number);
}

}  // namespace

void InstallStopSignalHandlers() {
  g_stderr_is_terminal = isatty(STDERR_FILENO) == 1;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Both signals are held while the handler runs, so that two arriving at
  // once still count as a first and a second.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // Reads and waits of the main thread go on after the first signal; the run
  // looks at the flag between its steps.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A parent may have blocked them; every thread started later inherits this mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

int StopSignal() { return g_stop_signal.load(); }

int ExitCodeForSignal(int signal_number) { return 128 + signal_number; }

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

}  // namespace run
}  // namespace ordalo
