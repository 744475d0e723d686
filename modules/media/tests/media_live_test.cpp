// VideoSource on live URLs: a udp:// MPEG-TS stream fed on loopback from a
// generated clip with libavformat, and a tcp:// port nobody listens on.
// Decoding goes on, a stream that stops or is not up yet is reported and
// retried, comes back when the feed does, and every wait ends on Stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/ordalo_pipeline.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_test_util.h"
#include "test_modules.h"
#include "test_util.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace ordalo {
namespace media {
namespace test {
namespace {

using ordalo::test::CapturingLogSink;
using ordalo::test::GraphFromJson;
using ordalo::test::MsgCollector;
using ordalo::test::TempDir;
using ordalo::test::WaitFor;

// A port on 127.0.0.1 that was free a moment ago, of a socket of `type`
// (SOCK_DGRAM or SOCK_STREAM); nobody listens there.
int FreeLoopbackPort(int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

int FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }
int FreeTcpPort() { return FreeLoopbackPort(SOCK_STREAM); }

// Sends a clip over and over as an MPEG-TS stream to `url`, paced by its time
// stamps, on its own thread, until Stop (or its destruction).
class Feeder {
 public:
  Feeder(const std::string& clip, const std::string& url) : clip_(clip), url_(url) {}
  ~Feeder() { Stop(); }

  void Start() {
    stop_.store(false);
    failed_.store(false);
    thread_ = std::thread([this] { failed_.store(!Run()); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_.load(); }
  int64_t sent() const { return sent_.load(); }

 private:
  bool Run() {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, clip_.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(in, nullptr) >= 0;
    AVFormatContext* out = nullptr;
    ok = ok && avformat_alloc_output_context2(&out, nullptr, "mpegts", url_.c_str()) >= 0;
    AVStream* stream = ok ? avformat_new_stream(out, nullptr) : nullptr;
    ok = stream != nullptr &&
         avcodec_parameters_copy(stream->codecpar, in->streams[0]->codecpar) >= 0;
    if (ok) stream->codecpar->codec_tag = 0;
    ok = ok && avio_open(&out->pb, url_.c_str(), AVIO_FLAG_WRITE) >= 0;
    ok = ok && avformat_write_header(out, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    const AVRational tb = in->streams[0]->time_base;
    const auto start = std::chrono::steady_clock::now();
    int64_t offset = 0, last = 0;
    while (ok && !stop_.load()) {
      const int ret = av_read_frame(in, packet);
      if (ret == AVERROR_EOF) {
        // Once more from the start, time stamps going on.
        offset = last + av_rescale_q(1, AVRational{1, 50}, tb);
        ok = av_seek_frame(in, 0, 0, AVSEEK_FLAG_BACKWARD) >= 0;
        continue;
      }
      if (ret < 0) break;
      if (packet->pts != AV_NOPTS_VALUE) packet->pts += offset;
      if (packet->dts != AV_NOPTS_VALUE) packet->dts += offset;
      last = std::max(last, packet->pts);
      const auto due =
          start + std::chrono::microseconds(av_rescale_q(packet->dts, tb, AVRational{1, 1000000}));
      std::this_thread::sleep_until(due);
      av_packet_rescale_ts(packet, tb, stream->time_base);
      packet->stream_index = 0;
      ok = av_interleaved_write_frame(out, packet) >= 0;
      ++sent_;
    }
    av_packet_free(&packet);
    if (out != nullptr) {
      if (out->pb != nullptr) {
        av_write_trailer(out);
        avio_closep(&out->pb);
      }
      avformat_free_context(out);
    }
    avformat_close_input(&in);
    return ok;
  }

  const std::string clip_;
  const std::string url_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> sent_{0};
};

using State = frames::StreamHealth::State;

// One second of 50 frames per second, its only key frame first: a reader
// that joins the stream, or comes back, waits at most a second for it.
std::string WriteLiveClip(const TempDir& dir) {
  ClipShape shape;
  shape.frames = 50;
  shape.fps = 50;
  const std::string clip = dir.File("clip.ts");
  return WriteClip(clip, shape) ? clip : std::string();
}

// A pipeline "pipe" of VideoSource "source" (with `params`) -> MediaProbe "probe".
class LivePipeline {
 public:
  explicit LivePipeline(const std::string& params) : pipeline_("pipe") {
    RegisterMediaProbe();
    pipeline_.SetStreamMsgObserver(&msgs_);
    built_ = pipeline_.BuildPipeline(GraphFromJson(
        R"({"source": {"class_name": "VideoSource", "next_modules": ["probe"],
              "custom_params": )" +
        params + R"(}, "probe": {"class_name": "MediaProbe"}})"));
  }
  bool built() const { return built_; }
  Pipeline& pipeline() { return pipeline_; }
  MsgCollector& msgs() { return msgs_; }
  MediaProbe* probe() { return dynamic_cast<MediaProbe*>(pipeline_.GetModule("probe")); }
  std::vector<frames::StreamHealth> Health() {
    auto* status = dynamic_cast<frames::ModuleStatus*>(pipeline_.GetModule("source"));
    return status != nullptr ? status->GetStreamHealth() : std::vector<frames::StreamHealth>{};
  }

 private:
  MsgCollector msgs_;  // outlives the pipeline that reports to it
  Pipeline pipeline_;
  bool built_ = false;
};

// The WARNING of MEDIA that starts with `prefix`, or "" when none came.
std::string WarningStartingWith(const CapturingLogSink& logs, const std::string& prefix) {
  for (const std::string& m : logs.Messages(SEVERITY_WARNING, "MEDIA")) {
    if (m.rfind(prefix, 0) == 0) return m;
  }
  return "";
}

// "<prefix>N.N s" with a duration of at least `at_least` seconds.
void ExpectOutage(const std::string& message, const std::string& prefix, double at_least) {
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  ASSERT_GE(message.size(), prefix.size() + 2) << message;
  EXPECT_EQ(message.substr(message.size() - 2), " s") << message;
  EXPECT_GE(std::stod(message.substr(prefix.size())), at_least) << message;
}

TEST(MediaLiveTest, UdpStreamDecodesDropsAreReportedAndItReconnects) {
  TempDir dir;
  const std::string clip = WriteLiveClip(dir);
  ASSERT_FALSE(clip.empty());
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  Feeder feeder(clip, url + "?pkt_size=1316");
  feeder.Start();

  CapturingLogSink logs;
  // The outage lasts at least the silence and the first wait: two seconds.
  LivePipeline live(R"({"urls": [")" + url + R"("], "pixel_format": "grey",
                        "io_timeout_ms": "1000", "reconnect_delay_ms": "1000",
                        "max_reconnect_delay_ms": "2000"})");
  ASSERT_TRUE(live.built());
  ASSERT_TRUE(live.pipeline().Start());
  MediaProbe* probe = live.probe();
  // Live: some frames may be lost on the way; decoding goes on all the same.
  ASSERT_TRUE(WaitFor([&] { return probe->Count("video0") >= 25; }));
  EXPECT_EQ(live.Health()[0].state, State::kRunning);

  // The feed stops: the stream is reported with what happened, not left silent.
  feeder.Stop();
  ASSERT_FALSE(feeder.failed());
  ASSERT_TRUE(live.msgs().WaitCount(STREAM_ERR_MSG, 1, "video0"));
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[pipe/source]: [video0] lost [" + url +
                                             "]: no data for 1000 ms; reconnecting in 1000 ms"));
  EXPECT_FALSE(logs.HasSubstring("Immediate exit requested"));
  auto health = live.Health();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].state, State::kReconnecting);
  EXPECT_EQ(health[0].reconnects, 0u);
  EXPECT_EQ(health[0].last_error, "no data for 1000 ms");

