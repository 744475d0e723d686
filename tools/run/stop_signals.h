// How ordalo-run hears SIGINT and SIGTERM.
#ifndef ORDALO_TOOLS_RUN_STOP_SIGNALS_H_
#define ORDALO_TOOLS_RUN_STOP_SIGNALS_H_

namespace ordalo {
namespace run {

// Installs the handlers of SIGINT and SIGTERM and unblocks both, whatever the
// parent left them as. The first of them only records itself: the run looks
// at StopSignal() between its steps and while it runs, then stops cleanly and
// reports. A second one writes "ordalo-run: second interrupt: forcing the
// exit" to standard error and ends the process at once, with exit code 128 +
// its number. Call first thing in main; main thread, once.
void InstallStopSignalHandlers();

// The first stop signal received (SIGINT or SIGTERM), or 0. Any thread.
int StopSignal();

// The exit code of a run ended by `signal`: 128 + its number (130 for
// SIGINT, 143 for SIGTERM).
int ExitCodeForSignal(int signal);

// "SIGINT", "SIGTERM", or "a signal" for any other.
const char* SignalName(int signal);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_STOP_SIGNALS_H_
