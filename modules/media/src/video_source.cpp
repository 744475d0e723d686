// VideoSource: one stream per URL of its "urls" parameter, each read and
// decoded with libavformat/libavcodec on the stream's own thread into
// VideoFrame records under "ordalo.video_frame".
//
// Parameters ("custom_params"):
//   urls            list of files or URLs libavformat opens (rtsp://, udp://,
//                   http://, ...); a relative file name is looked for in the
//                   working folder, then beside the graph file. Required.
//   stream_ids      list of stream ids, one per URL (video0, video1, ...)
//   pixel_format    grey or bgr (bgr)
//   loop            start a file again at its end instead of ending the stream (false)
//   realtime        deliver frames at the pace of their time stamps (false)
//   decoder_threads threads of each stream's decoder, 0 lets FFmpeg choose (1)
//   open_timeout_ms longest wait for a URL to open and show its video (10000)
//   io_timeout_ms   a live URL that delivers nothing for this long has dropped (5000)
//   reconnect_delay_ms      first wait before reconnecting a dropped live URL (500)
//   max_reconnect_delay_ms  the wait doubles up to this (8000)
//   max_reconnects  attempts per drop before the stream ends, -1 for no limit (-1)
//
// Every URL is opened, and its video stream found, in Open: one that fails is
// refused there with an ERROR naming it and FFmpeg's reason, and Open fails.
// A packet the decoder rejects becomes a frame flagged invalid (the pipeline
// drops it with FRAME_ERR_MSG) and decoding goes on. A live URL that drops is
// reported with EVENT_STREAM_ERROR (STREAM_ERR_MSG) and reopened with
// back-off. Time stamps only grow: after a loop or a reconnect they go on from
// where the stream was.
#include <ordalo/media/video_frame.h>
#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_common.h"
#include "module_params.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace ordalo {
namespace media {

namespace {

using Clock = std::chrono::steady_clock;

struct SourceOptions {
  std::vector<std::string> urls;
  std::vector<std::string> stream_ids;
  PixelFormat format = PixelFormat::kBgr;
  bool loop = false;
  bool realtime = false;
  int64_t decoder_threads = 1;
  int64_t open_timeout_ms = 10000;
  int64_t io_timeout_ms = 5000;
  int64_t reconnect_delay_ms = 500;
  int64_t max_reconnect_delay_ms = 8000;
  int64_t max_reconnects = -1;
};

bool ReadSourceOptions(const std::string& module, const ModuleParamSet& params,
                       SourceOptions* options) {
  module_params::Reader read(kLogCategory, module, params);
  read.OnlyKnown({"urls", "stream_ids", "pixel_format", "loop", "realtime", "decoder_threads",
                  "open_timeout_ms", "io_timeout_ms", "reconnect_delay_ms",
                  "max_reconnect_delay_ms", "max_reconnects"});
  read.Check(ReadStringList(module, params, "urls", &options->urls));
  if (params.count("stream_ids") != 0) {
    read.Check(ReadStringList(module, params, "stream_ids", &options->stream_ids));
    if (read.ok() && options->stream_ids.size() != options->urls.size()) {
      LOGE(MEDIA) << "[" << module << "]: parameter [stream_ids] has " << options->stream_ids.size()
                  << " ids for " << options->urls.size() << " urls";
      read.Check(false);
    }
  }
  if (read.ok() && options->urls.size() > static_cast<size_t>(MAX_STREAM_NUM)) {
    LOGE(MEDIA) << "[" << module << "]: parameter [urls] lists " << options->urls.size()
                << " streams; at most " << MAX_STREAM_NUM;
    read.Check(false);
  }
  read.Check(ReadPixelFormat(module, params, "pixel_format", &options->format));
  read.Bool("loop", &options->loop)
      .Bool("realtime", &options->realtime)
      .Int("decoder_threads", 0, 64, &options->decoder_threads)
      .Int("open_timeout_ms", 1, 3600000, &options->open_timeout_ms)
      .Int("io_timeout_ms", 1, 3600000, &options->io_timeout_ms)
      .Int("reconnect_delay_ms", 1, 3600000, &options->reconnect_delay_ms)
      .Int("max_reconnect_delay_ms", 1, 3600000, &options->max_reconnect_delay_ms)
      .Int("max_reconnects", -1, 1000000000, &options->max_reconnects);
  if (read.ok() && options->stream_ids.empty()) {
    for (size_t i = 0; i < options->urls.size(); ++i) {
      options->stream_ids.push_back("video" + std::to_string(i));
    }
  }
  return read.ok();
}

// Whether libavformat reaches `url` over a network (or a device) rather than
// as a file: such a stream can drop and come back, and has no end to loop at.
bool IsLive(const std::string& url) {
  const size_t scheme = url.find("://");
  return scheme != std::string::npos && url.compare(0, scheme, "file") != 0;
}

// A relative file name: the working folder first, then the graph's folder.
std::string Resolve(const std::string& url, const ModuleParamSet& params) {
  if (url.find("://") != std::string::npos || url.empty() || url[0] == '/') return url;
  std::error_code ec;
  if (std::filesystem::exists(url, ec)) return url;
  std::string dir;
  if (!module_params::ReadString(params, "json_file_dir", &dir) || dir.empty()) return url;
  const std::filesystem::path beside = std::filesystem::path(dir) / url;
  return std::filesystem::exists(beside, ec) ? beside.lexically_normal().string() : url;
}

// What the interrupt callback of libavformat looks at: the stream closing,
// and the deadline of the blocking read in progress.
struct Interrupt {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> deadline_ns{0};  // steady clock; 0 for none

