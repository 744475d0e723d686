// Snapshot: writes every Nth picture of each stream as a PNG, so that a
// person can look at what the pipeline saw: the drawn picture
// (frames::kDrawnPicture, from Overlay) when the frame has one, else the
// picture (frames::kPicture).
//
// "path" is the file of each snapshot: "{stream}" becomes the stream id's
// file-name form and "{frame}" the picture's index in its stream, six digits;
// a relative path is relative to the folder of the graph file
// ("json_file_dir"). "every" counts from each stream's first picture. With
// "overwrite" false (the default) an existing file is left as it is and that
// frame fails with an ERROR.
//
// Encoded with FFmpeg's PNG encoder, grey or RGB as the picture is, written
// under a temporary name and renamed into place when whole (a link at the
// path is never followed). A stream id is put in the path in its file-name
// form (output_files::SafeName); a stream whose id is absolute is refused.
// A snapshot that cannot be written fails its frame (Process returns -1)
// with an ERROR naming the file and the reason, and leaves no partial file.
// GetDeliveries counts files: sent are those written, lost those that could
// not be.
#include <ordalo/frames/module.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <string>

#include "media_common.h"
#include "media_encoder.h"
#include "output_files.h"

namespace ordalo {
namespace media {

class Snapshot : public frames::ContractModule, public frames::ModuleStatus {
 public:
  explicit Snapshot(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Writes every Nth picture of each stream as a PNG.")
        .ReadsOneOf(frames::kDrawnPicture, frames::kPicture)
        .Sink();
    contract().Param("path", "file per snapshot, with {stream} and {frame}", &path_);
    contract().Param("every", "one picture in this many", &every_).Range(1, 1000000);
    contract().Param("overwrite", "true replaces an existing file", &overwrite_);
  }

  bool GetDeliveries(frames::Deliveries* out) const override {
    out->unit = "files";
    out->sent = sent_.load();
    out->lost = lost_.load();
    out->pending = 0;
    return true;
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = frames::kDrawnPicture.Find(*frame);
    if (picture == nullptr) picture = Require(*frame, frames::kPicture);
    if (picture == nullptr) return -1;
    // A stream's frames all reach the same worker, in order: its state is
    // used by that worker alone.
    StreamState& state = streams_[frame->stream_id];
    if (state.seen++ % every_ != 0) return 0;
    std::string error;
    if (!output_files::CheckStreamId(frame->stream_id, &error)) {
      if (!state.refusal_told) {
        state.refusal_told = true;
        LOGE(MEDIA) << "[" << GetName() << "]: stream [" << frame->stream_id
                    << "] is not written: " << error;
      }
      ++lost_;
      return -1;
    }
    const std::string path = ExpandPath(resolved_path_, frame->stream_id, picture->index);
    if (!MakeParentDir(GetName(), path)) {
      ++lost_;
      return -1;
    }
    if (!WritePng(*picture, path, overwrite_, &error)) {
      LOGE(MEDIA) << "[" << GetName() << "]: cannot write [" << path << "]: " << error;
      ++lost_;
      return -1;
    }
    ++sent_;
    ++state.written;
    state.last_path = path;
    return 0;
  }

 protected:
  bool CheckParams(const ModuleParamSet& params) const override {
    auto path = params.find("path");
    if (path != params.end() && path->second.empty()) {
      LOGE(MEDIA) << "[" << GetName() << "]: parameter [path] is empty";
      return false;
    }
    return true;
  }

  bool OnOpen(const ModuleParamSet& params) override {
    RouteFfmpegLog();
    sent_ = 0;
    lost_ = 0;
    resolved_path_ = GetPathRelativeToTheJSONFile(path_, params);
    return true;
  }

  void OnStreamEnd(const std::string& stream_id) override {
    const StreamState& state = streams_[stream_id];
    if (state.written > 0) {
      LOGI(MEDIA) << "[" << GetName() << "]: [" << stream_id << "] wrote " << state.written
                  << " snapshots, the last " << state.last_path;
    }
  }

 private:
  struct StreamState {
    int64_t seen = 0;
    int64_t written = 0;
    std::string last_path;
    bool refusal_told = false;
  };

  // The contract's members: written by Open only, before any Process.
  std::string path_ = "{stream}_{frame}.png";
  int64_t every_ = 25;
  bool overwrite_ = false;
  std::string resolved_path_;  // path_ beside the graph file

  frames::PerStream<StreamState> streams_{this};

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> lost_{0};
};

ORDALO_REGISTER_MODULE(Snapshot, "Snapshot");

}  // namespace media
}  // namespace ordalo
