// MQTT: result messages from MqttPublisher to a subscriber through a local
// mosquitto started by the benchmark, beside libmosquitto publishing the same
// (already built) message text directly. A separate binary, ordalo_bench_mqtt:
// it needs a broker, which the main benchmarks do not.
//
//   ordalo_bench_mqtt [--quick] [--messages=N] [Google Benchmark flags]
//
// One iteration publishes N messages (default 100000; --quick 2000) of about
// 200 bytes and waits until the subscriber has every one; messages/s is N
// over that time. "ordalo" builds each message from a frame's detections in
// Process (the work a pipeline pays per frame); "libmosquitto" calls
// mosquitto_publish with the finished text. The subscriber takes QoS 0 or 1
// like the publisher; the broker queues without limit, so nothing is dropped.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <ordalo/broker/mqtt_publisher.h>
#include <ordalo/broker/result_message.h>
#include <ordalo/ordalo_logging.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_broker.h"

namespace {

int g_messages = 100000;

ordalo::test::MosquittoBroker& Broker() {
  static ordalo::test::MosquittoBroker* broker = [] {
    auto* b = new ordalo::test::MosquittoBroker;
    if (!b->Start()) std::abort();
    return b;
  }();
  return *broker;
}

// The frame every message is built from: one box, a label that brings the
// message to about 200 bytes.
std::shared_ptr<ordalo::ODFrameInfo> MakeFrame(int64_t pts) {
  auto frame = ordalo::ODFrameInfo::Create("cam-0", false, nullptr);
  frame->timestamp = pts;
  ordalo::frames::Detections d;
  d.frame_width = 640;
  d.frame_height = 480;
  d.boxes.push_back({120, 80, 32, 32, std::string(70, 'm'), 0.9f});
  ordalo::frames::kDetections.Put(*frame, d);
  return frame;
}

// Subscribes before the first iteration; each iteration waits for its N.
class Receiver {
 public:
  explicit Receiver(int qos) { ok_ = subscriber_.Subscribe(Broker().port(), "bench/#", qos); }
  bool ok() const { return ok_; }
  bool WaitFor(size_t total) { return subscriber_.WaitCount(total); }

 private:
  ordalo::test::TestSubscriber subscriber_;
  bool ok_ = false;
};

void BM_Ordalo(benchmark::State& state) {
  const int qos = static_cast<int>(state.range(0));
  Receiver receiver(qos);
  ordalo::broker::MqttPublisher publisher("bench");
  if (!receiver.ok() || !publisher.Open({{"port", std::to_string(Broker().port())},
                                         {"qos", std::to_string(qos)},
                                         {"topic", "bench/{stream_id}"},
                                         {"max_pending", std::to_string(g_messages + 1)}})) {
    state.SkipWithError("no broker");
    return;
  }
  std::vector<std::shared_ptr<ordalo::ODFrameInfo>> frames;
  for (int i = 0; i < g_messages; ++i) frames.push_back(MakeFrame(i));
  size_t total = 0;
  for (auto _ : state) {
    for (auto& frame : frames) publisher.Process(frame);
    total += frames.size();
    if (!receiver.WaitFor(total)) {
      state.SkipWithError("messages missing");
      break;
    }
  }
  publisher.Close();
  if (publisher.Lost() != 0) state.SkipWithError("messages lost");
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_Libmosquitto(benchmark::State& state) {
  const int qos = static_cast<int>(state.range(0));
  Receiver receiver(qos);
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  if (!receiver.ok() || mosq == nullptr || mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS ||
      mosquitto_connect(mosq, "127.0.0.1", Broker().port(), 60) != MOSQ_ERR_SUCCESS) {
    state.SkipWithError("no broker");
    if (mosq != nullptr) mosquitto_destroy(mosq);
    return;
  }
  std::vector<std::string> texts;
  for (int i = 0; i < g_messages; ++i) {
    auto frame = MakeFrame(i);
    texts.push_back(
        ordalo::broker::FrameResultMessage(*frame, *ordalo::frames::kDetections.Find(*frame)));
  }
  size_t total = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      mosquitto_publish(mosq, nullptr, "bench/cam-0", static_cast<int>(text.size()), text.data(),
                        qos, false);
    }
    total += texts.size();
    if (!receiver.WaitFor(total)) {
      state.SkipWithError("messages missing");
      break;
    }
  }
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Ordalo)->ArgName("qos")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libmosquitto)
    ->ArgName("qos")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool quick = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strncmp(argv[i], "--messages=", 11) == 0) {
      g_messages = std::atoi(argv[i] + 11);
    } else {
      args.push_back(argv[i]);
    }
  }
  static char min_time[] = "--benchmark_min_time=0.01";
  if (quick) {
    g_messages = 2000;
    args.push_back(min_time);
  }
  // The publisher's log lines would bury the table.
  FLAGS_log_to_stderr = false;
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Broker().Stop();
  return 0;
}
