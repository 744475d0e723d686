#include "media_encoder.h"

#include <ordalo/ordalo_logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "media_common.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace ordalo {
namespace media {

bool EncoderExists(const std::string& name) {
  return avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

namespace {

// The encoder's format for pictures of `format`: 4:2:0 where it takes it
// (what players expect), grey kept grey where 4:2:0 is not offered.
AVPixelFormat ChooseFormat(const AVCodec* codec, frames::PixelFormat format) {
  if (codec->pix_fmts == nullptr) return AV_PIX_FMT_YUV420P;
  AVPixelFormat first = codec->pix_fmts[0];
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_YUV420P || *f == AV_PIX_FMT_YUVJ420P) return *f;
  }
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == ToAvFormat(format)) return *f;
  }
  return first;
}

bool IsX26x(const std::string& codec) { return codec == "libx264" || codec == "libx265"; }

// The muxer writes and seeks our descriptor through these, so that FFmpeg
// never opens the path itself (it would follow a link planted there).
#if LIBAVFORMAT_VERSION_MAJOR >= 61
int WriteToFd(void* opaque, const uint8_t* data, int size) {
#else
int WriteToFd(void* opaque, uint8_t* data, int size) {
#endif
  const int fd = *static_cast<int*>(opaque);
  int error_number = 0;
  if (!output_files::WriteAll(fd, data, static_cast<size_t>(size), &error_number)) {
    return AVERROR(error_number);
  }
  return size;
}

int64_t SeekFd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

constexpr int kIoBufferSize = 64 * 1024;

}  // namespace

VideoFileWriter::VideoFileWriter(const std::string& module, const std::string& path,
                                 const EncoderSettings& settings)
    : module_(module), path_(path), settings_(settings) {
  RouteFfmpegLog();
}

