// What VideoSource's streams share: the module's parameters, the interrupt
// that ends FFmpeg's blocking calls, and one opened input (demuxer and
// decoder of its video).
#ifndef ORDALO_MODULES_MEDIA_VIDEO_INPUT_H_
#define ORDALO_MODULES_MEDIA_VIDEO_INPUT_H_

#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_common.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace ordalo {
namespace media {

// VideoSource's parameters, each holding its default; the module's contract
// names, describes and limits them, and reads them in.
struct SourceOptions {
  std::vector<std::string> urls;
  std::vector<std::string> stream_ids;
  frames::PixelFormat format = frames::PixelFormat::kBgr;
  bool loop = false;
  bool realtime = false;
  int64_t decoder_threads = 1;
  int64_t open_timeout_ms = 10000;
  int64_t io_timeout_ms = 5000;
  int64_t reconnect_delay_ms = 500;
  int64_t max_reconnect_delay_ms = 8000;
  int64_t max_reconnects = -1;
  int64_t max_width = 8192;
  int64_t max_height = 8192;
  int64_t max_frames_in_flight = 32;
};

// Whether libavformat reaches `url` over a network (or a device) rather than
// as a file: such a stream can drop and come back, and has no end to loop at.
bool IsLive(const std::string& url);

// `url` as libavformat is to open it: a relative file name is taken relative
// to the graph file's folder.
std::string ResolveUrl(const std::string& url, const ModuleParamSet& params);

// Whether a picture of `width` x `height` is within the limits; when not,
// `*reason` says by how much.
bool PictureAllowed(int width, int height, const SourceOptions& options, std::string* reason);

// What the interrupt callback of libavformat looks at: the stream closing,
// and the deadline of the blocking call in progress.
class Interrupt {
 public:
  // For a new input: clears Expired.
  void Reset() { expired_.store(false); }
  // A deadline `timeout_ms` from now.
  void Arm(int64_t timeout_ms);
  void Disarm() { deadline_ns_.store(0); }
  void Stop() { stop_.store(true); }
  bool Stopping() const { return stop_.load(); }
  // Whether the callback ended a call because a deadline had passed, since
  // Reset. It stays set: libavformat keeps the error of an interrupted read
  // and returns it to later reads (after packets it still held), which never
  // call back.
  bool Expired() const { return expired_.load(); }

  static int Check(void* opaque);

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> expired_{false};
  std::atomic<int64_t> deadline_ns_{0};  // steady clock; 0 for none
};

// An opened input: the demuxer, the decoder of its best video stream.
class Input {
 public:
  enum class Status {
    kOpened,
    kStopped,  // the stream is closing
    kFailed,   // it did not open; a live URL may be tried again
    kRefused,  // it opened, but its pictures are beyond the limits
  };

  Input() = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens `url` and its decoder, within options.open_timeout_ms. Anything
  // but kOpened leaves the reason in `*error`.
  Status Open(const std::string& url, const SourceOptions& options, Interrupt* interrupt,
              std::string* error);

  AVFormatContext* format() { return format_; }
  AVCodecContext* decoder() { return decoder_; }
  int stream() const { return stream_; }
  AVRational time_base() const { return format_->streams[stream_]->time_base; }
  AVRational frame_rate() const;

 private:
  // The reason a call that returned `ret` failed: the stop, the deadline or FFmpeg's own.
  Status Failure(int ret, const SourceOptions& options, const Interrupt& interrupt,
                 std::string* error) const;

  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  int stream_ = -1;
};

// Whether the first plane of `format` is 8-bit luma, one byte per pixel:
// then it is the grey picture as it stands.
bool HasLumaPlane(int format);

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MODULES_MEDIA_VIDEO_INPUT_H_
