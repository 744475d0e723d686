#include "video_input.h"

#include <ordalo/frames/params.h>
#include <ordalo/ordalo_config.h>

#include <chrono>
#include <filesystem>

#include "media_common.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

namespace ordalo {
namespace media {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool IsLive(const std::string& url) {
  const size_t scheme = url.find("://");
  return scheme != std::string::npos && url.compare(0, scheme, "file") != 0;
}

std::string ResolveUrl(const std::string& url, const ModuleParamSet& params) {
  if (url.find("://") != std::string::npos || url.empty() || url[0] == '/') return url;
  std::string dir;
  // A graph given as text has no folder: its names stay as they are.
  if (!frames::params::ReadString(params, "json_file_dir", &dir) || dir.empty()) return url;
  return std::filesystem::path(GetPathRelativeToTheJSONFile(url, params))
      .lexically_normal()
      .string();
}

bool PictureAllowed(int width, int height, const SourceOptions& options, std::string* reason) {
  if (width <= options.max_width && height <= options.max_height) return true;
  *reason = "its pictures are " + std::to_string(width) + "x" + std::to_string(height) +
            ", beyond the limit of " + std::to_string(options.max_width) + "x" +
            std::to_string(options.max_height) + " (max_width, max_height)";
  return false;
}

void Interrupt::Arm(int64_t timeout_ms) { deadline_ns_.store(NowNs() + timeout_ms * 1000000); }

int Interrupt::Check(void* opaque) {
  auto* self = static_cast<Interrupt*>(opaque);
  if (self->stop_.load()) return 1;
  const int64_t deadline = self->deadline_ns_.load();
  if (deadline == 0 || NowNs() <= deadline) return 0;
  self->expired_.store(true);
  return 1;
}

Input::~Input() {
  avcodec_free_context(&decoder_);
  avformat_close_input(&format_);
}

Input::Status Input::Failure(int ret, const SourceOptions& options, const Interrupt& interrupt,
                             std::string* error) const {
  if (interrupt.Stopping()) {
    *error = "stopped";
    return Status::kStopped;
  }
  // FFmpeg's text would be "Immediate exit requested": the callback's doing.
  *error = interrupt.Expired() ? "not up within " + std::to_string(options.open_timeout_ms) + " ms"
                               : AvError(ret);
  return Status::kFailed;
}

Input::Status Input::Open(const std::string& url, const SourceOptions& options,
                          Interrupt* interrupt, std::string* error) {
  format_ = avformat_alloc_context();
  if (format_ == nullptr) {
    *error = "out of memory";
    return Status::kFailed;
  }
  format_->interrupt_callback.callback = &Interrupt::Check;
  format_->interrupt_callback.opaque = interrupt;
  AVDictionary* demuxer_options = nullptr;
  if (url.compare(0, 6, "udp://") == 0) {
    // A late reader must not end the stream: losses are reported by the
    // decoder instead.
    av_dict_set(&demuxer_options, "overrun_nonfatal", "1", 0);
    av_dict_set(&demuxer_options, "fifo_size", "100000", 0);
  }
  // One deadline for opening and finding the video: a live stream must
  // first deliver enough of itself for its codec to be known.
  interrupt->Reset();
  interrupt->Arm(options.open_timeout_ms);
  int ret = avformat_open_input(&format_, url.c_str(), nullptr, &demuxer_options);
  av_dict_free(&demuxer_options);
  if (ret < 0) return Failure(ret, options, *interrupt, error);  // format_ is freed
  if (IsLive(url)) {
    // A second of a live stream shows its codec; the default five seconds
    // would only delay the start.
    format_->max_analyze_duration = AV_TIME_BASE;
  }
  // A size the header declares is refused before a packet is read: probing
  // would decode (and allocate) such a picture.
  ret = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (ret >= 0) {
    const AVCodecParameters* declared = format_->streams[ret]->codecpar;
    if (!PictureAllowed(declared->width, declared->height, options, error)) {
      return Status::kRefused;
    }
  }
  // The decoders that probing opens must not allocate beyond the limit either.
  const int64_t max_pixels = options.max_width * options.max_height;
  std::vector<AVDictionary*> codec_options(format_->nb_streams, nullptr);
  for (AVDictionary*& entry : codec_options) av_dict_set_int(&entry, "max_pixels", max_pixels, 0);
  ret = avformat_find_stream_info(format_, codec_options.empty() ? nullptr : codec_options.data());
  for (AVDictionary*& entry : codec_options) av_dict_free(&entry);
  if (ret < 0) return Failure(ret, options, *interrupt, error);
  const AVCodec* codec = nullptr;
  ret = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  // Probing that ran out of time returns what it found; the input is of no
  // use then, its reads would only fail.
  if (interrupt->Stopping() || interrupt->Expired()) {
    return Failure(AVERROR_EXIT, options, *interrupt, error);
  }
  if (ret < 0) {
    *error = ret == AVERROR_STREAM_NOT_FOUND ? "no video stream" : AvError(ret);
    return Status::kFailed;
  }
  stream_ = ret;
  AVStream* stream = format_->streams[stream_];
  if (!PictureAllowed(stream->codecpar->width, stream->codecpar->height, options, error)) {
    return Status::kRefused;
  }
  if (codec == nullptr) {
    *error = "no decoder for its video codec";
    return Status::kFailed;
  }
  decoder_ = avcodec_alloc_context3(codec);
  if (decoder_ == nullptr) {
    *error = "out of memory";
    return Status::kFailed;
  }
  ret = avcodec_parameters_to_context(decoder_, stream->codecpar);
  if (ret < 0) {
    *error = AvError(ret);
    return Status::kFailed;
  }
  decoder_->thread_count = static_cast<int>(options.decoder_threads);
  decoder_->pkt_timebase = stream->time_base;
  // A header that lies about the size cannot make the decoder allocate more.
  decoder_->max_pixels = max_pixels;
  // A damaged packet is an error rather than a concealed picture: its
  // frame is dropped and reported, and the next packet decodes as usual.
  decoder_->err_recognition |= AV_EF_EXPLODE;
  ret = avcodec_open2(decoder_, codec, nullptr);
  if (ret < 0) {
    *error = AvError(ret);
    return Status::kFailed;
  }
  interrupt->Disarm();
  return Status::kOpened;
}

AVRational Input::frame_rate() const {
  AVRational rate = format_->streams[stream_]->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = format_->streams[stream_]->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = AVRational{0, 1};
  return rate;
}

bool HasLumaPlane(int format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  if (desc == nullptr || desc->nb_components < 1) return false;
  if ((desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                      AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE)) != 0) {
    return false;
  }
  const AVComponentDescriptor& luma = desc->comp[0];
  return luma.plane == 0 && luma.depth == 8 && luma.step == 1 && luma.shift == 0 &&
         luma.offset == 0;
}

}  // namespace media
}  // namespace ordalo
