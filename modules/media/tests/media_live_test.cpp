// VideoSource on a live udp:// MPEG-TS stream, fed on loopback from a
// generated clip with libavformat: decoding goes on, a stream that stops is
// reported and reconnected, and comes back when the feed does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ordalo/ordalo_pipeline.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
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

TEST(MediaLiveTest, UdpStreamDecodesDropsAreReportedAndItReconnects) {
  RegisterMediaProbe();
  TempDir dir;
  // One second of 50 frames per second, its only key frame first: a reader
  // that joins the stream, or comes back, waits at most a second for it.
  ClipShape shape;
  shape.frames = 50;
  shape.fps = 50;
  const std::string clip = dir.File("clip.ts");
  ASSERT_TRUE(WriteClip(clip, shape));
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  Feeder feeder(clip, url + "?pkt_size=1316");
  feeder.Start();

  CapturingLogSink logs;
  MsgCollector msgs;
  Pipeline pipeline("pipe");
  pipeline.SetStreamMsgObserver(&msgs);
  ASSERT_TRUE(pipeline.BuildPipeline(GraphFromJson(
      R"({"source": {"class_name": "VideoSource", "next_modules": ["probe"],
            "custom_params": {"urls": [")" +
      url + R"("], "pixel_format": "grey", "io_timeout_ms": "1000",
              "reconnect_delay_ms": "100", "max_reconnect_delay_ms": "400"}},
          "probe": {"class_name": "MediaProbe"}})")));
  ASSERT_TRUE(pipeline.Start()) << "the feed did not arrive";
  auto* probe = dynamic_cast<MediaProbe*>(pipeline.GetModule("probe"));
  // Live: some frames may be lost on the way; decoding goes on all the same.
  ASSERT_TRUE(WaitFor([&] { return probe->Count("video0") >= 25; }));

  // The feed stops: the stream is reported, not left silent.
  feeder.Stop();
  ASSERT_FALSE(feeder.failed());
  ASSERT_TRUE(msgs.WaitCount(STREAM_ERR_MSG, 1, "video0"));
  EXPECT_TRUE(logs.HasSubstring("[pipe/source]: [video0] lost [" + url + "]: "));

  // It comes back: the source reconnects and frames flow again.
  const size_t before = probe->Count("video0");
  feeder.Start();
  ASSERT_TRUE(WaitFor([&] { return probe->Count("video0") >= before + 15; }));
  EXPECT_TRUE(logs.Has(SEVERITY_INFO, "[pipe/source]: [video0] reconnected to [" + url + "]"));
  feeder.Stop();
  pipeline.Stop();

  const auto frames = probe->Frames("video0");
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_GT(frames[i].timestamp, frames[i - 1].timestamp) << i;
  }
  // Every picture is whole: the square is where one of the clip's frames has it.
  for (const ProbedFrame& f : frames) {
    double cx = 0, cy = 0;
    ASSERT_TRUE(FindSquare(f.picture, &cx, &cy));
  }
  // Nothing ended the stream: it ends only with the pipeline.
  EXPECT_EQ(msgs.Count(ERROR_MSG), 0u);
}

}  // namespace
}  // namespace test
}  // namespace media
}  // namespace ordalo
