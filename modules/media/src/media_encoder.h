// Encoding pictures with libavcodec: a video file per stream for VideoWriter,
// one PNG per picture for Snapshot.
#ifndef ORDALO_MODULES_MEDIA_MEDIA_ENCODER_H_
#define ORDALO_MODULES_MEDIA_MEDIA_ENCODER_H_

#include <ordalo/frames/video_frame.h>

#include <cstdint>
#include <string>

#include "output_files.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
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
  bool overwrite = false;  // an existing file at the path may be replaced
};

// One output file. Created empty; the first Write opens the file with that
// picture's size. One thread at a time.
//
// The file is written under a temporary name beside its path (see
// output_files::OutputFile), through our own descriptor, and renamed to its
// path by a Finish that wrote the trailer: the path only ever holds a whole
// file. Each picture's packets are handed to the system before Write returns,
// so that a full disk fails the Write of the picture that hit it. A file that
// failed after pictures went in is kept under its temporary name, which says
// it is incomplete, and the ERROR names it; one that holds nothing is removed.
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
  // (size or format changed); the picture is then not in the file, and every
  // later Write fails without a line.
  bool Write(const frames::VideoFrame& picture);
  // Flushes the encoder, writes the trailer and puts the file in place. True
  // when the file at path() holds every picture written; false (with an
  // ERROR) when finishing failed or nothing was written. Later calls return
  // false and do nothing.
  bool Finish();

  // Pictures taken by Write (in the file once Finish succeeded).
  int64_t frames() const { return frames_; }
  const std::string& path() const { return path_; }

 private:
  bool OpenFile(const frames::VideoFrame& first);
  bool Encode(AVFrame* frame);
  bool Fail(const std::string& what);
  // Hands what the muxer buffered to the system; false (failing) on an error.
  bool Flush();

  const std::string module_;
  const std::string path_;
  const EncoderSettings settings_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  AVIOContext* io_ = nullptr;
  output_files::OutputFile file_;
  int fd_ = -1;  // file_'s descriptor, as the muxer's callbacks see it
  bool opened_ = false;
  bool failed_ = false;
  bool finished_ = false;
  int width_ = 0;
  int height_ = 0;
  frames::PixelFormat format_in_ = frames::PixelFormat::kGrey;
  bool have_pts_ = false;
  int64_t first_pts_ = 0;
  int64_t last_pts_ = 0;
  int64_t frames_ = 0;
};

// Writes `picture` to `path` as a PNG with FFmpeg's PNG encoder, through a
// temporary file renamed into place (output_files::OutputFile: no link
// followed, an existing file replaced only when `overwrite`). False with the
// reason in `*error`; the path is then untouched and no temporary file is
// left.
bool WritePng(const frames::VideoFrame& picture, const std::string& path, bool overwrite,
              std::string* error);

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MODULES_MEDIA_MEDIA_ENCODER_H_
