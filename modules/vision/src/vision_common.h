// What the vision modules share: pictures seen as OpenCV matrices without a
// copy, their log category, and how many threads OpenCV may use.
//
// Threads: a graph already runs modules in parallel (every module on its own
// worker thread, `parallelism` workers for one module, one stream per
// worker), and OpenCV's functions would each split their work again over a
// pool as large as the machine. Both at once oversubscribe the cores: each
// detector call wakes a thread per core that then competes with the other
// workers, and throughput drops while CPU time rises. So the library lets
// OpenCV use one thread (its calls run on the calling worker) and leaves the
// parallelism to the graph. The environment variable ORDALO_OPENCV_THREADS
// changes that for the process: a number of threads from 1 to 1024, or
// "default" for OpenCV's own choice (all cores), which suits a graph with
// one heavy module and a single stream. It is read once, by the first vision
// module that opens, and logged at INFO; OpenCV's setting is global to the
// process, which is why it is no module parameter.
#ifndef ORDALO_MODULES_VISION_VISION_COMMON_H_
#define ORDALO_MODULES_VISION_VISION_COMMON_H_

#include <ordalo/frames/video_frame.h>

#include <opencv2/core.hpp>
#include <string>

namespace ordalo {
namespace vision {

// The log category of the vision modules.
constexpr char kLogCategory[] = "VISION";

// `picture`'s pixels as a matrix over the same buffer, rows `stride` bytes
// apart: CV_8UC1 for grey, CV_8UC3 (blue, green, red, OpenCV's own order)
// for BGR. No copy; the matrix is valid while the picture's buffer lives.
// Read-only use: the buffer may be shared with other modules.
cv::Mat AsMat(const frames::VideoFrame& picture);

// What an OpenCV exception says, on one line (OpenCV ends it with a newline).
std::string OpenCvError(const cv::Exception& e);

// The environment variable that sets OpenCV's threads.
constexpr char kOpenCvThreadsVariable[] = "ORDALO_OPENCV_THREADS";
// The most threads it may ask for.
constexpr int kMaxOpenCvThreads = 1024;

// What a value of ORDALO_OPENCV_THREADS asks for.
struct OpenCvThreads {
  int threads = 1;            // what OpenCV is to use; 0 with keep_default
  bool keep_default = false;  // "default": leave OpenCV's own choice
  bool valid = true;          // false: the text was neither; threads is then 1
};

// Reads the variable's text; null (unset) or empty means 1 thread.
OpenCvThreads ParseOpenCvThreads(const char* text);

// Applies ORDALO_OPENCV_THREADS to OpenCV (cv::setNumThreads) and logs the
// outcome at INFO (with a WARNING first for a value it cannot use), once per
// process: later calls do nothing. Every vision module calls it when it
// opens. Any thread.
void SetUpOpenCvThreads();

}  // namespace vision
}  // namespace ordalo

#endif  // ORDALO_MODULES_VISION_VISION_COMMON_H_
