// DnnDetector: runs an ONNX detector of the YOLO families through OpenCV's
// DNN module on each picture and stores what it found as frames::Detections
// in the picture's own pixels.
//
// Two output layouts are read: [1, N, 5 + C] (cx, cy, w, h, objectness, then
// C class scores; confidence = objectness * best class score) and
// [1, 4 + C, N] (the same without objectness, one box per column). The
// picture is fitted into the model's input by letterbox (scaled to fit,
// centred, padded with grey 114) or by stretching, and the boxes are mapped
// back by undoing exactly that padding and scaling.
//
// OpenCV's Net is not safe for concurrent forward passes: each Process takes
// a net of its own from a pool, which grows to the number of workers that run
// at once (every net is read from the same model bytes, kept from Open).
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vision_common.h"

namespace ordalo {
namespace vision {

namespace {

// The grey that fills the letterbox's borders, as the YOLO exports expect.
constexpr int kLetterboxPad = 114;

// kAuto is a parameter value only: ResolveLayout replaces it with one of the other two in
// layout_used_, or fails the open, so Decode has just two cases to tell apart.
enum class Layout { kAuto, kYolov5, kYolov8 };
enum class Resize { kLetterbox, kStretch };

// The trial pass in OnOpen, FitInto and Blob all take the model's size from here. They must agree,
// since the fit computed from it decides both where the picture is placed and how boxes are mapped
// back.
struct InputSize {
  int width = 640;
  int height = 640;
};

struct Mean {
  double values[3] = {0, 0, 0};
};

// "640x480", or "640" for a square.
bool ParseInputSize(const std::string& text, InputSize* size) {
  int w = 0, h = 0;
  char x = 0, tail = 0;
  // The number of conversions tells the forms apart: "640" gives 1, "640x480" gives 3, while
  // "640x" gives 2 and "640x480p" gives 4 because tail catches what follows; the last two are
  // refused.
  const int read = std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &tail);
  if (read == 1) {
    h = w;
  } else if (read != 3 || (x != 'x' && x != 'X')) {
    return false;
  }
  // The range is checked after a single side has been copied to h, so both forms pass through the
  // same limits, and *size is written only once they hold.
  if (w < 1 || h < 1 || w > 8192 || h > 8192) return false;
  *size = {w, h};
  return true;
}

// "a,b,c", or "a" for all three.
bool ParseMean(const std::string& text, Mean* mean) {
  std::vector<double> values;
  const char* at = text.c_str();
  while (true) {
    char* end = nullptr;
    // strtod reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    const double v = std::strtod(at, &end);
    // end == at catches an empty field, as in "1,,2". The finite check is needed because strtod
    // accepts "nan" and "inf" as numbers.
    if (end == at || errno != 0 || !std::isfinite(v)) return false;
    values.push_back(v);
    while (*end == ' ') ++end;
    if (*end == '\0') break;
    if (*end != ',') return false;
    at = end + 1;
  }
  if (values.size() == 1) values.assign(3, values[0]);
  if (values.size() != 3) return false;
  // The result is copied only after every check has passed, so a refused text leaves *mean as it
  // was.
  std::copy(values.begin(), values.end(), mean->values);
  return true;
}

// Writes the form that ParseMean reads; the constructor uses it to give the contract the default
// as text, "0,0,0" for a Mean left at its initial values.
std::string MeanText(const Mean& mean) {
  std::ostringstream text;
  text << mean.values[0] << "," << mean.values[1] << "," << mean.values[2];
  return text.str();
}

// Besides serving the messages, this text is how Process recognises the output shape seen at open,
// for example "[1, 84, 8400]". All dimensions, the batch included, take part in that comparison.
std::string ShapeText(const cv::Mat& m) {
  std::string text = "[";
  for (int i = 0; i < m.dims; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(m.size[i]);
  }
  return text + "]";
}

// OpenCV's reason on one line: what went wrong, without its source location.
std::string ReasonOf(const cv::Exception& e) {
  const std::string& raw = e.err.empty() ? e.msg : e.err;
  std::string reason;
  // A run of white space is remembered here and written as one space just before the next kept
  // character, so the result has none at either end. "a", a line break and then "> b" come out as
  // "a b".
  bool space = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !reason.empty();
      continue;
    }
    // The continuation lines of a nested error start with "> ".
    if (c == '>' && (i == 0 || raw[i - 1] == '\n')) continue;
    if (space) reason += ' ';
    space = false;
    reason += c;
  }
  return reason.empty() ? std::string(e.what()) : reason;
}

