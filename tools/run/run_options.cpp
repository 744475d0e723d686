/*
 * Turns the command line into a RunOptions, using the gflags registry for names, types and value
 * parsing but walking the words itself. ParseRunCommandLine first looks for help and version, then
 * sets one flag per word, then checks the flags against each other and against their ranges, and
 * at last copies them into the options. Repeatable options and the camera commands are written to
 * the options directly. The FLAGS_ variables are global to the process, so values set by one parse
 * are still there in the next. HelpText holds the usage text, which is kept by hand beside the
 * flag definitions.
 */
#include "run_options.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "cluster_redis.h"
#include "http_server.h"

// Names are defined with underscores; FlagName turns dashes into them, so --log-dir and --log_dir
// both reach log_dir. Lookup goes through the registry, so flags that linked libraries define,
// such as min_log_level, are accepted on the same line.
DEFINE_bool(list, false, "print every registered module class with its description");
DEFINE_string(inspect, "", "print what this module class reads and writes, and its parameters");
DEFINE_bool(verbose, false, "also show INFO lines of the log on standard error");
DEFINE_bool(quiet, false, "no progress line; only warnings and errors on standard error");
DEFINE_string(trace_view, "",
              "write the trace of the whole run to this file in the Trace Event Format of "
              "chrome://tracing, Perfetto and speedscope");
DEFINE_bool(check, false, "read, build and check the graph, report every problem, start nothing");
DEFINE_bool(strict, false, "keys of the graph file that the reader ignores are errors");
DEFINE_bool(profile, false, "switch profiling on, whatever the graph file says");
DEFINE_string(trace, "",
              "switch profiling and tracing on and write the trace document of the whole run "
              "to this file");
// A change of a default here, or of lease_ttl and the http_picture flags below, has to be repeated
// in HelpText, which states the numbers as plain text.
DEFINE_uint64(trace_capacity, 300000,
              "with --trace, the trace ring holds at least this many events");
DEFINE_bool(json, false, "print the final report as JSON on standard output");
DEFINE_bool(per_stream, false, "add one line per stream to the report");
DEFINE_string(dot, "", "write the graph in Graphviz DOT to this file");
// Defined so that the registry knows the name and that it takes a value. The parser puts each
// value into options->plugins instead, so FLAGS_plugin itself keeps its default. The python flag
// below works the same way.
DEFINE_string(plugin, "", "load a library of module classes (repeatable)");
DEFINE_string(python, "",
              "run a Python file whose module classes register themselves (repeatable)");
// On by default, so the useful form is --noexample_modules, which the parser resolves to this flag
// with the value false.
DEFINE_bool(example_modules, true, "load the example modules library");
DEFINE_string(log_dir, "", "also write the log to a file in this folder");
DEFINE_double(duration, 0, "stop after this many seconds (0: when every stream has ended)");
DEFINE_bool(progress, true, "show a progress line on standard error");
DEFINE_bool(fail_on_loss, false,
            "exit 1 when a module lost anything it should have delivered (messages, lines)");
DEFINE_string(cluster, "",
              "run as one worker of the cluster at redis://HOST:PORT/NAME: the graph's "
              "VideoSource runs the cameras the cluster gives this worker");
DEFINE_string(redis_password_file, "",
              "with --cluster, the file whose first line is the Redis password (mode 600)");
DEFINE_string(worker_id, "", "with --cluster, this worker's id (default: host name-pid)");
DEFINE_double(lease_ttl, 5, "with --cluster, the worker's lease in seconds");
// An empty value counts as not given, since the checks test the text for emptiness. There is no
// flag for --camera-add: it takes two values, which gflags cannot express, and is handled in the
// parser.
DEFINE_string(camera_remove, "", "with --cluster, remove this camera from the cluster's table");
DEFINE_bool(cameras, false, "with --cluster, list the cluster's cameras and their owners");
DEFINE_string(http, "",
              "serve /metrics, /status, /graph and a live page on [ADDR:]PORT (127.0.0.1 "
              "unless an address is given)");
DEFINE_double(http_picture_fps, 2, "with --http, pictures per second and stream on the page");
DEFINE_int32(http_picture_width, 320, "with --http, the width of the pictures, at most");
DEFINE_string(show_info, "",
              "also show the INFO lines of these log categories on standard error "
              "(comma-separated, e.g. EXAMPLE,MEDIA)");

