// What the media modules share: reading their parameters, FFmpeg's error
// texts, FFmpeg's own log lines routed into ours, output paths per stream.
#ifndef ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_
#define ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_

#include <ordalo/media/video_frame.h>
#include <ordalo/ordalo_common.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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

// Parameter readers. Each returns false with one ERROR, MEDIA line naming the
// module, the parameter and what it accepts; `*value` keeps its value when the
// parameter is absent.
bool ReadInt(const std::string& module, const ModuleParamSet& params, const std::string& key,
             int64_t min, int64_t max, int64_t* value);
bool ReadBool(const std::string& module, const ModuleParamSet& params, const std::string& key,
              bool* value);
bool ReadString(const ModuleParamSet& params, const std::string& key, std::string* value);
// A list of strings: a JSON array of strings or one bare string. False (with
// an ERROR) for anything else or an empty list.
bool ReadStringList(const std::string& module, const ModuleParamSet& params, const std::string& key,
                    std::vector<std::string>* values);
bool ReadPixelFormat(const std::string& module, const ModuleParamSet& params,
                     const std::string& key, PixelFormat* format);
// False, with one ERROR line per parameter, for a parameter not in `known`;
// "json_file_dir", which the library adds, is always known.
bool OnlyKnownParams(const std::string& module, const ModuleParamSet& params,
                     std::initializer_list<const char*> known);

// `pattern` with every "{stream}" replaced by `stream_id` and every "{frame}"
// by `frame` (when not negative).
std::string ExpandPath(const std::string& pattern, const std::string& stream_id,
                       int64_t frame = -1);
// Creates the folder that will hold `path`; false with an ERROR when it cannot.
bool MakeParentDir(const std::string& module, const std::string& path);

// The FFmpeg layout of `format` (GRAY8 or BGR24).
AVPixelFormat ToAvFormat(PixelFormat format);

}  // namespace media
}  // namespace ordalo

#endif  // ORDALO_MODULES_MEDIA_MEDIA_COMMON_H_
