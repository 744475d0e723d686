#include "kalman_box.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ordalo {
namespace vision {

namespace {

// The noises are relative to the box's size, so that one tuning serves a
// person far away and a car close by. A detector's box wanders by about a
// tenth of its side from frame to frame, and its area by a fifth (HOG's
// boxes on a pedestrian video do).
constexpr double kMeasureCentre = 0.10;  // of the side
constexpr double kMeasureArea = 0.20;    // of the area
constexpr double kMeasureAspect = 0.10;  // of the ratio
// Per frame: how far the centre, the area and the ratio may wander from the
// constant-velocity course, and how much the velocities may change. Objects
// seldom grow or shrink fast, so the area's rate is held close to steady.
constexpr double kProcessCentre = 0.05;
constexpr double kProcessArea = 0.05;
constexpr double kProcessAspect = 0.01;
constexpr double kProcessVelocity = 0.01;       // of the side, per frame
constexpr double kProcessAreaVelocity = 0.001;  // of the area, per frame
// At the start: the first box is a measurement like the others, and the
// velocity is unknown (about a side per frame; a twentieth of the area).
constexpr double kInitialVelocity = 1.0;
constexpr double kInitialAreaVelocity = 0.05;

// Smallest area and ratio the state is read with, against a prediction that
// shrank the box to nothing.
constexpr double kMinArea = 1.0;
constexpr double kMinAspect = 1e-3;

double Square(double v) { return v * v; }

// Solves a * x = b for the 4x4 symmetric positive definite `a` (the
// innovation covariance), for each of the `cols` columns of `b`, in place,
// by Gauss-Jordan elimination with partial pivoting. False when singular.
bool Solve4(double a[4][4], double (*b)[7], int cols) {
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    if (std::fabs(a[pivot][c]) < 1e-12) return false;
    if (pivot != c) {
      for (int k = 0; k < 4; ++k) std::swap(a[c][k], a[pivot][k]);
      for (int k = 0; k < cols; ++k) std::swap(b[c][k], b[pivot][k]);
    }
    const double inv = 1.0 / a[c][c];
    for (int k = 0; k < 4; ++k) a[c][k] *= inv;
    for (int k = 0; k < cols; ++k) b[c][k] *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == c || a[r][c] == 0.0) continue;
      const double f = a[r][c];
      for (int k = 0; k < 4; ++k) a[r][k] -= f * a[c][k];
      for (int k = 0; k < cols; ++k) b[r][k] -= f * b[c][k];
    }
  }
  return true;
}

// The measurement of a box: centre, area, ratio.
void Measure(const BoxF& box, double z[4]) {
  z[0] = box.x + box.width / 2.0;
  z[1] = box.y + box.height / 2.0;
  z[2] = box.width * box.height;
  z[3] = box.width / box.height;
}

}  // namespace

double IoU(const BoxF& a, const BoxF& b) {
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return 0.0;
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (w <= 0 || h <= 0) return 0.0;
  const double overlap = w * h;
  return overlap / (a.width * a.height + b.width * b.height - overlap);
}

KalmanBox::KalmanBox(const BoxF& box) {
  Measure(box, x_);
  x_[4] = x_[5] = x_[6] = 0.0;
  for (auto& row : p_) std::fill(row, row + kN, 0.0);
  const double side = std::sqrt(x_[2]);
  p_[0][0] = p_[1][1] = Square(kMeasureCentre * side);
  p_[2][2] = Square(kMeasureArea * x_[2]);
  p_[3][3] = Square(kMeasureAspect * x_[3]);
  p_[4][4] = p_[5][5] = Square(kInitialVelocity * side);
  p_[6][6] = Square(kInitialAreaVelocity * x_[2]);
}

void KalmanBox::Predict() {
  // An area about to shrink below nothing stops shrinking instead.
  if (x_[2] + x_[6] <= 0.0) x_[6] = 0.0;
  // x' = F x with F the identity plus the velocities added to x, y and s.
  for (int i = 0; i < 3; ++i) x_[i] += x_[i + 4];
  // P' = F P F^T + Q: with F = I + E (E moving column i+4 into row i), the
  // rows then the columns 0..2 take in those of 4..6.
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < kN; ++k) p_[i][k] += p_[i + 4][k];
  }
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < kN; ++k) p_[k][i] += p_[k][i + 4];
  }
  const double area = std::max(x_[2], kMinArea);
  const double side = std::sqrt(area);
  const double aspect = std::max(x_[3], kMinAspect);
  p_[0][0] += Square(kProcessCentre * side);
  p_[1][1] += Square(kProcessCentre * side);
  p_[2][2] += Square(kProcessArea * area);
  p_[3][3] += Square(kProcessAspect * aspect);
  p_[4][4] += Square(kProcessVelocity * side);
  p_[5][5] += Square(kProcessVelocity * side);
  p_[6][6] += Square(kProcessAreaVelocity * area);
}

void KalmanBox::Update(const BoxF& box) {
  double z[kM];
  Measure(box, z);
  // H picks the first four state entries, so H P H^T is P's top left block
  // and P H^T its first four columns.
  double s[kM][kM];
  for (int i = 0; i < kM; ++i) {
    for (int k = 0; k < kM; ++k) s[i][k] = p_[i][k];
  }
  const double side = std::sqrt(z[2]);
  s[0][0] += Square(kMeasureCentre * side);
  s[1][1] += Square(kMeasureCentre * side);
  s[2][2] += Square(kMeasureArea * z[2]);
  s[3][3] += Square(kMeasureAspect * z[3]);
  // K^T = S^-1 H P (S is symmetric): solve S K^T = P's first four rows.
  double kt[kM][kN];
  for (int i = 0; i < kM; ++i) {
    for (int k = 0; k < kN; ++k) kt[i][k] = p_[i][k];
  }
  if (!Solve4(s, kt, kN)) return;
  double y[kM];
  for (int i = 0; i < kM; ++i) y[i] = z[i] - x_[i];
  for (int r = 0; r < kN; ++r) {
    for (int i = 0; i < kM; ++i) x_[r] += kt[i][r] * y[i];
  }
  // P = (I - K H) P = P - K (H P); H P is P's first four rows.
  double hp[kM][kN];
  for (int i = 0; i < kM; ++i) {
    for (int k = 0; k < kN; ++k) hp[i][k] = p_[i][k];
  }
  for (int r = 0; r < kN; ++r) {
    for (int c = 0; c < kN; ++c) {
      double sum = 0.0;
      for (int i = 0; i < kM; ++i) sum += kt[i][r] * hp[i][c];
      p_[r][c] -= sum;
    }
  }
  // Rounding would slowly make P lopsided; keep it symmetric.
  for (int r = 0; r < kN; ++r) {
    for (int c = r + 1; c < kN; ++c) {
      const double mean = (p_[r][c] + p_[c][r]) / 2.0;
      p_[r][c] = p_[c][r] = mean;
    }
  }
}

BoxF KalmanBox::Box() const {
  const double area = std::max(x_[2], kMinArea);
  const double aspect = std::max(x_[3], kMinAspect);
  const double width = std::sqrt(area * aspect);
  const double height = area / width;
  return BoxF{x_[0] - width / 2.0, x_[1] - height / 2.0, width, height};
}

}  // namespace vision
}  // namespace ordalo
