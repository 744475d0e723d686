// Snapshot: writes every Nth picture ("ordalo.video_frame") of each stream as
// a PNG, so that a person can look at what the pipeline saw.
//
// Parameters ("custom_params"):
//   path   file of each snapshot; "{stream}" becomes the stream id and
//          "{frame}" the picture's index in its stream, six digits
//          ({stream}_{frame}.png)
//   every  one picture in this many, counted from each stream's first, 1 to
//          1000000 (25)
//
// Encoded with FFmpeg's PNG encoder, grey or RGB as the picture is.
#include <ordalo/media/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <map>
#include <mutex>
#include <string>

#include "media_common.h"
#include "media_encoder.h"
#include "module_params.h"

namespace ordalo {
namespace media {

namespace {

struct SnapshotOptions {
  std::string path = "{stream}_{frame}.png";
  int64_t every = 25;
};

bool ReadSnapshotOptions(const std::string& module, const ModuleParamSet& params,
                         SnapshotOptions* options) {
  module_params::Reader read(kLogCategory, module, params);
  read.OnlyKnown({"path", "every"});
  module_params::ReadString(params, "path", &options->path);
  read.Int("every", 1, 1000000, &options->every);
  if (options->path.empty()) {
    LOGE(MEDIA) << "[" << module << "]: parameter [path] is empty";
    read.Check(false);
  }
  return read.ok();
}

}  // namespace

class Snapshot : public Module {
 public:
  explicit Snapshot(const std::string& name) : Module(name) {
    param_register_.SetModuleDesc("Writes every Nth picture of each stream as a PNG.");
    param_register_.Register("path",
                             "file per snapshot, {stream} and {frame} ({stream}_{frame}.png)");
    param_register_.Register("every", "one picture in this many (25)");
  }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    SnapshotOptions options;
    return ReadSnapshotOptions(GetName(), params, &options);
  }

  bool Open(ModuleParamSet params) override {
    RouteFfmpegLog();
    options_ = SnapshotOptions();
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
    return ReadSnapshotOptions(GetName(), params, &options_);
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
    if (!frame->collection.HasValue(kVideoFrameTag)) {
      LOGE(MEDIA) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                  << frame->stream_id << "] has no picture";
      return -1;
    }
    const VideoFrame& picture = frame->collection.Get<VideoFrame>(kVideoFrameTag);
    // A stream's frames all reach the same worker, in order; the lock only
    // keeps the map consistent across workers.
    int64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen = streams_[frame->stream_id].seen++;
    }
    if (seen % options_.every != 0) return 0;
    const std::string path = ExpandPath(options_.path, frame->stream_id, picture.index);
    std::string error;
    if (!MakeParentDir(GetName(), path)) return -1;
    if (!WritePng(picture, path, &error)) {
      LOGE(MEDIA) << "[" << GetName() << "]: cannot write [" << path << "]: " << error;
      return -1;
    }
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
  };

  SnapshotOptions options_;  // written by Open only, before any Process

  std::mutex mutex_;
  std::map<std::string, StreamState> streams_ ORDALO_GUARDED_BY(mutex_);
};

ORDALO_REGISTER_MODULE(Snapshot, "Snapshot");

}  // namespace media
}  // namespace ordalo
