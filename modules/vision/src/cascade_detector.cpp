// CascadeDetector: finds objects with one of OpenCV's Haar or LBP cascades
// (cv::CascadeClassifier) and stores them as frames::Detections in the
// coordinates of the picture it read.
//
// `cascade` names one of opencv-data's cascades (fullbody, upperbody,
// frontalface, plate, ...: see kNamedCascades), looked for in opencv-data's
// folders, or is the path of a cascade file (anything with a "/" or ending in
// ".xml"), relative to the graph file's folder. A cascade that does not load
// fails Open.
//
// A BGR picture is turned grey first (cv::cvtColor, blue-green-red order),
// then with `equalize` its histogram is equalised, as cascades are trained on
// equalised faces and bodies. Score: 1 for every box (a cascade gives no
// confidence); the attribute "neighbors" holds how many raw windows the box
// grouped, which is what `min_neighbors` thresholds.
//
// Threads: CascadeClassifier::detectMultiScale keeps scaled pictures and
// feature sums inside the classifier, so one instance serves one call at a
// time. The module keeps a pool: a worker takes an idle classifier or loads a
// new one from the same file, and gives it back after its frame; there are
// as many as the module's workers ever used at once.
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vision_common.h"

#ifndef ORDALO_OPENCV_CASCADE_DIR
#define ORDALO_OPENCV_CASCADE_DIR "/usr/share/opencv4/haarcascades"
#endif

namespace ordalo {
namespace vision {

namespace {

struct NamedCascade {
  const char* name;
  const char* file;
};

// The names `cascade` accepts, each a file of opencv-data.
constexpr NamedCascade kNamedCascades[] = {
    {"fullbody", "haarcascade_fullbody.xml"},
    {"upperbody", "haarcascade_upperbody.xml"},
    {"lowerbody", "haarcascade_lowerbody.xml"},
    {"frontalface", "haarcascade_frontalface_default.xml"},
    {"frontalface_alt", "haarcascade_frontalface_alt.xml"},
    {"frontalface_alt2", "haarcascade_frontalface_alt2.xml"},
    {"frontalface_lbp", "lbpcascade_frontalface_improved.xml"},
    {"profileface", "haarcascade_profileface.xml"},
    {"profileface_lbp", "lbpcascade_profileface.xml"},
    {"eye", "haarcascade_eye.xml"},
    {"eye_glasses", "haarcascade_eye_tree_eyeglasses.xml"},
    {"smile", "haarcascade_smile.xml"},
    {"catface", "haarcascade_frontalcatface.xml"},
    {"plate", "haarcascade_russian_plate_number.xml"},
    {"plate_16stages", "haarcascade_licence_plate_rus_16stages.xml"},
};

// Where opencv-data keeps them: the folder found at build time, then
// Debian's folders.
constexpr const char* kCascadeDirs[] = {
    ORDALO_OPENCV_CASCADE_DIR,
    "/usr/share/opencv4/haarcascades",
    "/usr/share/opencv4/lbpcascades",
};

bool IsPath(const std::string& cascade) {
  return cascade.find('/') != std::string::npos ||
         (cascade.size() > 4 && cascade.compare(cascade.size() - 4, 4, ".xml") == 0);
}

const NamedCascade* FindNamed(const std::string& name) {
  for (const NamedCascade& named : kNamedCascades) {
    if (name == named.name) return &named;
  }
  return nullptr;
}

std::string KnownNames() {
  std::string names;
  for (const NamedCascade& named : kNamedCascades) {
    if (!names.empty()) names += ", ";
    names += named.name;
  }
  return names;
}

bool Readable(const std::string& path) { return std::ifstream(path).good(); }

// The file `cascade` stands for; for a name, the first folder that has it
// (or the first folder, to be named in the error when none has it).
std::string CascadeFile(const std::string& cascade, const ModuleParamSet& params) {
  if (IsPath(cascade)) return GetPathRelativeToTheJSONFile(cascade, params);
  const NamedCascade* named = FindNamed(cascade);
  if (named == nullptr) return cascade;
  // The lbp files live beside the haar ones' folder.
  const bool lbp = std::string(named->file).compare(0, 3, "lbp") == 0;
  std::string first;
  for (const char* dir : kCascadeDirs) {
    std::string folder = dir;
    if (lbp) {
      const size_t slash = folder.rfind('/');
      if (slash != std::string::npos) folder = folder.substr(0, slash) + "/lbpcascades";
    }
    const std::string path = folder + "/" + named->file;
    if (first.empty()) first = path;
    if (Readable(path)) return path;
  }
  return first;
}

// The label after the cascade: its name, or the file's name without folder,
// ".xml" and OpenCV's "haarcascade_"/"lbpcascade_" prefix.
std::string DefaultLabel(const std::string& cascade) {
  if (!IsPath(cascade)) return cascade;
  std::string stem = cascade.substr(cascade.rfind('/') + 1);
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".xml") == 0) {
    stem.resize(stem.size() - 4);
  }
  for (const char* prefix : {"haarcascade_", "lbpcascade_"}) {
    const std::string p = prefix;
    if (stem.size() > p.size() && stem.compare(0, p.size(), p) == 0) stem = stem.substr(p.size());
  }
  return stem;
}

// "WxH" or one number for a square, each 0 to 65536; "0" for no limit.
bool ParseSize(const std::string& text, cv::Size* size) {
  int w = -1;
  int h = -1;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) == 2) {
    // both given
  } else if (std::sscanf(text.c_str(), "%d%c", &w, &tail) == 1) {
    h = w;
  } else {
    return false;
  }
  if (w < 0 || h < 0 || w > 65536 || h > 65536 ||
      text.find_first_of(" \t+-") != std::string::npos) {
    return false;
  }
  *size = cv::Size(w, h);
  return true;
}

