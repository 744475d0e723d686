// What the media modules share: FFmpeg's error texts, FFmpeg's own log lines
// routed into ours, output paths per stream.
#ifndef ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_
#define ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_

#include <ordalo/frames/video_frame.h>

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace ordalo {
namespace media {

// FFmpeg's text for the error code `err` (a negative AVERROR).
std::string AvError(int err);

// Sends FFmpeg's own messages into the library's logging (category FFMPEG:
// errors as INFO, warnings as DEBUG, the rest dropped) instead of standard
// error. Installed once per process by the first media module that opens.
void RouteFfmpegLog();

// The log category of the media modules, which their contracts and the
// parameter readers they share with the other module libraries take.
constexpr char kLogCategory[] = "MEDIA";

// `pattern` with every "{stream}" replaced by the file-name form of
// `stream_id` (output_files::SafeName: no "/", no leading ".", no control
// characters, distinct for distinct ids) and every "{frame}" by `frame`, six
// digits (when not negative). The caller refuses absolute ids first
// (output_files::CheckStreamId).
std::string ExpandPath(const std::string& pattern, const std::string& stream_id,
                       int64_t frame = -1);
// Creates the folder that will hold `path`; false with an ERROR when it cannot.
// Only the template makes folders: a stream id cannot hold a "/".
bool MakeParentDir(const std::string& module, const std::string& path);

// The FFmpeg layout of `format` (GRAY8 or BGR24).
AVPixelFormat ToAvFormat(frames::PixelFormat format);

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_
