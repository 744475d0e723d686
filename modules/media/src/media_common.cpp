#include "media_common.h"

#include <ordalo/ordalo_logging.h>
#include <rapidjson/document.h>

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

void RouteFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(FfmpegLog); });
}

bool ReadStringList(const std::string& module, const ModuleParamSet& params, const std::string& key,
                    std::vector<std::string>* values) {
  auto found = params.find(key);
  if (found == params.end()) {
    LOGE(MEDIA) << "[" << module << "]: parameter [" << key << "] is missing";
    return false;
  }
  const std::string& text = found->second;
  values->clear();
  rapidjson::Document doc;
  // A list arrives as its JSON text; anything that is not an array is one name.
  if (!text.empty() && text[0] == '[' && !doc.Parse(text.c_str()).HasParseError() &&
      doc.IsArray()) {
    for (const auto& item : doc.GetArray()) {
      if (!item.IsString() || item.GetStringLength() == 0) {
        LOGE(MEDIA) << "[" << module << "]: parameter [" << key
                    << "] must be a list of non-empty strings, not " << text;
        return false;
      }
      values->emplace_back(item.GetString(), item.GetStringLength());
    }
  } else if (!text.empty()) {
    values->push_back(text);
  }
  if (values->empty()) {
    LOGE(MEDIA) << "[" << module << "]: parameter [" << key << "] is an empty list";
    return false;
  }
  return true;
}

bool ReadPixelFormat(const std::string& module, const ModuleParamSet& params,
                     const std::string& key, PixelFormat* format) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  if (found->second == "grey" || found->second == "gray") {
    *format = PixelFormat::kGrey;
  } else if (found->second == "bgr") {
    *format = PixelFormat::kBgr;
  } else {
    LOGE(MEDIA) << "[" << module << "]: parameter [" << key << "] must be grey or bgr, not ["
                << found->second << "]";
    return false;
  }
  return true;
}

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

AVPixelFormat ToAvFormat(PixelFormat format) {
  return format == PixelFormat::kBgr ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_GRAY8;
}

}  // namespace media
}  // namespace ordalo