bool ReadBytes(const std::string& path, std::vector<uchar>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Trailing spaces and a Windows line end do not belong to a class name.
std::string Trimmed(const std::string& line) {
  // The cast to unsigned char in the loops below matters for names with non-ASCII bytes: isspace
  // is undefined for the negative values that a signed char would pass. A line of nothing but
  // white space comes back empty, which ReadClasses relies on.
  size_t begin = 0, end = line.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  return line.substr(begin, end - begin);
}

// Where the picture lies in the model's input: input = picture * scale + offset.
struct Fit {
  // The two scales are kept apart because stretching changes each axis by its own factor, and
  // because rounding makes them differ slightly even under letterbox.
  double scale_x = 1, scale_y = 1;
  int left = 0, top = 0;
  int width = 0, height = 0;  // of the scaled picture inside the input
};

// Needs a width and height of at least 1, since it divides by both; Process checks that first. A
// 1920x1080 picture letterboxed into 640x640 gets the ratio 1/3, a scaled size of 640x360, left 0
// and top 140. Stretching leaves both offsets at 0.
Fit FitInto(int width, int height, const InputSize& input, Resize resize) {
  Fit fit;
  if (resize == Resize::kStretch) {
    fit.width = input.width;
    fit.height = input.height;
  } else {
    // The smaller ratio is the one at which both sides fit; the larger would push one side past
    // the input.
    const double r = std::min(static_cast<double>(input.width) / width,
                              static_cast<double>(input.height) / height);
    // The lower clamp keeps very long pictures usable: 10000x1 into 640x640 would round to a
    // height of 0, which could be neither resized to nor divided by. The upper one keeps the
    // rectangle inside the input.
    fit.width = std::clamp(static_cast<int>(std::lround(width * r)), 1, input.width);
    fit.height = std::clamp(static_cast<int>(std::lround(height * r)), 1, input.height);
    // With an odd remainder the spare pixel goes to the right or bottom: a scaled width of 427 in
    // 640 leaves 213, so 106 on the left and 107 on the right. Decode subtracts these same whole
    // numbers.
    fit.left = (input.width - fit.width) / 2;
    fit.top = (input.height - fit.height) / 2;
  }
  // The scale the pixels really got, after rounding the scaled size.
  fit.scale_x = static_cast<double>(fit.width) / width;
  // For 1000x333 into 640x640 the ratio is 0.64 and the height 213.12 becomes 213, so scale_y is
  // 213 / 333, about 0.6396. Mapping back with 0.64 would shift boxes towards the top.
  fit.scale_y = static_cast<double>(fit.height) / height;
  return fit;
}

// Boxes stay unclipped and in doubles until after suppression, so that overlaps are measured on
// the boxes as the model gave them; Process clips and rounds the ones that survive.
struct Candidate {
  cv::Rect2d box;  // in the picture's pixels, not clipped
  float score = 0;
  int class_id = 0;
};

}  // namespace

