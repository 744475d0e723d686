// The graph of a cluster worker: its VideoSource takes the cameras the
// cluster gives it, at run time, instead of its "urls".
#ifndef ORDALO_TOOLS_RUN_CLUSTER_GRAPH_H_
#define ORDALO_TOOLS_RUN_CLUSTER_GRAPH_H_

#include <ordalo/ordalo_config.h>

#include <string>
#include <vector>

namespace ordalo {
namespace run {

// Sets "run_time_streams" on the graph's one VideoSource (at the top level)
// and drops its "urls" and "stream_ids", with a line in `*notes` for each
// one dropped; its name in `*source`. False, with the reason in `*error`,
// when the graph has no VideoSource or more than one.
bool PrepareClusterGraph(ODGraphConfig* config, std::string* source,
                         std::vector<std::string>* notes, std::string* error);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_CLUSTER_GRAPH_H_