  void Arm(int64_t timeout_ms) {
    deadline_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          Clock::now().time_since_epoch() + std::chrono::milliseconds(timeout_ms))
                          .count());
  }
  static int Check(void* opaque) {
    auto* self = static_cast<Interrupt*>(opaque);
    if (self->stop.load()) return 1;
    const int64_t deadline = self->deadline_ns.load();
    if (deadline == 0) return 0;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    return now > deadline ? 1 : 0;
  }
};

// An opened input: the demuxer, the decoder of its best video stream.
class Input {
 public:
  ~Input() {
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
  }

  // Opens `url` and its decoder. False with FFmpeg's reason in `*error`.
  bool Open(const std::string& url, const SourceOptions& options, Interrupt* interrupt,
            std::string* error) {
    format_ = avformat_alloc_context();
    if (format_ == nullptr) {
      *error = "out of memory";
      return false;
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
    interrupt->Arm(options.open_timeout_ms);
    int ret = avformat_open_input(&format_, url.c_str(), nullptr, &demuxer_options);
    av_dict_free(&demuxer_options);
    if (ret < 0) {
      // avformat_open_input frees the context on failure.
      *error = AvError(ret);
      return false;
    }
    if (IsLive(url)) {
      // A second of a live stream shows its codec; the default five seconds
      // would only delay the start.
      format_->max_analyze_duration = AV_TIME_BASE;
    }
    ret = avformat_find_stream_info(format_, nullptr);
    if (ret < 0) {
      *error = AvError(ret);
      return false;
    }
    const AVCodec* codec = nullptr;
    ret = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (ret < 0) {
      *error = ret == AVERROR_STREAM_NOT_FOUND ? "no video stream" : AvError(ret);
      return false;
    }
    stream_ = ret;
    if (codec == nullptr) {
      *error = "no decoder for its video codec";
      return false;
    }
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr) {
      *error = "out of memory";
      return false;
    }
    AVStream* stream = format_->streams[stream_];
    ret = avcodec_parameters_to_context(decoder_, stream->codecpar);
    if (ret < 0) {
      *error = AvError(ret);
      return false;
    }
    decoder_->thread_count = static_cast<int>(options.decoder_threads);
    decoder_->pkt_timebase = stream->time_base;
    // A damaged packet is an error rather than a concealed picture: its
    // frame is dropped and reported, and the next packet decodes as usual.
    decoder_->err_recognition |= AV_EF_EXPLODE;
    ret = avcodec_open2(decoder_, codec, nullptr);
    if (ret < 0) {
      *error = AvError(ret);
      return false;
    }
    interrupt->deadline_ns.store(0);
    return true;
  }

  AVFormatContext* format() { return format_; }
  AVCodecContext* decoder() { return decoder_; }
  int stream() const { return stream_; }
  AVRational time_base() const { return format_->streams[stream_]->time_base; }
  AVRational frame_rate() const {
    AVRational rate = format_->streams[stream_]->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = format_->streams[stream_]->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{0, 1};
    return rate;
  }

 private:
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  int stream_ = -1;
};

// Opens `url`; null with an ERROR naming it and FFmpeg's reason.
std::unique_ptr<Input> OpenInput(const std::string& module, const std::string& url,
                                 const SourceOptions& options, Interrupt* interrupt,
                                 bool quiet = false) {
  auto input = std::make_unique<Input>();
  std::string error;
  if (!input->Open(url, options, interrupt, &error)) {
    if (!quiet) LOGE(MEDIA) << "[" << module << "]: cannot open [" << url << "]: " << error;
    return nullptr;
  }
  return input;
}

