// ordalo_vision_people: people counting on real video, one pipeline beside
// one plain process per stream, wall time and CPU time side by side, in
// rounds A B A B:
//   A  one pipeline: VideoSource with STREAMS copies of the clip (BGR, one
//      decoder thread each) -> PeopleDetector (one worker per stream) ->
//      Tracker (SORT) -> RegionAnalytics (a line and a zone)
//   B  STREAMS processes at once, each decoding the clip with libavformat and
//      libavcodec (one decoder thread), converting to BGR with libswscale as
//      VideoSource does, and calling the same OpenCV functions with the same
//      parameters (resize, HOG detectMultiScale), then a greedy IoU tracker
//      and the same line and zone tests
//
//   ordalo_vision_people [--video FILE] [--frames N] [--resize W] [--rounds N]
//                        [--opencv-threads N|default] [--quick] [--verbose] [STREAMS ...]
//
// Both sides run as child processes of this one, so that each figure covers
// everything its side does, start-up included: wall time from the first
// spawn to the last exit, CPU time from getrusage(RUSAGE_CHILDREN). Both let
// OpenCV use one thread per worker or process, or what --opencv-threads says
// (a number, or "default" for OpenCV's own pool, to see what oversubscribing
// the cores costs): ORDALO_OPENCV_THREADS for the pipeline, the same value to
// cv::setNumThreads in each plain process. The clip is the first
// --frames frames (default 40) of --video (default data/vtest.avi), copied
// without re-encoding with the ffmpeg command into the working folder. The
// detector is the people demo's (Daimler's 48x96 window, weights above 1.6),
// on pictures resized to --resize pixels wide (default 480, 0: as they are),
// which keeps a round short: HOG takes about 0.06 CPU seconds per frame at
// 480x360 and 0.16 at 768x576.
// STREAMS defaults to 1 16; --rounds to 5. --quick: one round of 1 and 2
// streams of 3 frames, so that the binary cannot rot (its figures then mean
// nothing).
//
// Prints, per stream count, the medians of both sides' frames/s and CPU
// seconds per frame, and the median and range of the per-round ratios ours /
// plain; and checks that both found the same number of people in the same
// frames. --verbose adds each round's figures on standard error.
#include <ordalo/frames/detections.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging_flags.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

extern char** environ;

