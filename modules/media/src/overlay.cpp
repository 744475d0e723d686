// Overlay: draws the detections an analysis module stored in the frame
// (frames::kDetections, or a tracker's boxes when the frame has them) onto its
// picture (frames::kPicture): a box around each and its label above it (with
// the track id of a tracked box), and the regions a counting module watches
// (frames::kRegions: lines with an arrow towards their "in" side, zones, their
// counts) when the frame has them. It stores the drawn picture under
// frames::kDrawnPicture, which VideoWriter and Snapshot prefer.
//
// One rule for pixels: it draws on the picture itself only when the graph
// check granted it (no module beside it, on another branch, reads the
// picture) and no other record holds the picture's buffer; kDrawnPicture is
// then the same picture. Otherwise it draws on a copy and stores the copy,
// so that a branch beside it always sees the original pixels.
//
// Boxes and regions refer to the picture size stored with them and are
// scaled to the picture drawn on (frames::ScaledBox). Frames with neither
// detections nor regions pass untouched.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/events.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "media_common.h"
#include "media_font.h"

namespace ordalo {
namespace media {

namespace {

using Bgr = std::array<uint8_t, 3>;  // blue, green, red

// "r,g,b", each 0 to 255.
bool ParseColor(const std::string& text, Bgr* bgr) {
  int r = -1, g = -1, b = -1;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d,%d,%d%c", &r, &g, &b, &tail) != 3 || r < 0 || r > 255 ||
      g < 0 || g > 255 || b < 0 || b > 255) {
    return false;
  }
  *bgr = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
  return true;
}

// Width and height in pixels of `text` drawn at `scale`.
int TextWidth(const std::string& text, int scale) {
  return text.empty() ? 0 : static_cast<int>(text.size()) * (kFontWidth + 1) * scale - scale;
}
int TextHeight(int scale) { return kFontHeight * scale; }

// Paints clipped shapes of one colour onto a picture.
class Painter {
 public:
  Painter(frames::VideoFrame* picture, const Bgr& color, int grey_level)
      : picture_(picture), bpp_(frames::BytesPerPixel(picture->format)) {
    if (picture->format == frames::PixelFormat::kBgr) {
      std::copy(color.begin(), color.end(), color_);
    } else {
      color_[0] = static_cast<uint8_t>(grey_level);
    }
  }

  // Fills [x0, x1) x [y0, y1), clipped to the picture.
  void Fill(int x0, int y0, int x1, int y1) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, picture_->width);
    y1 = std::min(y1, picture_->height);
    for (int y = y0; y < y1; ++y) {
      uint8_t* row = picture_->row(y);
      for (int x = x0; x < x1; ++x) {
        for (int c = 0; c < bpp_; ++c) row[x * bpp_ + c] = color_[c];
      }
    }
  }

  // The outline of a w x h box at (x, y), `t` pixels wide, inside the box.
  void Outline(int x, int y, int w, int h, int t) {
    t = std::min({t, (w + 1) / 2, (h + 1) / 2});
    Fill(x, y, x + w, y + t);
    Fill(x, y + h - t, x + w, y + h);
    Fill(x, y, x + t, y + h);
    Fill(x + w - t, y, x + w, y + h);
  }