namespace ordalo {
namespace run {

namespace {

// compare clips its range to the end of text, so a text shorter than the prefix is unequal and
// nothing is read past its end.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The flag name of a command-line word ("--log-dir=x" gives "log_dir"), or
// empty when the word is not a flag.
std::string FlagName(const std::string& arg) {
  // A lone "-" and the "--" separator are not flags.
  if (arg.size() < 2 || arg[0] != '-' || arg == "--") return "";
  std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
  // Without a '=' find gives npos, and substr then keeps the whole name.
  name = name.substr(0, name.find('='));
  std::replace(name.begin(), name.end(), '-', '_');
  // The short forms are mapped after the dashes are gone, so -v and --v mean the same.
  if (name == "v") return "verbose";
  if (name == "q") return "quiet";
  return name;
}

// "example, media" gives {"EXAMPLE", "MEDIA"}; false for an empty or
// malformed name.
bool ReadCategories(const std::string& text, std::vector<std::string>* categories) {
  size_t begin = 0;
  // The "<=" gives a trailing comma one more round: for "A," begin reaches 2, the size, the name
  // there is empty and the list is refused. An empty text fails in the same way, so the caller has
  // to test for it first.
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(begin, end - begin);
    name.erase(0, name.find_first_not_of(' '));
    // For a name of spaces only, the line above has already emptied it; here npos + 1 wraps to 0
    // and erasing from 0 is harmless. Spaces inside a name stay and are refused below.
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.empty()) return false;
    for (char& c : name) {
      // The cast matters: isalnum and toupper are undefined for negative values, which a plain
      // char can hold for bytes outside ASCII.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    categories->push_back(name);
    begin = end + 1;
  }
  return true;
}

}  // namespace

// Returns kRun only when every check has passed. On kBadUsage `error` holds the reason, and
// options may already be partly filled with plugins, Python files, a camera command or cluster
// settings, so it should not be used. Flags are applied from left to right: for a flag given twice
// the last value holds, while --plugin and --python collect theirs in order.
ParseResult ParseRunCommandLine(int argc, char** argv, RunOptions* options, std::string* error) {
  // Help and version win over any mistake elsewhere on the line.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Words after "--" are positional, so a file named "--help" can still be given there.
    if (arg == "--") break;
    const std::string name = FlagName(arg);
    // This pass does not know which words are values of other flags, so "--dot --help" asks for
    // help too. helpshort has to be tested here, before the prefix test below would take it for
    // the full help.
    if (name == "h" || name == "help" || name == "helpshort") return ParseResult::kHelp;
    if (name == "version") return ParseResult::kVersion;
    // Catches the remaining help flags of gflags, such as --helpfull and --helpmatch.
    if (StartsWith(name, "help")) return ParseResult::kHelpFull;
  }

  std::vector<std::string> positional;
  bool flags_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is taken as positional as well, because it is shorter than two characters.
    if (flags_done || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flags_done = true;
      continue;
    }
    std::string name = FlagName(arg);
    // Only the first '=' separates, so a value may contain more of them: "--dot=a=b.dot" gives the
    // value "a=b.dot".
    const size_t eq = arg.find('=');
    const bool has_value = eq != std::string::npos;
    std::string value = has_value ? arg.substr(eq + 1) : "";

    // Two values: --camera-add ID URL (or --camera-add=ID URL).
    if (name == "camera_add") {
      // With "=" the id is already in the word and only the URL follows; otherwise the next two
      // words are taken. Each bound is tested before ++i reads a word, so a line that ends early
      // gives an error and not a read past argv.
      if (!has_value) {
        if (i + 1 >= argc) {
          *error = "option --camera-add needs a camera id and a URL";
          return ParseResult::kBadUsage;
        }
        value = argv[++i];
      }
      if (i + 1 >= argc) {
        *error = "option --camera-add needs a camera id and a URL";
        return ParseResult::kBadUsage;
      }
      // Also refuses a second --camera-add, since the first has set the kind. The other two
      // commands are gflags flags and are compared with this one after the loop.
      if (options->camera_command.kind != CameraCommand::Kind::kNone) {
        *error = "one of --camera-add, --camera-remove and --cameras at a time";
        return ParseResult::kBadUsage;
      }
      options->camera_command.kind = CameraCommand::Kind::kAdd;
      options->camera_command.id = value;
      options->camera_command.url_or_json = argv[++i];
      // Must not reach the registry lookup below, where camera_add would be an unknown option.
      continue;
    }

