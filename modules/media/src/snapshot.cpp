// Snapshot: writes every Nth picture ("ordalo.video_frame") of each stream as
// a PNG, so that a person can look at what the pipeline saw.
//
// Parameters ("custom_params"):
//   path       file of each snapshot; "{stream}" becomes the stream id's
//              file-name form and "{frame}" the picture's index in its stream,
//              six digits ({stream}_{frame}.png); a relative path is relative
//              to the folder of the graph file ("json_file_dir")
//   every      one picture in this many, counted from each stream's first, 1
//              to 1000000 (25)
//   overwrite  true replaces an existing file; false (default) leaves it and
//              fails that frame with an ERROR
//
// Encoded with FFmpeg's PNG encoder, grey or RGB as the picture is, written
// under a temporary name and renamed into place when whole (a link at the
// path is never followed). A stream id is put in the path in its file-name
// form (output_files::SafeName); a stream whose id is absolute is refused.
// A snapshot that cannot be written fails its frame (Process returns -1)
// with an ERROR naming the file and the reason, and leaves no partial file.
// GetDeliveries counts files: sent are those written, lost those that could
// not be.
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/params.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "media_common.h"
#include "media_encoder.h"
#include "output_files.h"

namespace ordalo {
namespace media {

namespace {

struct SnapshotOptions {
  std::string path = "{stream}_{frame}.png";
  int64_t every = 25;
  bool overwrite = false;
};

bool ReadSnapshotOptions(const std::string& module, const ModuleParamSet& params,
                         SnapshotOptions* options) {
  frames::params::Reader read(kLogCategory, module, params);
  read.OnlyKnown({"path", "every", "overwrite"});
  frames::params::ReadString(params, "path", &options->path);
  read.Int("every", 1, 1000000, &options->every).Bool("overwrite", &options->overwrite);
  if (options->path.empty()) {
    LOGE(MEDIA) << "[" << module << "]: parameter [path] is empty";
    read.Check(false);
  } else {
    options->path = GetPathRelativeToTheJSONFile(options->path, params);
  }
  return read.ok();
}

}  // namespace

class Snapshot : public Module, public frames::ModuleStatus {
 public:
  explicit Snapshot(const std::string& name) : Module(name) {
    param_register_.SetModuleDesc("Writes every Nth picture of each stream as a PNG.");
    param_register_.Register("path",
                             "file per snapshot, {stream} and {frame} ({stream}_{frame}.png)");
    param_register_.Register("every", "one picture in this many (25)");
    param_register_.Register("overwrite", "true replaces an existing file (false)");
  }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    SnapshotOptions options;
    return ReadSnapshotOptions(GetName(), params, &options);
  }

  bool Open(ModuleParamSet params) override {
    RouteFfmpegLog();
    options_ = SnapshotOptions();
    sent_ = 0;
    lost_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
    return ReadSnapshotOptions(GetName(), params, &options_);
  }

  bool GetDeliveries(frames::Deliveries* out) const override {
    out->unit = "files";
    out->sent = sent_.load();
    out->lost = lost_.load();
    out->pending = 0;
    return true;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
  }

  void OnEos(const std::string& stream_id) override {
    StreamState state;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = streams_.find(stream_id);
      if (found == streams_.end()) return;
      state = found->second;
      streams_.erase(found);
    }
    if (state.written > 0) {
      LOGI(MEDIA) << "[" << GetName() << "]: [" << stream_id << "] wrote " << state.written
                  << " snapshots, the last " << state.last_path;
    }
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    if (!frame->collection.HasValue(frames::kPicture.name())) {
      LOGE(MEDIA) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                  << frame->stream_id << "] has no picture";
      return -1;
    }
    const VideoFrame& picture = frame->collection.Get<VideoFrame>(frames::kPicture.name());
    // A stream's frames all reach the same worker, in order; the lock only
    // keeps the map consistent across workers.
    int64_t seen = 0;
    bool told = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      StreamState& state = streams_[frame->stream_id];
      seen = state.seen++;
      told = state.refusal_told;
    }
    if (seen % options_.every != 0) return 0;
    std::string error;
    if (!output_files::CheckStreamId(frame->stream_id, &error)) {
      if (!told) {
        LOGE(MEDIA) << "[" << GetName() << "]: stream [" << frame->stream_id
                    << "] is not written: " << error;
        std::lock_guard<std::mutex> lock(mutex_);
        streams_[frame->stream_id].refusal_told = true;
      }
      ++lost_;
      return -1;
    }
    const std::string path = ExpandPath(options_.path, frame->stream_id, picture.index);
    if (!MakeParentDir(GetName(), path)) {
      ++lost_;
      return -1;
    }
    if (!WritePng(picture, path, options_.overwrite, &error)) {
      LOGE(MEDIA) << "[" << GetName() << "]: cannot write [" << path << "]: " << error;
      ++lost_;
      return -1;
    }
    ++sent_;
    std::lock_guard<std::mutex> lock(mutex_);
    StreamState& state = streams_[frame->stream_id];
    ++state.written;
    state.last_path = path;
    return 0;
  }

 private:
  struct StreamState {
    int64_t seen = 0;
    int64_t written = 0;
    std::string last_path;
    bool refusal_told = false;
  };

  SnapshotOptions options_;  // written by Open only, before any Process

  std::mutex mutex_;
  std::map<std::string, StreamState> streams_ ORDALO_GUARDED_BY(mutex_);

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> lost_{0};
};

ORDALO_REGISTER_MODULE(Snapshot, "Snapshot");

}  // namespace media
}  // namespace ordalo
