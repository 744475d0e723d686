// ordalo-run --cluster URL --camera-add ID URL | --camera-remove ID | --cameras:
// the camera table of a cluster, changed and listed without a graph.
#ifndef ORDALO_TOOLS_RUN_CLUSTER_ADMIN_H_
#define ORDALO_TOOLS_RUN_CLUSTER_ADMIN_H_

#include <string>

#include "cluster_table.h"

namespace ordalo {
namespace run {

struct CameraCommand {
  enum class Kind { kNone, kAdd, kRemove, kList };
  Kind kind = Kind::kNone;
  std::string id;
  std::string url_or_json;  // kAdd: a URL, or the camera's whole JSON object
};

// Carries `command` out against the cluster at `address`; what it did goes
// to `*out`, a failure's one line to `*error`. The exit code: 0, 1 when
// Redis cannot be reached or there is no such camera, 2 for a bad camera.
int RunCameraCommand(const ClusterAddress& address, const CameraCommand& command, std::string* out,
                     std::string* error);

}  // namespace run
}  // namespace ordalo

#endif  // ORDALO_TOOLS_RUN_CLUSTER_ADMIN_H_