    gflags::CommandLineFlagInfo info;
    // The lookup tells whether the flag exists and, through info.type, whether it needs a value.
    // An unknown name gets a second chance as the negated form of a boolean flag.
    if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info)) {
      // --noflag for a boolean flag.
      if (!has_value && StartsWith(name, "no") &&
          gflags::GetCommandLineFlagInfo(name.substr(2).c_str(), &info) && info.type == "bool") {
        // "--noprogress" becomes progress with the value "false". "--noprogress=true" does not get
        // here, because the negated form takes no value, and is reported as unknown.
        name = name.substr(2);
        value = "false";
      } else {
        *error = "unknown option " + arg.substr(0, eq);
        return ParseResult::kBadUsage;
      }
    } else if (info.type == "bool") {
      // A boolean flag does not take the next word: in "--json g.json" the file stays positional.
      // Switching one off takes "--json=false" or "--nojson".
      if (!has_value) value = "true";
    } else if (!has_value) {
      // The next word is taken whatever it looks like, even when it starts with a dash, so a
      // forgotten value swallows the following option.
      if (i + 1 >= argc) {
        *error = "option --" + name + " needs a value";
        return ParseResult::kBadUsage;
      }
      value = argv[++i];
    }

    if (name == "plugin") {
      if (value.empty()) {
        *error = "option --plugin needs a library path";
        return ParseResult::kBadUsage;
      }
      // Appended here because a gflags string flag holds a single value, and a second --plugin
      // would overwrite the first. The order of the command line is kept, which matters when one
      // library uses the classes of another.
      options->plugins.push_back(value);
      continue;
    }
    if (name == "python") {
      if (value.empty()) {
        *error = "option --python needs a Python file";
        return ParseResult::kBadUsage;
      }
      // Kept in a list of its own, so the order between --plugin and --python words is not
      // recorded.
      options->python_files.push_back(value);
      continue;
    }
    // gflags returns an empty text when it could not set the flag, for example for
    // "--duration=abc" or a value that a validator of the flag refuses.
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      *error = "invalid value '" + value + "' for --" + name;
      return ParseResult::kBadUsage;
    }
  }

  // These modes work without a graph file. The checks from here on wait until the whole line is
  // read, because options may come in any order.
  const bool listing = FLAGS_list || !FLAGS_inspect.empty() || !FLAGS_camera_remove.empty() ||
                       FLAGS_cameras || options->camera_command.kind != CameraCommand::Kind::kNone;
  if (FLAGS_verbose && FLAGS_quiet) {
    *error = "--verbose and --quiet exclude each other";
    return ParseResult::kBadUsage;
  }
  if (positional.empty() && !listing) {
    *error = "no graph file given";
    return ParseResult::kBadUsage;
  }
  // Three files a, b and c give "got 3 (a, b, ...)"; two are listed without the dots.
  if (positional.size() > 1) {
    *error = "one graph file expected, got " + std::to_string(positional.size()) + " (" +
             positional[0] + ", " + positional[1] + (positional.size() > 2 ? ", ...)" : ")");
    return ParseResult::kBadUsage;
  }
  // gflags reads numbers with strtod, which accepts "nan" and "inf". NaN would pass the comparison
  // with 0, so isfinite has to be asked as well.
  if (!std::isfinite(FLAGS_duration) || FLAGS_duration < 0) {
    *error = "--duration must be a number of seconds, 0 or more";
    return ParseResult::kBadUsage;
  }
  if (FLAGS_trace_capacity == 0) {
    *error = "--trace_capacity must be at least 1";
    return ParseResult::kBadUsage;
  }
  // By now --camera-add has left its mark in camera_command, while the other two are known only as
  // flags. The clash has to be found before the kind is overwritten below.
  if (!FLAGS_camera_remove.empty() || FLAGS_cameras) {
    if (options->camera_command.kind != CameraCommand::Kind::kNone ||
        (!FLAGS_camera_remove.empty() && FLAGS_cameras)) {
      *error = "one of --camera-add, --camera-remove and --cameras at a time";
      return ParseResult::kBadUsage;
    }
    options->camera_command.kind =
        FLAGS_cameras ? CameraCommand::Kind::kList : CameraCommand::Kind::kRemove;
    // Empty for --cameras, as the two flags together were refused above.
    options->camera_command.id = FLAGS_camera_remove;
  }
  // Read after the block above, so that it covers all three commands.
  const bool camera_command = options->camera_command.kind != CameraCommand::Kind::kNone;
  if (camera_command && FLAGS_cluster.empty()) {
    *error = "--camera-add, --camera-remove and --cameras need --cluster";
    return ParseResult::kBadUsage;
  }
  if (!FLAGS_cluster.empty()) {
    // This parser and the credentials reader get `error` to explain their own failures, so no
    // message is added here. The credentials are read even without a password file, since the help
    // text names environment variables as the other source.
    if (!ParseClusterUrl(FLAGS_cluster, &options->cluster, error)) return ParseResult::kBadUsage;
    if (!ReadRedisCredentials(FLAGS_redis_password_file, &options->cluster.credentials, error)) {
      return ParseResult::kBadUsage;
    }
    options->clustered = true;
  } else if (!FLAGS_redis_password_file.empty()) {
    *error = "--redis-password-file needs --cluster";
    // Refused rather than ignored, so that a forgotten --cluster does not turn into a plain local
    // run.
    return ParseResult::kBadUsage;
  }
  // Checked without --cluster too; the default of 5 lies in the range, so only a value that was
  // given can fail. Both ends, 0.1 and 3600, are allowed.
  if (!std::isfinite(FLAGS_lease_ttl) || FLAGS_lease_ttl < 0.1 || FLAGS_lease_ttl > 3600) {
    *error = "--lease-ttl must be a number of seconds from 0.1 to 3600";
    return ParseResult::kBadUsage;
  }
  // Parsed only to report a malformed address as bad usage before anything starts. The result is
  // dropped and options->http keeps the text as it was given.
  HttpEndpoint endpoint;
  if (!FLAGS_http.empty() && !ParseHttpEndpoint(FLAGS_http, &endpoint, error)) {
    return ParseResult::kBadUsage;
  }
  // Zero is refused, unlike for --duration, where it means no limit. As there, isfinite catches
  // NaN, for which both comparisons are false.
  if (!std::isfinite(FLAGS_http_picture_fps) || FLAGS_http_picture_fps <= 0 ||
      FLAGS_http_picture_fps > 30) {
    *error = "--http-picture-fps must be a number above 0 and at most 30";
    return ParseResult::kBadUsage;
  }
  // Both bounds are allowed, so 16 and 4096 pass while 15 and 4097 do not.
  if (FLAGS_http_picture_width < 16 || FLAGS_http_picture_width > 4096) {
    *error = "--http-picture-width must be from 16 to 4096 pixels";
    return ParseResult::kBadUsage;
  }
  // Read into a local list because ReadCategories may have added names before it meets a bad one;
  // the options get the list only when all of it is good.
  std::vector<std::string> categories;
  if (!FLAGS_show_info.empty() && !ReadCategories(FLAGS_show_info, &categories)) {
    *error = "--show-info takes log categories separated by commas, not '" + FLAGS_show_info + "'";
    return ParseResult::kBadUsage;
  }

  // All checks are done, and nothing below can fail. The path is empty only in the modes that need
  // no graph; a file given along with them is still passed on.
  options->graph_path = positional.empty() ? "" : positional[0];
  options->list = FLAGS_list;
  options->inspect = FLAGS_inspect;
  options->trace_view_path = FLAGS_trace_view;
  // Both flags together were refused above, so the order of the tests does not decide anything.
  options->verbosity =
      FLAGS_verbose ? Verbosity::kVerbose : (FLAGS_quiet ? Verbosity::kQuiet : Verbosity::kDefault);
  options->check = FLAGS_check;
  options->strict = FLAGS_strict;
  options->profile = FLAGS_profile;
  options->trace_path = FLAGS_trace;
  options->trace_capacity = FLAGS_trace_capacity;
  options->json = FLAGS_json;
  options->per_stream = FLAGS_per_stream;
  options->dot_path = FLAGS_dot;
  options->example_modules = FLAGS_example_modules;
  options->log_dir = FLAGS_log_dir;
  options->duration = FLAGS_duration;
  // --quiet wins over the progress flag, even when --progress is given explicitly.
  options->progress = FLAGS_progress && !FLAGS_quiet;
  options->fail_on_loss = FLAGS_fail_on_loss;
  // In upper case by now, so "example, media" arrives as EXAMPLE and MEDIA.
  options->info_categories = categories;
  // May be empty when --worker-id was not given; the default id is not made up here.
  options->worker_id = FLAGS_worker_id;
  options->lease_ttl = FLAGS_lease_ttl;
  options->http = FLAGS_http;
  options->http_picture_fps = FLAGS_http_picture_fps;
  options->http_picture_width = FLAGS_http_picture_width;
  return ParseResult::kRun;
}

