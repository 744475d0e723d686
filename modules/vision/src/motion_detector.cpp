// MotionDetector: finds what moves in front of a still camera by background
// subtraction (OpenCV's MOG2 or KNN model, one per stream), and stores a box
// around each moving blob, in the pixels of the picture it read, as
// frames::Detections.
//
// Each picture (grey or BGR; optionally a smaller copy of it) updates the
// stream's background model, which marks every pixel as background (0),
// foreground (255) or, with shadow detection, shadow (127). Foreground pixels
// are motion, shadow pixels are not. An opening then a closing with a square
// kernel removes specks and fills small holes; each 8-connected blob of at
// least `min_area` pixels of the picture becomes one box.
//
// While the model learns, the first frames of a stream find noise (KNN calls
// its first four frames all foreground): the first `warmup` frames update the
// model and get no detections record. A stream whose picture changes size or
// format starts a new model, warm-up included. The model is forgotten at the
// end of the stream.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <string>
#include <utility>

#include "vision_common.h"

namespace ordalo {
namespace vision {

namespace {

enum class Algorithm { kMog2, kKnn };

const char* AlgorithmName(Algorithm algorithm) {
  return algorithm == Algorithm::kMog2 ? "mog2" : "knn";
}

// Levels of the model's mask.
constexpr int kShadowLevel = 127;

}  // namespace

class MotionDetector : public frames::ContractModule {
 public:
  explicit MotionDetector(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Finds moving objects by background subtraction (MOG2 or KNN).")
        .Reads(frames::kPicture, "grey or BGR")
        .Writes(frames::kDetections, "in the picture's pixels, after the warm-up frames");
    contract().Choice("algorithm", "background model", &algorithm_,
                      {{"mog2", Algorithm::kMog2}, {"knn", Algorithm::kKnn}});
    contract()
        .Param("history", "frames the background model remembers", &history_)
        .Range(1, 1000000);
    contract()
        .Param("var_threshold", "mog2: squared distance, in variances, that is foreground",
               &var_threshold_)
        .Range(0, 1e6);
    contract()
        .Param("dist2_threshold", "knn: squared distance to the samples that is foreground",
               &dist2_threshold_)
        .Range(0, 1e9);
    contract().Param("shadows", "detect shadows, which are not motion", &shadows_);
    contract()
        .Param("learning_rate", "how fast the model learns, 0 to 1; -1: after history",
               &learning_rate_)
        .Range(-1, 1);
    contract()
        .Param("min_area", "smallest blob that counts, in pixels of the picture", &min_area_)
        .Range(1, 1 << 30);
    contract()
        .Param("resize_width", "work on a copy this wide when the picture is wider; 0: no copy",
               &resize_width_)
        .Range(0, 65536);
    contract()
        .Param("kernel", "side of the opening and closing kernel; 1: none", &kernel_)
        .Range(1, 99);
    contract()
        .Param("warmup", "first frames of a stream without detections", &warmup_)
        .Range(0, 1 << 30);
    contract().Param("label", "label of the boxes", &label_);
  }

  bool OnOpen(const ModuleParamSet& /*params*/) override {
    SetUpOpenCvThreads();
    return true;
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = Require(*frame, frames::kPicture);
    if (picture == nullptr) return -1;
    if (!picture->buffer) return 0;
    StreamState& state = streams_[frame->stream_id];
    try {
      if (!Prepare(*frame, *picture, &state)) return -1;
      cv::Mat view = AsMat(*picture);
      cv::Mat input = view;
      if (state.work_width != picture->width) {
        cv::resize(view, state.small, cv::Size(state.work_width, state.work_height), 0, 0,
                   cv::INTER_AREA);
        input = state.small;
      }
      state.model->apply(input, state.mask, learning_rate_);
      if (++state.frames <= warmup_) return 0;
      frames::Detections found;
      found.frame_width = picture->width;
      found.frame_height = picture->height;
      Blobs(*picture, &state, &found);
      frames::kDetections.Put(*frame, std::move(found));
    } catch (const cv::Exception& e) {
      LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                   << frame->stream_id << "]: OpenCV failed: " << e.what();
      return -1;
    }
    return 0;
  }

 protected:
  // Each threshold belongs to one algorithm: setting the other one's is a
  // mistake that would otherwise pass unnoticed.
  bool CheckParams(const ModuleParamSet& params) const override {
    auto algorithm = params.find("algorithm");
    const std::string chosen = algorithm != params.end()
                                   ? algorithm->second
                                   : GetContract().FindParam("algorithm")->default_text();
    const char* foreign = nullptr;
    if (chosen == AlgorithmName(Algorithm::kMog2)) foreign = "dist2_threshold";
    if (chosen == AlgorithmName(Algorithm::kKnn)) foreign = "var_threshold";
    if (foreign != nullptr && params.count(foreign) != 0) {
      LOGE(VISION) << "[" << GetName() << "]: parameter [" << foreign
                   << "] does not apply to algorithm [" << chosen << "]";
      return false;
    }
    return true;
  }

