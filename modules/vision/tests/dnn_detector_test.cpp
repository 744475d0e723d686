// DnnDetector on small ONNX models made here whose outputs are known: both
// output layouts, the mapping of boxes back to the picture, NMS, classes,
// the preprocessing of the input, and the models it must refuse.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_module.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

#ifndef ORDALO_DNN_MODEL_SCRIPT
#define ORDALO_DNN_MODEL_SCRIPT ""
#endif

namespace ordalo {
namespace vision {
namespace test {
namespace {

using ordalo::test::CapturingLogSink;
using ordalo::test::TempDir;

constexpr char kPython[] = "/usr/bin/python3";

std::string ModelScript() {
  const std::string defined = ORDALO_DNN_MODEL_SCRIPT;
  if (!defined.empty()) return defined;
  return (std::filesystem::path(__FILE__).parent_path() / "make_onnx_models.py").string();
}

// One box as a model writes it, in the model's input pixels.
struct Row {
  float cx, cy, w, h;
  float objectness;  // only in the yolov5 layout
  std::vector<float> scores;
};

enum class Layout { kV5, kV8 };

// What the script needs to write a model.
struct ModelDesc {
  std::vector<int> shape;
  std::vector<float> values;
  std::vector<std::vector<float>> weights;  // empty, or 3 of values.size()
  std::string op;
  std::string op_rest;  // more of the description's JSON for `op`: ,"opset":13
};

// The output of `rows` (padded with empty boxes up to `boxes`) in `layout`:
// [1, N, 5 + C] rows or [1, 4 + C, N] columns.
ModelDesc Output(Layout layout, const std::vector<Row>& rows, size_t boxes = 16) {
  const size_t classes = rows.front().scores.size();
  std::vector<Row> all = rows;
  while (all.size() < boxes) all.push_back(Row{0, 0, 0, 0, 0, std::vector<float>(classes, 0)});
  ModelDesc desc;
  const size_t n = all.size();
  if (layout == Layout::kV5) {
    desc.shape = {1, static_cast<int>(n), static_cast<int>(5 + classes)};
    for (const Row& r : all) {
      desc.values.insert(desc.values.end(), {r.cx, r.cy, r.w, r.h, r.objectness});
      desc.values.insert(desc.values.end(), r.scores.begin(), r.scores.end());
    }
  } else {
    desc.shape = {1, static_cast<int>(4 + classes), static_cast<int>(n)};
    desc.values.assign((4 + classes) * n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
      const Row& r = all[i];
      const float head[4] = {r.cx, r.cy, r.w, r.h};
      for (size_t k = 0; k < 4; ++k) desc.values[k * n + i] = head[k];
      for (size_t c = 0; c < classes; ++c) desc.values[(4 + c) * n + i] = r.scores[c];
    }
  }
  return desc;
}

// A box given by its corners in the model's input.
Row Corners(float x0, float y0, float x1, float y1, float objectness, std::vector<float> scores) {
  return Row{(x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0, objectness, std::move(scores)};
}

template <typename T>
std::string JsonList(const std::vector<T>& values) {
  std::ostringstream out;
  out << std::setprecision(9) << "[";
  for (size_t i = 0; i < values.size(); ++i) out << (i > 0 ? "," : "") << values[i];
  out << "]";
  return out.str();
}

frames::VideoFrame Picture(int width, int height, frames::PixelFormat format, uint8_t b,
                           uint8_t g = 0, uint8_t r = 0) {
  frames::VideoFrame picture;
  picture.width = width;
  picture.height = height;
  picture.format = format;
  picture.stride = width * frames::BytesPerPixel(format) + 5;  // rows padded, odd stride
  picture.buffer = odCpuMemAlloc(static_cast<size_t>(picture.stride) * height);
  std::memset(picture.buffer.get(), 0xEE, static_cast<size_t>(picture.stride) * height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture.row(y);
    for (int x = 0; x < width; ++x) {
      if (format == frames::PixelFormat::kGrey) {
        row[x] = b;
      } else {
        row[3 * x] = b;
        row[3 * x + 1] = g;
        row[3 * x + 2] = r;
      }
    }
  }
  return picture;
}

frames::VideoFrame Bgr(int width, int height) {
  return Picture(width, height, frames::PixelFormat::kBgr, 90, 90, 90);
}

struct Expected {
  int x, y, width, height;
  std::string label;
  float score;
  int class_id;
};

class DnnDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string probe = std::string(kPython) + " -c 'import onnx, numpy' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      GTEST_SKIP()
          << kPython << " with the onnx and numpy modules is needed to make the models "
          << "(Debian: python3-onnx, python3-numpy; scripts/install-deps.sh installs them)";
    }
  }

