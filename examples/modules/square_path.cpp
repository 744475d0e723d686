#include "square_path.h"

namespace ordalo {
namespace examples {

namespace {

// Position `p` folded into [0, range]: the square bounces off the borders.
int Fold(int64_t p, int range) {
  if (range <= 0) return 0;
  const int64_t m = p % (2 * static_cast<int64_t>(range));
  return static_cast<int>(m <= range ? m : 2 * range - m);
}

}  // namespace

// The speeds are odd, so the square moves on every frame, also when it
// bounces (two folded positions one odd step apart never coincide).
SquareTruth PathOf(int stream, int64_t frame, int width, int height, int square_size) {
  SquareTruth truth;
  truth.size = square_size;
  const int vx = 3 + 2 * (stream % 4);
  const int vy = 3 + 2 * ((stream + 1) % 3);
  truth.x = Fold(17 * stream + vx * frame, width - square_size);
  truth.y = Fold(11 * stream + vy * frame, height - square_size);
  return truth;
}

int StreamNumberOf(const std::string& stream_id) {
  size_t digits = stream_id.size();
  while (digits > 0 && stream_id[digits - 1] >= '0' && stream_id[digits - 1] <= '9') --digits;
  if (digits == stream_id.size() || stream_id.size() - digits > 6) return 0;
  return std::stoi(stream_id.substr(digits));
}

}  // namespace examples
}  // namespace ordalo
