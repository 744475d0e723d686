// The optimal assignment against an exhaustive search on small matrices, and
// the Kalman filter the SORT tracker predicts with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "assignment.h"
#include "kalman_box.h"

namespace ordalo {
namespace vision {
namespace {

// The least total cost of giving min(rows, cols) rows distinct columns.
double BruteForce(const std::vector<double>& cost, int rows, int cols) {
  const int pairs = std::min(rows, cols);
  std::vector<char> used(static_cast<size_t>(cols), 0);
  double best = std::numeric_limits<double>::infinity();
  std::function<void(int, int, double)> visit = [&](int row, int placed, double sum) {
    if (row == rows) {
      if (placed == pairs) best = std::min(best, sum);
      return;
    }
    // This row may stay out only while enough rows remain for the others.
    if (rows - row - 1 >= pairs - placed) visit(row + 1, placed, sum);
    for (int c = 0; c < cols; ++c) {
      if (used[c]) continue;
      used[c] = 1;
      visit(row + 1, placed + 1, sum + cost[static_cast<size_t>(row) * cols + c]);
      used[c] = 0;
    }
  };
  visit(0, 0, 0.0);
  return pairs == 0 ? 0.0 : best;
}

// Every size up to 6 x 6, each with costs drawn three ways: spread reals,
// few distinct integers (many ties), and 0 or negative values as the
// tracker's costs are (minus the overlap; 0 for a pair that may not match).
TEST(SolveAssignment, FindsTheLeastTotalOfAnExhaustiveSearchWithEachColumnUsedOnce) {
  std::mt19937 random(20240817);
  std::uniform_real_distribution<double> spread(0.0, 100.0);
  std::uniform_int_distribution<int> few(0, 3);
  std::uniform_real_distribution<double> negative(-1.0, 0.0);
  const std::vector<std::function<double()>> draws = {
      [&] { return spread(random); }, [&] { return static_cast<double>(few(random)); },
      [&] { return few(random) < 2 ? 0.0 : negative(random); }};
  for (int rows = 0; rows <= 6; ++rows) {
    for (int cols = 0; cols <= 6; ++cols) {
      for (size_t d = 0; d < draws.size(); ++d) {
        for (int trial = 0; trial < 20; ++trial) {
          std::vector<double> cost(static_cast<size_t>(rows) * cols);
          for (double& c : cost) c = draws[d]();
          SCOPED_TRACE(testing::Message()
                       << rows << "x" << cols << " draw " << d << " trial " << trial);
          const std::vector<int> assigned = SolveAssignment(cost, rows, cols);
          ASSERT_EQ(assigned.size(), static_cast<size_t>(rows));
          std::vector<char> used(static_cast<size_t>(cols), 0);
          int placed = 0;
          double total = 0.0;
          for (int r = 0; r < rows; ++r) {
            const int c = assigned[r];
            if (c < 0) continue;
            ASSERT_LT(c, cols);
            ASSERT_FALSE(used[c]) << "column " << c << " given twice";
            used[c] = 1;
            ++placed;
            total += cost[static_cast<size_t>(r) * cols + c];
          }
          EXPECT_EQ(placed, std::min(rows, cols));
          EXPECT_NEAR(total, BruteForce(cost, rows, cols), 1e-9);
        }
      }
    }
  }
}

// A matrix where taking the cheapest pair first is wrong: the optimum
// gives up the 1 to avoid the 100.
TEST(SolveAssignment, GivesUpTheCheapestPairWhenTheRestWouldCostMore) {
  const std::vector<double> cost = {1, 2,  //
                                    3, 100};
  EXPECT_EQ(SolveAssignment(cost, 2, 2), (std::vector<int>{1, 0}));
  // The same as three rows and two columns: the row left out is the one
  // whose absence costs least.
  const std::vector<double> tall = {1, 2,    //
                                    3, 100,  //
                                    0, 0};
  EXPECT_EQ(SolveAssignment(tall, 3, 2), (std::vector<int>{0, -1, 1}));
}

// --- KalmanBox ------------------------------------------------------------------------------

// A box moving steadily: the filter learns its velocity and, left without
// measurements, goes on along the same course, its size kept.
TEST(KalmanBox, LearnsAConstantVelocityAndPredictsAlongItWithoutMeasurements) {
  struct Case {
    double vx, vy;
  };
  for (const Case& c : {Case{6, 0}, Case{-3, 2}, Case{0, 0}, Case{0.5, -10}}) {
    SCOPED_TRACE(testing::Message() << "velocity " << c.vx << "," << c.vy);
    KalmanBox filter(BoxF{100, 200, 40, 80});
    BoxF truth{100, 200, 40, 80};
    for (int frame = 1; frame <= 30; ++frame) {
      truth.x += c.vx;
      truth.y += c.vy;
      filter.Predict();
      filter.Update(truth);
    }
    EXPECT_NEAR(filter.VelocityX(), c.vx, 0.05);
    EXPECT_NEAR(filter.VelocityY(), c.vy, 0.05);
    for (int frame = 1; frame <= 10; ++frame) {
      truth.x += c.vx;
      truth.y += c.vy;
      filter.Predict();
    }
    const BoxF predicted = filter.Box();
    EXPECT_NEAR(predicted.x, truth.x, 1.0);
    EXPECT_NEAR(predicted.y, truth.y, 1.0);
    EXPECT_NEAR(predicted.width, 40, 0.5);
    EXPECT_NEAR(predicted.height, 80, 0.5);
    EXPECT_GT(IoU(predicted, truth), 0.9);
  }
}

// A box that keeps shrinking is not predicted into a negative area.
TEST(KalmanBox, AShrinkingBoxKeepsAPositiveSize) {
  KalmanBox filter(BoxF{0, 0, 100, 100});
  for (int side = 90; side >= 10; side -= 10) {
    filter.Predict();
    filter.Update(BoxF{0, 0, static_cast<double>(side), static_cast<double>(side)});
  }
  for (int frame = 0; frame < 50; ++frame) {
    filter.Predict();
    const BoxF box = filter.Box();
    ASSERT_GT(box.width, 0.0);
    ASSERT_GT(box.height, 0.0);
    ASSERT_TRUE(std::isfinite(box.x) && std::isfinite(box.y));
  }
}

TEST(IoU, OverlapOverUnionAndNothingForEmptyOrApartBoxes) {
  struct Case {
    BoxF a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},        {{0, 0, 10, 10}, {5, 0, 10, 10}, 50.0 / 150.0},
      {{0, 0, 10, 10}, {10, 0, 10, 10}, 0.0},  // touching edges
      {{0, 0, 10, 10}, {2, 2, 5, 5}, 25.0 / 100.0}, {{0, 0, 0, 10}, {0, 0, 10, 10}, 0.0},
      {{0, 0, 10, 10}, {-50, -50, 5, 5}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(IoU(c.a, c.b), c.expected);
    EXPECT_DOUBLE_EQ(IoU(c.b, c.a), c.expected);
  }
}

}  // namespace
}  // namespace vision
}  // namespace ordalo
