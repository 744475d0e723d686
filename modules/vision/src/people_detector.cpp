// PeopleDetector: finds upright people with OpenCV's HOG descriptor and its
// linear SVM trained on pedestrians, the default 64x128 window or Daimler's
// 48x96 one (smaller people, more false alarms), and stores them as
// frames::Detections in the coordinates of the picture it read.
//
// The picture goes to HOG as it is: grey as one channel, BGR as three (HOG
// takes the strongest gradient of the three, so channel order does not
// matter to it). With `resize_width` it is first resized to that width,
// keeping its aspect, and the boxes are mapped back to the picture's pixels:
// fewer pixels, faster, for people that stay larger than the window there.
// Boxes are clipped to the picture (HOG's padding lets windows reach past
// its edges). A picture smaller than the window (after the resize) holds
// nobody HOG can find and gets an empty Detections without calling it:
// OpenCV 4.6 corrupts its heap on such pictures.
//
// Score: the SVM's weight of the detection, its distance from the decision
// plane, which detectMultiScale returns: about 0 to 3 in practice, larger
// is surer, not a probability. `min_confidence` drops boxes below it.
//
// Threads: HOGDescriptor::detectMultiScale is a const member function that
// keeps its working buffers local to the call, so the one descriptor, set up
// at Open and not changed until the next Open, serves every worker of the
// module at once without a lock.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vision_common.h"

namespace ordalo {
namespace vision {

namespace {

enum class HogModel { kDefault, kDaimler };

// The window width of `model`'s detector, in pixels.
int WindowWidth(HogModel model) { return model == HogModel::kDaimler ? 48 : 64; }

// HOG's block stride, to which the window stride must be aligned.
constexpr int kBlockStride = 8;

// A parameter's integer text as the contract has already accepted it; 0 when absent.
int QuietInt(const ModuleParamSet& params, const std::string& key) {
  const auto found = params.find(key);
  return found == params.end() ? 0 : std::atoi(found->second.c_str());
}

}  // namespace

class PeopleDetector : public frames::ContractModule {
 public:
  explicit PeopleDetector(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Finds people with OpenCV's HOG pedestrian detector.")
        .Reads(frames::kPicture, "grey or BGR")
        .Writes(frames::kDetections, "in the picture's pixels");
    contract().Choice("model", "detector: default (64x128 window) or daimler (48x96)", &model_,
                      {{"default", HogModel::kDefault}, {"daimler", HogModel::kDaimler}});
    contract()
        .Param("hit_threshold", "SVM distance a window needs to count", &hit_threshold_)
        .Range(-10, 10);
    contract().Parsed<int>(
        "win_stride", "window step in pixels", &win_stride_,
        [](const std::string& text, int* out) {
          char* end = nullptr;
          const long value = std::strtol(text.c_str(), &end, 10);
          if (end == text.c_str() || *end != '\0' || value < kBlockStride || value > 256 ||
              value % kBlockStride != 0) {
            return false;
          }
          *out = static_cast<int>(value);
          return true;
        },
        "a multiple of 8 from 8 to 256", "8");
    contract().Param("padding", "pixels added around the picture", &padding_).Range(0, 256);
    contract().Param("scale", "size step between scales", &scale_).Range(1.0, 4.0);
    contract()
        .Param("group_threshold", "windows a detection needs, 0: no grouping", &group_threshold_)
        .Range(0, 100);
    contract()
        .Param("resize_width", "width to detect at, keeping the aspect; 0: as it is",
               &resize_width_)
        .Range(0, 16384);
    contract().Param("min_confidence", "lowest SVM weight kept", &min_confidence_).Range(-100, 100);
    contract().Param("label", "label of the boxes", &label_);
    contract().Param("class_id", "class number of the boxes", &class_id_).Range(-1, 1000000);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = Require(*frame, frames::kPicture);
    if (picture == nullptr) return -1;
    const cv::Mat image = AsMat(*picture);
    cv::Mat input = image;
    double sx = 1.0;
    double sy = 1.0;
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    try {
      if (resize_width_ > 0 && resize_width_ != picture->width) {
        const int height =
            std::max(1, static_cast<int>(std::lround(static_cast<double>(picture->height) *
                                                     resize_width_ / picture->width)));
        cv::resize(image, input, cv::Size(resize_width_, height), 0, 0,
                   resize_width_ < picture->width ? cv::INTER_AREA : cv::INTER_LINEAR);
        sx = static_cast<double>(picture->width) / resize_width_;
        sy = static_cast<double>(picture->height) / height;
      }
      // Nobody smaller than the window can be found; and OpenCV 4.6 writes
      // past its buffers on pictures smaller than the window with padding.
      if (input.cols < hog_.winSize.width || input.rows < hog_.winSize.height) {
        return Store(*frame, *picture, {}, {}, sx, sy);
      }
      hog_.detectMultiScale(input, found, weights, hit_threshold_,
                            cv::Size(win_stride_, win_stride_), cv::Size(padding_, padding_),
                            scale_, group_threshold_);
    } catch (const cv::Exception& e) {
      LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                   << frame->stream_id << "]: HOG failed: " << OpenCvError(e);
      return -1;
    }

    return Store(*frame, *picture, found, weights, sx, sy);
  }