// `default_plugin` is the path of the example modules library, or empty when there is none; it is
// used only in the last line. An option added, renamed or given a new default above has to be
// changed in this text too, since nothing ties the two together.
std::string HelpText(const std::string& default_plugin) {
  std::string text =
      "usage: ordalo-run GRAPH.json [options]\n"
      "       ordalo-run --list | --inspect CLASS [--plugin LIB.so ...] [--python FILE.py ...]\n"
      "\n"
      "Builds the pipeline that GRAPH.json describes, starts it, and runs it until every\n"
      "stream has ended (one end-of-stream message per stream), --duration has passed or\n"
      "Ctrl-C is pressed. It then stops the pipeline cleanly, prints a report and exits.\n"
      "A stream counts from the moment its first frame enters the pipeline.\n"
      "\n"
      "By default standard error shows warnings, errors and a progress line; the report\n"
      "goes to standard output.\n"
      "\n"
      "Options:\n"
      "  -v, --verbose       also show the log's INFO lines (every stream's end at every\n"
      "                      module, the pipeline's start and stop)\n"
      "  -q, --quiet         warnings and errors only, no progress line\n"
      "  --show-info CATS    also show the INFO lines of these log categories\n"
      "                      (comma-separated, e.g. EXAMPLE for the demo sink's verdict)\n"
      "  --list              print every registered module class with its description;\n"
      "                      sources and sinks are marked [source] and [sink]\n"
      "  --inspect CLASS     print what module class CLASS reads from and writes to a\n"
      "                      frame, and its parameters with their defaults\n"
      "  --check             read, build and check the graph, report every problem, start\n"
      "                      nothing; exit 0 when it builds, passes the check and every\n"
      "                      module accepts its custom_params, 1 when a module rejects them,\n"
      "                      2 when the graph does not build, fails the check or none of its\n"
      "                      roots produces frames (a run would never end, so it needs\n"
      "                      --duration). The check, made before every run too: each module\n"
      "                      finds what it reads written upstream on every way from a source,\n"
      "                      and frames reach every module\n"
      "  --strict            keys of the graph file that the reader does not know (a\n"
      "                      misspelt \"next_modules\") are errors, exit 2, not warnings;\n"
      "                      with --check and on a run\n"
      "  --profile           switch profiling on, whatever the graph file says\n"
      "  --trace FILE        switch profiling and tracing on and write the trace document of\n"
      "                      the whole run to FILE (the library's format, read back by\n"
      "                      TraceSerializeHelper)\n"
      "  --trace_capacity N  with --trace or --trace-view, raise the graph's\n"
      "                      trace_event_capacity to at least N events (default 300000); the\n"
      "                      trace is collected from the ring once a second, so it covers the\n"
      "                      whole run unless more than about N/2 events are recorded per\n"
      "                      second\n"
      "  --trace-view FILE   the same trace as a file that speedscope and Perfetto's UI\n"
      "                      open: one track per module and stream\n"
      "  --json              print the final report as JSON on standard output\n"
      "  --per_stream        add one line per stream to the report\n"
      "  --dot FILE          write the graph in Graphviz DOT to FILE (dot -Tsvg FILE)\n"
      "  --plugin LIB.so     load a library whose module classes register themselves;\n"
      "                      may be given several times; a bare file name is looked for\n"
      "                      in the current folder, then in ORDALO_PLUGIN_PATH (folders\n"
      "                      separated by ':'), then where the system finds libraries\n"
      "  --python FILE.py    run FILE.py, whose @ordalo.module classes graph files may then\n"
      "                      name; may be given several times, after the --plugin\n"
      "                      libraries. Python is started only with this option\n"
      "  --noexample_modules do not load the example modules library\n"
      "  --duration SECS     stop after SECS seconds\n"
      "  --fail-on-loss      exit 1 when a module lost anything it should have delivered\n"
      "                      (messages, lines, files); without it losses are reported only\n"
      "  --log-dir DIR       also write the log to a file in DIR (created if missing)\n"
      "  --noprogress        no progress line on standard error\n"
      "  --cluster redis://HOST:PORT/NAME\n"
      "                      run as one worker of cluster NAME, whose camera table is the\n"
      "                      Redis hash NAME:cameras (field: camera id, value: {\"url\": ...}\n"
      "                      and the source's parameters for that camera): the graph's\n"
      "                      VideoSource runs, without urls, the cameras rendezvous hashing\n"
      "                      gives this worker among the live ones, and the run goes on until\n"
      "                      it is stopped (or --duration)\n"
      "  --redis-password-file PATH\n"
      "                      the Redis password is the first line of PATH, which only its\n"
      "                      owner may read (chmod 600); without it, ORDALO_REDIS_PASSWORD\n"
      "                      (and ORDALO_REDIS_USER for a Redis ACL user), if set. Never on\n"
      "                      the command line or in the URL\n"
      "  --worker-id ID      this worker's id in the cluster (default: host name-pid)\n"
      "  --lease-ttl SECS    the worker's lease (default 5): a worker silent for that long\n"
      "                      loses its cameras to the others\n"
      "  --camera-add ID URL add or change camera ID (URL, or the camera's JSON object)\n"
      "  --camera-remove ID  remove camera ID from the table\n"
      "  --cameras           list the cameras, their owners and the live workers; these three\n"
      "                      need --cluster and no graph\n"
      "  --http [ADDR:]PORT  while the pipeline runs, serve on ADDR (127.0.0.1 unless\n"
      "                      given; port 0 picks a free one): /metrics for Prometheus,\n"
      "                      /status (JSON), /graph (DOT) and a live page at / with the\n"
      "                      graph, the rates and each stream's latest picture; switches\n"
      "                      profiling on. A port that is taken is a usage error\n"
      "  --http-picture-fps N, --http-picture-width N\n"
      "                      pictures per second and stream on the page (default 2) and\n"
      "                      their width at most (default 320)\n"
      "  --help, --version\n"
      "\n"
      "Logging flags of the library, on the same command line:\n"
      "  --min_log_level=N       0 FATAL, 1 ERROR, 2 WARNING, 3 INFO (default), 4 DEBUG, 5 TRACE\n"
      "  --log_filter=CORE:4,PROFILER:2   per-category levels; categories not named are silent\n"
      "  --log_to_stderr, --log_to_file, --flush_log_file_secs=N\n"
      "Their defaults come from the environment variables ORDALO_min_log_level,\n"
      "ORDALO_log_filter, ORDALO_log_to_stderr, ORDALO_log_to_file and\n"
      "ORDALO_flush_log_file_secs. With --min_log_level, --log_filter or their variables\n"
      "set, standard error shows every line they let through, whatever -v or -q say.\n"
      "\n"
      "The report lists what each module delivered and lost, and for sources that\n"
      "reconnect the state, reconnects and last error of every stream.\n"
      "\n"
      "Ctrl-C (SIGINT) or SIGTERM, at any moment, stops the run cleanly: at the next step\n"
      "while the graph is read, built and its modules opened, at once while it runs; the\n"
      "report of what there is follows. A second one ends the process at once.\n"
      "\n"
      "Exit codes: 0 success; 1 a module reported an error, a stream ended in error or\n"
      "had not recovered when the run ended (a stream that reconnected is no error),\n"
      "or, with --fail-on-loss, something was lost; 2 bad usage or a graph file that\n"
      "does not build or fails the check; 130 stopped by SIGINT, 143 by SIGTERM.\n";
  text += "\nExample modules: ";
  // The user sees here whether the example library was found, and which file it is, without
  // starting a run.
  text += default_plugin.empty() ? "not found" : default_plugin;
  text += "\n";
  return text;
}

}  // namespace run
}  // namespace ordalo
