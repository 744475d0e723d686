#include "assignment.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace ordalo {
namespace vision {

namespace {

// The method for n <= m: rows are added one at a time, each by the cheapest
// path of alternating edges in the reduced costs a(i, j) - u(i) - v(j), which
// stay non-negative and are zero on every assigned pair. Indices are 1-based;
// column 0 is the root of each search. Returns the row of each column, or 0.
std::vector<int> AssignRows(const std::vector<double>& a, int n, int m) {
  const double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> u(static_cast<size_t>(n) + 1, 0.0);
  std::vector<double> v(static_cast<size_t>(m) + 1, 0.0);
  std::vector<int> row_of(static_cast<size_t>(m) + 1, 0);
  std::vector<int> way(static_cast<size_t>(m) + 1, 0);
  std::vector<double> min_to(static_cast<size_t>(m) + 1);
  std::vector<char> used(static_cast<size_t>(m) + 1);
  auto at = [&](int i, int j) { return a[static_cast<size_t>(i - 1) * m + (j - 1)]; };
  for (int i = 1; i <= n; ++i) {
    row_of[0] = i;
    int j0 = 0;
    std::fill(min_to.begin(), min_to.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const int i0 = row_of[j0];
      double delta = kInf;
      int j1 = 0;
      for (int j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double reduced = at(i0, j) - u[i0] - v[j];
        if (reduced < min_to[j]) {
          min_to[j] = reduced;
          way[j] = j0;
        }
        if (min_to[j] < delta) {
          delta = min_to[j];
          j1 = j;
        }
      }
      // Shift the potentials so that the cheapest edge out of the tree
      // becomes tight, keeping every reduced cost non-negative.
      for (int j = 0; j <= m; ++j) {
        if (used[j]) {
          u[row_of[j]] += delta;
          v[j] -= delta;
        } else {
          min_to[j] -= delta;
        }
      }
      j0 = j1;
    } while (row_of[j0] != 0);
    // Flip the path: every column on it takes the row before it.
    do {
      const int j1 = way[j0];
      row_of[j0] = row_of[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  return row_of;
}

}  // namespace

std::vector<int> SolveAssignment(const std::vector<double>& cost, int rows, int cols) {
  if (rows <= 0) return {};
  std::vector<int> column_of(static_cast<size_t>(rows), -1);
  if (cols <= 0) return column_of;
  if (rows <= cols) {
    const std::vector<int> row_of = AssignRows(cost, rows, cols);
    for (int j = 1; j <= cols; ++j) {
      if (row_of[j] != 0) column_of[row_of[j] - 1] = j - 1;
    }
    return column_of;
  }
  // More rows than columns: assign the columns to rows instead.
  std::vector<double> transposed(cost.size());
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      transposed[static_cast<size_t>(j) * rows + i] = cost[static_cast<size_t>(i) * cols + j];
    }
  }
  const std::vector<int> col_of_row = AssignRows(transposed, cols, rows);
  for (int i = 1; i <= rows; ++i) {
    if (col_of_row[i] != 0) column_of[i - 1] = col_of_row[i] - 1;
  }
  return column_of;
}

}  // namespace vision
}  // namespace ordalo
