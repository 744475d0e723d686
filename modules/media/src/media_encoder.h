// Encoding pictures with libavcodec: a video file per stream for VideoWriter,
// one PNG per picture for Snapshot.
#ifndef ORDALO_MODULES_MEDIA_MEDIA_ENCODER_H_
#define ORDALO_MODULES_MEDIA_MEDIA_ENCODER_H_

#include <ordalo/media/video_frame.h>

#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace ordalo {
namespace media {

// Whether FFmpeg has an encoder of that name.
bool EncoderExists(const std::string& name);

struct EncoderSettings {
  std::string codec = "libx264";
  int fps = 25;  // when the pictures carry no frame rate
  int64_t bit_rate = 0;
  int crf = -1;
  std::string preset;
};

// One output file. Created empty; the first Write opens the file with that
// picture's size. One thread at a time.
class VideoFileWriter {
 public:
  VideoFileWriter(const std::string& module, const std::string& path,
                  const EncoderSettings& settings);
  // Finishes the file if Finish was not called.
  ~VideoFileWriter();
  VideoFileWriter(const VideoFileWriter&) = delete;
  VideoFileWriter& operator=(const VideoFileWriter&) = delete;

  // Encodes one picture. False, with an ERROR, MEDIA line the first time,
  // when the file cannot be written or the picture does not fit the file
  // (size or format changed).
  bool Write(const VideoFrame& picture);
  // Flushes the encoder and closes the file. True when the file holds every
  // picture written; false (with an ERROR) when finishing failed or nothing
  // was written. Later calls return false and do nothing.
  bool Finish();

  int64_t frames() const { return frames_; }
  const std::string& path() const { return path_; }

 private:
  bool OpenFile(const VideoFrame& first);
  bool Encode(AVFrame* frame);
  bool Fail(const std::string& what);

  const std::string module_;
  const std::string path_;
  const EncoderSettings settings_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  bool opened_ = false;
  bool failed_ = false;
  bool finished_ = false;
  int width_ = 0;
  int height_ = 0;
  PixelFormat format_in_ = PixelFormat::kGrey;
  bool have_pts_ = false;
  int64_t first_pts_ = 0;
  int64_t last_pts_ = 0;
  int64_t frames_ = 0;
};

// Writes `picture` to `path` as a PNG with FFmpeg's PNG encoder. False with
// the reason in `*error`.
bool WritePng(const VideoFrame& picture, const std::string& path, std::string* error);

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MODULES_MEDIA_MEDIA_ENCODER_H_