  // Writes the model `name` into the temporary folder; its path, or empty.
  std::string MakeModel(const std::string& name, const ModelDesc& desc) {
    std::string json =
        "{\"shape\":" + JsonList(desc.shape) + ",\"values\":" + JsonList(desc.values);
    if (!desc.weights.empty()) {
      json += ",\"weights\":[" + JsonList(desc.weights[0]) + "," + JsonList(desc.weights[1]) + "," +
              JsonList(desc.weights[2]) + "]";
    }
    if (!desc.op.empty()) json += ",\"op\":\"" + desc.op + "\"" + desc.op_rest;
    json += "}";
    const std::string desc_path = dir_.Write(name + ".json", json);
    const std::string model = dir_.File(name);
    const std::string command = std::string(kPython) + " '" + ModelScript() + "' '" + desc_path +
                                "' '" + model + "' 2>'" + dir_.File(name + ".err") + "'";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "the model script failed: " << command << "\n"
                    << ordalo::test::ReadWholeFile(dir_.File(name + ".err"));
      return "";
    }
    return model;
  }

  // A DnnDetector opened on `params` (the model relative to the temporary
  // folder, as a graph file there would name it), or null.
  std::unique_ptr<Module> Open(ModuleParamSet params) {
    params["json_file_dir"] = dir_.path() + "/";
    std::unique_ptr<Module> detector(ModuleFactory::Instance()->Create("DnnDetector", "dnn"));
    if (detector == nullptr || !detector->Open(params)) return nullptr;
    return detector;
  }

  // What `detector` finds in `picture`.
  static frames::Detections Run(Module* detector, frames::VideoFrame picture,
                                const std::string& stream = "s") {
    auto frame = ODFrameInfo::Create(stream);
    frames::kPicture.Put(*frame, std::move(picture));
    EXPECT_EQ(detector->Process(frame), 0);
    const frames::Detections* found = frames::kDetections.Find(*frame);
    EXPECT_NE(found, nullptr);
    return found != nullptr ? *found : frames::Detections();
  }

  static void ExpectBoxes(const frames::Detections& found, const std::vector<Expected>& expected) {
    ASSERT_EQ(found.boxes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("box " + std::to_string(i));
      const frames::Box& box = found.boxes[i];
      EXPECT_EQ(box.x, expected[i].x);
      EXPECT_EQ(box.y, expected[i].y);
      EXPECT_EQ(box.width, expected[i].width);
      EXPECT_EQ(box.height, expected[i].height);
      EXPECT_EQ(box.label, expected[i].label);
      EXPECT_NEAR(box.score, expected[i].score, 1e-5);
      EXPECT_EQ(box.class_id, expected[i].class_id);
      EXPECT_EQ(box.track_id, -1);
    }
  }