std::string SizeText(const cv::Size& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

}  // namespace

class CascadeDetector : public frames::ContractModule {
 public:
  explicit CascadeDetector(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Finds objects with an OpenCV Haar or LBP cascade.")
        .Reads(frames::kPicture, "grey or BGR")
        .Writes(frames::kDetections, "in the picture's pixels");
    contract()
        .Param("cascade", "a cascade's name (" + KnownNames() + ") or a cascade file", &cascade_)
        .Required();
    contract().Param("scale_factor", "size step between scales", &scale_factor_).Range(1.001, 4.0);
    contract().Param("min_neighbors", "windows a detection needs", &min_neighbors_).Range(0, 100);
    contract().Parsed<cv::Size>("min_size", "smallest object, WxH or one number; 0: none",
                                &min_size_, ParseSize, "WxH or a number, 0 to 65536", "0");
    contract().Parsed<cv::Size>("max_size", "largest object, WxH or one number; 0: none",
                                &max_size_, ParseSize, "WxH or a number, 0 to 65536", "0");
    contract().Param("equalize", "equalise the grey picture's histogram first", &equalize_);
    contract().Param("label", "label of the boxes; empty: after the cascade", &label_);
    contract().Param("class_id", "class number of the boxes", &class_id_).Range(-1, 1000000);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = Require(*frame, frames::kPicture);
    if (picture == nullptr) return -1;
    std::unique_ptr<cv::CascadeClassifier> classifier = Take();
    if (!classifier) {
      LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                   << frame->stream_id << "]: cannot load another copy of the cascade [" << file_
                   << "]";
      return -1;
    }
    std::vector<cv::Rect> found;
    std::vector<int> neighbors;
    try {
      const cv::Mat image = AsMat(*picture);
      cv::Mat grey;
      if (picture->format == frames::PixelFormat::kBgr) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
      } else {
        grey = image;
      }
      if (equalize_) {
        cv::Mat equalized;
        cv::equalizeHist(grey, equalized);
        grey = equalized;
      }
      classifier->detectMultiScale(grey, found, neighbors, scale_factor_, min_neighbors_, 0,
                                   min_size_, max_size_);
    } catch (const cv::Exception& e) {
      Give(std::move(classifier));
      LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                   << frame->stream_id << "]: the cascade failed: " << OpenCvError(e);
      return -1;
    }
    Give(std::move(classifier));