  // A line from (x0, y0) to (x1, y1), `t` pixels wide: a t x t square
  // centred on each of its pixels. The part far outside the picture is cut
  // off first, so that coordinates of any size cost only the visible pixels.
  void Line(double x0, double y0, double x1, double y1, int t) {
    if (!Clip(&x0, &y0, &x1, &y1, t)) return;
    int x = static_cast<int>(std::lround(x0));
    int y = static_cast<int>(std::lround(y0));
    const int xe = static_cast<int>(std::lround(x1));
    const int ye = static_cast<int>(std::lround(y1));
    // Bresenham's steps over whole pixels.
    const int dx = std::abs(xe - x), sx = x < xe ? 1 : -1;
    const int dy = -std::abs(ye - y), sy = y < ye ? 1 : -1;
    int err = dx + dy;
    const int half = t / 2;
    for (;;) {
      Fill(x - half, y - half, x - half + t, y - half + t);
      if (x == xe && y == ye) break;
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y += sy;
      }
    }
  }

  // `text` with its top left corner at (x, y), `scale` pixels per dot.
  void Text(const std::string& text, int x, int y, int scale) {
    for (char ch : text) {
      const uint8_t* glyph = FontGlyph(ch);
      for (int row = 0; row < kFontHeight; ++row) {
        for (int col = 0; col < kFontWidth; ++col) {
          if ((glyph[row] >> (kFontWidth - 1 - col)) & 1) {
            Fill(x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale);
          }
        }
      }
      x += (kFontWidth + 1) * scale;
    }
  }

 private:
  // Cuts the segment to the picture widened by `margin` on each side
  // (Liang and Barsky's parametric clipping); false when nothing is left.
  bool Clip(double* x0, double* y0, double* x1, double* y1, int margin) const {
    if (!std::isfinite(*x0) || !std::isfinite(*y0) || !std::isfinite(*x1) || !std::isfinite(*y1)) {
      return false;
    }
    const double lo_x = -margin, hi_x = picture_->width - 1 + margin;
    const double lo_y = -margin, hi_y = picture_->height - 1 + margin;
    const double dx = *x1 - *x0, dy = *y1 - *y0;
    double t0 = 0, t1 = 1;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {*x0 - lo_x, hi_x - *x0, *y0 - lo_y, hi_y - *y0};
    for (int i = 0; i < 4; ++i) {
      if (p[i] == 0) {
        if (q[i] < 0) return false;  // parallel to this edge and outside it
        continue;
      }
      const double r = q[i] / p[i];
      if (p[i] < 0) {
        t0 = std::max(t0, r);
      } else {
        t1 = std::min(t1, r);
      }
      if (t0 > t1) return false;
    }
    const double sx = *x0, sy = *y0;
    *x0 = sx + t0 * dx;
    *y0 = sy + t0 * dy;
    *x1 = sx + t1 * dx;
    *y1 = sy + t1 * dy;
    return true;
  }

  frames::VideoFrame* picture_;
  const int bpp_;
  uint8_t color_[3] = {0, 0, 0};
};

// "person #12" for a tracked box; otherwise the label, with the score when
// the detector was less than sure.
std::string LabelOf(const frames::Box& box) {
  std::string label = box.label;
  if (box.track_id >= 0) {
    if (!label.empty()) label += ' ';
    return label + "#" + std::to_string(box.track_id);
  }
  if (!label.empty() && box.score < 1.0f) {
    char score[16];
    std::snprintf(score, sizeof(score), " %.2f", static_cast<double>(box.score));
    label += score;
  }
  return label;
}

using frames::RegionPoint;
using frames::Regions;
using frames::RegionView;

bool IsLine(const RegionView& region) { return region.shape == RegionView::Shape::kLine; }

// The points drawn: a line's first two (none when it has fewer), a zone's all.
size_t PointsOf(const RegionView& region) {
  if (!IsLine(region)) return region.points.size();
  return region.points.size() >= 2 ? 2 : 0;
}

// "door in 3 out 5" for a line; "plaza 2" for a zone holding two objects.
std::string CountsOf(const RegionView& region) {
  std::string text = region.name;
  if (!text.empty()) text += ' ';
  if (!IsLine(region)) return text + std::to_string(region.occupancy);
  return text + "in " + std::to_string(region.in) + " out " + std::to_string(region.out);
}

// Maps region coordinates to the pixels of the picture drawn on.
class RegionScale {
 public:
  RegionScale(const Regions& regions, const frames::VideoFrame& picture) {
    if (regions.frame_width > 0 && regions.frame_height > 0) {
      kx_ = static_cast<double>(picture.width) / regions.frame_width;
      ky_ = static_cast<double>(picture.height) / regions.frame_height;
    }
  }
  RegionPoint operator()(const RegionPoint& p) const { return {p.x * kx_, p.y * ky_}; }

 private:
  double kx_ = 1;
  double ky_ = 1;
};

}  // namespace