// OnOpen settles everything that depends on the model: the class names, which output to read, its
// layout and the class filter. Process then only reads those members, so several workers can run
// it at once; the pool of idle nets is the one member they change, and it is reached under
// pool_mutex_. For each picture the path is FitInto, Blob, a forward pass on a leased net, Decode,
// Suppress, then clipping and labelling.
class DnnDetector : public frames::ContractModule {
 public:
  explicit DnnDetector(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Finds objects with an ONNX detector (YOLOv5 or YOLOv8 outputs) on OpenCV DNN.")
        .Reads(frames::kPicture, "grey pictures are repeated into three channels")
        .Writes(frames::kDetections, "in the picture's pixels, best first");
    contract().Param("model", "ONNX file, relative to the graph file's folder", &model_).Required();
    contract().Param("classes", "file of class names, one per line (line n: class n)", &classes_);
    contract().Choice<Layout>(
        "layout", "output layout; auto: from its shape", &layout_,
        {{"auto", Layout::kAuto}, {"yolov5", Layout::kYolov5}, {"yolov8", Layout::kYolov8}});
    contract().Parsed<InputSize>("input_size", "model input, WIDTHxHEIGHT or one side",
                                 &input_size_, ParseInputSize,
                                 "WIDTHxHEIGHT or one side, each 1 to 8192", "640x640");
    contract().Choice<Resize>(
        "resize", "letterbox: fit, centre, pad with grey 114; stretch: fill the input", &resize_,
        {{"letterbox", Resize::kLetterbox}, {"stretch", Resize::kStretch}});
    contract().Param("swap_rb", "feed red, green, blue instead of the picture's BGR", &swap_rb_);
    contract()
        .Param("scale", "factor applied to each value after the mean is subtracted", &scale_)
        .Range(1e-9, 1e6);
    // The default text can be taken from mean_ here because members are initialised before the
    // constructor's body runs.
    contract().Parsed<Mean>("mean", "subtracted per input channel, in the model's order", &mean_,
                            ParseMean, "a,b,c or one number", MeanText(mean_));
    contract()
        .Param("confidence_threshold", "boxes must score above it", &confidence_threshold_)
        .Range(0, 1);
    contract()
        .Param("nms_threshold", "overlap (IoU) above which the weaker box goes", &nms_threshold_)
        .Range(0, 1);
    contract().Param("class_agnostic_nms", "boxes of different classes suppress each other",
                     &class_agnostic_nms_);
    contract().Param("only_classes", "class names or numbers to keep; all when absent",
                     &only_classes_);
    contract()
        .Param("max_detections", "most boxes kept per picture", &max_detections_)
        .Range(1, 100000);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::VideoFrame* picture = Require(*frame, frames::kPicture);
    if (picture == nullptr) return -1;
    // FitInto divides by the width and height, so an empty picture has to be turned away before
    // it.
    if (!picture->buffer || picture->width < 1 || picture->height < 1) {
      LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                   << frame->stream_id << "] has an empty picture";
      return -1;
    }
    // One Fit serves both Blob and Decode. Computing it twice by different rules would put the
    // boxes beside the objects.
    const Fit fit = FitInto(picture->width, picture->height, input_size_, resize_);
    cv::Mat blob;
    try {
      blob = Blob(*picture, fit);
    } catch (const cv::Exception& e) {
      LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                   << frame->stream_id << "]: cannot prepare the model's input: " << ReasonOf(e);
      return -1;
    }

    std::vector<Candidate> candidates;
    {
      // The output lies in the net's own memory, which its next pass reuses:
      // it is read before the net goes back to the pool.
      Lease lease(this);
      if (lease.net == nullptr) return -1;
      // Declared after the lease, so it is destroyed first: no header of this pass still points at
      // the net's memory when the net becomes available to another worker.
      cv::Mat output;
      try {
        lease.net->setInput(blob);
        std::vector<cv::Mat> outputs;
        lease.net->forward(outputs, output_names_);
        output = outputs.at(output_index_);
      } catch (const cv::Exception& e) {
        LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                     << frame->stream_id << "]: the model failed: " << ReasonOf(e);
        return -1;
      }
      // Decode indexes the raw floats with boxes_ and classes_count_, which were taken from the
      // shape at open. Any other shape or element type would make it read the wrong values or run
      // past the end.
      if (ShapeText(output) != output_shape_ || output.type() != CV_32F) {
        LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                     << frame->stream_id << "]: the model's output " << ShapeText(output)
                     << " is not the " << output_shape_ << " it gave at open";
        return -1;
      }
      // The candidates hold copies of the numbers, so suppression and labelling can go on after
      // the net has been given back.
      candidates = Decode(output, fit);
    }

    frames::Detections found;
    found.frame_width = picture->width;
    found.frame_height = picture->height;
    // Suppress returns indices best first, so stopping at max_detections_ drops the weakest boxes.
    for (int index : Suppress(candidates)) {
      const Candidate& c = candidates[static_cast<size_t>(index)];
      // Rounded corners, clipped to the picture.
      const int x0 = static_cast<int>(std::lround(std::clamp(c.box.x, 0.0, 1.0 * picture->width)));
      const int y0 = static_cast<int>(std::lround(std::clamp(c.box.y, 0.0, 1.0 * picture->height)));
      // The far corner is clipped by itself rather than the width, so the visible part keeps its
      // place: x -4.6 with width 20 runs to 15.4 and becomes 0 to 15, not 0 to 20.
      const int x1 = static_cast<int>(
          std::lround(std::clamp(c.box.x + c.box.width, 0.0, 1.0 * picture->width)));
      const int y1 = static_cast<int>(
          std::lround(std::clamp(c.box.y + c.box.height, 0.0, 1.0 * picture->height)));
      // Boxes that lie outside the picture or round to no width or height are dropped here, before
      // they count towards max_detections_.
      if (x1 <= x0 || y1 <= y0) continue;
      frames::Box box(x0, y0, x1 - x0, y1 - y0, LabelOf(c.class_id), c.score);
      box.class_id = c.class_id;
      found.boxes.push_back(std::move(box));
      if (static_cast<int>(found.boxes.size()) >= max_detections_) break;
    }
    // Put is reached even when nothing was found, so an empty result can be told from a failed
    // frame, which returns -1 without one.
    frames::kDetections.Put(*frame, std::move(found));
    return 0;
  }

