/*
 * Rewrites a loaded graph configuration in place so that its single VideoSource gets streams at
 * run time. The source count is checked before anything is changed, so a refused graph stays as it
 * was.
 */
#include "cluster_graph.h"

namespace ordalo {
namespace run {

bool PrepareClusterGraph(ODGraphConfig* config, std::string* source,
                         std::vector<std::string>* notes, std::string* error) {
  std::vector<ODModuleConfig*> sources;
  for (ODModuleConfig& module : config->module_configs) {
    if (module.class_name == "VideoSource") sources.push_back(&module);
  }
  if (sources.size() != 1) {
    *error = sources.empty() ? "--cluster needs a VideoSource in the graph file for the cameras"
                             : "--cluster feeds one VideoSource, and the graph file has " +
                                   std::to_string(sources.size());
    return false;
  }
  ODModuleConfig& module = *sources[0];
  for (const char* key : {"urls", "stream_ids"}) {
    // The erase count is 0 for a parameter the graph never set, so a note appears only for one
    // really dropped.
    if (module.custom_params.erase(key) != 0) {
      notes->push_back("module [" + module.name + "] takes its cameras from the cluster: its [" +
                       key + "] are not used");
    }
  }
  module.custom_params["run_time_streams"] = "true";
  *source = module.name;
  return true;
}

}  // namespace run
}  // namespace ordalo
