// "FrameLog", for the cluster tests of ordalo-run: appends one line per frame
// that reaches it to the file "path", {"camera": STREAM, "t_us": MONOTONIC},
// where t_us is CLOCK_MONOTONIC in microseconds, the same clock in every
// process of the machine. Each line is written whole and flushed.
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace {

class FrameLog : public ordalo::Module {
 public:
  explicit FrameLog(const std::string& name) : Module(name) {}
  ~FrameLog() override { Close(); }

  bool Open(ordalo::ModuleParamSet params) override {
    const auto path = params.find("path");
    if (path == params.end() || path->second.empty()) {
      LOGE(TEST) << "[" << GetName() << "]: parameter [path] is required";
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::fopen(path->second.c_str(), "a");
    return file_ != nullptr;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long us = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return -1;
    std::fprintf(file_, "{\"camera\": \"%s\", \"t_us\": %lld}\n", frame->stream_id.c_str(), us);
    std::fflush(file_);
    return 0;
  }

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
};

}  // namespace

ORDALO_REGISTER_MODULE(FrameLog, "FrameLog");