 private:
  // A net of the pool for one forward pass, put back when the pass is done.
  struct Lease {
    // held_ is declared after net but is already constructed when this body runs, so Acquire can
    // fill it and return its address. net stays null when no net could be had, and the destructor
    // then gives nothing back.
    explicit Lease(DnnDetector* owner) : owner_(owner) { net = owner_->Acquire(&held_); }
    // Runs on every way out of the block in Process, so a net whose pass threw or whose output was
    // refused also returns to the pool.
    ~Lease() {
      if (net != nullptr) owner_->Release(std::move(held_));
    }
    // A copy would release the same net twice and leave net pointing into the other lease.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    cv::dnn::Net* net = nullptr;

   private:
    DnnDetector* owner_;
    cv::dnn::Net held_;
  };

  // Takes an idle net, or reads a new one from the model's bytes; null after
  // an ERROR when that fails.
  cv::dnn::Net* Acquire(cv::dnn::Net* slot) {
    {
      // The lock covers just the look into the pool. Reading a model takes long, so it happens
      // below without the lock and other workers can go on taking and returning nets meanwhile.
      std::lock_guard<std::mutex> lock(pool_mutex_);
      if (!idle_.empty()) {
        *slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
      }
    }
    std::string reason;
    if (!ReadNet(slot, &reason)) {
      LOGE(VISION) << "[" << GetName() << "]: cannot load another copy of the model "
                   << resolved_model_ << " for this worker: " << reason;
      return nullptr;
    }
    return slot;
  }
  void Release(cv::dnn::Net net) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    idle_.push_back(std::move(net));
  }

  // Const and limited to reading model_bytes_, so workers may call it at the same time, each with
  // its own net. It logs nothing: the callers word the message, as one speaks of opening and the
  // other of a further copy.
  bool ReadNet(cv::dnn::Net* net, std::string* reason) const {
    try {
      *net = cv::dnn::readNetFromONNX(model_bytes_);
    } catch (const cv::Exception& e) {
      *reason = ReasonOf(e);
      return false;
    }
    if (net->empty()) {
      *reason = "OpenCV made an empty network of it";
      return false;
    }
    return true;
  }

  // The order matters: old nets go first, since they may belong to another model; the class names
  // are read before ResolveLayout, which matches them against the shape; and the trial pass comes
  // before both choices, as they need its output. Any failure returns false after an ERROR.
  bool OnOpen(const ModuleParamSet& params) override {
    SetUpOpenCvThreads();
    ReleaseNets();
    resolved_model_ = GetPathRelativeToTheJSONFile(model_, params);
    // ReadClasses appends to names_, so without this a second open would add to the names of the
    // first. It also makes names_ empty when no classes file is set, which later steps take to
    // mean that the classes have numbers only.
    names_.clear();
    if (!classes_.empty() && !ReadClasses(GetPathRelativeToTheJSONFile(classes_, params))) {
      return false;
    }
    if (!ReadBytes(resolved_model_, &model_bytes_)) {
      LOGE(VISION) << "[" << GetName() << "]: cannot read the model " << resolved_model_ << ": "
                   << std::strerror(errno);
      return false;
    }
    cv::dnn::Net net;
    std::string reason;
    if (!ReadNet(&net, &reason)) {
      LOGE(VISION) << "[" << GetName() << "]: OpenCV cannot import the model " << resolved_model_
                   << ": " << reason;
      return false;
    }
    // One pass on a blank input: a model that imports may still fail to run
    // on this OpenCV, and its output's shape decides how it is read.
    std::vector<cv::Mat> outputs;
    try {
      output_names_ = net.getUnconnectedOutLayersNames();
      // The blob's order is pictures, channels, height, width, so the height stands before the
      // width, the reverse of the "WIDTHxHEIGHT" parameter.
      const int shape[] = {1, 3, input_size_.height, input_size_.width};
      net.setInput(cv::Mat(4, shape, CV_32F, cv::Scalar(0)));
      net.forward(outputs, output_names_);
    } catch (const cv::Exception& e) {
      LOGE(VISION) << "[" << GetName() << "]: the model " << resolved_model_
                   << " does not run on a 1x3x" << input_size_.height << "x" << input_size_.width
                   << " input on this OpenCV: " << ReasonOf(e);
      return false;
    }
    // The checks run from left to right and build on each other: ResolveLayout needs the output
    // index, and ResolveOnly needs the class count that ResolveLayout sets.
    if (!ChooseOutput(outputs) || !ResolveLayout(outputs[output_index_]) || !ResolveOnly()) {
      return false;
    }
    LOGI(VISION) << "[" << GetName() << "]: model " << resolved_model_ << ": "
                 << (layout_used_ == Layout::kYolov5 ? "yolov5" : "yolov8") << " layout, " << boxes_
                 << " boxes, " << classes_count_ << (classes_count_ == 1 ? " class" : " classes")
                 << ", input " << input_size_.width << "x" << input_size_.height;
    // The net that made the trial pass becomes the first idle one, so the first worker does not
    // have to load the model again.
    Release(std::move(net));
    return true;
  }

  // The bytes can go now because only Acquire and OnOpen read them, and OnOpen loads them afresh.
  // clear alone would keep the vector's capacity, hence the request to shrink.
  void OnClose() override {
    ReleaseNets();
    model_bytes_.clear();
    model_bytes_.shrink_to_fit();
  }

  void ReleaseNets() {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    idle_.clear();
  }

  bool ReadClasses(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
      LOGE(VISION) << "[" << GetName() << "]: cannot read the classes file " << path << ": "
                   << std::strerror(errno);
      return false;
    }
    std::string line;
    while (std::getline(in, line)) names_.push_back(Trimmed(line));
    while (!names_.empty() && names_.back().empty()) names_.pop_back();
    // Blank lines at the end have been dropped, but one in between is an error, not skipped: the
    // line's position is the class number, and leaving it out would give every later class the
    // wrong name.
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i].empty()) {
        LOGE(VISION) << "[" << GetName() << "]: line " << i + 1 << " of the classes file " << path
                     << " is empty: each line names one class";
        return false;
      }
    }
    if (names_.empty()) {
      LOGE(VISION) << "[" << GetName() << "]: the classes file " << path << " names no class";
      return false;
    }
    classes_path_ = path;
    return true;
  }

  // The first output of rank 3 holding one picture: the detections. Other
  // outputs (the raw feature maps some exports add) are left alone.
  bool ChooseOutput(const std::vector<cv::Mat>& outputs) {
    // Collects the shapes of the outputs passed over, for the message if none fits.
    std::string shapes;
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].dims == 3 && outputs[i].size[0] == 1 && outputs[i].type() == CV_32F) {
        output_index_ = i;
        output_shape_ = ShapeText(outputs[i]);
        return true;
      }
      shapes += (i > 0 ? ", " : "") + ShapeText(outputs[i]);
    }
    LOGE(VISION) << "[" << GetName() << "]: the model " << resolved_model_
                 << " has no output of floats shaped [1, boxes, values] or [1, values, boxes]"
                 << " (its outputs: " << shapes << ")";
    return false;
  }

  // An explicit layout is taken as given and checked below against the class count alone; auto
  // compares the shape with the names, or without names goes by which side is longer. With 80
  // names, [1, 25200, 85] fits yolov5 as 85 = 5 + 80, and [1, 84, 8400] fits yolov8 as 84 = 4 +
  // 80.
  bool ResolveLayout(const cv::Mat& output) {
    const int rows = output.size[1];
    const int cols = output.size[2];
    // At least 6 values leave room for four coordinates, objectness and one class; yolov8 has no
    // objectness, so 5 are enough for it.
    const bool v5_fits =
        cols >= 6 && (names_.empty() || cols == 5 + static_cast<int>(names_.size()));
    const bool v8_fits =
        rows >= 5 && (names_.empty() || rows == 4 + static_cast<int>(names_.size()));
    layout_used_ = layout_;
    if (layout_used_ == Layout::kAuto) {
      const char* problem = nullptr;
      if (!names_.empty()) {
        // Names decide only when exactly one layout fits. If both or neither do, opening fails
        // rather than falling back on which side is longer.
        if (v5_fits != v8_fits) {
          layout_used_ = v5_fits ? Layout::kYolov5 : Layout::kYolov8;
        } else {
          problem = v5_fits ? "fits both layouts" : "fits neither layout";
        }
      } else if (rows != cols) {
        // Exports have thousands of boxes and a few dozen values per box.
        layout_used_ = rows > cols ? Layout::kYolov5 : Layout::kYolov8;
      } else {
        problem = "is ambiguous";
      }
      if (problem != nullptr) {
        const std::string with =
            names_.empty()
                ? std::string(": set layout to yolov5 or yolov8")
                : " with the " + std::to_string(names_.size()) + " classes of " + classes_path_ +
                      " ([1, boxes, 5 + classes] or [1, 4 + classes, " + "boxes])";
        LOGE(VISION) << "[" << GetName() << "]: the model " << resolved_model_ << "'s output "
                     << output_shape_ << " " << problem << with;
        return false;
      }
    }
    const bool v5 = layout_used_ == Layout::kYolov5;
    // For [1, 25200, 85] read as yolov5 this gives 25200 boxes and 80 classes; the same shape read
    // as yolov8 would give 85 boxes and 25196 classes.
    boxes_ = v5 ? rows : cols;
    classes_count_ = v5 ? cols - 5 : rows - 4;
    if (classes_count_ < 1) {
      LOGE(VISION) << "[" << GetName() << "]: the model " << resolved_model_ << "'s output "
                   << output_shape_ << " has no class scores in the "
                   << (v5 ? "yolov5 layout [1, boxes, 5 + classes]"
                          : "yolov8 layout [1, 4 + classes, boxes]");
      return false;
    }
    // This catches an explicitly set layout that disagrees with the names; auto has already
    // matched them when there are any.
    if (!names_.empty() && static_cast<size_t>(classes_count_) != names_.size()) {
      LOGE(VISION) << "[" << GetName() << "]: the model " << resolved_model_ << " scores "
                   << classes_count_ << " classes in the " << (v5 ? "yolov5" : "yolov8")
                   << " layout but the classes file " << classes_path_ << " names "
                   << names_.size();
      return false;
    }
    return true;
  }

  // only_classes as class numbers: a name of the classes file, or a number.
  bool ResolveOnly() {
    only_ids_.clear();
    bool ok = true;
    for (const std::string& entry : only_classes_) {
      // Names are tried before numbers, so a class actually called "3" wins over class number 3.
      const auto named = std::find(names_.begin(), names_.end(), entry);
      if (named != names_.end()) {
        only_ids_.insert(static_cast<int>(named - names_.begin()));
        continue;
      }
      char* end = nullptr;
      const long id = std::strtol(entry.c_str(), &end, 10);
      // The whole entry has to be a number: end at its start means no digits, and a rest such as
      // in "3a" is refused. A number too large for long becomes the largest long and fails the
      // upper bound.
      if (*end == '\0' && end != entry.c_str() && id >= 0 && id < classes_count_) {
        only_ids_.insert(static_cast<int>(id));
        continue;
      }
      LOGE(VISION) << "[" << GetName() << "]: only_classes: \"" << entry << "\" "
                   << (names_.empty() ? "is not " : "is neither a name of the classes file nor ")
                   << "a class number from 0 to " << classes_count_ - 1;
      // The loop goes on after a bad entry so that one attempt to open reports all of them.
      ok = false;
    }
    return ok;
  }

  // The picture fitted into the model's input, as the model's input blob.
  cv::Mat Blob(const frames::VideoFrame& picture, const Fit& fit) const {
    cv::Mat source = AsMat(picture);
    cv::Mat bgr;
    if (picture.format == frames::PixelFormat::kGrey) {
      cv::cvtColor(source, bgr, cv::COLOR_GRAY2BGR);
    } else {
      // This shares the picture's pixels instead of copying them; the steps below only read from
      // bgr.
      bgr = source;
    }
    cv::Mat input;
    if (resize_ == Resize::kStretch) {
      if (bgr.cols == input_size_.width && bgr.rows == input_size_.height) {
        input = bgr;
      } else {
        cv::resize(bgr, input, cv::Size(input_size_.width, input_size_.height), 0, 0,
                   cv::INTER_LINEAR);
      }
    } else {
      input = cv::Mat(input_size_.height, input_size_.width, CV_8UC3,
                      cv::Scalar(kLetterboxPad, kLetterboxPad, kLetterboxPad));
      // A view into input, not a copy: writing to it fills the middle and leaves the grey around
      // it. It already has the size asked for, so for three-channel 8-bit pictures resize writes
      // in place rather than allocating a new image.
      cv::Mat inside = input(cv::Rect(fit.left, fit.top, fit.width, fit.height));
      if (bgr.cols == fit.width && bgr.rows == fit.height) {
        bgr.copyTo(inside);
      } else {
        cv::resize(bgr, inside, inside.size(), 0, 0, cv::INTER_LINEAR);
      }
    }
    const cv::Scalar mean(mean_.values[0], mean_.values[1], mean_.values[2]);
    // The mean is subtracted before scaling, and the padding goes through the same steps: with
    // mean 0 and scale 1/255 the grey 114 reaches the model as about 0.447. The empty size keeps
    // the input as fitted above, with no second resize.
    return cv::dnn::blobFromImage(input, scale_, cv::Size(), mean, swap_rb_, false, CV_32F);
  }

  // Every box of the output scoring above the confidence threshold, of a
  // kept class, in the picture's pixels.
  std::vector<Candidate> Decode(const cv::Mat& output, const Fit& fit) const {
    const bool v5 = layout_used_ == Layout::kYolov5;
    const float* data = output.ptr<float>();
    const size_t n = static_cast<size_t>(boxes_);
    const size_t values = static_cast<size_t>(classes_count_) + (v5 ? 5 : 4);
    // Value k of box i.
    auto at = [&](size_t i, size_t k) { return v5 ? data[i * values + k] : data[k * n + i]; };
    const size_t first_class = v5 ? 5 : 4;
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < n; ++i) {
      const float objectness = v5 ? at(i, 4) : 1.0f;
      // No class score above 1 is expected, so low objectness rules a box out before its classes
      // are scanned. Written as a negated comparison so that NaN is dropped too.
      if (!(objectness > confidence_threshold_)) continue;
      size_t best = first_class;
      for (size_t k = first_class + 1; k < values; ++k) {
        // Strictly greater, so of equal scores the lowest class number wins.
        if (at(i, k) > at(i, best)) best = k;
      }
      const float score = objectness * at(i, best);
      // For yolov5 the product has to pass as well: objectness 0.5 and a class score of 0.4 give
      // 0.2, which fails a threshold of 0.25 although both parts exceed it.
      if (!(score > confidence_threshold_)) continue;
      const int class_id = static_cast<int>(best - first_class);
      if (!only_ids_.empty() && only_ids_.count(class_id) == 0) continue;
      const double cx = at(i, 0), cy = at(i, 1), w = at(i, 2), h = at(i, 3);
      if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h)) {
        continue;
      }
      Candidate c;
      // Centre to corner first, then the padding is taken off, then the scale undone. With left 0,
      // top 140 and scale 1/3, a box centred at (320, 320) of size 60x90 starts at x = 290 * 3 =
      // 870 and y = (275 - 140) * 3 = 405, and measures 180x270.
      c.box.x = (cx - w / 2 - fit.left) / fit.scale_x;
      c.box.y = (cy - h / 2 - fit.top) / fit.scale_y;
      c.box.width = w / fit.scale_x;
      c.box.height = h / fit.scale_y;
      c.score = score;
      c.class_id = class_id;
      candidates.push_back(c);
    }
    return candidates;
  }

  // The candidates NMS keeps, best first.
  std::vector<int> Suppress(const std::vector<Candidate>& candidates) const {
    std::map<int, std::vector<int>> groups;  // class (or all) -> candidates
    for (size_t i = 0; i < candidates.size(); ++i) {
      // Each class is suppressed in a group of its own, so a person does not remove the bicycle
      // they overlap; class-agnostic mode puts everything under key 0.
      groups[class_agnostic_nms_ ? 0 : candidates[i].class_id].push_back(static_cast<int>(i));
    }
    std::vector<int> kept;
    for (const auto& group : groups) {
      std::vector<cv::Rect2d> boxes;
      std::vector<float> scores;
      for (int i : group.second) {
        boxes.push_back(candidates[static_cast<size_t>(i)].box);
        scores.push_back(candidates[static_cast<size_t>(i)].score);
      }
      std::vector<int> indices;
      cv::dnn::NMSBoxes(boxes, scores, static_cast<float>(confidence_threshold_),
                        static_cast<float>(nms_threshold_), indices);
      // NMSBoxes numbers the boxes within its group, so the index goes through group.second to
      // become an index into candidates.
      for (int index : indices) kept.push_back(group.second[static_cast<size_t>(index)]);
    }
    // The groups were appended in order of class, so the scores have to be sorted across them; the
    // cut at max_detections_ in Process depends on it. The stable sort keeps equal scores in a
    // repeatable order.
    std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) {
      return candidates[static_cast<size_t>(a)].score > candidates[static_cast<size_t>(b)].score;
    });
    return kept;
  }

  // Without a classes file the label is the number itself, so class 7 becomes "7".
  std::string LabelOf(int class_id) const {
    if (static_cast<size_t>(class_id) < names_.size()) {
      return names_[static_cast<size_t>(class_id)];
    }
    return std::to_string(class_id);
  }

  // The contract's members: written by Open only, before any Process.
  std::string model_;
  std::string classes_;
  Layout layout_ = Layout::kAuto;
  InputSize input_size_;
  Resize resize_ = Resize::kLetterbox;
  bool swap_rb_ = true;
  double scale_ = 1.0 / 255.0;
  Mean mean_;
  double confidence_threshold_ = 0.25;
  double nms_threshold_ = 0.45;
  bool class_agnostic_nms_ = false;
  std::vector<std::string> only_classes_;
  int max_detections_ = 300;

  // Made by Open from the parameters and the model; read-only afterwards.
  std::string resolved_model_;
  std::string classes_path_;
  std::vector<std::string> names_;
  std::set<int> only_ids_;
  std::vector<uchar> model_bytes_;
  std::vector<std::string> output_names_;
  size_t output_index_ = 0;
  std::string output_shape_;
  Layout layout_used_ = Layout::kYolov5;
  int boxes_ = 0;
  int classes_count_ = 0;

  std::mutex pool_mutex_;
  std::vector<cv::dnn::Net> idle_ ORDALO_GUARDED_BY(pool_mutex_);
};

ORDALO_REGISTER_MODULE(DnnDetector, "DnnDetector");

}  // namespace vision
}  // namespace ordalo