 private:
  struct StreamState {
    cv::Ptr<cv::BackgroundSubtractor> model;
    int width = 0;
    int height = 0;
    frames::PixelFormat format = frames::PixelFormat::kGrey;
    int work_width = 0;  // the size the model sees
    int work_height = 0;
    int64_t frames = 0;  // pictures the model has seen
    cv::Mat small;       // reused from frame to frame
    cv::Mat mask;
    cv::Mat labels, stats, centroids;
  };

  // Makes the stream's model on its first picture, and again when the
  // picture's size or format changes.
  bool Prepare(const ODFrameInfo& frame, const frames::VideoFrame& picture, StreamState* state) {
    if (state->model && state->width == picture.width && state->height == picture.height &&
        state->format == picture.format) {
      return true;
    }
    if (state->model) {
      LOGI(VISION) << "[" << GetName() << "]: stream [" << frame.stream_id << "] changed from "
                   << state->width << "x" << state->height << " "
                   << frames::PixelFormatName(state->format) << " to " << picture.width << "x"
                   << picture.height << " " << frames::PixelFormatName(picture.format)
                   << ": its background is learnt anew";
    }
    *state = StreamState();
    if (algorithm_ == Algorithm::kMog2) {
      state->model = cv::createBackgroundSubtractorMOG2(history_, var_threshold_, shadows_);
    } else {
      state->model = cv::createBackgroundSubtractorKNN(history_, dist2_threshold_, shadows_);
    }
    if (!state->model) {
      LOGE(VISION) << "[" << GetName() << "]: OpenCV made no " << AlgorithmName(algorithm_)
                   << " background model";
      return false;
    }
    state->width = picture.width;
    state->height = picture.height;
    state->format = picture.format;
    state->work_width = picture.width;
    state->work_height = picture.height;
    if (resize_width_ > 0 && resize_width_ < picture.width) {
      state->work_width = resize_width_;
      state->work_height =
          std::max(1, static_cast<int>(std::lround(static_cast<double>(picture.height) *
                                                   resize_width_ / picture.width)));
    }
    return true;
  }

  // The boxes around the blobs of the stream's mask, in `picture`'s pixels.
  void Blobs(const frames::VideoFrame& picture, StreamState* state,
             frames::Detections* found) const {
    cv::Mat& mask = state->mask;
    // Shadows (127) are not motion: only full foreground stays.
    cv::threshold(mask, mask, kShadowLevel, 255, cv::THRESH_BINARY);
    if (kernel_ > 1) {
      const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kernel_, kernel_));
      cv::morphologyEx(mask, mask, cv::MORPH_OPEN, square);
      cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, square);
    }
    const int count =
        cv::connectedComponentsWithStats(mask, state->labels, state->stats, state->centroids, 8);
    // A pixel of the model's picture stands for sx x sy pixels of the picture.
    const double sx = static_cast<double>(picture.width) / state->work_width;
    const double sy = static_cast<double>(picture.height) / state->work_height;
    for (int i = 1; i < count; ++i) {  // 0 is the background
      const int* s = state->stats.ptr<int>(i);
      if (static_cast<double>(s[cv::CC_STAT_AREA]) * sx * sy < min_area_) continue;
      // The picture's pixels that the blob's box covers.
      const int x0 = std::max(0, static_cast<int>(std::floor(s[cv::CC_STAT_LEFT] * sx)));
      const int y0 = std::max(0, static_cast<int>(std::floor(s[cv::CC_STAT_TOP] * sy)));
      const int x1 =
          std::min(picture.width,
                   static_cast<int>(std::ceil((s[cv::CC_STAT_LEFT] + s[cv::CC_STAT_WIDTH]) * sx)));
      const int y1 =
          std::min(picture.height,
                   static_cast<int>(std::ceil((s[cv::CC_STAT_TOP] + s[cv::CC_STAT_HEIGHT]) * sy)));
      found->boxes.push_back(frames::Box(x0, y0, x1 - x0, y1 - y0, label_, 1.0f));
    }
  }

  // The contract's members: written by Open only, before any Process.
  Algorithm algorithm_ = Algorithm::kMog2;
  int history_ = 500;
  double var_threshold_ = 16;
  double dist2_threshold_ = 400;
  bool shadows_ = true;
  double learning_rate_ = -1;
  int min_area_ = 100;
  int resize_width_ = 0;
  int kernel_ = 3;
  int warmup_ = 10;
  std::string label_ = "motion";

  frames::PerStream<StreamState> streams_{this};
};

ORDALO_REGISTER_MODULE(MotionDetector, "MotionDetector");

}  // namespace vision
}  // namespace ordalo
