/*
 * Helpers that bridge the modules and OpenCV: picture buffers wrapped as matrices, exception text
 * made fit for a log line, and the process-wide thread setting, which is parsed separately from
 * being applied.
 */
#include "vision_common.h"

#include <ordalo/ordalo_logging.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ordalo {
namespace vision {

cv::Mat AsMat(const frames::VideoFrame& picture) {
  // Any format other than kBgr is read as one 8-bit channel.
  const int type = picture.format == frames::PixelFormat::kBgr ? CV_8UC3 : CV_8UC1;
  // OpenCV takes a non-const pointer but the modules only read through it.
  return cv::Mat(picture.height, picture.width, type, const_cast<uint8_t*>(picture.data()),
                 static_cast<size_t>(picture.stride));
}

std::string OpenCvError(const cv::Exception& e) {
  std::string text = e.what();
  // The end is trimmed first; otherwise its newlines would turn into trailing spaces below.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

OpenCvThreads ParseOpenCvThreads(const char* text) {
  OpenCvThreads asked;
  if (text == nullptr || *text == '\0') return asked;
  if (std::strcmp(text, "default") == 0) {
    asked.threads = 0;
    asked.keep_default = true;
    return asked;
  }
  char* end = nullptr;
  // strtol reports overflow only through errno and never clears it, so an old error would reject a
  // good value.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // The digit test turns away what strtol would accept in front of a number: " 4" and "+4" are
  // invalid. "8x" fails on *end, "0" on the range.
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > kMaxOpenCvThreads ||
      !(*text >= '0' && *text <= '9')) {
    asked.valid = false;
    return asked;
  }
  asked.threads = static_cast<int>(value);
  return asked;
}

void SetUpOpenCvThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* text = std::getenv(kOpenCvThreadsVariable);
    const OpenCvThreads asked = ParseOpenCvThreads(text);
    // An unset variable parses as valid, so text is not null when it is logged here.
    if (!asked.valid) {
      LOGW(VISION) << kOpenCvThreadsVariable << "='" << text
                   << "' is neither a number of threads from 1 to " << kMaxOpenCvThreads
                   << " nor 'default'; OpenCV uses 1 thread";
    }
    // Must return before the call below: threads is 0 here, and cv::setNumThreads(0) switches
    // threading off instead of keeping the default.
    if (asked.keep_default) {
      LOGI(VISION) << "OpenCV uses its own default of " << cv::getNumThreads() << " threads ("
                   << kOpenCvThreadsVariable << "=default)";
      return;
    }
    cv::setNumThreads(asked.threads);
    if (asked.threads == 1) {
      LOGI(VISION) << "OpenCV uses 1 thread: the graph's workers run in parallel ("
                   << kOpenCvThreadsVariable << " changes it)";
    } else {
      LOGI(VISION) << "OpenCV uses " << asked.threads << " threads (" << kOpenCvThreadsVariable
                   << "=" << asked.threads << ")";
    }
  });
}

}  // namespace vision
}  // namespace ordalo
