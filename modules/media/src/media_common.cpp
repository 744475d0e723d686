/*
 * Shared helpers that join the media code to FFmpeg and to the file system. FFmpeg's error codes,
 * log lines and pixel formats are translated into the forms used here. For output files, a pattern
 * is expanded into a path, whose folder can then be created before the file is opened.
 */
#include "media_common.h"

#include <ordalo/ordalo_logging.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "output_files.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace ordalo {
namespace media {

std::string AvError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof(text));
  return text;
}

namespace {

// Higher levels are less severe in FFmpeg, so anything past a warning is dropped. Errors go out as
// LOGI and warnings as LOGD.
void FfmpegLog(void* context, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  // av_log_format_line keeps the context's prefix ("[h264 @ 0x...]"), which
  // tells which decoder or muxer spoke.
  char line[1024];
  int print_prefix = 1;
  av_log_format_line(context, level, format, args, line, sizeof(line), &print_prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  if (level <= AV_LOG_ERROR) {
    LOGI(FFMPEG) << text;
  } else {
    LOGD(FFMPEG) << text;
  }
}

}  // namespace

// FFmpeg's log callback is process-wide, so repeated or concurrent calls install it just once.
void RouteFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(FfmpegLog); });
}

// A negative frame leaves "{frame}" in place. Frame 7 becomes "000007"; longer numbers keep all
// their digits.
std::string ExpandPath(const std::string& pattern, const std::string& stream_id, int64_t frame) {
  std::string path = output_files::ExpandStream(pattern, stream_id);
  if (frame >= 0) {
    static const std::string kField = "{frame}";
    char number[32];
    std::snprintf(number, sizeof(number), "%06lld", static_cast<long long>(frame));
    for (size_t at = path.find(kField); at != std::string::npos;
         at = path.find(kField, at + std::strlen(number))) {
      path.replace(at, kField.size(), number);
    }
  }
  return path;
}

// A bare file name has no folder to create and succeeds, as does a folder that already exists.
bool MakeParentDir(const std::string& module, const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    LOGE(MEDIA) << "[" << module << "]: cannot create the folder " << parent.string() << ": "
                << ec.message();
    return false;
  }
  return true;
}

AVPixelFormat ToAvFormat(frames::PixelFormat format) {
  return format == frames::PixelFormat::kBgr ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_GRAY8;
}

}  // namespace media
}  // namespace ordalo
