// Overlay: draws the detections an analysis module stored in the frame
// (frames::kDetections) onto its picture (frames::kPicture): a box around each
// and its label above it, and stores the drawn picture under
// frames::kDrawnPicture, which VideoWriter and Snapshot prefer.
//
// One rule for pixels: it draws on the picture itself only when the graph
// check granted it (no module beside it, on another branch, reads the
// picture) and no other record holds the picture's buffer; kDrawnPicture is
// then the same picture. Otherwise it draws on a copy and stores the copy,
// so that a branch beside it always sees the original pixels.
//
// Boxes refer to the picture size stored with them and are scaled to the
// picture drawn on (frames::ScaledBox). Frames without detections pass
// untouched.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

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

// Paints clipped rectangles of one colour onto a picture.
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
  frames::VideoFrame* picture_;
  const int bpp_;
  uint8_t color_[3] = {0, 0, 0};
};

std::string LabelOf(const frames::Box& box) {
  std::string label = box.label;
  if (box.score < 1.0f) {
    char score[16];
    std::snprintf(score, sizeof(score), " %.2f", static_cast<double>(box.score));
    label += score;
  }
  return label;
}

}  // namespace

class Overlay : public frames::ContractModule {
 public:
  explicit Overlay(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Draws the frame's detections (boxes, labels) on its picture.")
        .ChangesInPlace(frames::kPicture,
                        "drawn on in place only when no other branch reads it and nothing else "
                        "holds its buffer; otherwise a copy is drawn on")
        .Reads(frames::kDetections, "boxes scaled to the picture when found on another size")
        .Writes(frames::kDrawnPicture, "the picture drawn on in place, or the drawn copy");
    contract().Parsed<Bgr>("color", "colour on BGR pictures, r,g,b", &color_, ParseColor,
                           "r,g,b with each 0 to 255", ColorText(color_));
    contract().Param("grey_level", "level on grey pictures", &grey_level_).Range(0, 255);
    contract().Param("thickness", "box line width in pixels", &thickness_).Range(1, 32);
    contract()
        .Param("text_scale", "pixels per font dot, 0: after the picture's height", &text_scale_)
        .Range(0, 16);
    contract().Param("labels", "draw labels and scores", &labels_);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::Detections* found = frames::kDetections.Find(*frame);
    if (found == nullptr) return 0;
    frames::VideoFrame* picture = frames::kPicture.Find(*frame);
    if (picture == nullptr) {
      LOGE(MEDIA) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                  << frame->stream_id << "] has detections but no picture";
      return -1;
    }
    if (!picture->buffer) return 0;
    if (InPlace(frames::kPicture, picture->buffer)) {
      Draw(*found, picture);
      frames::kDrawnPicture.Put(*frame, *picture);
      return 0;
    }
    frames::VideoFrame copy = frames::CopyPicture(*picture);
    if (!copy.buffer) {
      LOGE(MEDIA) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                  << frame->stream_id << "]: out of memory for a copy of its picture";
      return -1;
    }
    Draw(*found, &copy);
    frames::kDrawnPicture.Put(*frame, std::move(copy));
    return 0;
  }

 private:
  static std::string ColorText(const Bgr& bgr) {
    return std::to_string(bgr[2]) + "," + std::to_string(bgr[1]) + "," + std::to_string(bgr[0]);
  }

  void Draw(const frames::Detections& found, frames::VideoFrame* picture) const {
    const int scale = text_scale_ > 0 ? text_scale_ : std::max(1, picture->height / 240);
    Painter painter(picture, color_, grey_level_);
    for (const frames::Box& found_box : found.boxes) {
      const frames::Box box = frames::ScaledBox(found_box, found, picture->width, picture->height);
      const int w = std::max(1, box.width);
      const int h = std::max(1, box.height);
      painter.Outline(box.x, box.y, w, h, thickness_);
      if (!labels_ || box.label.empty()) continue;
      // Above the box, or inside it when the box touches the top.
      const int text_height = (kFontHeight + 2) * scale;
      const int ty =
          box.y >= text_height ? box.y - text_height + scale : box.y + thickness_ + scale;
      painter.Text(LabelOf(box), box.x, ty, scale);
    }
  }

  // The contract's members: written by Open only, before any Process.
  Bgr color_ = {0, 255, 0};
  int grey_level_ = 255;
  int thickness_ = 2;
  int text_scale_ = 0;
  bool labels_ = true;
};

ORDALO_REGISTER_MODULE(Overlay, "Overlay");

}  // namespace media
}  // namespace ordalo