 protected:
  bool CheckParams(const ModuleParamSet& params) const override {
    const auto model = params.find("model");
    const HogModel chosen = model != params.end() && model->second == "daimler"
                                ? HogModel::kDaimler
                                : HogModel::kDefault;
    const int resize = QuietInt(params, "resize_width");
    if (resize > 0 && resize < WindowWidth(chosen)) {
      LOGE(VISION) << "[" << GetName() << "]: parameter [resize_width] " << resize
                   << " is narrower than the detector's window of " << WindowWidth(chosen)
                   << " pixels";
      return false;
    }
    return true;
  }

  bool OnOpen(const ModuleParamSet& /*params*/) override {
    SetUpOpenCvThreads();
    try {
      if (model_ == HogModel::kDaimler) {
        hog_ = cv::HOGDescriptor(cv::Size(48, 96), cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8),
                                 9);
        hog_.setSVMDetector(cv::HOGDescriptor::getDaimlerPeopleDetector());
      } else {
        hog_ = cv::HOGDescriptor();
        hog_.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
      }
    } catch (const cv::Exception& e) {
      LOGE(VISION) << "[" << GetName() << "]: cannot set up the HOG detector: " << OpenCvError(e);
      return false;
    }
    return true;
  }

 private:
  // Stores what HOG found in `input` as boxes in `picture`'s pixels, `sx` x
  // `sy` of them per pixel of the picture HOG looked at.
  int Store(ODFrameInfo& frame, const frames::VideoFrame& picture,
            const std::vector<cv::Rect>& found, const std::vector<double>& weights, double sx,
            double sy) const {
    frames::Detections people;
    people.frame_width = picture.width;
    people.frame_height = picture.height;
    for (size_t i = 0; i < found.size(); ++i) {
      const double weight = i < weights.size() ? weights[i] : 0.0;
      if (weight < min_confidence_) continue;
      const cv::Rect& r = found[i];
      // Edges mapped separately, so that neighbouring boxes stay neighbours.
      const int x0 = std::max(0, static_cast<int>(std::lround(r.x * sx)));
      const int y0 = std::max(0, static_cast<int>(std::lround(r.y * sy)));
      const int x1 = std::min(picture.width, static_cast<int>(std::lround((r.x + r.width) * sx)));
      const int y1 = std::min(picture.height, static_cast<int>(std::lround((r.y + r.height) * sy)));
      if (x1 <= x0 || y1 <= y0) continue;
      frames::Box box(x0, y0, x1 - x0, y1 - y0, label_, static_cast<float>(weight));
      box.class_id = class_id_;
      people.boxes.push_back(std::move(box));
    }
    frames::kDetections.Put(frame, std::move(people));
    return 0;
  }

  // Read by the contract in Open, before any Process.
  HogModel model_ = HogModel::kDefault;
  double hit_threshold_ = 0.0;
  int win_stride_ = 8;
  int padding_ = 8;
  double scale_ = 1.05;
  int group_threshold_ = 2;
  int resize_width_ = 0;
  double min_confidence_ = 0.0;
  std::string label_ = "person";
  int class_id_ = 0;
  // Set up in Open; only read (const calls) while frames flow.
  cv::HOGDescriptor hog_;
};

ORDALO_REGISTER_MODULE(PeopleDetector, "PeopleDetector");

}  // namespace vision
}  // namespace ordalo