class Overlay : public frames::ContractModule {
 public:
  explicit Overlay(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe(
            "Draws the frame's detections (boxes, labels, track ids) and its counting regions on "
            "its picture.")
        .ChangesInPlace(frames::kPicture,
                        "drawn on in place only when no other branch reads it and nothing else "
                        "holds its buffer; otherwise a copy is drawn on")
        .ReadsOneOf(frames::kTracks, frames::kDetections)
        .ReadsIfPresent(frames::kRegions, "lines and zones with their counts, scaled likewise")
        .Writes(frames::kDrawnPicture, "the picture drawn on in place, or the drawn copy");
    contract().Parsed<Bgr>("color", "colour on BGR pictures, r,g,b", &color_, ParseColor,
                           "r,g,b with each 0 to 255", ColorText(color_));
    contract().Param("grey_level", "level on grey pictures", &grey_level_).Range(0, 255);
    contract()
        .Param("thickness", "width of box and region lines in pixels", &thickness_)
        .Range(1, 32);
    contract()
        .Param("text_scale", "pixels per font dot, 0: after the picture's height", &text_scale_)
        .Range(0, 16);
    contract().Param("labels", "draw labels, scores and track ids", &labels_);
    contract().Parsed<Bgr>("region_color", "colour of lines and zones on BGR pictures, r,g,b",
                           &region_color_, ParseColor, "r,g,b with each 0 to 255",
                           ColorText(region_color_));
    contract()
        .Param("region_grey_level", "level of lines and zones on grey pictures",
               &region_grey_level_)
        .Range(0, 255);
    contract().Param("counts", "draw the regions' names and counts", &counts_);
    contract().Param("arrows", "draw an arrow from each line towards its \"in\" side", &arrows_);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::Detections* found = frames::kTracks.Find(*frame);
    if (found == nullptr) found = frames::kDetections.Find(*frame);
    const Regions* regions = frames::kRegions.Find(*frame);
    if (found == nullptr && regions == nullptr) return 0;
    frames::VideoFrame* picture = frames::kPicture.Find(*frame);
    if (picture == nullptr) {
      LOGE(MEDIA) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                  << frame->stream_id << "] has " << (found != nullptr ? "detections" : "regions")
                  << " but no picture";
      return -1;
    }
    if (!picture->buffer) return 0;
    if (InPlace(frames::kPicture, picture->buffer)) {
      Draw(found, regions, picture);
      frames::kDrawnPicture.Put(*frame, *picture);
      return 0;
    }
    frames::VideoFrame copy = frames::CopyPicture(*picture);
    if (!copy.buffer) {
      LOGE(MEDIA) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                  << frame->stream_id << "]: out of memory for a copy of its picture";
      return -1;
    }
    Draw(found, regions, &copy);
    frames::kDrawnPicture.Put(*frame, std::move(copy));
    return 0;
  }

 private:
  static std::string ColorText(const Bgr& bgr) {
    return std::to_string(bgr[2]) + "," + std::to_string(bgr[1]) + "," + std::to_string(bgr[0]);
  }

  // Regions first, boxes over them, and the counts over everything, so that
  // the counts stay readable when people stand on a line.
  void Draw(const frames::Detections* found, const Regions* regions,
            frames::VideoFrame* picture) const {
    const int scale = text_scale_ > 0 ? text_scale_ : std::max(1, picture->height / 240);
    if (regions != nullptr) DrawRegions(*regions, scale, picture);
    if (found != nullptr) DrawBoxes(*found, scale, picture);
    if (regions != nullptr && counts_) DrawCounts(*regions, scale, picture);
  }

  void DrawBoxes(const frames::Detections& found, int scale, frames::VideoFrame* picture) const {
    Painter painter(picture, color_, grey_level_);
    for (const frames::Box& found_box : found.boxes) {
      const frames::Box box = frames::ScaledBox(found_box, found, picture->width, picture->height);
      const int w = std::max(1, box.width);
      const int h = std::max(1, box.height);
      painter.Outline(box.x, box.y, w, h, thickness_);
      if (!labels_) continue;
      const std::string label = LabelOf(box);
      if (label.empty()) continue;
      // Above the box, or inside it when the box touches the top.
      const int text_height = (kFontHeight + 2) * scale;
      const int ty =
          box.y >= text_height ? box.y - text_height + scale : box.y + thickness_ + scale;
      painter.Text(label, box.x, ty, scale);
    }
  }