namespace ordalo {
namespace {

using Clock = std::chrono::steady_clock;

// The detector's parameters, the same for both sides: the people demo's.
constexpr double kHitThreshold = 0.0;
constexpr int kWinStride = 8;
constexpr int kPadding = 8;
constexpr double kScale = 1.05;
constexpr int kGroupThreshold = 2;
constexpr double kMinConfidence = 1.6;
// The tracker's and the regions' (the demo's line across the walkway and its
// zone at the junction, in pixels of the 768x576 picture).
constexpr double kIouThreshold = 0.3;
constexpr int kMaxAge = 10;
constexpr int kMinHits = 3;
const cv::Point2d kLine[2] = {{380, 460}, {380, 190}};
const std::vector<cv::Point2f> kZone = {{460, 220}, {640, 195}, {768, 300}, {768, 440}, {600, 400}};

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; }

double CpuSeconds(int who) {
  rusage usage;
  getrusage(who, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// ---------------------------------------------------------------------------
// A: the pipeline, in a child process: `pipeline CLIP STREAMS RESIZE`.

class EosCounter : public StreamMsgObserver {
 public:
  void Update(const StreamMsg& msg) override {
    if (msg.type == EOS_MSG) ++ended;
  }
  std::atomic<int> ended{0};
};

std::string PipelineJson(const std::string& clip, int streams, int resize) {
  std::string urls;
  for (int i = 0; i < streams; ++i) urls += std::string(i ? ", " : "") + "\"" + clip + "\"";
  return R"({
    "source": {"class_name": "VideoSource", "next_modules": ["people"],
               "custom_params": {"urls": [)" +
         urls + R"(], "pixel_format": "bgr", "decoder_threads": 1}},
    "people": {"class_name": "PeopleDetector", "next_modules": ["tracker"], "parallelism": )" +
         std::to_string(streams) + R"(,
               "custom_params": {"model": "daimler", "hit_threshold": 0, "win_stride": 8,
                                 "padding": 8, "scale": 1.05, "group_threshold": 2,
                                 "min_confidence": 1.6, "resize_width": )" +
         std::to_string(resize) + R"(}},
    "tracker": {"class_name": "Tracker", "next_modules": ["regions"],
                "custom_params": {"algorithm": "sort", "iou_threshold": 0.3, "max_age": 10,
                                  "min_hits": 3}},
    "regions": {"class_name": "RegionAnalytics",
                "custom_params": {
                  "lines": [{"name": "walkway", "points": [[380, 460], [380, 190]]}],
                  "zones": [{"name": "junction", "points": [[460, 220], [640, 195], [768, 300],
                                                            [768, 440], [600, 400]]}],
                  "inertia": 2}}
  })";
}

int RunPipeline(const std::string& clip, int streams, int resize) {
  FLAGS_min_log_level = 2;  // warnings and errors only
  ODGraphConfig config;
  if (!config.ParseByJSONStr(PipelineJson(clip, streams, resize))) return 1;
  EosCounter eos;
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> people{0};
  Pipeline pipeline("people");
  pipeline.SetStreamMsgObserver(&eos);
  pipeline.SetFrameDoneCallback([&](std::shared_ptr<ODFrameInfo> f) {
    if (f->IsEos()) return;
    ++frames;
    if (const frames::Detections* found = frames::kDetections.Find(*f)) {
      people += static_cast<int64_t>(found->boxes.size());
    }
  });
  if (!pipeline.BuildPipeline(config) || !pipeline.Start()) return 1;
  while (eos.ended.load() < streams) usleep(1000);
  pipeline.Stop();
  std::printf("%lld %lld 0\n", static_cast<long long>(frames.load()),
              static_cast<long long>(people.load()));
  return 0;
}

// ---------------------------------------------------------------------------
// B: one plain process per stream: `plain CLIP RESIZE`.

struct Track {
  cv::Rect2d box;
  int id = -1;
  int hits = 1;
  int misses = 0;
  int side = 0;         // of the line, at the last frame: -1, 0 (unknown), 1
  bool inside = false;  // the zone
};

double Iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double overlap = (a & b).area();
  const double all = a.area() + b.area() - overlap;
  return all > 0 ? overlap / all : 0;
}

// Greedy IoU tracking and the line and zone tests on the tracks' bottom
// centres; returns the number of crossings, entries and exits.
class PlainAnalytics {
 public:
  int Update(const std::vector<cv::Rect2d>& boxes) {
    std::vector<char> used(boxes.size(), 0);
    for (Track& track : tracks_) {
      int best = -1;
      double best_iou = kIouThreshold;
      for (size_t i = 0; i < boxes.size(); ++i) {
        const double iou = used[i] ? 0 : Iou(track.box, boxes[i]);
        if (iou >= best_iou) {
          best = static_cast<int>(i);
          best_iou = iou;
        }
      }
      if (best < 0) {
        ++track.misses;
        continue;
      }
      used[best] = 1;
      track.box = boxes[best];
      track.misses = 0;
      if (track.id < 0 && ++track.hits >= kMinHits) track.id = next_id_++;
    }
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                                 [](const Track& t) { return t.misses > kMaxAge; }),
                  tracks_.end());
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (used[i]) continue;
      Track track;
      track.box = boxes[i];
      tracks_.push_back(track);
    }
    int events = 0;
    for (Track& track : tracks_) {
      if (track.id < 0 || track.misses > 0) continue;
      const cv::Point2d anchor(track.box.x + track.box.width / 2, track.box.y + track.box.height);
      const cv::Point2d along = kLine[1] - kLine[0];
      const double cross = along.cross(anchor - kLine[0]);
      const int side = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
      const bool within = anchor.y >= std::min(kLine[0].y, kLine[1].y) &&
                          anchor.y <= std::max(kLine[0].y, kLine[1].y);
      if (side != 0 && track.side != 0 && side != track.side && within) ++events;
      if (side != 0) track.side = side;
      const bool inside =
          cv::pointPolygonTest(
              kZone, cv::Point2f(static_cast<float>(anchor.x), static_cast<float>(anchor.y)),
              false) > 0;
      if (inside != track.inside) ++events;
      track.inside = inside;
    }
    return events;
  }

 private:
  std::vector<Track> tracks_;
  int next_id_ = 0;
};