  // It comes back: the source reconnects, says after how long, and frames flow again.
  const size_t before = probe->Count("video0");
  feeder.Start();
  ASSERT_TRUE(WaitFor([&] { return probe->Count("video0") >= before + 15; }));
  const std::string back = "[pipe/source]: [video0] reconnected to [" + url + "] after ";
  ExpectOutage(WarningStartingWith(logs, back), back, 2.0);
  health = live.Health();
  EXPECT_EQ(health[0].state, State::kRunning);
  EXPECT_EQ(health[0].reconnects, 1u);
  feeder.Stop();
  live.pipeline().Stop();
  EXPECT_EQ(live.Health()[0].state, State::kEnded);

  const auto frames = probe->Frames("video0");
  double widest = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_GT(frames[i].timestamp, frames[i - 1].timestamp) << i;
    widest = std::max(widest, frames[i].picture.Seconds() - frames[i - 1].picture.Seconds());
  }
  // The time stamps show the outage (two seconds at least, less what the
  // decoder lagged behind the feed), where frames are 20 ms apart.
  EXPECT_GE(widest, 1.0);
  // Every picture is whole: the square is where one of the clip's frames has it.
  for (const ProbedFrame& f : frames) {
    double cx = 0, cy = 0;
    ASSERT_TRUE(FindSquare(f.picture, &cx, &cy));
  }
  // Nothing ended the stream: it ends only with the pipeline.
  EXPECT_EQ(live.msgs().Count(ERROR_MSG), 0u);
  EXPECT_EQ(live.msgs().Count(EOS_MSG), 0u);
}

