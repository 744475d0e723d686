// VideoSource: one stream per URL of its "urls" parameter, each opened, read
// and decoded with libavformat/libavcodec on the stream's own thread into
// pictures (frames::VideoFrame under frames::kPicture), each frame with its
// frames::FrameTime under frames::kFrameTime. The parameters, their defaults
// and limits are declared once, in the contract (SourceOptions holds the
// defaults); a relative file name in "urls" is relative to the graph file's
// folder. Streams are also added and removed while the pipeline runs
// (frames::StreamControl), each with parameters of its own if need be; with
// "run_time_streams" the module needs no "urls" at all.
//
// Open adds the streams; each stream opens its URL on its own thread, so a
// slow or missing input delays no other. A file that does not open, or does
// not decode, ends its stream in error: an ERROR, EVENT_STREAM_ERROR
// (STREAM_ERR_MSG) and its end-of-stream frame. A live URL that is not up, or
// drops, is reported with EVENT_STREAM_ERROR and opened again with back-off,
// with a WARNING for each failure and one when it is back. A picture beyond
// max_width x max_height ends its stream in error before it is decoded; the
// decoder is limited to as many pixels as well. A packet the decoder rejects
// becomes a frame flagged invalid (the pipeline drops it with FRAME_ERR_MSG)
// and decoding goes on. A stream waits while max_frames_in_flight of its
// pictures are still held downstream.
//
// Time stamps only grow: after a loop they go on from where the stream was;
// after an outage they jump by its length. A picture's pts is the frame's
// timestamp, in the stream's time base (0/0 if the container gave none). The
// health of each stream is frames::ModuleStatus::GetStreamHealth.
#include <ordalo/frames/frame_time.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/stream_control.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/ordalo_source.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_common.h"
#include "video_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace ordalo {
namespace media {

namespace {

using Clock = std::chrono::steady_clock;
using frames::StreamHealth;

// The health of a module's streams, shared with the stream threads (a
// stream's handler may outlive its module).
class HealthBoard {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  size_t Add(const std::string& stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_back();
    entries_.back().stream_id = stream_id;
    return entries_.size() - 1;
  }
  // The input is not delivering: `reason` says why.
  void Lost(size_t i, const std::string& reason) {
    Update(i, [&](StreamHealth* h) {
      h->state = StreamHealth::State::kReconnecting;
      h->last_error = reason;
    });
  }
  void Recovered(size_t i) {
    Update(i, [](StreamHealth* h) {
      h->state = StreamHealth::State::kRunning;
      ++h->reconnects;
    });
  }
  void Failed(size_t i, const std::string& reason) {
    Update(i, [&](StreamHealth* h) {
      h->state = StreamHealth::State::kFailed;
      h->last_error = reason;
    });
  }
  // The stream's thread is over. One stopped while its input was away has
  // not recovered: it stays kReconnecting, as a failure stays kFailed.
  void Ended(size_t i) {
    Update(i, [](StreamHealth* h) {
      if (h->state == StreamHealth::State::kRunning) h->state = StreamHealth::State::kEnded;
    });
  }
  // Forgets the entry added last: a stream that never started.
  void DropLast() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!entries_.empty()) entries_.pop_back();
  }
  std::vector<StreamHealth> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  template <typename F>
  void Update(size_t i, F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i < entries_.size()) change(&entries_[i]);
  }

  mutable std::mutex mutex_;
  std::vector<StreamHealth> entries_ ORDALO_GUARDED_BY(mutex_);
};

// The pictures of one stream that are still held somewhere: counted up when
// a picture's buffer is made, down by the buffer's deleter.
struct InFlight {
  std::atomic<int64_t> count{0};
  std::mutex mutex;  // pairs with released
  std::condition_variable released;
};

// The deleter of a picture buffer: frees it, then counts it out.
struct ReleasePicture {
  std::shared_ptr<void> buffer;
  std::shared_ptr<InFlight> in_flight;
  void operator()(void*) {
    buffer.reset();
    in_flight->count.fetch_sub(1);
    {
      // A waiter between its check and its wait does not miss the wake-up.
      std::lock_guard<std::mutex> lock(in_flight->mutex);
    }
    in_flight->released.notify_all();
  }
};

