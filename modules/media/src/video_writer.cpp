// VideoWriter: encodes the pictures ("ordalo.video_frame") of each stream into
// a file of its own, MP4 or MKV after the file name's extension, and closes
// the file at the stream's end (its end-of-stream frame) or when the pipeline
// stops.
//
// Parameters ("custom_params"):
//   path       file of each stream; "{stream}" becomes the stream id's file-name
//              form ({stream}.mp4); a relative path is relative to the folder
//              of the graph file ("json_file_dir")
//   codec      FFmpeg encoder name (libx264)
//   fps        frame rate written when the frames carry none (25)
//   bit_rate   bits per second, 0 for the encoder's own choice (0)
//   crf        constant quality for libx264/libx265, -1 for the encoder's default (-1)
//   preset     encoder preset for libx264/libx265, empty for its default ("")
//   overwrite  true replaces an existing file; false (default) leaves it and
//              fails that stream's frames with an ERROR
//
// The file of a stream is created with its first picture, whose size and
// format the stream must keep. Time stamps come from the pictures, rescaled
// to the frame rate.
//
// A stream id is put in the path in its file-name form (output_files::
// SafeName: no "/", no leading ".", no control characters, distinct ids give
// distinct names); a stream whose id is absolute is refused, frame by frame,
// with one ERROR. The file is written under a temporary name and renamed to
// its path when it is whole (see VideoFileWriter). A frame that cannot be
// written fails (Process returns -1), with one ERROR per file naming it and
// the reason. GetDeliveries counts frames: sent are those in files that were
// finished whole, lost those refused and those of a file that failed, pending
// those in files still open.
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/params.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "media_common.h"
#include "media_encoder.h"
#include "output_files.h"

namespace ordalo {
namespace media {

namespace {

struct WriterOptions {
  std::string path = "{stream}.mp4";
  std::string codec = "libx264";
  int64_t fps = 25;
  int64_t bit_rate = 0;
  int64_t crf = -1;
  std::string preset;
  bool overwrite = false;
};

bool ReadWriterOptions(const std::string& module, const ModuleParamSet& params,
                       WriterOptions* options) {
  frames::params::Reader read(kLogCategory, module, params);
  read.OnlyKnown({"path", "codec", "fps", "bit_rate", "crf", "preset", "overwrite"});
  frames::params::ReadString(params, "path", &options->path);
  frames::params::ReadString(params, "codec", &options->codec);
  frames::params::ReadString(params, "preset", &options->preset);
  read.Int("fps", 1, 1000, &options->fps)
      .Int("bit_rate", 0, 1000000000, &options->bit_rate)
      .Int("crf", -1, 63, &options->crf)
      .Bool("overwrite", &options->overwrite);
  if (options->path.empty()) {
    LOGE(MEDIA) << "[" << module << "]: parameter [path] is empty";
    read.Check(false);
  } else {
    options->path = GetPathRelativeToTheJSONFile(options->path, params);
  }
  if (read.ok() && !EncoderExists(options->codec)) {
    LOGE(MEDIA) << "[" << module << "]: parameter [codec]: FFmpeg has no encoder ["
                << options->codec << "]";
    read.Check(false);
  }
  return read.ok();
}

}  // namespace

class VideoWriter : public Module, public frames::ModuleStatus {
 public:
  explicit VideoWriter(const std::string& name) : Module(name) {
    param_register_.SetModuleDesc("Encodes each stream's pictures to a file (MP4 or MKV).");
    param_register_.Register("path", "file per stream, {stream} is the stream id ({stream}.mp4)");
    param_register_.Register("codec", "FFmpeg encoder (libx264)");
    param_register_.Register("fps", "frame rate when the pictures carry none (25)");
    param_register_.Register("bit_rate", "bits per second, 0: encoder default (0)");
    param_register_.Register("crf", "constant quality, -1: encoder default (-1)");
    param_register_.Register("preset", "encoder preset, empty: encoder default");
    param_register_.Register("overwrite", "true replaces an existing file (false)");
  }
  ~VideoWriter() override { CloseAll(); }