TEST(MediaLiveTest, AUdpStreamThatIsNotUpAtStartIsRetriedAndDelaysNoOther) {
  TempDir dir;
  const std::string clip = WriteLiveClip(dir);
  ASSERT_FALSE(clip.empty());
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  CapturingLogSink logs;
  LivePipeline live(R"({"urls": [")" + url + R"(", ")" + clip + R"("], "pixel_format": "grey",
                        "open_timeout_ms": "500", "reconnect_delay_ms": "100",
                        "max_reconnect_delay_ms": "400"})");
  ASSERT_TRUE(live.built());
  ASSERT_TRUE(live.pipeline().Start());
  MediaProbe* probe = live.probe();
  // The file beside it runs to its end meanwhile.
  ASSERT_TRUE(live.msgs().WaitCount(EOS_MSG, 1, "video1"));
  EXPECT_EQ(probe->Count("video1"), 50u);
  ASSERT_TRUE(live.msgs().WaitCount(STREAM_ERR_MSG, 2, "video0"));
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[pipe/source]: [video0] cannot open [" + url +
                                             "]: not up within 500 ms; retrying in 100 ms"));
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING, "[pipe/source]: [video0] cannot open [" + url +
                                             "]: not up within 500 ms; retrying in 200 ms"));
  auto health = live.Health();
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0].state, State::kReconnecting);
  EXPECT_EQ(health[0].last_error, "not up within 500 ms");
  EXPECT_EQ(health[1].state, State::kEnded);

  // The sender starts: so does the stream.
  Feeder feeder(clip, url + "?pkt_size=1316");
  feeder.Start();
  ASSERT_TRUE(WaitFor([&] { return probe->Count("video0") >= 10; }));
  const std::string up = "[pipe/source]: [video0] connected to [" + url + "] after ";
  ExpectOutage(WarningStartingWith(logs, up), up, 0.5);
  health = live.Health();
  EXPECT_EQ(health[0].state, State::kRunning);
  EXPECT_EQ(health[0].reconnects, 1u);
  EXPECT_EQ(health[0].last_error, "not up within 500 ms");
  feeder.Stop();
  live.pipeline().Stop();
  EXPECT_EQ(live.msgs().Count(EOS_MSG, "video0"), 0u);
}

TEST(MediaLiveTest, ARefusedConnectionIsRetriedUpToMaxReconnectsThenTheStreamFails) {
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  CapturingLogSink logs;
  LivePipeline live(R"({"urls": [")" + url + R"("], "reconnect_delay_ms": "50",
                        "max_reconnects": "2"})");
  ASSERT_TRUE(live.built());
  ASSERT_TRUE(live.pipeline().Start());
  ASSERT_TRUE(live.msgs().WaitCount(EOS_MSG, 1, "video0"));
  // Each failure is a stream error with the socket's reason.
  ASSERT_TRUE(live.msgs().WaitCount(STREAM_ERR_MSG, 3, "video0"));
  live.pipeline().Stop();
  const std::string head = "[pipe/source]: [video0] cannot open [" + url + "]: Connection refused";
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING, head + "; retrying in 50 ms"));
  EXPECT_TRUE(logs.Has(SEVERITY_WARNING, head + "; retrying in 100 ms"));
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[pipe/source]: [video0] gave up on [" + url +
                                           "] after 2 reconnects: Connection refused"));
  EXPECT_EQ(live.msgs().Count(STREAM_ERR_MSG, "video0"), 3u);
  const auto health = live.Health();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].state, State::kFailed);
  EXPECT_EQ(health[0].reconnects, 0u);
  EXPECT_EQ(health[0].last_error, "Connection refused");
}

TEST(MediaLiveTest, StopEndsEveryWaitPromptly) {
  TempDir dir;
  const std::string clip = WriteLiveClip(dir);
  ASSERT_FALSE(clip.empty());
  const int udp = FreeUdpPort();
  const int tcp = FreeTcpPort();
  ASSERT_GT(udp, 0);
  ASSERT_GT(tcp, 0);
  const std::string udp_url = "udp://127.0.0.1:" + std::to_string(udp);
  const std::string tcp_url = "tcp://127.0.0.1:" + std::to_string(tcp);
  struct Case {
    const char* wait;
    std::string params;
    bool feed;      // frames come first, then the feed stops
    bool reported;  // a stream error comes before Stop
    State state;    // the stream's health after Stop
  };
  // Each wait would last a minute.
  const Case cases[] = {
      {"opening", R"({"urls": [")" + udp_url + R"("], "open_timeout_ms": "60000"})", false, false,
       State::kEnded},
      {"between attempts", R"({"urls": [")" + tcp_url + R"("], "reconnect_delay_ms": "60000"})",
       false, true, State::kReconnecting},
      {"reading", R"({"urls": [")" + udp_url + R"("], "io_timeout_ms": "60000"})", true, false,
       State::kEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    Feeder feeder(clip, udp_url + "?pkt_size=1316");
    if (c.feed) feeder.Start();
    const auto start = std::chrono::steady_clock::now();
    LivePipeline live(c.params);
    ASSERT_TRUE(live.built());
    ASSERT_TRUE(live.pipeline().Start());
    if (c.feed) {
      ASSERT_TRUE(WaitFor([&] { return live.probe()->Count("video0") >= 5; }));
      feeder.Stop();
    }
    if (c.reported) {
      ASSERT_TRUE(live.msgs().WaitCount(STREAM_ERR_MSG, 1, "video0"));
    }
    const auto stopping = std::chrono::steady_clock::now();
    live.pipeline().Stop();
    const auto end = std::chrono::steady_clock::now();
    EXPECT_LT(end - stopping, std::chrono::seconds(30));
    EXPECT_LT(end - start, std::chrono::seconds(45));
    const auto health = live.Health();
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].state, c.state);
    EXPECT_EQ(health[0].reconnects, 0u);
  }
}

}  // namespace
}  // namespace test
}  // namespace media
}  // namespace ordalo
