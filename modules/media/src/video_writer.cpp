// VideoWriter: encodes the pictures of each stream into a file of its own,
// MP4 or MKV after the file name's extension, and closes the file at the
// stream's end (its end-of-stream frame) or when the pipeline stops. It takes
// the drawn picture (frames::kDrawnPicture, from Overlay) when the frame has
// one, else the picture (frames::kPicture).
//
// "path" is the file of each stream: "{stream}" becomes the stream id's
// file-name form; a relative path is relative to the folder of the graph file
// ("json_file_dir"). With "overwrite" false (the default) an existing file is
// left as it is and that stream's frames fail with an ERROR.
//
// The file of a stream is created with its first picture, whose size and
// format the stream must keep. Time stamps come from the pictures, rescaled
// to the frame rate ("fps" when the pictures carry none).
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
#include <ordalo/frames/module.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "media_common.h"
#include "media_encoder.h"
#include "output_files.h"

namespace ordalo {
namespace media {

class VideoWriter : public frames::ContractModule, public frames::ModuleStatus {
 public:
  explicit VideoWriter(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Encodes each stream's pictures to a file (MP4 or MKV).")
        .ReadsOneOf(frames::kDrawnPicture, frames::kPicture)
        .Sink();
    contract().Param("path", "file per stream, {stream} is the stream id", &path_);
    contract().Param("codec", "FFmpeg encoder", &settings_.codec);
    contract()
        .Param("fps", "frame rate when the pictures carry none", &settings_.fps)
        .Range(1, 1000);
    contract()
        .Param("bit_rate", "bits per second, 0: encoder default", &settings_.bit_rate)
        .Range(0, 1000000000);
    contract().Param("crf", "constant quality, -1: encoder default", &settings_.crf).Range(-1, 63);
    contract().Param("preset", "encoder preset, empty: encoder default", &settings_.preset);
    contract().Param("overwrite", "true replaces an existing file", &settings_.overwrite);
  }
  ~VideoWriter() override { FinishAll(); }

  bool GetDeliveries(frames::Deliveries* out) const override {
    out->unit = "frames";
    out->sent = sent_.load();
    out->lost = lost_.load();
    out->pending = pending_.load();
    return true;
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = frames::kDrawnPicture.Find(*frame);
    if (picture == nullptr) picture = Require(*frame, frames::kPicture);
    if (picture == nullptr) {
      ++lost_;
      return -1;
    }
    // A stream's frames all reach the same worker, in order: its file is
    // used by that worker alone.
    StreamFile& stream = streams_[frame->stream_id];
    std::string refusal;
    if (!output_files::CheckStreamId(frame->stream_id, &refusal)) {
      if (!stream.refusal_told) {
        stream.refusal_told = true;
        LOGE(MEDIA) << "[" << GetName() << "]: stream [" << frame->stream_id
                    << "] is not written: " << refusal;
      }
      ++lost_;
      return -1;
    }
    if (!stream.writer) {
      stream.writer = std::make_unique<VideoFileWriter>(
          GetName(), ExpandPath(resolved_path_, frame->stream_id), settings_);
    }
    if (!stream.writer->Write(*picture)) {
      ++lost_;
      return -1;
    }
    ++pending_;
    return 0;
  }

 protected:
  bool CheckParams(const ModuleParamSet& params) const override {
    bool ok = true;
    auto path = params.find("path");
    if (path != params.end() && path->second.empty()) {
      LOGE(MEDIA) << "[" << GetName() << "]: parameter [path] is empty";
      ok = false;
    }
    auto codec = params.find("codec");
    const std::string name =
        codec != params.end() ? codec->second : GetContract().FindParam("codec")->default_text();
    if (!EncoderExists(name)) {
      LOGE(MEDIA) << "[" << GetName() << "]: parameter [codec]: FFmpeg has no encoder [" << name
                  << "]";
      ok = false;
    }
    return ok;
  }

  bool OnOpen(const ModuleParamSet& params) override {
    RouteFfmpegLog();
    sent_ = 0;
    lost_ = 0;
    pending_ = 0;
    resolved_path_ = GetPathRelativeToTheJSONFile(path_, params);
    return true;
  }

  void OnClose() override { FinishAll(); }

  void OnStreamEnd(const std::string& stream_id) override {
    std::unique_ptr<VideoFileWriter> writer = std::move(streams_[stream_id].writer);
    if (writer) Finish(stream_id, writer.get());
  }

 private:
  // What the module keeps of one stream.
  struct StreamFile {
    std::unique_ptr<VideoFileWriter> writer;  // made with the stream's first picture
    bool refusal_told = false;                // the stream's id was refused, and said so
  };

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

  // Every open file, finished in the order of the stream ids.
  void FinishAll() {
    std::map<std::string, std::unique_ptr<VideoFileWriter>> writers;
    streams_.ForEach([&](const std::string& stream_id, StreamFile& stream) {
      if (stream.writer) writers[stream_id] = std::move(stream.writer);
    });
    for (auto& entry : writers) Finish(entry.first, entry.second.get());
  }

  // The contract's members: written by Open only, before any Process.
  std::string path_ = "{stream}.mp4";
  EncoderSettings settings_;
  std::string resolved_path_;  // path_ beside the graph file

  frames::PerStream<StreamFile> streams_{this};

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> pending_{0};
};

ORDALO_REGISTER_MODULE(VideoWriter, "VideoWriter");

}  // namespace media
}  // namespace ordalo