VideoFileWriter::~VideoFileWriter() {
  if (opened_ && !finished_) Finish();
  sws_freeContext(scaler_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&encoder_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (format_ != nullptr) {
    format_->pb = nullptr;
    avformat_free_context(format_);
  }
  file_.Abandon(false);
}

bool VideoFileWriter::Fail(const std::string& what) {
  if (failed_) return false;
  failed_ = true;
  std::string fate;
  if (file_.is_open()) {
    // What reached the disk may still be of use, under a name that says it
    // is not whole; an empty start is not.
    struct stat st {};
    const bool keep = frames_ > 0 && fstat(file_.fd(), &st) == 0 && st.st_size > 0;
    fate = keep ? "; what was written of the " + std::to_string(frames_) +
                      " frames before it is kept, incomplete, in [" + file_.temp_path() + "]"
                : "; nothing was kept";
    file_.Abandon(keep);
  }
  LOGE(MEDIA) << "[" << module_ << "]: cannot write [" << path_ << "]: " << what << fate;
  return false;
}

bool VideoFileWriter::Flush() {
  avio_flush(io_);
  if (io_->error < 0) return Fail(AvError(io_->error));
  return true;
}

bool VideoFileWriter::OpenFile(const frames::VideoFrame& first) {
  opened_ = true;
  width_ = first.width;
  height_ = first.height;
  format_in_ = first.format;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) return Fail("cannot create its folder (" + ec.message() + ")");
  int ret = avformat_alloc_output_context2(&format_, nullptr, nullptr, path_.c_str());
  if (ret < 0 || format_ == nullptr) {
    return Fail("no container for this file name (" + AvError(ret) + ")");
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(settings_.codec.c_str());
  if (codec == nullptr) return Fail("FFmpeg has no encoder " + settings_.codec);
  encoder_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (encoder_ == nullptr || frame_ == nullptr || packet_ == nullptr) return Fail("out of memory");
  AVRational rate{settings_.fps, 1};
  if (first.frame_rate_num > 0 && first.frame_rate_den > 0) {
    rate = av_d2q(static_cast<double>(first.frame_rate_num) / first.frame_rate_den, 100000);
  }
  encoder_->width = width_;
  encoder_->height = height_;
  encoder_->time_base = av_inv_q(rate);
  encoder_->framerate = rate;
  encoder_->pix_fmt = ChooseFormat(codec, first.format);
  encoder_->thread_count = 1;
  if (settings_.bit_rate > 0) encoder_->bit_rate = settings_.bit_rate;
  if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  AVDictionary* options = nullptr;
  if (IsX26x(settings_.codec)) {
    if (settings_.crf >= 0) av_dict_set_int(&options, "crf", settings_.crf, 0);
    if (!settings_.preset.empty()) av_dict_set(&options, "preset", settings_.preset.c_str(), 0);
  }
  // x265 prints to standard error itself, past FFmpeg's log: its banner and
  // notes at INFO and its tuning remarks (a small picture, 4:4:4 input) at
  // WARNING would reach the terminal outside our logging on every file. Its
  // errors stay; FFmpeg's own reason for a refusal comes through our log.
  if (settings_.codec == "libx265") av_dict_set(&options, "x265-params", "log-level=error", 0);
  ret = avcodec_open2(encoder_, codec, &options);
  av_dict_free(&options);
  if (ret < 0) {
    return Fail("the encoder " + settings_.codec + " refused a " + std::to_string(width_) + "x" +
                std::to_string(height_) + " picture (" + AvError(ret) + ")");
  }
  stream_ = avformat_new_stream(format_, nullptr);
  if (stream_ == nullptr) return Fail("out of memory");
  stream_->time_base = encoder_->time_base;
  stream_->avg_frame_rate = rate;
  ret = avcodec_parameters_from_context(stream_->codecpar, encoder_);
  if (ret < 0) return Fail(AvError(ret));
  std::string error;
  if (!file_.Create(path_, settings_.overwrite, &error)) return Fail(error);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return Fail("out of memory");
  io_ = avio_alloc_context(buffer, kIoBufferSize, 1, &fd_, nullptr, WriteToFd, SeekFd);
  if (io_ == nullptr) {
    av_free(buffer);
    return Fail("out of memory");
  }
  fd_ = file_.fd();
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  ret = avformat_write_header(format_, nullptr);
  if (ret < 0) return Fail(AvError(ret));
  if (!Flush()) return false;
  frame_->format = encoder_->pix_fmt;
  frame_->width = width_;
  frame_->height = height_;
  ret = av_frame_get_buffer(frame_, 0);
  if (ret < 0) return Fail(AvError(ret));
  scaler_ = sws_getContext(width_, height_, ToAvFormat(first.format), width_, height_,
                           encoder_->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) return Fail("no conversion to the encoder's format");
  return true;
}

bool VideoFileWriter::Write(const frames::VideoFrame& picture) {
  if (finished_) return Fail("written after its end");
  if (!opened_ && !OpenFile(picture)) return false;
  if (failed_) return false;
  if (picture.width != width_ || picture.height != height_ || picture.format != format_in_ ||
      !picture.buffer) {
    return Fail("a " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                " picture in a " + std::to_string(width_) + "x" + std::to_string(height_) +
                " stream");
  }
  // The encoder may still hold the last frame's buffer.
  int ret = av_frame_make_writable(frame_);
  if (ret < 0) return Fail(AvError(ret));
  const uint8_t* planes[4] = {picture.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {picture.stride, 0, 0, 0};
  sws_scale(scaler_, planes, strides, 0, height_, frame_->data, frame_->linesize);
  int64_t pts = frames_;
  if (picture.time_base_den > 0 && picture.time_base_num > 0) {
    pts = av_rescale_q(picture.pts, AVRational{picture.time_base_num, picture.time_base_den},
                       encoder_->time_base);
  }
  if (!have_pts_) first_pts_ = pts;
  pts -= first_pts_;
  if (have_pts_ && pts <= last_pts_) pts = last_pts_ + 1;
  have_pts_ = true;
  last_pts_ = pts;
  frame_->pts = pts;
  if (!Encode(frame_)) return false;
  ++frames_;
  return true;
}

bool VideoFileWriter::Encode(AVFrame* frame) {
  int ret = avcodec_send_frame(encoder_, frame);
  if (ret < 0) return Fail(AvError(ret));
  while (true) {
    ret = avcodec_receive_packet(encoder_, packet_);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) return Fail(AvError(ret));
    av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    ret = av_interleaved_write_frame(format_, packet_);
    if (ret < 0) return Fail(AvError(ret));
    if (!Flush()) return false;
  }
}

bool VideoFileWriter::Finish() {
  if (finished_) return false;
  finished_ = true;
  if (!opened_ || failed_) return false;
  if (!Encode(nullptr)) return false;
  const int ret = av_write_trailer(format_);
  if (ret < 0) return Fail(AvError(ret));
  if (!Flush()) return false;
  std::string error;
  if (!file_.Commit(&error)) {
    failed_ = true;
    LOGE(MEDIA) << "[" << module_ << "]: cannot write [" << path_ << "]: " << error
                << "; nothing was kept";
    return false;
  }
  return true;
}

bool WritePng(const frames::VideoFrame& picture, const std::string& path, bool overwrite,
              std::string* error) {
  RouteFfmpegLog();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) {
    *error = "FFmpeg has no PNG encoder";
    return false;
  }
  const AVPixelFormat target =
      picture.format == frames::PixelFormat::kBgr ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_GRAY8;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> encoder(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                     [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                        [](AVPacket* p) { av_packet_free(&p); });
  if (!encoder || !frame || !packet) {
    *error = "out of memory";
    return false;
  }
  encoder->width = picture.width;
  encoder->height = picture.height;
  encoder->pix_fmt = target;
  encoder->time_base = AVRational{1, 25};
  int ret = avcodec_open2(encoder.get(), codec, nullptr);
  if (ret < 0) {
    *error = AvError(ret);
    return false;
  }
  frame->format = target;
  frame->width = picture.width;
  frame->height = picture.height;
  ret = av_frame_get_buffer(frame.get(), 0);
  if (ret < 0) {
    *error = AvError(ret);
    return false;
  }
  SwsContext* scaler =
      sws_getContext(picture.width, picture.height, ToAvFormat(picture.format), picture.width,
                     picture.height, target, SWS_POINT, nullptr, nullptr, nullptr);
  if (scaler == nullptr) {
    *error = "no conversion to the PNG's format";
    return false;
  }
  const uint8_t* planes[4] = {picture.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {picture.stride, 0, 0, 0};
  sws_scale(scaler, planes, strides, 0, picture.height, frame->data, frame->linesize);
  sws_freeContext(scaler);
  frame->pts = 0;
  ret = avcodec_send_frame(encoder.get(), frame.get());
  if (ret >= 0) ret = avcodec_receive_packet(encoder.get(), packet.get());
  if (ret < 0) {
    *error = AvError(ret);
    return false;
  }
  output_files::OutputFile file;
  if (!file.Create(path, overwrite, error)) return false;
  int error_number = 0;
  if (!output_files::WriteAll(file.fd(), packet->data, static_cast<size_t>(packet->size),
                              &error_number)) {
    *error = std::string(std::strerror(error_number)) + "; nothing was kept";
    return false;  // the file's destructor removes the partial file
  }
  if (!file.Commit(error)) return false;
  return true;
}

}  // namespace media
}  // namespace ordalo