// Whether the first plane of `format` is 8-bit luma, one byte per pixel:
// then it is the grey picture as it stands.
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

class VideoStream : public SourceHandler {
 public:
  VideoStream(SourceModule* module, const std::string& stream_id, const std::string& url,
              const SourceOptions& options, std::unique_ptr<Input> input,
              std::unique_ptr<Interrupt> interrupt)
      : SourceHandler(module, stream_id),
        url_(url),
        options_(options),
        live_(IsLive(url)),
        interrupt_(std::move(interrupt)),
        input_(std::move(input)) {}

  ~VideoStream() override {
    Close();
    sws_freeContext(scaler_);
    av_frame_free(&picture_);
    av_packet_free(&packet_);
  }

  bool Open() override {
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    if (packet_ == nullptr || picture_ == nullptr) {
      LOGE(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] out of memory";
      return false;
    }
    thread_ = std::thread(&VideoStream::Run, this);
    return true;
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      interrupt_->stop.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool Stopping() const { return interrupt_->stop.load(); }

  // Waits until `deadline`; false when the stream is being closed.
  bool SleepUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_until(lock, deadline, [this] { return interrupt_->stop.load(); });
  }

  // Frames are refused until the pipeline runs, and it runs only after Start
  // has opened every module, this one included: look for that moment.
  bool WaitForPipeline() {
    Pipeline* pipeline = module_->GetContainer();
    if (pipeline == nullptr) return true;
    while (!pipeline->IsRunning()) {
      if (!SleepUntil(Clock::now() + std::chrono::milliseconds(2))) return false;
    }
    return true;
  }

  void Run() {
    if (WaitForPipeline()) Decode();
    if (reconnects_ > 0) {
      LOGI(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] reconnected "
                  << reconnects_ << " times to [" << url_ << "]";
    }
    // Also after an early stop: a forced removal waits for this frame to be
    // released, and a stopped pipeline would only refuse it with an error.
    std::shared_ptr<ODFrameInfo> eos = CreateFrameInfo(true);
    Pipeline* pipeline = module_->GetContainer();
    if (eos && (pipeline == nullptr || pipeline->IsRunning())) SendData(eos);
  }

