// JsonLinesSink: writes the result message of every frame that carries
// results (see result_message.h) to a file, one message per line, and hands
// every frame on. Frames without results are handed on without a line. The
// events of a frame (frames::kEvents) follow its line, each a line of its
// own that starts with {"type":"event", which a detections line never does.
//
// Reads frames::kDetections (required by its contract, so that a graph
// without a module that writes it is refused before it runs), and
// frames::kFrameTime and frames::kEvents when a frame has them.
//
// Parameters (custom_params):
//   path       the file (required, not empty); a relative path is relative to
//              the folder of the graph file ("json_file_dir")
//   append     "true" adds to an existing file (or creates it); "false"
//              (default) starts a new one
//   overwrite  without append: "true" empties an existing file; "false"
//              (default) refuses to open when the file exists, with an ERROR
//              naming it and the parameter
//   events     "true" (default) writes the frames' events; "false" leaves
//              them out
//
// Open checks the parameters and opens (creates) the file, false with an
// ERROR naming the module and the parameter or the path when either fails;
// Close closes it and may be called more than once. The file is never opened
// through a symbolic link at the path (refused with an ERROR). Each line goes
// to the system whole, with the frame's Process: nothing waits in a buffer. A
// line that could not be written whole is cut off the file again, so the file
// holds exactly the lines counted written, each whole. A frame's lines go to
// the system together, and are written or fail together. Lines written by
// several workers or streams at once never interleave; the lines of one
// stream keep their frame order. A line that cannot be written fails its
// frame (Process returns -1) and is counted; the first such failure of a run
// is logged (ERROR, BROKER, with the system's reason), and Close reports the
// count (WARNING, BROKER). GetDeliveries counts "lines".
#ifndef ORDALO_BROKER_JSON_LINES_SINK_H_
#define ORDALO_BROKER_JSON_LINES_SINK_H_

#include <ordalo/detail/thread_annotations.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/module_status.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ordalo {
namespace broker {

class JsonLinesSink : public frames::ContractModule, public frames::ModuleStatus {
 public:
  // Registered as "JsonLinesSink".
  explicit JsonLinesSink(const std::string& name);
  // Closes the file if Close was not called.
  ~JsonLinesSink() override;

  // Writes the frame's lines, if it carries results: 0 when they were
  // written (or there were none), -1 when they could not be.
  int Process(std::shared_ptr<ODFrameInfo> frame) override;

  // Lines written, and lines that could not be written, since the last Open.
  // Any thread.
  uint64_t Written() const { return written_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  // The same as "lines".
  bool GetDeliveries(frames::Deliveries* out) const override;
  // The file Open resolved from "path"; empty before the first Open.
  std::string Path() const;

 protected:
  // An empty "path" (its absence is the contract's).
  bool CheckParams(const ModuleParamSet& params) const override;
  // Opens the file (closing one still open); false, with an ERROR naming the
  // module and the path, when it cannot.
  bool OnOpen(const ModuleParamSet& params) override;
  // Closes the file. Safe to call more than once.
  void OnClose() override;

 private:
  // Logs the first failed write or close of the run (the caller counts).
  void WriteFailed(const char* what, int error) ORDALO_REQUIRES(file_mutex_);

  // The parameters, as the contract read them for the latest Open; only the
  // thread that opens the module touches them.
  std::string path_param_;
  bool append_ = false;
  bool overwrite_ = false;
  bool events_ = true;

  mutable std::mutex file_mutex_;  // held for one whole line
  int fd_ ORDALO_GUARDED_BY(file_mutex_) = -1;
  bool regular_ ORDALO_GUARDED_BY(file_mutex_) = false;  // can be cut back
  // The file's size after the last whole line.
  int64_t whole_size_ ORDALO_GUARDED_BY(file_mutex_) = 0;
  std::string path_ ORDALO_GUARDED_BY(file_mutex_);
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<bool> failure_logged_{false};
};

}  // namespace broker
}  // namespace ordalo

#endif  // ORDALO_BROKER_JSON_LINES_SINK_H_
