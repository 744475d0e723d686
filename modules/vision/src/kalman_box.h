// A box followed by a constant-velocity Kalman filter, as SORT describes it:
// the state is the box's centre (x, y), its area s and its aspect ratio r
// (width over height), and the rates of change of x, y and s; the aspect
// ratio is taken as constant. A measurement is a box seen in a frame.
#ifndef ORDALO_MODULES_VISION_KALMAN_BOX_H_
#define ORDALO_MODULES_VISION_KALMAN_BOX_H_

namespace ordalo {
namespace vision {

// A box in pixels with fractional coordinates: (x, y) is its top left corner.
struct BoxF {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The overlap of two boxes over their union, 0 to 1; 0 when either is empty.
double IoU(const BoxF& a, const BoxF& b);

class KalmanBox {
 public:
  // Starts at `box` (width and height above 0), still: no velocity yet, and
  // a velocity uncertainty of about one box side per frame.
  explicit KalmanBox(const BoxF& box);

  // Advances the state by one frame.
  void Predict();
  // Corrects the state with `box`, seen in this frame (width and height above 0).
  void Update(const BoxF& box);
  // The box of the current state (after Predict: the prediction).
  BoxF Box() const;
  // The estimated motion of the centre, in pixels per frame.
  double VelocityX() const { return x_[4]; }
  double VelocityY() const { return x_[5]; }

 private:
  static constexpr int kN = 7;  // x, y, s, r, vx, vy, vs
  static constexpr int kM = 4;  // x, y, s, r

  double x_[kN];
  double p_[kN][kN];
};

}  // namespace vision
}  // namespace ordalo

#endif  // ORDALO_MODULES_VISION_KALMAN_BOX_H_
