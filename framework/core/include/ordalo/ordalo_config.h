// Configuration records and the JSON graph file.
//
// A graph file is one JSON object. Each member is, by its key:
//   "profiler_config"     the profiling options (ProfilerConfig);
//   "subgraph:NAME"       a subgraph node whose "config_path" names another graph file;
//   anything else         a module node: "class_name" (required), "parallelism" (1),
//                         "max_input_queue_size" (20), "inline" (false), "next_modules",
//                         "custom_params".
// Comments (/* */ and //) are accepted. Every reader logs what is wrong
// (ERROR, CORE) and returns false, keeping what it stored before the failing
// check; records are meant to be read once, fresh. The readers share no state:
// distinct records may be read on distinct threads at once.
#ifndef ORDALO_CONFIG_H_
#define ORDALO_CONFIG_H_

#include <ordalo/ordalo_common.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ordalo {

extern const char* const kProfilerConfigName;    // "profiler_config"
extern const char* const kSubgraphConfigPrefix;  // "subgraph:"

// The largest graph, subgraph or profiler file ParseByJSONFile reads: 64 MiB.
// Such files are a few kilobytes; the limit keeps a wrong path (a huge log, a
// disk image) from exhausting memory.
constexpr size_t kMaxConfigFileSize = size_t{64} << 20;

// True when `name` (a member key or a node name) is longer than "subgraph:"
// and starts with it: a subgraph node. "subgraph:" alone names a module.
bool IsSubgraphItem(const std::string& name);

// For module implementations: turns a path from a module's parameters into a
// usable path. Absolute paths come back unchanged; relative ones are put
// behind the "json_file_dir" parameter (or "./" without it), with no
// separator added. Never fails; any thread.
std::string GetPathRelativeToTheJSONFile(const std::string& path, const ModuleParamSet& param_set);

// Base of the four records.
struct ODConfigBase {
  // Folder of the file this record was read from, ending with "/"; empty
  // when read from text.
  std::string json_file_dir;

  // Reads one JSON object into the record. Returns false after logging the
  // parse error (with its code and offset), a value that is not an object, or
  // the first field that is missing or of the wrong type. Never throws: running
  // out of memory is logged and fails the read.
  virtual bool ParseByJSONStr(const std::string& jstr) = 0;
  // Reads the whole file, sets json_file_dir to its folder and parses it with
  // ParseByJSONStr. Only a regular file of at most kMaxConfigFileSize bytes is
  // read: a folder, FIFO, device or socket is refused without blocking. When
  // the file cannot be opened or read, logs "Config file open failed :" + path
  // and a second line with the reason ("Cannot open " + path + ": " + why),
  // and returns false without touching the record. Never throws (an
  // allocation failure is such a failure too).
  bool ParseByJSONFile(const std::string& jfname);

 protected:
  ODConfigBase() = default;
  ODConfigBase(const ODConfigBase&) = default;
  ODConfigBase(ODConfigBase&&) = default;
  ODConfigBase& operator=(const ODConfigBase&) = default;
  ODConfigBase& operator=(ODConfigBase&&) = default;
  // Records are never deleted through a base pointer.
  ~ODConfigBase() = default;
};

// Profiling options of a graph. Keys absent from the JSON keep their values;
// an unknown key is an error.
struct ProfilerConfig : public ODConfigBase {
  bool enable_profiling = false;
  bool enable_tracing = false;
  uint64_t trace_event_capacity = 100000;

  bool ParseByJSONStr(const std::string& jstr) override;
};

// One module node. Reading sets parallelism and max_input_queue_size (1 and 20
// when absent; values above INT32_MAX keep their bits and read as negative),
// and gives "custom_params", when present, the entry "json_file_dir". An
// "inline" module that also gives "parallelism" or "max_input_queue_size" is
// refused: it has neither workers nor an input queue.
struct ODModuleConfig : public ODConfigBase {
  std::string name;
  ModuleParamSet custom_params;
  int parallelism = 1;
  int max_input_queue_size = 20;
  // "inline": no input queue and no workers; the module runs on the thread
  // that completes a frame's last upstream module, right after it. A
  // pipeline refuses it on a root and with parallelism or queue size other
  // than the defaults above.
  bool is_inline = false;
  std::string class_name;
  std::set<std::string> next_modules;

  bool ParseByJSONStr(const std::string& jstr) override;
};

// One subgraph node: `config_path` names another graph file, joined to the
// folder of the file that names it.
struct ODSubgraphConfig : public ODConfigBase {
  std::string name;
  std::string config_path;
  std::set<std::string> next_modules;

  bool ParseByJSONStr(const std::string& jstr) override;
};

// A whole graph: modules and subgraphs in document order. `name` is never read
// from JSON; the owner sets it.
struct ODGraphConfig : public ODConfigBase {
  std::string name;
  ProfilerConfig profiler_config;
  std::vector<ODModuleConfig> module_configs;
  std::vector<ODSubgraphConfig> subgraph_configs;

  bool ParseByJSONStr(const std::string& jstr) override;
};

}  // namespace ordalo

#endif  // ORDALO_CONFIG_H_