  // Reads and decodes until the end (or the stream closes); false when the
  // pipeline refused a frame and the stream should end.
  void Decode() {
    while (!Stopping()) {
      if (live_) interrupt_->Arm(options_.io_timeout_ms);
      const int ret = av_read_frame(input_->format(), packet_);
      interrupt_->deadline_ns.store(0);
      if (ret < 0) {
        if (Stopping()) return;
        // What the decoder still holds belongs to this pass.
        if (!Drain()) return;
        if (live_) {
          if (!Reconnect(ret == AVERROR_EOF ? std::string("end of stream") : AvError(ret))) return;
          continue;
        }
        if (ret != AVERROR_EOF) {
          LOGW(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] reading [" << url_
                      << "] stopped early: " << AvError(ret);
        }
        if (!options_.loop || delivered_ == 0 || !Rewind()) return;
        continue;
      }
      if (packet_->stream_index != input_->stream()) {
        av_packet_unref(packet_);
        continue;
      }
      const int64_t packet_pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
      const int sent = avcodec_send_packet(input_->decoder(), packet_);
      av_packet_unref(packet_);
      if (sent < 0 && sent != AVERROR(EAGAIN)) {
        if (!SendInvalid(packet_pts, AvError(sent))) return;
        continue;
      }
      if (!ReceiveFrames()) return;
    }
  }

  // Hands on every frame the decoder has ready; false when the stream should end.
  bool ReceiveFrames() {
    while (!Stopping()) {
      const int ret = avcodec_receive_frame(input_->decoder(), picture_);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
      if (ret < 0) {
        if (!SendInvalid(AV_NOPTS_VALUE, AvError(ret))) return false;
        continue;
      }
      const bool ok = Deliver();
      av_frame_unref(picture_);
      if (!ok) return false;
    }
    return false;
  }

  // Flushes the decoder at the end of a pass and reopens it for the next.
  bool Drain() {
    avcodec_send_packet(input_->decoder(), nullptr);
    const bool ok = ReceiveFrames();
    avcodec_flush_buffers(input_->decoder());
    return ok;
  }

  bool Rewind() {
    const int ret = av_seek_frame(input_->format(), input_->stream(), 0, AVSEEK_FLAG_BACKWARD);
    if (ret < 0) {
      LOGE(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] cannot loop [" << url_
                  << "]: " << AvError(ret);
      return false;
    }
    rebase_ = true;
    return true;
  }

  // The live URL dropped: report it, then reopen it with back-off.
  bool Reconnect(const std::string& reason) {
    int64_t delay = options_.reconnect_delay_ms;
    std::string why = reason;
    for (int64_t attempt = 1; !Stopping(); ++attempt) {
      if (options_.max_reconnects >= 0 && attempt > options_.max_reconnects) {
        LOGE(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] gave up on [" << url_
                    << "] after " << options_.max_reconnects << " reconnects";
        return false;
      }
      const std::string message = "[" + stream_id_ + "] lost [" + url_ + "]: " + why +
                                  "; reconnecting in " + std::to_string(delay) + " ms";
      LOGW(MEDIA) << "[" << module_->GetName() << "]: " << message;
      Event event;
      event.type = EVENT_STREAM_ERROR;
      event.stream_id = stream_id_;
      event.module_name = module_->GetName();
      event.message = message;
      event.thread_id = std::this_thread::get_id();
      if (module_->GetContainer() != nullptr) module_->PostEvent(event);
      if (!SleepUntil(Clock::now() + std::chrono::milliseconds(delay))) return false;
      // Drop the old input before the new one binds the same address.
      input_.reset();
      std::unique_ptr<Input> input =
          OpenInput(module_->GetName(), url_, options_, interrupt_.get(), true);
      if (input) {
        input_ = std::move(input);
        rebase_ = true;
        ++reconnects_;
        LOGI(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] reconnected to ["
                    << url_ << "]";
        return true;
      }
      why = "reopening failed";
      delay = std::min(delay * 2, options_.max_reconnect_delay_ms);
    }
    return false;
  }

  // One step of the time stamps: a frame's duration, or 1.
  int64_t Step() const {
    const AVRational rate = input_->frame_rate();
    if (rate.num <= 0) return 1;
    const int64_t step = av_rescale_q(1, av_inv_q(rate), input_->time_base());
    return step > 0 ? step : 1;
  }

  // The frame's time stamp on the stream's growing scale.
  int64_t NextPts(int64_t raw) {
    if (raw == AV_NOPTS_VALUE) raw = have_pts_ ? last_pts_ - offset_ + Step() : 0;
    if (rebase_ && have_pts_) offset_ = last_pts_ + Step() - raw;
    rebase_ = false;
    int64_t pts = raw + offset_;
    if (have_pts_ && pts <= last_pts_) pts = last_pts_ + 1;  // keeps frame keys unique
    have_pts_ = true;
    last_pts_ = pts;
    return pts;
  }

  bool SendInvalid(int64_t raw_pts, const std::string& reason) {
    LOGD(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_
                << "] dropped a frame: " << reason;
    std::shared_ptr<ODFrameInfo> frame = CreateFrameInfo();
    if (!frame) return false;
    frame->timestamp = NextPts(raw_pts);
    frame->flags |= OD_FRAME_FLAG_INVALID;
    return SendData(frame);
  }

  // Paces the stream by its time stamps; false when it is being closed.
  bool Pace(int64_t pts) {
    const AVRational tb = input_->time_base();
    if (!paced_) {
      paced_ = true;
      pace_start_ = Clock::now();
      pace_pts_ = pts;
      return true;
    }
    const double seconds = static_cast<double>(pts - pace_pts_) * tb.num / tb.den;
    if (seconds <= 0) return true;
    return SleepUntil(pace_start_ + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds)));
  }

  bool Deliver() {
    const bool corrupt =
        picture_->decode_error_flags != 0 || (picture_->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    const int64_t raw = picture_->best_effort_timestamp != AV_NOPTS_VALUE
                            ? picture_->best_effort_timestamp
                            : picture_->pts;
    if (corrupt) return SendInvalid(raw, "the decoder reported damage");
    const int64_t pts = NextPts(raw);
    if (options_.realtime && !Pace(pts)) return false;

    VideoFrame out;
    if (!Convert(&out)) return SendInvalid(AV_NOPTS_VALUE, "conversion failed");
    const AVRational tb = input_->time_base();
    const AVRational rate = input_->frame_rate();
    out.pts = pts;
    out.time_base_num = tb.num;
    out.time_base_den = tb.den;
    out.frame_rate_num = rate.num;
    out.frame_rate_den = rate.den;
    out.index = delivered_++;
    std::shared_ptr<ODFrameInfo> frame = CreateFrameInfo();
    if (!frame) return false;
    frame->timestamp = pts;
    frame->collection.Add(kVideoFrameTag, std::move(out));
    return SendData(frame);
  }

  // The decoded picture in the stream's output format, in a host buffer.
  bool Convert(VideoFrame* out) {
    const int width = picture_->width;
    const int height = picture_->height;
    out->width = width;
    out->height = height;
    out->format = options_.format;
    if (width <= 0 || height <= 0) return false;
    if (options_.format == PixelFormat::kGrey && HasLumaPlane(picture_->format) &&
        picture_->linesize[0] >= width) {
      // The decoder's luma plane is the grey picture: one copy, rows as they are.
      const size_t bytes = static_cast<size_t>(picture_->linesize[0]) * height;
      out->buffer = odCpuMemAlloc(bytes);
      if (!out->buffer.get()) return false;
      std::memcpy(out->buffer.get(), picture_->data[0], bytes);
      out->stride = picture_->linesize[0];
      return true;
    }
    const AVPixelFormat target = ToAvFormat(options_.format);
    scaler_ =
        sws_getCachedContext(scaler_, width, height, static_cast<AVPixelFormat>(picture_->format),
                             width, height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return false;
    // Rows on 64-byte boundaries keep libswscale on its fast paths.
    const int stride = (width * BytesPerPixel(options_.format) + 63) & ~63;
    out->buffer = odCpuMemAlloc(static_cast<size_t>(stride) * height + 64);
    if (!out->buffer.get()) return false;
    out->stride = stride;
    uint8_t* planes[4] = {out->data(), nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    return sws_scale(scaler_, picture_->data, picture_->linesize, 0, height, planes, strides) ==
           height;
  }

  const std::string url_;
  const SourceOptions options_;
  const bool live_;
  std::unique_ptr<Interrupt> interrupt_;  // its stop flag is written under mutex_
  std::unique_ptr<Input> input_;

  // The stream thread's own state.
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
  SwsContext* scaler_ = nullptr;
  int64_t delivered_ = 0;
  int64_t reconnects_ = 0;
  bool have_pts_ = false;
  bool rebase_ = false;
  int64_t last_pts_ = 0;
  int64_t offset_ = 0;
  bool paced_ = false;
  Clock::time_point pace_start_;
  int64_t pace_pts_ = 0;

  std::thread thread_;
  std::mutex mutex_;  // pairs with wake_ for the stop flag
  std::condition_variable wake_;
};

}  // namespace

class VideoSource : public SourceModule {
 public:
  explicit VideoSource(const std::string& name) : SourceModule(name) {
    param_register_.SetModuleDesc("Decodes files and network streams with FFmpeg.");
    param_register_.Register("urls", "list of files or URLs, one stream each (required)");
    param_register_.Register("stream_ids", "list of stream ids, one per URL (video0, ...)");
    param_register_.Register("pixel_format", "grey or bgr (bgr)");
    param_register_.Register("loop", "start a file again at its end (false)");
    param_register_.Register("realtime", "pace frames by their time stamps (false)");
    param_register_.Register("decoder_threads", "threads per decoder, 0: FFmpeg chooses (1)");
    param_register_.Register("open_timeout_ms", "longest wait for a URL to open (10000)");
    param_register_.Register("io_timeout_ms", "silence after which a live URL dropped (5000)");
    param_register_.Register("reconnect_delay_ms", "first wait before reconnecting (500)");
    param_register_.Register("max_reconnect_delay_ms", "longest wait between attempts (8000)");
    param_register_.Register("max_reconnects", "attempts per drop, -1: no limit (-1)");
  }
  ~VideoSource() override { RemoveSources(false); }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    SourceOptions options;
    return ReadSourceOptions(GetName(), params, &options);
  }

  bool Open(ModuleParamSet params) override {
    RouteFfmpegLog();
    SourceOptions options;
    if (!ReadSourceOptions(GetName(), params, &options)) return false;
    for (size_t i = 0; i < options.urls.size(); ++i) {
      const std::string url = Resolve(options.urls[i], params);
      auto interrupt = std::make_unique<Interrupt>();
      std::unique_ptr<Input> input = OpenInput(GetName(), url, options, interrupt.get());
      bool added = false;
      if (input) {
        auto stream = std::make_shared<VideoStream>(this, options.stream_ids[i], url, options,
                                                    std::move(input), std::move(interrupt));
        added = AddSource(stream) == 0;
      }
      if (!added) {
        // The pipeline closes only the modules that opened: undo this one here.
        RemoveSources(false);
        return false;
      }
    }
    return true;
  }

  void Close() override { RemoveSources(false); }
};

ORDALO_REGISTER_MODULE(VideoSource, "VideoSource");

}  // namespace media
}  // namespace ordalo