  bool CheckParamSet(const ModuleParamSet& params) const override {
    WriterOptions options;
    return ReadWriterOptions(GetName(), params, &options);
  }

  bool Open(ModuleParamSet params) override {
    RouteFfmpegLog();
    CloseAll();
    options_ = WriterOptions();
    sent_ = 0;
    lost_ = 0;
    pending_ = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refused_.clear();
    }
    return ReadWriterOptions(GetName(), params, &options_);
  }

  bool GetDeliveries(frames::Deliveries* out) const override {
    out->unit = "frames";
    out->sent = sent_.load();
    out->lost = lost_.load();
    out->pending = pending_.load();
    return true;
  }

  void Close() override { CloseAll(); }

  void OnEos(const std::string& stream_id) override {
    std::unique_ptr<VideoFileWriter> writer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = writers_.find(stream_id);
      refused_.erase(stream_id);
      if (found == writers_.end()) return;
      writer = std::move(found->second);
      writers_.erase(found);
    }
    Finish(stream_id, writer.get());
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    if (!frame->collection.HasValue(frames::kPicture.name())) {
      LOGE(MEDIA) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                  << frame->stream_id << "] has no picture";
      ++lost_;
      return -1;
    }
    const VideoFrame& picture = frame->collection.Get<VideoFrame>(frames::kPicture.name());
    VideoFileWriter* writer = nullptr;
    std::string refusal;
    if (!output_files::CheckStreamId(frame->stream_id, &refusal)) {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        first = refused_.insert(frame->stream_id).second;
      }
      if (first) {
        LOGE(MEDIA) << "[" << GetName() << "]: stream [" << frame->stream_id
                    << "] is not written: " << refusal;
      }
      ++lost_;
      return -1;
    }
    {
      // A stream's frames all reach the same worker, in order: its writer is
      // used by that worker alone, and the lock only keeps the map consistent.
      std::lock_guard<std::mutex> lock(mutex_);
      std::unique_ptr<VideoFileWriter>& slot = writers_[frame->stream_id];
      if (!slot) {
        EncoderSettings settings;
        settings.codec = options_.codec;
        settings.fps = static_cast<int>(options_.fps);
        settings.bit_rate = options_.bit_rate;
        settings.crf = static_cast<int>(options_.crf);
        settings.preset = options_.preset;
        settings.overwrite = options_.overwrite;
        const std::string path = ExpandPath(options_.path, frame->stream_id);
        slot = std::make_unique<VideoFileWriter>(GetName(), path, settings);
      }
      writer = slot.get();
    }
    if (!writer->Write(picture)) {
      ++lost_;
      return -1;
    }
    ++pending_;
    return 0;
  }

 private:
  void Finish(const std::string& stream_id, VideoFileWriter* writer) {
    const bool whole = writer->Finish();
    const auto frames = static_cast<uint64_t>(writer->frames());
    pending_ -= frames;
    (whole ? sent_ : lost_) += frames;
    if (whole) {
      LOGI(MEDIA) << "[" << GetName() << "]: [" << stream_id << "] wrote " << frames
                  << " frames to " << writer->path();
    }
  }

  void CloseAll() {
    std::map<std::string, std::unique_ptr<VideoFileWriter>> writers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writers.swap(writers_);
    }
    for (auto& entry : writers) Finish(entry.first, entry.second.get());
  }

  WriterOptions options_;  // written by Open only, before any Process

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<VideoFileWriter>> writers_ ORDALO_GUARDED_BY(mutex_);
  std::set<std::string> refused_ ORDALO_GUARDED_BY(mutex_);  // streams told they are refused

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> pending_{0};
};

ORDALO_REGISTER_MODULE(VideoWriter, "VideoWriter");

}  // namespace media
}  // namespace ordalo