  TempDir dir_;
};

// The input is the picture's own size: boxes come out as the model wrote them.
TEST_F(DnnDetectorTest, DecodesBothLayouts) {
  const std::vector<Row> rows = {
      Corners(15, 10, 25, 30, 0.8f, {0.5f, 0.9f}),  // 0.8 * 0.9: class 1
      Corners(40, 40, 60, 50, 0.5f, {0.6f, 0.1f}),  // 0.5 * 0.6: class 0
      Corners(2, 2, 8, 8, 0.5f, {0.4f, 0.3f}),      // 0.5 * 0.4 = 0.2: under 0.25
      Corners(30, 2, 40, 8, 0.2f, {1.0f, 1.0f}),    // objectness under 0.25
  };
  struct Case {
    const char* name;
    Layout layout;
    const char* layout_param;  // empty: the default (auto)
  };
  const Case cases[] = {
      {"v5_auto", Layout::kV5, ""},
      {"v5_named", Layout::kV5, "yolov5"},
      {"v8_auto", Layout::kV8, ""},
      {"v8_named", Layout::kV8, "yolov8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> model_rows = rows;
    std::vector<Expected> expected = {{15, 10, 10, 20, "1", 0.72f, 1},
                                      {40, 40, 20, 10, "0", 0.30f, 0}};
    if (c.layout == Layout::kV8) {
      // No objectness: the class score is the confidence.
      model_rows[3].scores = {0.1f, 0.2f};
      expected[0].score = 0.9f;
      expected[1].score = 0.6f;
      expected.push_back({2, 2, 6, 6, "0", 0.4f, 0});
    }
    const std::string model =
        MakeModel(std::string(c.name) + ".onnx", Output(c.layout, model_rows));
    ModuleParamSet params = {{"model", std::string(c.name) + ".onnx"}, {"input_size", "64"}};
    if (*c.layout_param != '\0') params["layout"] = c.layout_param;
    auto detector = Open(params);
    ASSERT_NE(detector, nullptr);
    const frames::Detections found = Run(detector.get(), Bgr(64, 64));
    EXPECT_EQ(found.frame_width, 64);
    EXPECT_EQ(found.frame_height, 64);
    ExpectBoxes(found, expected);
  }
}

// Boxes in the model's input come back in the picture's pixels, exactly:
// the letterbox's padding and scale undone, or the stretch's two scales.
TEST_F(DnnDetectorTest, MapsBoxesBackToThePicture) {
  struct Case {
    const char* name;
    const char* input_size;
    const char* resize;
    int width, height;
    frames::PixelFormat format;
    float x0, y0, x1, y1;  // in the model's input
    Expected box;          // in the picture
  };
  const auto bgr = frames::PixelFormat::kBgr;
  const auto grey = frames::PixelFormat::kGrey;
  const Case cases[] = {
      // 320x160 into 64x64: scale 0.2, 16 rows of padding above and below.
      {"wide", "64", "letterbox", 320, 160, bgr, 10, 20, 30, 40, {50, 20, 100, 100, "0", 1, 0}},
      {"wide_grey",
       "64",
       "letterbox",
       320,
       160,
       grey,
       10,
       20,
       30,
       40,
       {50, 20, 100, 100, "0", 1, 0}},
      // 160x320: 16 columns of padding left and right.
      {"tall", "64", "letterbox", 160, 320, bgr, 20, 10, 40, 30, {20, 50, 100, 100, "0", 1, 0}},
      // The pedestrian video's 768x576 into 640x640: scale 5/6, 80 rows of padding.
      {"vtest",
       "640",
       "letterbox",
       768,
       576,
       bgr,
       100,
       180,
       200,
       280,
       {120, 120, 120, 120, "0", 1, 0}},
      // 300x100 into 96x64: scale 0.32, 16 rows of padding.
      {"wide_input",
       "96x64",
       "letterbox",
       300,
       100,
       bgr,
       16,
       24,
       48,
       40,
       {50, 25, 100, 50, "0", 1, 0}},
      // 32x16 into 64x64: scaled up twice.
      {"upscale", "64", "letterbox", 32, 16, bgr, 8, 20, 24, 36, {4, 2, 8, 8, "0", 1, 0}},
      // 1000x510 into 64x64: 64x33 after rounding, so 33/510 down (not 0.064)
      // and 15 rows of padding above.
      {"rounded_fit",
       "64",
       "letterbox",
       1000,
       510,
       bgr,
       16,
       26,
       48,
       37,
       {250, 170, 500, 170, "0", 1, 0}},
      // Reaching into the padding: clipped to the picture.
      {"clipped", "64", "letterbox", 320, 160, bgr, 0, 10, 20, 30, {0, 0, 100, 70, "0", 1, 0}},
      // 320x160 stretched onto 64x64: 0.2 across, 0.4 down.
      {"stretch", "64", "stretch", 320, 160, bgr, 10, 20, 30, 40, {50, 50, 100, 50, "0", 1, 0}},
      {"stretch_wide_input",
       "96x64",
       "stretch",
       300,
       100,
       bgr,
       16,
       16,
       48,
       32,
       {50, 25, 100, 25, "0", 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".onnx";
    MakeModel(name, Output(Layout::kV5, {Corners(c.x0, c.y0, c.x1, c.y1, 1.0f, {1.0f})}));
    auto detector = Open({{"model", name}, {"input_size", c.input_size}, {"resize", c.resize}});
    ASSERT_NE(detector, nullptr);
    const frames::Detections found =
        Run(detector.get(), Picture(c.width, c.height, c.format, 90, 90, 90));
    EXPECT_EQ(found.frame_width, c.width);
    EXPECT_EQ(found.frame_height, c.height);
    ExpectBoxes(found, {c.box});
  }
}

// NMS drops the weaker of two overlapping boxes of one class; of two
// classes only when asked to ignore classes.
TEST_F(DnnDetectorTest, SuppressesOverlappingBoxes) {
  // IoU of the first two: 18 * 18 / (2 * 400 - 324) = 0.68.
  const Expected strong = {10, 10, 20, 20, "0", 0.9f, 0};
  const Expected weak_same = {12, 12, 20, 20, "0", 0.8f, 0};
  const Expected weak_other = {12, 12, 20, 20, "1", 0.8f, 1};
  const Expected apart = {40, 40, 10, 10, "0", 0.5f, 0};
  struct Case {
    const char* name;
    int weak_class;
    ModuleParamSet params;
    std::vector<Expected> expected;
  };
  const Case cases[] = {
      {"same_class", 0, {}, {strong, apart}},
      {"other_class", 1, {}, {strong, weak_other, apart}},
      {"other_class_agnostic", 1, {{"class_agnostic_nms", "true"}}, {strong, apart}},
      {"same_class_loose", 0, {{"nms_threshold", "0.7"}}, {strong, weak_same, apart}},
      {"max_detections", 1, {{"max_detections", "2"}}, {strong, weak_other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> weak_scores = {0, 0};
    weak_scores[static_cast<size_t>(c.weak_class)] = 0.8f;
    // Listed weakest first: the order out is the detector's own.
    const std::vector<Row> rows = {Corners(40, 40, 50, 50, 1.0f, {0.5f, 0}),
                                   Corners(12, 12, 32, 32, 1.0f, weak_scores),
                                   Corners(10, 10, 30, 30, 1.0f, {0.9f, 0})};
    const std::string name = std::string(c.name) + ".onnx";
    MakeModel(name, Output(Layout::kV8, rows));
    ModuleParamSet params = c.params;
    params["model"] = name;
    params["input_size"] = "64";
    auto detector = Open(params);
    ASSERT_NE(detector, nullptr);
    ExpectBoxes(Run(detector.get(), Bgr(64, 64)), c.expected);
  }
}

// Labels come from the classes file; only_classes keeps classes by name or
// number.
TEST_F(DnnDetectorTest, NamesAndFiltersClasses) {
  MakeModel("three.onnx", Output(Layout::kV5, {Corners(0, 0, 10, 10, 1, {0.9f, 0, 0}),
                                               Corners(20, 0, 30, 10, 1, {0, 0.8f, 0}),
                                               Corners(40, 0, 50, 10, 1, {0, 0, 0.7f})}));
  dir_.Write("names.txt", "person\nbicycle\ncar\n");
  dir_.Write("names_crlf.txt", "person\r\nbicycle\r\ncar\r\n\r\n");
  const Expected person = {0, 0, 10, 10, "person", 0.9f, 0};
  const Expected bicycle = {20, 0, 10, 10, "bicycle", 0.8f, 1};
  const Expected car = {40, 0, 10, 10, "car", 0.7f, 2};
  struct Case {
    const char* name;
    ModuleParamSet params;
    std::vector<Expected> expected;
  };
  const Case cases[] = {
      {"all", {{"classes", "names.txt"}}, {person, bicycle, car}},
      {"crlf", {{"classes", "names_crlf.txt"}}, {person, bicycle, car}},
      {"one_name", {{"classes", "names.txt"}, {"only_classes", "car"}}, {car}},
      {"name_and_number",
       {{"classes", "names.txt"}, {"only_classes", "[\"0\", \"car\"]"}},
       {person, car}},
      {"numbers_without_names",
       {{"only_classes", "[\"2\", \"1\"]"}},
       {{20, 0, 10, 10, "1", 0.8f, 1}, {40, 0, 10, 10, "2", 0.7f, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleParamSet params = c.params;
    params["model"] = "three.onnx";
    params["input_size"] = "64";
    auto detector = Open(params);
    ASSERT_NE(detector, nullptr);
    ExpectBoxes(Run(detector.get(), Bgr(64, 64)), c.expected);
  }
}

// The input is the picture as the model expects it: channels in its order,
// the mean subtracted, scaled; grey repeated; the letterbox padded with 114.
// The model's one box has the confidence 0.2 + the mean of input channel 0.
TEST_F(DnnDetectorTest, PreparesTheInput) {
  ModelDesc desc = Output(Layout::kV5, {Corners(0, 20, 10, 30, 0.2f, {1.0f})});
  desc.weights.assign(3, std::vector<float>(desc.values.size(), 0.0f));
  desc.weights[0][4] = 1.0f;  // the first box's objectness
  MakeModel("mean.onnx", desc);
  const auto bgr = frames::PixelFormat::kBgr;
  const auto grey = frames::PixelFormat::kGrey;
  struct Case {
    const char* name;
    ModuleParamSet params;
    int width, height;
    frames::PixelFormat format;
    uint8_t level;  // blue, or grey
    float score;
  };
  // The BGR pictures are blue 10, green 20, red 200.
  const Case cases[] = {
      {"rgb", {}, 64, 64, bgr, 10, 0.2f + 200 / 255.0f},
      {"bgr", {{"swap_rb", "false"}}, 64, 64, bgr, 10, 0.2f + 10 / 255.0f},
      {"mean_rgb", {{"mean", "100,0,0"}, {"scale", "0.002"}}, 64, 64, bgr, 10, 0.4f},
      {"mean_bgr",
       {{"mean", "4,0,100"}, {"scale", "0.002"}, {"swap_rb", "false"}},
       64,
       64,
       bgr,
       10,
       0.212f},
      {"one_mean", {{"mean", "50"}, {"scale", "0.002"}}, 64, 64, bgr, 10, 0.5f},
      {"grey", {}, 64, 64, grey, 51, 0.4f},
      {"grey_bgr", {{"swap_rb", "false"}}, 64, 64, grey, 51, 0.4f},
      // Black, 64x32 in a 64x64 input: half of it is padding.
      {"letterbox_pad", {}, 64, 32, bgr, 0, 0.2f + 57 / 255.0f},
      {"stretch_no_pad", {{"resize", "stretch"}}, 64, 32, bgr, 0, 0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleParamSet params = c.params;
    params["model"] = "mean.onnx";
    params["input_size"] = "64";
    params["confidence_threshold"] = "0";
    auto detector = Open(params);
    ASSERT_NE(detector, nullptr);
    const uint8_t green = c.level == 0 ? 0 : 20, red = c.level == 0 ? 0 : 200;
    const frames::Detections found =
        Run(detector.get(), Picture(c.width, c.height, c.format, c.level, green, red));
    ASSERT_EQ(found.boxes.size(), 1u);
    EXPECT_NEAR(found.boxes[0].score, c.score, 1e-4);
  }
}

// A model that cannot serve is refused at Open with one ERROR naming its
// file and why.
TEST_F(DnnDetectorTest, RefusesModelsItCannotUse) {
  const std::vector<Row> one = {Corners(0, 0, 10, 10, 1, {1})};
  MakeModel("topk.onnx", [&] {
    ModelDesc desc = Output(Layout::kV5, one);
    desc.op = "TopK";  // not in this OpenCV's ONNX importer
    return desc;
  }());
  MakeModel("split.onnx", [&] {
    // Unequal parts with their sizes an input, as opset 13 has it: the form
    // of the split in YOLOv8's detection head.
    ModelDesc desc = Output(Layout::kV5, {Corners(0, 0, 10, 10, 1, {1, 0})});
    desc.op = "Split";
    desc.op_rest = ",\"op_input\":[6,1],\"op_attrs\":{\"axis\":2},\"opset\":13";
    return desc;
  }());
  dir_.Write("corrupt.onnx", std::string("\x08\x07\x12\x04junk, not a model", 21));
  MakeModel("flat.onnx", ModelDesc{{1, 12}, std::vector<float>(12, 0.5f), {}, "", ""});
  MakeModel("square.onnx", ModelDesc{{1, 7, 7}, std::vector<float>(49, 0.5f), {}, "", ""});
  MakeModel("two.onnx", Output(Layout::kV5, {Corners(0, 0, 10, 10, 1, {1, 0})}));
  MakeModel("no_scores.onnx", ModelDesc{{1, 16, 5}, std::vector<float>(80, 0.5f), {}, "", ""});
  dir_.Write("three.txt", "a\nb\nc\n");
  dir_.Write("gap.txt", "a\n\nb\n");
  struct Case {
    const char* name;
    ModuleParamSet params;
    std::vector<std::string> parts;  // of the one ERROR
  };
  const std::string d = dir_.path() + "/";
  const Case cases[] = {
      {"unsupported_op", {{"model", "topk.onnx"}}, {"cannot import", d + "topk.onnx", "TopK"}},
      {"uneven_split", {{"model", "split.onnx"}}, {"cannot import", d + "split.onnx", "Split"}},
      {"corrupt", {{"model", "corrupt.onnx"}}, {"cannot import", d + "corrupt.onnx"}},
      {"missing", {{"model", "absent.onnx"}}, {"cannot read", d + "absent.onnx"}},
      {"no_detection_output", {{"model", "flat.onnx"}}, {d + "flat.onnx", "[1, 12]"}},
      {"ambiguous", {{"model", "square.onnx"}}, {d + "square.onnx", "ambiguous"}},
      {"classes_fit_no_layout",
       {{"model", "two.onnx"}, {"classes", "three.txt"}},
       {d + "two.onnx", d + "three.txt", "fits neither layout", "3 classes"}},
      {"classes_disagree",
       {{"model", "two.onnx"}, {"classes", "three.txt"}, {"layout", "yolov5"}},
       {d + "two.onnx", d + "three.txt", "scores 2 classes", "names 3"}},
      {"classes_gap", {{"model", "two.onnx"}, {"classes", "gap.txt"}}, {d + "gap.txt", "line 2"}},
      {"unknown_class",
       {{"model", "two.onnx"}, {"only_classes", "[\"1\", \"cat\"]"}},
       {"\"cat\"", "0 to 1"}},
      {"class_out_of_range", {{"model", "two.onnx"}, {"only_classes", "2"}}, {"\"2\""}},
      {"no_scores",
       {{"model", "no_scores.onnx"}, {"layout", "yolov5"}},
       {d + "no_scores.onnx", "no class scores"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogSink sink;
    ModuleParamSet params = c.params;
    params["input_size"] = "64";
    EXPECT_EQ(Open(params), nullptr);
    const std::vector<std::string> errors = sink.Messages(SEVERITY_ERROR, "VISION");
    ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[0]);
    for (const std::string& part : c.parts) {
      EXPECT_NE(errors[0].find(part), std::string::npos) << errors[0] << "\nlacks: " << part;
    }
  }
}

// Workers of one detector run at once, each on a net of its own.
TEST_F(DnnDetectorTest, RunsOnSeveralThreadsAtOnce) {
  ModelDesc desc = Output(Layout::kV5, {Corners(0, 0, 10, 10, 0.2f, {1.0f})});
  desc.weights.assign(3, std::vector<float>(desc.values.size(), 0.0f));
  desc.weights[0][4] = 1.0f;
  MakeModel("mean.onnx", desc);
  auto detector = Open({{"model", "mean.onnx"}, {"input_size", "64"}});
  ASSERT_NE(detector, nullptr);
  constexpr int kThreads = 4;
  constexpr int kFrames = 20;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's pictures have their own red, so a mixed-up input shows.
      const uint8_t red = static_cast<uint8_t>(40 * (t + 1));
      for (int i = 0; i < kFrames; ++i) {
        auto frame = ODFrameInfo::Create("s" + std::to_string(t));
        frames::kPicture.Put(*frame, Picture(64, 64, frames::PixelFormat::kBgr, 0, 0, red));
        const frames::Detections* found =
            detector->Process(frame) == 0 ? frames::kDetections.Find(*frame) : nullptr;
        if (found == nullptr || found->boxes.size() != 1 ||
            std::abs(found->boxes[0].score - (0.2f + red / 255.0f)) > 1e-4f) {
          ++wrong[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace test
}  // namespace vision
}  // namespace ordalo