std::string SecondsText(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

// Declared before its streams, which wait on it for frames to flow.
class VideoSource : public frames::ContractSource,
                    public frames::ModuleStatus,
                    public frames::StreamControl {
 public:
  explicit VideoSource(const std::string& name);
  ~VideoSource() override;

  std::vector<frames::StreamHealth> GetStreamHealth() const override { return health_->Entries(); }

  bool AddStream(const std::string& stream_id, const std::string& url,
                 const ModuleParamSet& params) override;
  bool RemoveStream(const std::string& stream_id) override;

  // For the stream threads: until the pipeline runs, or the stream stops.
  using ContractSource::WaitForFlow;

 protected:
  bool CheckParams(const ModuleParamSet& params) const override;
  bool OnOpen(const ModuleParamSet& params) override;
  void OnClose() override;

 private:
  // The options of one stream added at run time: the module's parameters
  // with `overrides` over them. False after one ERROR.
  bool StreamOptions(const std::string& stream_id, const ModuleParamSet& overrides,
                     SourceOptions* out) ORDALO_REQUIRES(control_mutex_);

  // The contract's members: read by Open, and by AddStream (under
  // control_mutex_, which puts the module's own values back after it).
  SourceOptions options_;
  bool run_time_streams_ = false;
  const std::shared_ptr<HealthBoard> health_ = std::make_shared<HealthBoard>();

  // Serialises AddStream with itself and with Open and Close.
  std::mutex control_mutex_;
  bool open_ ORDALO_GUARDED_BY(control_mutex_) = false;
  ModuleParamSet params_ ORDALO_GUARDED_BY(control_mutex_);  // as the last Open had them
};

namespace {

class VideoStream : public SourceHandler {
 public:
  VideoStream(VideoSource* source, const std::string& stream_id, const std::string& url,
              const SourceOptions& options, std::shared_ptr<HealthBoard> health, size_t entry)
      : SourceHandler(source, stream_id),
        source_(source),
        url_(url),
        options_(options),
        live_(IsLive(url)),
        health_(std::move(health)),
        entry_(entry),
        in_flight_(std::make_shared<InFlight>()) {}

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
      interrupt_.Stop();
    }
    wake_.notify_all();
    in_flight_->released.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // How a stream's thread ends.
  enum class Ending { kEnded, kStopped, kFailed };

  bool Stopping() const { return interrupt_.Stopping(); }

  // Waits until `deadline`; false when the stream is being closed.
  bool SleepUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_until(lock, deadline, [this] { return interrupt_.Stopping(); });
  }

  // Frames and events are refused until the pipeline runs, and it runs only
  // after Start has opened every module, this one included. False when the
  // stream or the module is closed first.
  bool WaitForPipeline() {
    return source_->WaitForFlow([this] { return Stopping(); });
  }

  void Run() {
    started_ = Clock::now();
    Ending ending = Ending::kStopped;
    if (OpenFirst(&ending)) ending = Decode();
    if (ending != Ending::kFailed) health_->Ended(entry_);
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

  // Tells the pipeline (STREAM_ERR_MSG) that this stream has a problem.
  void PostStreamError(const std::string& message) {
    Pipeline* pipeline = module_->GetContainer();
    if (pipeline == nullptr || !pipeline->IsRunning()) return;
    Event event;
    event.type = EVENT_STREAM_ERROR;
    event.stream_id = stream_id_;
    event.module_name = module_->GetName();
    event.message = message;
    event.thread_id = std::this_thread::get_id();
    module_->PostEvent(event);
  }

  // Ends the stream in error: ERROR `message`, the event, the health.
  void Fail(const std::string& message, const std::string& reason) {
    LOGE(MEDIA) << "[" << module_->GetName() << "]: " << message;
    health_->Failed(entry_, reason);
    if (WaitForPipeline()) PostStreamError("[" + stream_id_ + "] " + message);
  }

  Input::Status TryOpen(std::string* error) {
    // Drop the old input before the new one binds the same address.
    input_.reset();
    auto input = std::make_unique<Input>();
    const Input::Status status = input->Open(url_, options_, &interrupt_, error);
    if (status == Input::Status::kOpened) {
      input_ = std::move(input);
      last_data_ = Clock::now();
    }
    return status;
  }

  // Opens the URL the first time; a live one is tried until it is up.
  bool OpenFirst(Ending* ending) {
    std::string error;
    const Input::Status status = TryOpen(&error);
    if (status == Input::Status::kOpened) return WaitForPipeline();
    if (status == Input::Status::kStopped) return false;
    if (status == Input::Status::kRefused || !live_) {
      Fail("cannot open [" + url_ + "]: " + error, error);
      *ending = Ending::kFailed;
      return false;
    }
    if (!WaitForPipeline()) return false;
    *ending = Reconnect(error, true);
    return *ending == Ending::kEnded;
  }

  // Reads and decodes until the end, the stream closes or it fails.
  Ending Decode() {
    while (!Stopping()) {
      if (live_) interrupt_.Arm(options_.io_timeout_ms);
      const int ret = av_read_frame(input_->format(), packet_);
      interrupt_.Disarm();
      if (ret < 0) {
        if (Stopping()) return Ending::kStopped;
        // What the decoder still holds belongs to this pass.
        if (!Drain()) return WhyEnded();
        // An expired deadline ended the read, whatever FFmpeg returned for it.
        const std::string reason =
            interrupt_.Expired() ? "no data for " + std::to_string(options_.io_timeout_ms) + " ms"
            : ret == AVERROR_EOF ? std::string("end of stream")
                                 : AvError(ret);
        if (live_) {
          const Ending back = Reconnect(reason, false);
          if (back != Ending::kEnded) return back;
          continue;
        }
        if (ret != AVERROR_EOF) {
          Fail("[" + stream_id_ + "] reading [" + url_ + "] stopped early: " + reason, reason);
          return Ending::kFailed;
        }
        if (!options_.loop || delivered_ == 0) return Ending::kEnded;
        if (!Rewind()) return Ending::kFailed;
        continue;
      }
      // A packet the demuxer still held after the read timed out is no sign of life.
      if (!interrupt_.Expired()) last_data_ = Clock::now();
      if (packet_->stream_index != input_->stream()) {
        av_packet_unref(packet_);
        continue;
      }
      const int64_t packet_pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
      const int sent = avcodec_send_packet(input_->decoder(), packet_);
      av_packet_unref(packet_);
      if (sent < 0 && sent != AVERROR(EAGAIN)) {
        if (!SendInvalid(packet_pts, AvError(sent))) return WhyEnded();
        continue;
      }
      if (!ReceiveFrames()) return WhyEnded();
    }
    return Ending::kStopped;
  }

  // How a stream ends that could not hand on a frame.
  Ending WhyEnded() const { return failed_ ? Ending::kFailed : Ending::kStopped; }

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
      Fail("[" + stream_id_ + "] cannot loop [" + url_ + "]: " + AvError(ret), AvError(ret));
      return false;
    }
    rebase_ = true;
    return true;
  }

  // The live URL is away (it dropped, or never came up): report it, then
  // open it again with back-off. kEnded means it is back.
  Ending Reconnect(const std::string& reason, bool never_up) {
    const Clock::time_point since = never_up ? started_ : last_data_;
    int64_t delay = options_.reconnect_delay_ms;
    std::string why = reason;
    for (int64_t attempt = 1;; ++attempt) {
      health_->Lost(entry_, why);
      const std::string what =
          never_up ? "cannot open [" + url_ + "]: " + why : "lost [" + url_ + "]: " + why;
      if (options_.max_reconnects >= 0 && attempt > options_.max_reconnects) {
        PostStreamError("[" + stream_id_ + "] " + what);
        LOGE(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] gave up on [" << url_
                    << "] after " << options_.max_reconnects << " reconnects: " << why;
        health_->Failed(entry_, why);
        return Ending::kFailed;
      }
      const std::string message = "[" + stream_id_ + "] " + what + "; " +
                                  (never_up ? "retrying" : "reconnecting") + " in " +
                                  std::to_string(delay) + " ms";
      LOGW(MEDIA) << "[" << module_->GetName() << "]: " << message;
      PostStreamError(message);
      if (!SleepUntil(Clock::now() + std::chrono::milliseconds(delay))) return Ending::kStopped;
      const Input::Status status = TryOpen(&why);
      if (status == Input::Status::kStopped) return Ending::kStopped;
      if (status == Input::Status::kRefused) {
        Fail("cannot open [" + url_ + "]: " + why, why);
        return Ending::kFailed;
      }
      if (status == Input::Status::kOpened) {
        LOGW(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] "
                    << (never_up ? "connected" : "reconnected") << " to [" << url_ << "] after "
                    << SecondsText(Clock::now() - since);
        ++reconnects_;
        health_->Recovered(entry_);
        rebase_ = true;
        resumed_ = true;
        return Ending::kEnded;
      }
      delay = std::min(delay * 2, options_.max_reconnect_delay_ms);
    }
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
    const Clock::time_point now = Clock::now();
    if (raw == AV_NOPTS_VALUE) raw = have_pts_ ? last_pts_ - offset_ + Step() : 0;
    if (rebase_ && have_pts_) {
      int64_t step = Step();
      if (resumed_) {
        // After an outage the stream is as much later as the clock says.
        const int64_t away =
            std::chrono::duration_cast<std::chrono::microseconds>(now - last_frame_at_).count();
        step = std::max(step, av_rescale_q(away, AVRational{1, 1000000}, input_->time_base()));
      }
      offset_ = last_pts_ + step - raw;
    }
    rebase_ = false;
    resumed_ = false;
    int64_t pts = raw + offset_;
    if (have_pts_ && pts <= last_pts_) pts = last_pts_ + 1;  // keeps frame keys unique
    have_pts_ = true;
    last_pts_ = pts;
    last_frame_at_ = now;
    return pts;
  }

  // The stream's time base as the frame records give it: 0/0 for none.
  AVRational TimeBase() const {
    const AVRational tb = input_->time_base();
    return tb.num > 0 && tb.den > 0 ? tb : AVRational{0, 0};
  }

  // A frame of this stream at `pts` with its time.
  std::shared_ptr<ODFrameInfo> NewFrame(int64_t pts) {
    std::shared_ptr<ODFrameInfo> frame = CreateFrameInfo();
    if (!frame) return nullptr;
    frame->timestamp = pts;
    const AVRational tb = TimeBase();
    frames::FrameTime time;
    time.pts = pts;
    time.time_base_num = tb.num;
    time.time_base_den = tb.den;
    frames::kFrameTime.Put(*frame, time);
    return frame;
  }

  bool SendInvalid(int64_t raw_pts, const std::string& reason) {
    LOGD(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_
                << "] dropped a frame: " << reason;
    std::shared_ptr<ODFrameInfo> frame = NewFrame(NextPts(raw_pts));
    if (!frame) return false;
    frame->flags |= OD_FRAME_FLAG_INVALID;
    return SendData(frame);
  }

  // Paces the stream by its time stamps; false when it is being closed.
  bool Pace(int64_t pts) {
    const AVRational tb = TimeBase();
    if (tb.den == 0) return true;  // no unit to pace by
    if (!paced_) {
      paced_ = true;
      pace_start_ = Clock::now();
      pace_pts_ = pts;
      return true;
    }
    const double seconds = static_cast<double>(pts - pace_pts_) * tb.num / tb.den;
    if (seconds <= 0) return true;
    const Clock::time_point due = pace_start_ + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(seconds));
    const Clock::time_point now = Clock::now();
    if (now - due > std::chrono::seconds(1)) {
      // Far behind (the process was stopped, the machine stalled): pacing
      // starts again from here instead of catching up in a burst.
      pace_start_ = now;
      pace_pts_ = pts;
      return true;
    }
    return SleepUntil(due);
  }

  // Waits while max_frames_in_flight pictures are held downstream; false
  // when the stream is being closed.
  bool WaitForRoom() {
    std::unique_lock<std::mutex> lock(in_flight_->mutex);
    const Clock::time_point since = Clock::now();
    bool warned = false;
    while (in_flight_->count.load() >= options_.max_frames_in_flight) {
      if (Stopping()) return false;
      // Polled as well: the stop flag is not under this mutex.
      in_flight_->released.wait_for(lock, std::chrono::milliseconds(20));
      if (!warned && Clock::now() - since >= std::chrono::seconds(5)) {
        warned = true;
        const int64_t held = in_flight_->count.load();
        lock.unlock();
        LOGW(MEDIA) << "[" << module_->GetName() << "]: [" << stream_id_ << "] has waited "
                    << SecondsText(Clock::now() - since) << " for downstream modules: " << held
                    << " of its pictures are still held (max_frames_in_flight "
                    << options_.max_frames_in_flight << ")";
        lock.lock();
      }
    }
    return true;
  }

  // A picture buffer of `bytes`, counted in flight until its last copy goes.
  std::shared_ptr<void> PictureBuffer(size_t bytes) {
    std::shared_ptr<void> buffer = odCpuMemAlloc(bytes);
    void* data = buffer.get();
    if (data == nullptr) return nullptr;
    in_flight_->count.fetch_add(1);
    return std::shared_ptr<void>(data, ReleasePicture{std::move(buffer), in_flight_});
  }

  bool Deliver() {
    const bool corrupt =
        picture_->decode_error_flags != 0 || (picture_->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    const int64_t raw = picture_->best_effort_timestamp != AV_NOPTS_VALUE
                            ? picture_->best_effort_timestamp
                            : picture_->pts;
    if (corrupt) return SendInvalid(raw, "the decoder reported damage");
    std::string too_large;
    if (!PictureAllowed(picture_->width, picture_->height, options_, &too_large)) {
      Fail("[" + stream_id_ + "] cannot decode [" + url_ + "]: " + too_large, too_large);
      failed_ = true;
      return false;
    }
    const int64_t pts = NextPts(raw);
    if (options_.realtime && !Pace(pts)) return false;
    if (!WaitForRoom()) return false;

    frames::VideoFrame out;
    if (!Convert(&out)) return SendInvalid(AV_NOPTS_VALUE, "conversion failed");
    const AVRational tb = TimeBase();
    const AVRational rate = input_->frame_rate();
    out.pts = pts;
    out.time_base_num = tb.num;
    out.time_base_den = tb.den;
    out.frame_rate_num = rate.num;
    out.frame_rate_den = rate.den;
    out.index = delivered_++;
    std::shared_ptr<ODFrameInfo> frame = NewFrame(pts);
    if (!frame) return false;
    frames::kPicture.Put(*frame, std::move(out));
    return SendData(frame);
  }

  // The decoded picture in the stream's output format, in a host buffer.
  bool Convert(frames::VideoFrame* out) {
    const int width = picture_->width;
    const int height = picture_->height;
    out->width = width;
    out->height = height;
    out->format = options_.format;
    if (width <= 0 || height <= 0) return false;
    if (options_.format == frames::PixelFormat::kGrey && HasLumaPlane(picture_->format) &&
        picture_->linesize[0] >= width) {
      // The decoder's luma plane is the grey picture: one copy, rows as they are.
      const size_t bytes = static_cast<size_t>(picture_->linesize[0]) * height;
      out->buffer = PictureBuffer(bytes);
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
    const int stride = (width * frames::BytesPerPixel(options_.format) + 63) & ~63;
    out->buffer = PictureBuffer(static_cast<size_t>(stride) * height + 64);
    if (!out->buffer.get()) return false;
    out->stride = stride;
    uint8_t* planes[4] = {out->data(), nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    return sws_scale(scaler_, picture_->data, picture_->linesize, 0, height, planes, strides) ==
           height;
  }

  VideoSource* const source_;
  const std::string url_;
  const SourceOptions options_;
  const bool live_;
  const std::shared_ptr<HealthBoard> health_;
  const size_t entry_;  // this stream's entry in health_
  const std::shared_ptr<InFlight> in_flight_;
  Interrupt interrupt_;  // its stop flag is set under mutex_
  std::unique_ptr<Input> input_;

  // The stream thread's own state.
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
  SwsContext* scaler_ = nullptr;
  int64_t delivered_ = 0;
  int64_t reconnects_ = 0;
  bool failed_ = false;
  Clock::time_point started_;
  Clock::time_point last_data_;      // the last packet read
  Clock::time_point last_frame_at_;  // the last frame's time stamp was taken
  bool have_pts_ = false;
  bool rebase_ = false;
  bool resumed_ = false;  // the next time stamp follows an outage
  int64_t last_pts_ = 0;
  int64_t offset_ = 0;
  bool paced_ = false;
  Clock::time_point pace_start_;
  int64_t pace_pts_ = 0;

  std::thread thread_;
  std::mutex mutex_;  // pairs with wake_ for the stop flag
  std::condition_variable wake_;
};

// Whether parameter `key` is a list as the contract reads it (a JSON array
// of non-empty texts, or one bare text), with its length in `*count`. Silent:
// the contract reports a missing or malformed list.
bool ListLength(const ModuleParamSet& params, const char* key, size_t* count) {
  auto found = params.find(key);
  if (found == params.end() || found->second.empty()) return false;
  const std::string& text = found->second;
  rapidjson::Document doc;
  if (text[0] != '[' || doc.Parse(text.c_str()).HasParseError() || !doc.IsArray()) {
    *count = 1;
    return true;
  }
  for (const auto& item : doc.GetArray()) {
    if (!item.IsString() || item.GetStringLength() == 0) return false;
  }
  *count = doc.GetArray().Size();
  return *count > 0;
}

bool ParsePixelFormat(const std::string& text, frames::PixelFormat* format) {
  if (text == "grey" || text == "gray") {
    *format = frames::PixelFormat::kGrey;
  } else if (text == "bgr") {
    *format = frames::PixelFormat::kBgr;
  } else {
    return false;
  }
  return true;
}

}  // namespace

VideoSource::VideoSource(const std::string& name) : ContractSource(name, kLogCategory) {
  contract()
      .Describe("Decodes files and network streams with FFmpeg.")
      .Source()
      .Writes(frames::kPicture, "grey or BGR, with the stream's time stamp and time base")
      .Writes(frames::kFrameTime, "in every frame");
  SourceOptions& o = options_;
  contract().Param("urls", "files or URLs (rtsp://, udp://, ...), one stream each", &o.urls);
  contract().Param("stream_ids", "stream ids, one per URL (video0, video1, ...)", &o.stream_ids);
  // "gray" is taken too, as ever; the line for a bad value names the two.
  contract().Parsed<frames::PixelFormat>("pixel_format", "layout of the pictures", &o.format,
                                         ParsePixelFormat, "grey or bgr",
                                         frames::PixelFormatName(o.format));
  contract().Param("loop", "start a file again at its end", &o.loop);
  contract().Param("realtime", "pace frames by their time stamps", &o.realtime);
  contract()
      .Param("decoder_threads", "threads per decoder, 0: FFmpeg chooses", &o.decoder_threads)
      .Range(0, 64);
  contract()
      .Param("open_timeout_ms", "longest wait for a URL to open", &o.open_timeout_ms)
      .Range(1, 3600000);
  contract()
      .Param("io_timeout_ms", "silence after which a live URL dropped", &o.io_timeout_ms)
      .Range(1, 3600000);
  contract()
      .Param("reconnect_delay_ms", "first wait before reconnecting", &o.reconnect_delay_ms)
      .Range(1, 3600000);
  contract()
      .Param("max_reconnect_delay_ms", "longest wait between attempts", &o.max_reconnect_delay_ms)
      .Range(1, 3600000);
  contract()
      .Param("max_reconnects", "attempts per outage, -1: no limit", &o.max_reconnects)
      .Range(-1, 1000000000);
  contract().Param("max_width", "widest picture a stream may have", &o.max_width).Range(1, 65536);
  contract()
      .Param("max_height", "highest picture a stream may have", &o.max_height)
      .Range(1, 65536);
  contract()
      .Param("max_frames_in_flight", "pictures of a stream held downstream at once",
             &o.max_frames_in_flight)
      .Range(1, 100000);
  contract().Param("run_time_streams",
                   "streams are added and removed while the pipeline runs; no urls needed",
                   &run_time_streams_);
}

VideoSource::~VideoSource() {
  StopWaiting();
  RemoveSources(false);
}

bool VideoSource::CheckParams(const ModuleParamSet& params) const {
  if (params.find("urls") == params.end()) {
    auto run_time = params.find("run_time_streams");
    if (run_time != params.end() && run_time->second == "true") return true;
    LOGE(MEDIA) << "[" << GetName() << "]: parameter [urls] is missing";
    return false;
  }
  size_t urls = 0;
  if (!ListLength(params, "urls", &urls)) return true;  // the contract tells what is wrong
  bool ok = true;
  size_t ids = 0;
  if (ListLength(params, "stream_ids", &ids) && ids != urls) {
    LOGE(MEDIA) << "[" << GetName() << "]: parameter [stream_ids] has " << ids << " ids for "
                << urls << " urls";
    ok = false;
  }
  if (urls > static_cast<size_t>(MAX_STREAM_NUM)) {
    LOGE(MEDIA) << "[" << GetName() << "]: parameter [urls] lists " << urls << " streams; at most "
                << MAX_STREAM_NUM;
    ok = false;
  }
  return ok;
}

bool VideoSource::OnOpen(const ModuleParamSet& params) {
  RouteFfmpegLog();
  health_->Reset();
  ResumeWaiting();
  std::lock_guard<std::mutex> lock(control_mutex_);
  SourceOptions options = options_;
  for (size_t i = options.stream_ids.size(); i < options.urls.size(); ++i) {
    options.stream_ids.push_back("video" + std::to_string(i));
  }
  for (size_t i = 0; i < options.urls.size(); ++i) {
    const std::string& id = options.stream_ids[i];
    auto stream = std::make_shared<VideoStream>(this, id, ResolveUrl(options.urls[i], params),
                                                options, health_, health_->Add(id));
    if (AddSource(stream) != 0) {
      // The pipeline closes only the modules that opened: undo this one here.
      StopWaiting();
      RemoveSources(false);
      return false;
    }
    // Streams take their indices in the order of the urls, not in the
    // order their inputs happen to open.
    stream->GetStreamIndex();
  }
  params_ = params;
  open_ = true;
  return true;
}

bool VideoSource::StreamOptions(const std::string& stream_id, const ModuleParamSet& overrides,
                                SourceOptions* out) {
  for (const char* key : {"urls", "stream_ids", "run_time_streams"}) {
    if (overrides.count(key) != 0) {
      LOGE(MEDIA) << "[" << GetName() << "]: [" << stream_id << "] parameter [" << key
                  << "] is the module's, not a stream's";
      return false;
    }
  }
  if (overrides.empty()) {
    *out = options_;
    return true;
  }
  ModuleParamSet merged = params_;
  for (const auto& entry : overrides) merged[entry.first] = entry.second;
  // The contract reads into the module's members: read the stream's values,
  // keep them, and put the module's own back.
  const bool read = contract().Read(GetName() + "]: [" + stream_id, merged);
  *out = options_;
  contract().Read(GetName(), params_);
  return read;
}

bool VideoSource::AddStream(const std::string& stream_id, const std::string& url,
                            const ModuleParamSet& params) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!open_) {
    LOGE(MEDIA) << "[" << GetName() << "]: cannot add stream [" << stream_id
                << "]: the module is not open";
    return false;
  }
  if (stream_id.empty() || url.empty()) {
    LOGE(MEDIA) << "[" << GetName() << "]: cannot add stream [" << stream_id << "] of url [" << url
                << "]: both must be given";
    return false;
  }
  SourceOptions options;
  if (!StreamOptions(stream_id, params, &options)) return false;
  const size_t entry = health_->Add(stream_id);
  auto stream = std::make_shared<VideoStream>(this, stream_id, ResolveUrl(url, params_), options,
                                              health_, entry);
  if (AddSource(stream) != 0) {
    // The core said why (a duplicate id, the stream limit). The entry is
    // the last: every Add is made under control_mutex_.
    health_->DropLast();
    return false;
  }
  stream->GetStreamIndex();
  return true;
}

bool VideoSource::RemoveStream(const std::string& stream_id) {
  if (!GetSourceHandler(stream_id)) {
    LOGW(MEDIA) << "[" << GetName() << "]: no stream [" << stream_id << "] to remove";
    return false;
  }
  RemoveSource(stream_id, true);
  return true;
}

void VideoSource::OnClose() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    open_ = false;
  }
  // Streams still waiting for the pipeline to run let go at once.
  StopWaiting();
  RemoveSources(false);
}

ORDALO_REGISTER_MODULE(VideoSource, "VideoSource");

}  // namespace media
}  // namespace ordalo
