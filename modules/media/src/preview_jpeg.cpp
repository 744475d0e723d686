// The JPEG previews of libordalo_frames (frames::EncodePreview), on FFmpeg's
// MJPEG encoder: installed when the library is loaded.
#include <ordalo/frames/preview.h>

#include <algorithm>
#include <memory>

#include "media_common.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace ordalo {
namespace media {

namespace {

using CodecPtr = std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)>;
using FramePtr = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;
using PacketPtr = std::unique_ptr<AVPacket, void (*)(AVPacket*)>;

// Sets one sample of a plane, clipped to it.
void Put(AVFrame* frame, int plane, int x, int y, uint8_t value, int width, int height) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  frame->data[plane][static_cast<size_t>(y) * frame->linesize[plane] + x] = value;
}

// A green outline, two luma pixels thick, in the 4:2:0 picture.
void DrawBox(AVFrame* frame, const frames::Box& box) {
  const int w = frame->width;
  const int h = frame->height;
  const int x0 = box.x, y0 = box.y, x1 = box.x + box.width - 1, y1 = box.y + box.height - 1;
  auto dot = [&](int x, int y) {
    Put(frame, 0, x, y, 150, w, h);
    Put(frame, 1, x / 2, y / 2, 44, (w + 1) / 2, (h + 1) / 2);
    Put(frame, 2, x / 2, y / 2, 21, (w + 1) / 2, (h + 1) / 2);
  };
  for (int t = 0; t < 2; ++t) {
    for (int x = x0; x <= x1; ++x) {
      dot(x, y0 + t);
      dot(x, y1 - t);
    }
    for (int y = y0; y <= y1; ++y) {
      dot(x0 + t, y);
      dot(x1 - t, y);
    }
  }
}

bool EncodeJpegPreview(const frames::VideoFrame& picture, const frames::Detections* boxes,
                       int max_width, std::string* jpeg) {
  RouteFfmpegLog();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return false;
  // Even sizes, which 4:2:0 wants; never larger than the picture.
  int width = std::min(picture.width, max_width);
  int height = static_cast<int>(static_cast<int64_t>(picture.height) * width / picture.width);
  width = std::max(2, width & ~1);
  height = std::max(2, height & ~1);

  CodecPtr encoder(avcodec_alloc_context3(codec),
                   [](AVCodecContext* c) { avcodec_free_context(&c); });
  FramePtr frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  PacketPtr packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!encoder || !frame || !packet) return false;
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
  encoder->time_base = AVRational{1, 25};
  // A quality that keeps a 320-pixel preview to a few kilobytes.
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = FF_QP2LAMBDA * 5;
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return false;
  frame->format = AV_PIX_FMT_YUVJ420P;
  frame->width = width;
  frame->height = height;
  frame->quality = encoder->global_quality;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return false;

  SwsContext* scaler =
      sws_getContext(picture.width, picture.height, ToAvFormat(picture.format), width, height,
                     AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  const uint8_t* planes[4] = {picture.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {picture.stride, 0, 0, 0};
  sws_scale(scaler, planes, strides, 0, picture.height, frame->data, frame->linesize);
  sws_freeContext(scaler);
  if (boxes != nullptr) {
    // Boxes refer to the picture they were found in, or to this one when
    // they name none.
    frames::Detections sizes;
    sizes.frame_width = boxes->frame_width > 0 ? boxes->frame_width : picture.width;
    sizes.frame_height = boxes->frame_height > 0 ? boxes->frame_height : picture.height;
    for (const frames::Box& box : boxes->boxes) {
      DrawBox(frame.get(), frames::ScaledBox(box, sizes, width, height));
    }
  }
  frame->pts = 0;
  int ret = avcodec_send_frame(encoder.get(), frame.get());
  if (ret >= 0) ret = avcodec_receive_packet(encoder.get(), packet.get());
  if (ret < 0) return false;
  jpeg->assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
  return true;
}

// Installed at load, as the module classes register themselves.
[[maybe_unused]] const bool kInstalled = [] {
  frames::SetPreviewEncoder(&EncodeJpegPreview);
  return true;
}();

}  // namespace

}  // namespace media
}  // namespace ordalo
