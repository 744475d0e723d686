#include <ordalo/frames/graph_check.h>
#include <ordalo/frames/module.h>
#include <ordalo/ordalo_pipeline.h>

namespace ordalo {
namespace frames {

bool GraphCheck::ok() const {
  for (const Finding& finding : findings) {
    if (finding.severity == Finding::Severity::kError) return false;
  }
  return true;
}

GraphCheck CheckGraph(const std::vector<GraphNode>& /*nodes*/,
                      const std::vector<std::pair<std::string, const Contract*>>& /*classes*/) {
  return GraphCheck();
}

void GrantInPlace(const GraphCheck& check, Pipeline& pipeline) {
  for (const auto& grant : check.in_place) {
    auto* module = dynamic_cast<HasContract*>(pipeline.GetModule(grant.first));
    if (module != nullptr) module->GrantInPlace(grant.second);
  }
}

}  // namespace frames
}  // namespace ordalo
