// The optimal assignment of rows to columns of a cost matrix (the Hungarian
// method of Kuhn and Munkres, in its shortest-augmenting-path form with row
// and column potentials): the tracker pairs detections with tracks by it.
#ifndef ORDALO_MODULES_VISION_ASSIGNMENT_H_
#define ORDALO_MODULES_VISION_ASSIGNMENT_H_

#include <vector>

namespace ordalo {
namespace vision {

// For a `rows` x `cols` matrix of finite costs, row-major in `cost`, the
// column given to each row such that no column is given twice and the sum of
// the chosen costs is the least possible. Every row gets a column when
// rows <= cols; otherwise exactly `cols` rows do and the others get -1.
// Empty when rows is 0; all -1 when cols is 0. O(min^2 * max) time.
std::vector<int> SolveAssignment(const std::vector<double>& cost, int rows, int cols);

}  // namespace vision
}  // namespace ordalo

#endif  // ORDALO_MODULES_VISION_ASSIGNMENT_H_