  // From the middle of the line a -> b, perpendicular to it, towards its
  // right (the side objects go "in" to), 8 font dots long with a head of two
  // strokes at 45 degrees.
  void DrawInArrow(RegionPoint a, RegionPoint b, int scale, Painter* painter) const {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    if (!(length > 0) || !std::isfinite(length)) return;
    const double nx = -dy / length, ny = dx / length;  // right of a -> b, y down
    const double reach = 8.0 * scale, head = 3.0 * scale;
    const double mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
    const double tx = mx + nx * reach, ty = my + ny * reach;
    painter->Line(mx, my, tx, ty, thickness_);
    // The head's strokes go back from the tip, each half towards the line.
    const double ux = -nx * head, uy = -ny * head;
    painter->Line(tx, ty, tx + ux - uy, ty + uy + ux, thickness_);
    painter->Line(tx, ty, tx + ux + uy, ty + uy - ux, thickness_);
  }

  void DrawRegions(const Regions& regions, int scale, frames::VideoFrame* picture) const {
    const RegionScale to_picture(regions, *picture);
    Painter painter(picture, region_color_, region_grey_level_);
    for (const RegionView& region : regions.regions) {
      const size_t n = PointsOf(region);
      if (IsLine(region) && n == 2) {
        const RegionPoint a = to_picture(region.points[0]), b = to_picture(region.points[1]);
        painter.Line(a.x, a.y, b.x, b.y, thickness_);
        if (arrows_) DrawInArrow(a, b, scale, &painter);
        continue;
      }
      for (size_t i = 0; i < n && n > 1; ++i) {
        const RegionPoint a = to_picture(region.points[i]);
        const RegionPoint b = to_picture(region.points[(i + 1) % n]);
        painter.Line(a.x, a.y, b.x, b.y, thickness_);
        if (n == 2) break;  // a polygon of two corners is one edge
      }
    }
  }

  // Each region's counts on a plate, centred below its lowest point (a line's
  // or a zone's) and kept inside the picture: above a line drawn across a
  // path, the counts would hide the people walking along its far side.
  void DrawCounts(const Regions& regions, int scale, frames::VideoFrame* picture) const {
    const RegionScale to_picture(regions, *picture);
    // Black under bright ink, white under dark.
    const int luma =
        (region_color_[2] * 299 + region_color_[1] * 587 + region_color_[0] * 114) / 1000;
    const bool bright =
        picture->format == frames::PixelFormat::kBgr ? luma >= 128 : region_grey_level_ >= 128;
    const uint8_t back = bright ? 0 : 255;
    Painter plate(picture, Bgr{back, back, back}, back);
    Painter ink(picture, region_color_, region_grey_level_);
    auto label = [&](const std::string& text, RegionPoint bottom) {
      if (!std::isfinite(bottom.x) || !std::isfinite(bottom.y)) return;
      const int w = TextWidth(text, scale), h = TextHeight(scale);
      const double cx = std::clamp(bottom.x, -1e6, 1e6), cy = std::clamp(bottom.y, -1e6, 1e6);
      int x = static_cast<int>(std::lround(cx)) - w / 2;
      int y = static_cast<int>(std::lround(cy)) + thickness_ + 2 * scale;
      x = std::max(scale, std::min(x, picture->width - w - scale));
      y = std::max(scale, std::min(y, picture->height - h - scale));
      plate.Fill(x - scale, y - scale, x + w + scale, y + h + scale);
      ink.Text(text, x, y, scale);
    };
    for (const RegionView& region : regions.regions) {
      const size_t n = PointsOf(region);
      if (n == 0) continue;
      RegionPoint bottom = to_picture(region.points[0]);
      for (size_t i = 1; i < n; ++i) {
        const RegionPoint p = to_picture(region.points[i]);
        if (p.y > bottom.y) bottom = p;
      }
      label(CountsOf(region), bottom);
    }
  }

  // The contract's members: written by Open only, before any Process.
  Bgr color_ = {0, 255, 0};
  int grey_level_ = 255;
  int thickness_ = 2;
  int text_scale_ = 0;
  bool labels_ = true;
  Bgr region_color_ = {255, 255, 0};  // cyan: apart from green boxes, grass and asphalt
  int region_grey_level_ = 255;
  bool counts_ = true;
  bool arrows_ = true;
};

ORDALO_REGISTER_MODULE(Overlay, "Overlay");

}  // namespace media
}  // namespace ordalo
