#include "vision_test_util.h"

#include <gtest/gtest.h>
#include <ordalo/ordalo_frame.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace ordalo {
namespace vision {
namespace test {

namespace {

// Owns what one decoding run opened.
struct Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* decoded = nullptr;
  SwsContext* scaler = nullptr;
  ~Decoder() {
    sws_freeContext(scaler);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

frames::VideoFrame Convert(Decoder* d, frames::PixelFormat format) {
  const AVFrame* in = d->decoded;
  frames::VideoFrame picture = frames::MakePicture(in->width, in->height, format);
  if (!picture.buffer) return picture;
  d->scaler = sws_getCachedContext(
      d->scaler, in->width, in->height, static_cast<AVPixelFormat>(in->format), in->width,
      in->height, format == frames::PixelFormat::kBgr ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_GRAY8,
      SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (d->scaler == nullptr) return frames::VideoFrame();
  uint8_t* planes[4] = {picture.data(), nullptr, nullptr, nullptr};
  int strides[4] = {picture.stride, 0, 0, 0};
  sws_scale(d->scaler, in->data, in->linesize, 0, in->height, planes, strides);
  picture.pts = in->best_effort_timestamp;
  return picture;
}

}  // namespace

std::vector<frames::VideoFrame> DecodeFrames(const std::string& path,
                                             const std::vector<int>& indices,
                                             frames::PixelFormat format) {
  std::vector<frames::VideoFrame> pictures;
  Decoder d;
  if (avformat_open_input(&d.format, path.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(d.format, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return pictures;
  }
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) {
    ADD_FAILURE() << path << " has no video stream FFmpeg can decode";
    return pictures;
  }
  d.codec = avcodec_alloc_context3(codec);
  d.packet = av_packet_alloc();
  d.decoded = av_frame_alloc();
  if (d.codec == nullptr || d.packet == nullptr || d.decoded == nullptr ||
      avcodec_parameters_to_context(d.codec, d.format->streams[stream]->codecpar) < 0) {
    ADD_FAILURE() << "out of memory";
    return pictures;
  }
  d.codec->thread_count = 1;
  if (avcodec_open2(d.codec, codec, nullptr) < 0) {
    ADD_FAILURE() << "cannot open the decoder of " << path;
    return pictures;
  }
  const AVRational time_base = d.format->streams[stream]->time_base;
  size_t next = 0;
  int index = 0;
  bool draining = false;
  while (next < indices.size()) {
    if (!draining) {
      const int read = av_read_frame(d.format, d.packet);
      if (read < 0) {
        draining = true;
        avcodec_send_packet(d.codec, nullptr);
      } else {
        if (d.packet->stream_index == stream) avcodec_send_packet(d.codec, d.packet);
        av_packet_unref(d.packet);
      }
    }
    int received = 0;
    while (next < indices.size() && (received = avcodec_receive_frame(d.codec, d.decoded)) == 0) {
      if (index == indices[next]) {
        frames::VideoFrame picture = Convert(&d, format);
        if (!picture.buffer) {
          ADD_FAILURE() << "cannot convert frame " << index;
          return pictures;
        }
        picture.index = index;
        picture.time_base_num = time_base.num;
        picture.time_base_den = time_base.den;
        pictures.push_back(std::move(picture));
        ++next;
      }
      ++index;
      av_frame_unref(d.decoded);
    }
    if (draining && received != 0) break;  // the decoder is empty: the video ended
  }
  return pictures;
}

frames::VideoFrame WithPadding(const frames::VideoFrame& picture, int extra, uint8_t fill) {
  const int bpp = frames::BytesPerPixel(picture.format);
  // A wider picture's buffer, narrowed again: its rows keep the wider stride.
  frames::VideoFrame padded =
      frames::MakePicture(picture.width + (extra + bpp - 1) / bpp, picture.height, picture.format);
  if (!padded.buffer) return padded;
  std::memset(padded.data(), fill, static_cast<size_t>(padded.stride) * padded.height);
  padded.width = picture.width;
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(padded.row(y), picture.row(y), picture.row_bytes());
  }
  padded.pts = picture.pts;
  padded.time_base_num = picture.time_base_num;
  padded.time_base_den = picture.time_base_den;
  padded.index = picture.index;
  return padded;
}

std::unique_ptr<Module> OpenModule(const std::string& class_name, const ModuleParamSet& params) {
  std::unique_ptr<Module> module(ModuleFactory::Instance()->Create(class_name, "detector"));
  if (module && !module->Open(params)) module.reset();
  return module;
}

frames::Detections Detect(Module* module, const frames::VideoFrame& picture) {
  auto frame = ODFrameInfo::Create("s");
  frame->timestamp = picture.index;
  frames::kPicture.Put(*frame, picture);
  EXPECT_EQ(module->Process(frame), 0);
  const frames::Detections* found = frames::kDetections.Find(*frame);
  EXPECT_NE(found, nullptr);
  return found != nullptr ? *found : frames::Detections();
}

const std::vector<int>& VtestFramesTest::FrameIndices() {
  static const std::vector<int> indices = {0, 150, 300, 450, 600, 750};
  return indices;
}

void VtestFramesTest::SetUpTestSuite() {
  bgr_ = new std::vector<frames::VideoFrame>(
      DecodeFrames(ORDALO_VTEST_VIDEO, FrameIndices(), frames::PixelFormat::kBgr));
  grey_ = new std::vector<frames::VideoFrame>(
      DecodeFrames(ORDALO_VTEST_VIDEO, FrameIndices(), frames::PixelFormat::kGrey));
}

void VtestFramesTest::TearDownTestSuite() {
  delete bgr_;
  delete grey_;
  bgr_ = grey_ = nullptr;
}

void VtestFramesTest::SetUp() {
  ASSERT_EQ(bgr_->size(), FrameIndices().size());
  ASSERT_EQ(grey_->size(), FrameIndices().size());
}

std::vector<frames::VideoFrame>* VtestFramesTest::bgr_ = nullptr;
std::vector<frames::VideoFrame>* VtestFramesTest::grey_ = nullptr;

}  // namespace test
}  // namespace vision
}  // namespace ordalo
