// The JPEG previews the media library installs into libordalo_frames: sizes
// kept to the width asked (never up, always even), the boxes drawn where
// they belong, and no preview without an encoder.
#include <gtest/gtest.h>
#include <ordalo/frames/preview.h>

#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

using ordalo::frames::Box;
using ordalo::frames::Detections;
using ordalo::frames::MakePicture;
using ordalo::frames::PixelFormat;
using ordalo::frames::VideoFrame;

VideoFrame Black(int width, int height, PixelFormat format) {
  VideoFrame picture = MakePicture(width, height, format);
  for (int y = 0; y < height; ++y) std::memset(picture.row(y), 0, picture.row_bytes());
  return picture;
}

// The decoded JPEG, or null.
std::unique_ptr<AVFrame, void (*)(AVFrame*)> Decode(const std::string& jpeg) {
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                     [](AVFrame* f) { av_frame_free(&f); });
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                        [](AVPacket* p) { av_packet_free(&p); });
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0 ||
      av_new_packet(packet.get(), static_cast<int>(jpeg.size())) < 0) {
    frame.reset();
    return frame;
  }
  std::memcpy(packet->data, jpeg.data(), jpeg.size());
  if (avcodec_send_packet(decoder.get(), packet.get()) < 0 ||
      avcodec_receive_frame(decoder.get(), frame.get()) < 0) {
    frame.reset();
  }
  return frame;
}

int Luma(const AVFrame& frame, int x, int y) {
  return frame.data[0][static_cast<size_t>(y) * frame.linesize[0] + x];
}

TEST(MediaPreview, ScalesDownToTheWidthAskedKeepingTheAspect) {
  struct Case {
    int width, height;
    PixelFormat format;
    int max_width;
    int jpeg_width, jpeg_height;
  };
  const Case cases[] = {
      {640, 480, PixelFormat::kBgr, 320, 320, 240},
      {101, 77, PixelFormat::kGrey, 64, 64, 48},   // odd sizes come out even
      {101, 77, PixelFormat::kBgr, 320, 100, 76},  // never scaled up
      {385, 289, PixelFormat::kGrey, 385, 384, 288},
  };
  ASSERT_TRUE(ordalo::frames::HasPreviewEncoder());
  for (const Case& c : cases) {
    std::string jpeg;
    ASSERT_TRUE(ordalo::frames::EncodePreview(Black(c.width, c.height, c.format), nullptr,
                                              c.max_width, &jpeg))
        << c.width << "x" << c.height;
    auto frame = Decode(jpeg);
    ASSERT_TRUE(frame) << c.width << "x" << c.height;
    EXPECT_EQ(frame->width, c.jpeg_width) << c.width << "x" << c.height;
    EXPECT_EQ(frame->height, c.jpeg_height) << c.width << "x" << c.height;
  }
}

TEST(MediaPreview, DrawsTheBoxesScaledToThePreview) {
  // A box found in a 320x240 picture, drawn on the 640x480 picture scaled to 160x120.
  Detections found;
  found.frame_width = 320;
  found.frame_height = 240;
  found.boxes.push_back(Box(80, 60, 160, 120, "thing", 1.0f));
  std::string jpeg;
  ASSERT_TRUE(
      ordalo::frames::EncodePreview(Black(640, 480, PixelFormat::kGrey), &found, 160, &jpeg));
  auto frame = Decode(jpeg);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 160);
  // The outline runs from (40, 30) to (119, 89) in the preview.
  EXPECT_GT(Luma(*frame, 80, 30), 100);   // top edge
  EXPECT_GT(Luma(*frame, 40, 60), 100);   // left edge
  EXPECT_GT(Luma(*frame, 119, 60), 100);  // right edge
  EXPECT_LT(Luma(*frame, 80, 60), 40);    // inside: still black
  EXPECT_LT(Luma(*frame, 10, 10), 40);    // outside
}

TEST(MediaPreview, NothingWithoutAnEncoderOrAPicture) {
  std::string jpeg = "kept";
  EXPECT_FALSE(ordalo::frames::EncodePreview(VideoFrame(), nullptr, 320, &jpeg));
  EXPECT_FALSE(ordalo::frames::EncodePreview(Black(64, 48, PixelFormat::kGrey), nullptr, 8, &jpeg));
  // The last encoder installed wins; without one there is no preview.
  const ordalo::frames::PreviewEncoder media = ordalo::frames::SetPreviewEncoder(
      [](const VideoFrame&, const Detections*, int, std::string* out) {
        *out = "stub";
        return true;
      });
  ASSERT_NE(media, nullptr);
  std::string stub;
  EXPECT_TRUE(ordalo::frames::EncodePreview(Black(64, 48, PixelFormat::kGrey), nullptr, 32, &stub));
  EXPECT_EQ(stub, "stub");
  ordalo::frames::SetPreviewEncoder(nullptr);
  EXPECT_FALSE(ordalo::frames::HasPreviewEncoder());
  EXPECT_FALSE(
      ordalo::frames::EncodePreview(Black(64, 48, PixelFormat::kGrey), nullptr, 32, &jpeg));
  EXPECT_EQ(jpeg, "kept");
  ordalo::frames::SetPreviewEncoder(media);
  EXPECT_TRUE(ordalo::frames::HasPreviewEncoder());
}

}  // namespace