// Owns what one decoding run opened.
struct Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* decoded = nullptr;
  SwsContext* scaler = nullptr;
  ~Decoder() {
    sws_freeContext(scaler);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

int RunPlain(const std::string& clip, int resize) {
  // As the vision library reads ORDALO_OPENCV_THREADS, in short.
  const char* threads = std::getenv("ORDALO_OPENCV_THREADS");
  if (threads == nullptr || std::strcmp(threads, "default") != 0) {
    cv::setNumThreads(threads != nullptr ? std::max(1, std::atoi(threads)) : 1);
  }
  cv::HOGDescriptor hog(cv::Size(48, 96), cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8), 9);
  hog.setSVMDetector(cv::HOGDescriptor::getDaimlerPeopleDetector());
  Decoder d;
  if (avformat_open_input(&d.format, clip.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(d.format, nullptr) < 0) {
    std::fprintf(stderr, "plain: cannot open %s\n", clip.c_str());
    return 1;
  }
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) return 1;
  d.codec = avcodec_alloc_context3(codec);
  d.packet = av_packet_alloc();
  d.decoded = av_frame_alloc();
  if (d.codec == nullptr || d.packet == nullptr || d.decoded == nullptr ||
      avcodec_parameters_to_context(d.codec, d.format->streams[stream]->codecpar) < 0) {
    return 1;
  }
  d.codec->thread_count = 1;
  if (avcodec_open2(d.codec, codec, nullptr) < 0) return 1;

  PlainAnalytics analytics;
  cv::Mat picture;
  cv::Mat input;
  std::vector<cv::Rect> found;
  std::vector<double> weights;
  std::vector<cv::Rect2d> boxes;
  long long frames = 0;
  long long people = 0;
  double analytics_cpu = 0;
  bool draining = false;
  for (;;) {
    if (!draining) {
      if (av_read_frame(d.format, d.packet) < 0) {
        draining = true;
        avcodec_send_packet(d.codec, nullptr);
      } else {
        if (d.packet->stream_index == stream) avcodec_send_packet(d.codec, d.packet);
        av_packet_unref(d.packet);
      }
    }
    int received = 0;
    while ((received = avcodec_receive_frame(d.codec, d.decoded)) == 0) {
      const AVFrame* in = d.decoded;
      picture.create(in->height, in->width, CV_8UC3);
      d.scaler = sws_getCachedContext(d.scaler, in->width, in->height,
                                      static_cast<AVPixelFormat>(in->format), in->width, in->height,
                                      AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (d.scaler == nullptr) return 1;
      uint8_t* planes[4] = {picture.data, nullptr, nullptr, nullptr};
      int strides[4] = {static_cast<int>(picture.step), 0, 0, 0};
      sws_scale(d.scaler, in->data, in->linesize, 0, in->height, planes, strides);
      av_frame_unref(d.decoded);

      double sx = 1;
      double sy = 1;
      input = picture;
      if (resize > 0 && resize != picture.cols) {
        const int height =
            std::max(1, static_cast<int>(std::lround(static_cast<double>(picture.rows) * resize /
                                                     picture.cols)));
        cv::resize(picture, input, cv::Size(resize, height), 0, 0,
                   resize < picture.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
        sx = static_cast<double>(picture.cols) / resize;
        sy = static_cast<double>(picture.rows) / height;
      }
      found.clear();
      weights.clear();
      if (input.cols >= hog.winSize.width && input.rows >= hog.winSize.height) {
        hog.detectMultiScale(input, found, weights, kHitThreshold, cv::Size(kWinStride, kWinStride),
                             cv::Size(kPadding, kPadding), kScale, kGroupThreshold);
      }
      const double t0 = ThreadCpuSeconds();
      boxes.clear();
      for (size_t i = 0; i < found.size(); ++i) {
        if (i >= weights.size() || weights[i] < kMinConfidence) continue;
        const cv::Rect& r = found[i];
        const double x0 = std::max(0.0, std::round(r.x * sx));
        const double y0 = std::max(0.0, std::round(r.y * sy));
        const double x1 = std::min<double>(picture.cols, std::round((r.x + r.width) * sx));
        const double y1 = std::min<double>(picture.rows, std::round((r.y + r.height) * sy));
        if (x1 <= x0 || y1 <= y0) continue;
        boxes.emplace_back(x0, y0, x1 - x0, y1 - y0);
      }
      analytics.Update(boxes);
      analytics_cpu += ThreadCpuSeconds() - t0;
      people += static_cast<long long>(boxes.size());
      ++frames;
    }
    if (draining && received != 0) break;
  }
  std::printf("%lld %lld %.6f\n", frames, people, analytics_cpu);
  return 0;
}

// ---------------------------------------------------------------------------
// The series.

struct Figures {
  double wall = 0;
  double cpu = 0;
  long long frames = 0;
  long long people = 0;
  double analytics_cpu = 0;  // the plain side's tracker and region tests
  double fps() const { return wall > 0 ? frames / wall : 0; }
  double cpu_per_frame() const { return frames > 0 ? cpu / frames : 0; }
};

// Runs `runs` children of this binary with `args` each, at once, and adds up
// what they print ("FRAMES PEOPLE ANALYTICS_CPU").
bool RunChildren(const std::vector<std::string>& args, int runs, Figures* out) {
  struct Child {
    pid_t pid = -1;
    int out = -1;
  };
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  std::vector<Child> children;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      ok = false;
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    Child child;
    if (posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
      child.pid = -1;
      ok = false;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    child.out = pipe_fds[0];
    children.push_back(child);
  }
  for (Child& child : children) {
    if (child.pid < 0) {
      close(child.out);
      continue;
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  out->wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out->cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  for (Child& child : children) {
    if (child.pid < 0) continue;
    char text[128] = {0};
    const ssize_t got = read(child.out, text, sizeof(text) - 1);
    close(child.out);
    long long frames = 0;
    long long people = 0;
    double analytics = 0;
    if (got <= 0 || std::sscanf(text, "%lld %lld %lf", &frames, &people, &analytics) != 3) {
      ok = false;
      continue;
    }
    out->frames += frames;
    out->people += people;
    out->analytics_cpu += analytics;
  }
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double Lowest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Highest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

int Usage() {
  std::fprintf(stderr,
               "usage: ordalo_vision_people [--video FILE] [--frames N] [--resize W] "
               "[--rounds N] [--opencv-threads N|default] [--quick] [--verbose] [STREAMS ...]\n");
  return 2;
}

int Main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "pipeline") == 0) {
    return RunPipeline(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 4 && std::strcmp(argv[1], "plain") == 0) {
    return RunPlain(argv[2], std::atoi(argv[3]));
  }
  std::string video = "data/vtest.avi";
  int frames = 40;
  int resize = 480;
  int rounds = 5;
  bool verbose = false;
  std::string opencv_threads = "1";
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--video" && i + 1 < argc) {
      video = argv[++i];
    } else if (arg == "--frames" && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--resize" && i + 1 < argc) {
      resize = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--opencv-threads" && i + 1 < argc) {
      opencv_threads = argv[++i];
      if (opencv_threads != "default" && std::atoi(opencv_threads.c_str()) < 1) return Usage();
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--quick") {
      rounds = 1;
      frames = 3;
      counts = {1, 2};
    } else if (std::atoi(arg.c_str()) > 0) {
      counts.push_back(std::atoi(arg.c_str()));
    } else {
      return Usage();
    }
  }
  if (counts.empty()) counts = {1, 16};
  if (access(video.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "ordalo_vision_people: no video at %s (scripts/fetch-vtest.sh %s)\n",
                 video.c_str(), video.c_str());
    return 1;
  }
  const std::string clip = "vision_people_" + std::to_string(frames) + ".avi";
  const std::string cut = "ffmpeg -nostdin -loglevel error -y -i '" + video + "' -frames:v " +
                          std::to_string(frames) + " -c copy '" + clip + "'";
  if (std::system(cut.c_str()) != 0) {
    std::fprintf(stderr, "ordalo_vision_people: cannot cut %s with ffmpeg\n", video.c_str());
    return 1;
  }
  // Children run with one OpenCV thread per worker (the library's default)
  // unless asked otherwise; the plain processes read the same variable.
  setenv("ORDALO_OPENCV_THREADS", opencv_threads.c_str(), 1);
  std::printf(
      "%s: %d frames per stream, resize %d, OpenCV threads %s, %d rounds A B A B; medians, "
      "ratio ours/plain [lowest, highest]\n",
      clip.c_str(), frames, resize, opencv_threads.c_str(), rounds);
  std::printf("%7s %9s %9s %22s %11s %11s %22s %9s\n", "streams", "ours fps", "plain fps",
              "fps ratio", "ours cpu/f", "plain cpu/f", "cpu/frame ratio", "analytics");
  bool all_ok = true;
  for (int streams : counts) {
    std::vector<double> fps_ours, fps_plain, cpu_ours, cpu_plain, fps_ratio, cpu_ratio, share;
    for (int r = 0; r < rounds; ++r) {
      Figures a, b;
      if (!RunChildren({"pipeline", clip, std::to_string(streams), std::to_string(resize)}, 1,
                       &a) ||
          !RunChildren({"plain", clip, std::to_string(resize)}, streams, &b)) {
        std::fprintf(stderr, "ordalo_vision_people: a run failed\n");
        return 1;
      }
      if (a.frames != b.frames || a.people != b.people) {
        std::fprintf(stderr,
                     "ordalo_vision_people: %d streams: the pipeline saw %lld frames and %lld "
                     "people, the plain processes %lld and %lld\n",
                     streams, a.frames, a.people, b.frames, b.people);
        all_ok = false;
      }
      if (verbose) {
        std::fprintf(stderr,
                     "%d streams, round %d: ours %.2f frames/s %.4f CPU s/frame (%.1f s), plain "
                     "%.2f frames/s %.4f CPU s/frame (%.1f s)\n",
                     streams, r + 1, a.fps(), a.cpu_per_frame(), a.wall, b.fps(), b.cpu_per_frame(),
                     b.wall);
      }
      fps_ours.push_back(a.fps());
      fps_plain.push_back(b.fps());
      cpu_ours.push_back(a.cpu_per_frame());
      cpu_plain.push_back(b.cpu_per_frame());
      fps_ratio.push_back(a.fps() / b.fps());
      cpu_ratio.push_back(a.cpu_per_frame() / b.cpu_per_frame());
      share.push_back(b.cpu > 0 ? b.analytics_cpu / b.cpu : 0);
    }
    char fps_text[64];
    char cpu_text[64];
    std::snprintf(fps_text, sizeof(fps_text), "%.3f [%.3f, %.3f]", Median(fps_ratio),
                  Lowest(fps_ratio), Highest(fps_ratio));
    std::snprintf(cpu_text, sizeof(cpu_text), "%.3f [%.3f, %.3f]", Median(cpu_ratio),
                  Lowest(cpu_ratio), Highest(cpu_ratio));
    std::printf("%7d %9.2f %9.2f %22s %11.4f %11.4f %22s %8.3f%%\n", streams, Median(fps_ours),
                Median(fps_plain), fps_text, Median(cpu_ours), Median(cpu_plain), cpu_text,
                100 * Median(share));
    std::fflush(stdout);
  }
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace ordalo

int main(int argc, char** argv) { return ordalo::Main(argc, argv); }
