// What the media modules share: reading their parameters, FFmpeg's error
// texts, FFmpeg's own log lines routed into ours, output paths per stream.
#ifndef ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_
#define ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_

#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_common.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace ordalo {
namespace media {

using frames::BytesPerPixel;
using frames::PixelFormat;
using frames::VideoFrame;

// FFmpeg's text for the error code `err` (a negative AVERROR).
std::string AvError(int err);

// Sends FFmpeg's own messages into the library's logging (category FFMPEG:
// errors as INFO, warnings as DEBUG, the rest dropped) instead of standard
// error. Installed once per process by the first media module that opens.
void RouteFfmpegLog();

// The log category of the media modules; the parameter readers they share
// with the other module libraries (module_params.h) take it as an argument.
constexpr char kLogCategory[] = "MEDIA";

// Readers of the kinds of parameter only the media modules take. Each returns
// false with one ERROR, MEDIA line naming the module, the parameter and what
// it accepts.
//
// A list of strings: a JSON array of strings or one bare string. False for
// anything else, an empty list or an absent parameter.
bool ReadStringList(const std::string& module, const ModuleParamSet& params, const std::string& key,
                    std::vector<std::string>* values);
// "grey" (or "gray") or "bgr"; `*format` keeps its value when the parameter
// is absent.
bool ReadPixelFormat(const std::string& module, const ModuleParamSet& params,
                     const std::string& key, PixelFormat* format);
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
AVPixelFormat ToAvFormat(PixelFormat format);

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_
