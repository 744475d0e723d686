// ordalo_media_decode: decoding throughput of VideoSource beside FFmpeg's own
// command line, wall time and CPU time side by side, in rounds A B A B:
//   A  one pipeline, VideoSource with STREAMS copies of the clip (one decoder
//      thread each, decoder_threads 1) -> a pass-through module
//   B  STREAMS processes of `ffmpeg -threads 1 -i CLIP -f null -` at once
//
//   ordalo_media_decode [--clip FILE] [--format grey|bgr] [--rounds N] [--quick] [STREAMS ...]
//
// --quick: one round of one stream, so that the binary cannot rot (its
// figures then mean nothing). Without --clip it makes a 640x480 H.264 clip of
// 500 frames with the ffmpeg command, in the working folder (media_clip.mp4).
// STREAMS defaults to 1 4 16. Prints, per stream count, frames per second of
// both, their ratio (ours / ffmpeg) and CPU seconds per 1000 frames; the best
// of the rounds counts.
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace ordalo {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; }

double CpuSeconds(int who) {
  rusage usage;
  getrusage(who, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

class DecodePass : public Module {
 public:
  explicit DecodePass(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override { return 0; }
};

class EosCounter : public StreamMsgObserver {
 public:
  void Update(const StreamMsg& msg) override {
    if (msg.type == EOS_MSG) ++ended;
  }
  std::atomic<int> ended{0};
};

struct Figures {
  double wall = 0;
  double cpu = 0;
  int64_t frames = 0;
  double fps() const { return wall > 0 ? frames / wall : 0; }
  double cpu_per_1000() const { return frames > 0 ? cpu * 1000 / frames : 0; }
};

bool Ours(const std::string& clip, const std::string& format, int streams, Figures* out) {
  std::string urls;
  for (int i = 0; i < streams; ++i) urls += std::string(i ? ", " : "") + "\"" + clip + "\"";
  const std::string json = R"({"source": {"class_name": "VideoSource", "next_modules": ["pass"],
      "custom_params": {"urls": [)" +
                           urls + R"(], "pixel_format": ")" + format +
                           R"("}}, "pass": {"class_name": "DecodePass", "parallelism": )" +
                           std::to_string(std::min(streams, 4)) + "}}";
  ODGraphConfig config;
  if (!config.ParseByJSONStr(json)) return false;
  EosCounter eos;
  std::atomic<int64_t> frames{0};
  Pipeline pipeline("decode");
  pipeline.SetStreamMsgObserver(&eos);
  pipeline.SetFrameDoneCallback([&](std::shared_ptr<ODFrameInfo> f) {
    if (!f->IsEos()) ++frames;
  });
  if (!pipeline.BuildPipeline(config)) return false;
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  if (!pipeline.Start()) return false;
  while (eos.ended.load() < streams) usleep(1000);
  out->wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out->cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  pipeline.Stop();
  out->frames = frames.load();
  return true;
}

bool Peer(const std::string& clip, int streams, int64_t frames_per_clip, Figures* out) {
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  std::vector<pid_t> children;
  for (int i = 0; i < streams; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-i",
             clip.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  out->wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out->cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  out->frames = frames_per_clip * streams;
  return ok;
}

int Main(int argc, char** argv) {
  std::string clip;
  std::string format = "grey";
  int rounds = 2;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--clip" && i + 1 < argc) {
      clip = argv[++i];
    } else if (arg == "--format" && i + 1 < argc) {
      format = argv[++i];
    } else if (arg == "--quick") {
      rounds = 1;
      counts = {1};
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::atoi(arg.c_str()) > 0) {
      counts.push_back(std::atoi(arg.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: ordalo_media_decode [--clip FILE] [--format grey|bgr] [--rounds N] "
                   "[--quick] [STREAMS ...]\n");
      return 2;
    }
  }
  if (counts.empty()) counts = {1, 4, 16};
  if (clip.empty()) {
    clip = "media_clip.mp4";
    if (access(clip.c_str(), R_OK) != 0 &&
        std::system("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x480:rate=25 "
                    "-frames:v 500 -c:v libx264 -pix_fmt yuv420p media_clip.mp4") != 0) {
      std::fprintf(stderr, "ordalo_media_decode: cannot make the clip with ffmpeg\n");
      return 1;
    }
  }
  ModuleFactory::Instance()->Register("DecodePass",
                                      [](const std::string& name) { return new DecodePass(name); });
  // One run to count the clip's frames (and to warm the file cache).
  Figures once;
  if (!Ours(clip, format, 1, &once) || once.frames == 0) {
    std::fprintf(stderr, "ordalo_media_decode: VideoSource could not decode %s\n", clip.c_str());
    return 1;
  }
  std::printf("clip %s, %lld frames, %s output, best of %d rounds A B A B\n", clip.c_str(),
              static_cast<long long>(once.frames), format.c_str(), rounds);
  std::printf("%8s %12s %12s %7s %14s %14s\n", "streams", "ours fps", "ffmpeg fps", "ratio",
              "ours cpu/1k", "ffmpeg cpu/1k");
  for (int streams : counts) {
    Figures best_ours, best_peer;
    for (int r = 0; r < rounds; ++r) {
      Figures a, b;
      if (!Ours(clip, format, streams, &a) || !Peer(clip, streams, once.frames, &b)) return 1;
      if (a.fps() > best_ours.fps()) best_ours = a;
      if (b.fps() > best_peer.fps()) best_peer = b;
    }
    std::printf("%8d %12.0f %12.0f %7.2f %14.2f %14.2f\n", streams, best_ours.fps(),
                best_peer.fps(), best_ours.fps() / best_peer.fps(), best_ours.cpu_per_1000(),
                best_peer.cpu_per_1000());
  }
  return 0;
}

}  // namespace
}  // namespace ordalo

int main(int argc, char** argv) { return ordalo::Main(argc, argv); }
