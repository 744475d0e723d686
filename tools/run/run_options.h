// Command line of ordalo-run.
#ifndef ORDALO_TOOLS_RUN_RUN_OPTIONS_H_
#define ORDALO_TOOLS_RUN_RUN_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cluster_admin.h"
#include "cluster_table.h"
#include "stderr_log.h"

namespace ordalo {
namespace run {

// Exit codes of ordalo-run.
constexpr int kExitOk = 0;
constexpr int kExitModuleError = 1;  // a module or stream reported an error, a stream failed
constexpr int kExitUsage = 2;        // bad usage, or a graph file that does not build
// A run stopped by a signal exits with 128 + its number: 130 for SIGINT, 143
// for SIGTERM (see stop_signals.h).

struct RunOptions {
  std::string graph_path;  // empty with --list or --inspect
  bool list = false;       // --list: print the registered module classes
  std::string inspect;     // --inspect CLASS: print that class's keys and parameters
  bool check = false;
  bool strict = false;  // --strict: unknown keys in the graph file are errors
  bool profile = false;
  std::string trace_path;       // empty: no trace document
  std::string trace_view_path;  // empty: no file for trace viewers
  uint64_t trace_capacity = 0;  // lower bound for the ring with --trace
  bool json = false;
  bool per_stream = false;
  std::string dot_path;                   // empty: no DOT file
  std::vector<std::string> plugins;       // in command-line order
  std::vector<std::string> python_files;  // --python, in command-line order
  bool example_modules = true;
  std::string log_dir;        // empty: no --log-dir
  double duration = 0;        // seconds; 0: until every stream has ended
  bool fail_on_loss = false;  // --fail-on-loss: a module that lost anything fails the run
  // --show_info: log categories whose INFO lines standard error shows too, upper case.
  std::vector<std::string> info_categories;
  bool progress = true;
  std::string http;              // --http [ADDR:]PORT, checked; empty: no HTTP server
  double http_picture_fps = 2;   // pictures per second and stream on the page
  int http_picture_width = 320;  // their width, at most
  Verbosity verbosity = Verbosity::kDefault;
  // --cluster redis://HOST:PORT/NAME: the run is one worker of that cluster.
  bool clustered = false;
  ClusterAddress cluster;
  std::string worker_id;  // --worker-id; empty: host name + pid
  double lease_ttl = 5;   // --lease-ttl, seconds
  // --camera-add, --camera-remove or --cameras: no graph is run.
  CameraCommand camera_command;
};

enum class ParseResult {
  kRun,       // `options` is filled in
  kHelp,      // --help (or -h): print HelpText() and exit with kExitOk
  kHelpFull,  // one of gflags' other help flags: every flag of the process
  kVersion,   // --version
  kBadUsage,  // `error` holds the one-line reason; exit with kExitUsage
};

// Reads the command line into the gflags flags (ordalo-run's own and the
// library's logging flags) and into `options`. Every value is parsed by gflags;
// the walk over argv is ours so that an unknown flag or a bad value is a usage
// error (exit 2) rather than gflags' exit(1). Accepts --name=value,
// --name value, -name, --noname for booleans, dashes or underscores in names,
// and "--" before a graph path that starts with a dash; -v and -q stand for
// --verbose and --quiet. --plugin may be given any number of times. A graph
// path is needed unless --list or --inspect is given. Prints nothing. Main
// thread only, once.
ParseResult ParseRunCommandLine(int argc, char** argv, RunOptions* options, std::string* error);

// The text printed by --help; `default_plugin` is where the example modules
// are looked for (empty when they were not found).
std::string HelpText(const std::string& default_plugin);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_RUN_OPTIONS_H_
