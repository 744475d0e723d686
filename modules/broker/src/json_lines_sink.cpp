#include <ordalo/broker/json_lines_sink.h>
#include <ordalo/broker/result_message.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>

#include <cerrno>
#include <cstring>

#include "module_params.h"

namespace ordalo {
namespace broker {

namespace {

constexpr char kLogCategory[] = "BROKER";

}  // namespace

JsonLinesSink::JsonLinesSink(const std::string& name) : Module(name) {
  param_register_.SetModuleDesc(
      "Writes one JSON message per frame that carries detections to a file, one per line.");
  param_register_.Register("path", "the file (required); relative to the graph file's folder");
  param_register_.Register("append", "true adds to an existing file; false truncates it (false)");
}

JsonLinesSink::~JsonLinesSink() { Close(); }

bool JsonLinesSink::ReadSettings(const ModuleParamSet& params, Settings* settings) const {
  bool ok = module_params::Reader(kLogCategory, GetName(), params)
                .OnlyKnown({"path", "append"}, module_params::KnownNames::kOmitted)
                .Bool("append", &settings->append)
                .ok();
  module_params::ReadString(params, "path", &settings->path);
  if (settings->path.empty()) {
    LOGE(BROKER) << "[" << GetName() << "]: parameter [path] is required";
    ok = false;
  } else {
    settings->path = GetPathRelativeToTheJSONFile(settings->path, params);
  }
  return ok;
}

bool JsonLinesSink::CheckParamSet(const ModuleParamSet& params) const {
  Settings settings;
  return ReadSettings(params, &settings);
}

bool JsonLinesSink::Open(ModuleParamSet params) {
  Settings settings;
  if (!ReadSettings(params, &settings)) return false;
  Close();
  std::FILE* file = std::fopen(settings.path.c_str(), settings.append ? "a" : "w");
  if (file == nullptr) {
    const int error = errno;
    LOGE(BROKER) << "[" << GetName() << "]: cannot open [" << settings.path
                 << "]: " << std::strerror(error);
    return false;
  }
  std::lock_guard<std::mutex> lock(file_mutex_);
  file_ = file;
  path_ = settings.path;
  written_ = 0;
  failed_ = 0;
  failure_logged_ = false;
  return true;
}

void JsonLinesSink::Close() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (file_ == nullptr) return;
  if (std::fflush(file_) != 0) WriteFailed("flush", errno);
  if (std::fclose(file_) != 0) WriteFailed("close", errno);
  file_ = nullptr;
  const uint64_t failed = failed_.load();
  if (failed > 0) {
    LOGW(BROKER) << "[" << GetName() << "]: " << failed << " of " << (failed + written_.load())
                 << " lines could not be written to [" << path_ << "]";
  }
}

std::string JsonLinesSink::Path() const {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return path_;
}

void JsonLinesSink::WriteFailed(const char* what, int error) {
  if (!failure_logged_.exchange(true)) {
    LOGE(BROKER) << "[" << GetName() << "]: cannot " << what << " [" << path_
                 << "]: " << std::strerror(error);
  }
}

int JsonLinesSink::Process(std::shared_ptr<ODFrameInfo> frame) {
  const results::Detections* detections = FrameDetections(*frame);
  if (detections == nullptr) return 0;
  // Built outside the lock; the lock covers only the one write of the line.
  std::string line = FrameResultMessage(*frame, *detections);
  line += '\n';
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (file_ == nullptr) {
    ++failed_;
    return 0;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) {
    ++written_;
  } else {
    ++failed_;
    WriteFailed("write to", errno);
  }
  return 0;
}

void JsonLinesSink::OnEos(const std::string& /*stream_id*/) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (file_ != nullptr && std::fflush(file_) != 0) WriteFailed("flush", errno);
}

ORDALO_REGISTER_MODULE(JsonLinesSink, "JsonLinesSink");

}  // namespace broker
}  // namespace ordalo