    frames::Detections objects;
    objects.frame_width = picture->width;
    objects.frame_height = picture->height;
    const cv::Rect whole(0, 0, picture->width, picture->height);
    for (size_t i = 0; i < found.size(); ++i) {
      const cv::Rect r = found[i] & whole;
      if (r.empty()) continue;
      frames::Box box(r.x, r.y, r.width, r.height, label_, 1.0f);
      box.class_id = class_id_;
      if (i < neighbors.size())
        box.attributes.push_back({"neighbors", std::to_string(neighbors[i])});
      objects.boxes.push_back(std::move(box));
    }
    frames::kDetections.Put(*frame, std::move(objects));
    return 0;
  }

 protected:
  bool CheckParams(const ModuleParamSet& params) const override {
    bool ok = true;
    const auto cascade = params.find("cascade");
    if (cascade != params.end() && !IsPath(cascade->second) &&
        FindNamed(cascade->second) == nullptr) {
      LOGE(VISION) << "[" << GetName() << "]: parameter [cascade] names no known cascade: ["
                   << cascade->second << "]; known: " << KnownNames()
                   << ", or a path to a cascade file";
      ok = false;
    }
    // The sizes as the contract reads them; one it refuses is its own error.
    cv::Size min_size;
    cv::Size max_size;
    const auto min_text = params.find("min_size");
    const auto max_text = params.find("max_size");
    if (min_text != params.end() && max_text != params.end() &&
        ParseSize(min_text->second, &min_size) && ParseSize(max_text->second, &max_size) &&
        max_size.area() > 0 &&
        (max_size.width < min_size.width || max_size.height < min_size.height)) {
      LOGE(VISION) << "[" << GetName() << "]: parameter [max_size] " << SizeText(max_size)
                   << " is smaller than [min_size] " << SizeText(min_size);
      ok = false;
    }
    return ok;
  }

  bool OnOpen(const ModuleParamSet& params) override {
    SetUpOpenCvThreads();
    if (max_size_.area() > 0 &&
        (max_size_.width < min_size_.width || max_size_.height < min_size_.height)) {
      LOGE(VISION) << "[" << GetName() << "]: parameter [max_size] " << SizeText(max_size_)
                   << " is smaller than [min_size] " << SizeText(min_size_);
      return false;
    }
    if (label_.empty()) label_ = DefaultLabel(cascade_);
    file_ = CascadeFile(cascade_, params);
    std::string reason;
    std::unique_ptr<cv::CascadeClassifier> first = Load(file_, &reason);
    if (!first) {
      LOGE(VISION) << "[" << GetName() << "]: cannot load the cascade [" << file_
                   << "]: " << reason;
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
    idle_.push_back(std::move(first));
    return true;
  }

  void OnClose() override {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
  }

 private:
  static std::unique_ptr<cv::CascadeClassifier> Load(const std::string& file, std::string* reason) {
    if (!Readable(file)) {
      *reason = "no such file, or it cannot be read";
      return nullptr;
    }
    auto classifier = std::make_unique<cv::CascadeClassifier>();
    try {
      if (!classifier->load(file) || classifier->empty()) {
        *reason = "not a cascade OpenCV can read";
        return nullptr;
      }
    } catch (const cv::Exception& e) {
      *reason = OpenCvError(e);
      return nullptr;
    }
    return classifier;
  }

  // An idle classifier, or a new one from the file Open loaded; null when
  // that fails now.
  std::unique_ptr<cv::CascadeClassifier> Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<cv::CascadeClassifier> classifier = std::move(idle_.back());
        idle_.pop_back();
        return classifier;
      }
    }
    std::string reason;
    return Load(file_, &reason);
  }

  void Give(std::unique_ptr<cv::CascadeClassifier> classifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(classifier));
  }

  // Read by the contract in Open, before any Process.
  std::string cascade_;
  double scale_factor_ = 1.1;
  int min_neighbors_ = 3;
  cv::Size min_size_;
  cv::Size max_size_;
  bool equalize_ = true;
  std::string label_;
  int class_id_ = 0;
  // Set in Open, read while frames flow.
  std::string file_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<cv::CascadeClassifier>> idle_ ORDALO_GUARDED_BY(mutex_);
};

ORDALO_REGISTER_MODULE(CascadeDetector, "CascadeDetector");

}  // namespace vision
}  // namespace ordalo
