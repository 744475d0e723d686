#include <fcntl.h>
#include <ordalo/broker/json_lines_sink.h>
#include <ordalo/broker/result_message.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output_files.h"

namespace ordalo {
namespace broker {

namespace {

constexpr char kLogCategory[] = "BROKER";

}  // namespace

JsonLinesSink::JsonLinesSink(const std::string& name) : ContractModule(name, kLogCategory) {
  contract()
      .Describe(
          "Writes one JSON message per frame that carries detections to a file, one per line.")
      .ReadsOneOf(frames::kTracks, frames::kDetections)
      .ReadsIfPresent(frames::kFrameTime, "for the message's time base and time")
      .ReadsIfPresent(frames::kEvents, "each event a line of its own")
      .Sink();
  contract()
      .Param("path", "the file; relative to the graph file's folder", &path_param_)
      .Required();
  contract().Param("append", "true adds to an existing file (or creates it)", &append_);
  contract().Param("overwrite", "without append, true empties an existing file; false refuses it",
                   &overwrite_);
  contract().Param("events", "true writes each event as a line of its own", &events_);
}

JsonLinesSink::~JsonLinesSink() { Close(); }

bool JsonLinesSink::CheckParams(const ModuleParamSet& params) const {
  auto path = params.find("path");
  if (path != params.end() && path->second.empty()) {
    LOGE(BROKER) << "[" << GetName() << "]: parameter [path] is required";
    return false;
  }
  return true;
}

bool JsonLinesSink::OnOpen(const ModuleParamSet& params) {
  const std::string path = GetPathRelativeToTheJSONFile(path_param_, params);
  OnClose();
  // O_NOFOLLOW: a link at the path is refused, never written through. Append
  // wins over overwrite; without either an existing file is left alone.
  // O_APPEND always, so that a line cut back off leaves no gap behind.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  if (!append_) flags |= overwrite_ ? O_TRUNC : O_EXCL;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    const int error = errno;
    std::string reason = std::strerror(error);
    struct stat there {};
    if ((error == EEXIST || error == ELOOP) && ::lstat(path.c_str(), &there) == 0) {
      if (S_ISLNK(there.st_mode)) {
        reason = "it is a symbolic link, which is not followed";
      } else if (S_ISDIR(there.st_mode)) {
        reason = std::strerror(EISDIR);
      } else {
        reason = output_files::ExistsReason();
      }
    }
    LOGE(BROKER) << "[" << GetName() << "]: cannot open [" << path << "]: " << reason;
    return false;
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::lock_guard<std::mutex> lock(file_mutex_);
  fd_ = fd;
  regular_ = regular;
  whole_size_ = regular ? static_cast<int64_t>(st.st_size) : 0;
  path_ = path;
  written_ = 0;
  failed_ = 0;
  failure_logged_ = false;
  return true;
}

void JsonLinesSink::OnClose() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (fd_ < 0) return;
  if (::close(fd_) != 0 && errno != EINTR) WriteFailed("close", errno);
  fd_ = -1;
  const uint64_t failed = failed_.load();
  if (failed > 0) {
    LOGW(BROKER) << "[" << GetName() << "]: " << failed << " of " << (failed + written_.load())
                 << " lines could not be written to [" << path_ << "]";
  }
}

bool JsonLinesSink::GetDeliveries(frames::Deliveries* out) const {
  out->unit = "lines";
  out->sent = written_.load();
  out->lost = failed_.load();
  out->pending = 0;
  return true;
}

std::string JsonLinesSink::Path() const {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return path_;
}

void JsonLinesSink::WriteFailed(const char* what, int error) {
  // exchange returns the old value, so only the first failure since Open gets past this test.
  if (!failure_logged_.exchange(true)) {
    LOGE(BROKER) << "[" << GetName() << "]: cannot " << what << " [" << path_
                 << "]: " << std::strerror(error);
  }
}

int JsonLinesSink::Process(std::shared_ptr<ODFrameInfo> frame) {
  // A frame without detections or events (or with records of other types
  // under their keys) has nothing to say: it passes without a line.
  // The tracked boxes, when a tracker ran: they carry the track ids.
  const frames::Detections* detections = frames::kTracks.Find(*frame);
  if (detections == nullptr) detections = frames::kDetections.Find(*frame);
  const frames::Events* events = events_ ? frames::kEvents.Find(*frame) : nullptr;
  // Built outside the lock; the lock covers only the one write of the lines,
  // which keeps a frame's lines together.
  std::string line;
  uint64_t lines = 0;
  if (detections != nullptr) {
    line = FrameResultMessage(*frame, *detections);
    line += '\n';
    ++lines;
  }
  if (events != nullptr) {
    for (const frames::Event& event : events->events) {
      line += EventMessage(frame->stream_id, event);
      line += '\n';
      ++lines;
    }
  }
  if (lines == 0) return 0;
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (fd_ < 0) {
    failed_ += lines;
    return -1;
  }
  int error = 0;
  size_t done = 0;
  if (output_files::WriteAll(fd_, line.data(), line.size(), &error, &done)) {
    whole_size_ += static_cast<int64_t>(line.size());
    written_ += lines;
    return 0;
  }
  failed_ += lines;
  WriteFailed("write to", error);
  // A piece of a line would read as a damaged message: cut it off again.
  if (done > 0 && regular_ && ::ftruncate(fd_, static_cast<off_t>(whole_size_)) != 0) {
    LOGE(BROKER) << "[" << GetName() << "]: cannot cut a partial line off [" << path_
                 << "]: " << std::strerror(errno);
  }
  return -1;
}

ORDALO_REGISTER_MODULE(JsonLinesSink, "JsonLinesSink");

}  // namespace broker
}  // namespace ordalo
