// Overlay: draws the detections an analysis module stored in the frame
// ("ordalo.detections", frames::Detections) onto its picture
// ("ordalo.video_frame"): a box around each and its label above it.
//
// Parameters ("custom_params"):
//   color       colour of boxes and labels on BGR pictures, "r,g,b" (0,255,0)
//   grey_level  their level on grey pictures, 0 to 255 (255)
//   thickness   box line width in pixels, 1 to 32 (2)
//   text_scale  pixels per font dot, 0 to fit the picture's height (0)
//   labels      draw the labels, with the score when below 1 (true)
//
// Boxes refer to the frame size stored with them and are scaled to the
// picture's size. The picture is drawn on in place, so that later modules
// (VideoWriter, Snapshot) see the drawing: place Overlay where no parallel
// branch reads the same picture. Frames without detections pass untouched.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/params.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "media_common.h"
#include "media_font.h"

namespace ordalo {
namespace media {

namespace {

struct OverlayOptions {
  uint8_t color[3] = {0, 255, 0};  // b, g, r
  int64_t grey_level = 255;
  int64_t thickness = 2;
  int64_t text_scale = 0;
  bool labels = true;
};

bool ReadColor(const std::string& module, const ModuleParamSet& params, uint8_t bgr[3]) {
  auto found = params.find("color");
  if (found == params.end()) return true;
  int r = -1, g = -1, b = -1;
  char tail = 0;
  if (std::sscanf(found->second.c_str(), "%d,%d,%d%c", &r, &g, &b, &tail) != 3 || r < 0 ||
      r > 255 || g < 0 || g > 255 || b < 0 || b > 255) {
    LOGE(MEDIA) << "[" << module << "]: parameter [color] must be r,g,b with each 0 to 255, not ["
                << found->second << "]";
    return false;
  }
  bgr[0] = static_cast<uint8_t>(b);
  bgr[1] = static_cast<uint8_t>(g);
  bgr[2] = static_cast<uint8_t>(r);
  return true;
}

bool ReadOverlayOptions(const std::string& module, const ModuleParamSet& params,
                        OverlayOptions* options) {
  frames::params::Reader read(kLogCategory, module, params);
  read.OnlyKnown({"color", "grey_level", "thickness", "text_scale", "labels"});
  read.Check(ReadColor(module, params, options->color));
  read.Int("grey_level", 0, 255, &options->grey_level)
      .Int("thickness", 1, 32, &options->thickness)
      .Int("text_scale", 0, 16, &options->text_scale)
      .Bool("labels", &options->labels);
  return read.ok();
}

// Paints clipped rectangles of one colour onto a picture.
class Painter {
 public:
  Painter(VideoFrame* picture, const OverlayOptions& options)
      : picture_(picture), bpp_(BytesPerPixel(picture->format)) {
    if (picture->format == PixelFormat::kBgr) {
      std::copy(options.color, options.color + 3, color_);
    } else {
      color_[0] = static_cast<uint8_t>(options.grey_level);
    }
  }

  // Fills [x0, x1) x [y0, y1), clipped to the picture.
  void Fill(int x0, int y0, int x1, int y1) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, picture_->width);
    y1 = std::min(y1, picture_->height);
    for (int y = y0; y < y1; ++y) {
      uint8_t* row = picture_->data() + static_cast<size_t>(y) * picture_->stride;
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
  VideoFrame* picture_;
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

class Overlay : public Module {
 public:
  explicit Overlay(const std::string& name) : Module(name) {
    param_register_.SetModuleDesc("Draws the frame's detections (boxes, labels) on its picture.");
    param_register_.Register("color", "colour on BGR pictures, r,g,b (0,255,0)");
    param_register_.Register("grey_level", "level on grey pictures, 0 to 255 (255)");
    param_register_.Register("thickness", "box line width in pixels, 1 to 32 (2)");
    param_register_.Register("text_scale", "pixels per font dot, 0: after the height (0)");
    param_register_.Register("labels", "draw labels and scores (true)");
  }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    OverlayOptions options;
    return ReadOverlayOptions(GetName(), params, &options);
  }

  bool Open(ModuleParamSet params) override {
    options_ = OverlayOptions();
    return ReadOverlayOptions(GetName(), params, &options_);
  }

  void Close() override {}

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    if (!frame->collection.HasValue(frames::kDetections.name())) return 0;
    if (!frame->collection.HasValue(frames::kPicture.name())) {
      LOGE(MEDIA) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                  << frame->stream_id << "] has detections but no picture";
      return -1;
    }
    const frames::Detections& found =
        frame->collection.Get<frames::Detections>(frames::kDetections.name());
    VideoFrame& picture = frame->collection.Get<VideoFrame>(frames::kPicture.name());
    if (!picture.buffer) return 0;
    const double sx =
        found.frame_width > 0 ? static_cast<double>(picture.width) / found.frame_width : 1.0;
    const double sy =
        found.frame_height > 0 ? static_cast<double>(picture.height) / found.frame_height : 1.0;
    const int scale = options_.text_scale > 0 ? static_cast<int>(options_.text_scale)
                                              : std::max(1, picture.height / 240);
    Painter painter(&picture, options_);
    for (const frames::Box& box : found.boxes) {
      const int x = static_cast<int>(box.x * sx + 0.5);
      const int y = static_cast<int>(box.y * sy + 0.5);
      const int w = std::max(1, static_cast<int>(box.width * sx + 0.5));
      const int h = std::max(1, static_cast<int>(box.height * sy + 0.5));
      painter.Outline(x, y, w, h, static_cast<int>(options_.thickness));
      if (!options_.labels || box.label.empty()) continue;
      // Above the box, or inside it when the box touches the top.
      const int text_height = (kFontHeight + 2) * scale;
      const int ty = y >= text_height ? y - text_height + scale
                                      : y + static_cast<int>(options_.thickness) + scale;
      painter.Text(LabelOf(box), x, ty, scale);
    }
    return 0;
  }

 private:
  OverlayOptions options_;  // written by Open only, before any Process
};

ORDALO_REGISTER_MODULE(Overlay, "Overlay");

}  // namespace media
}  // namespace ordalo
