// Scenario g: one log statement that the filter discards, one that reaches a
// sink that drops it, and one that goes to the log file; against spdlog with
// a level it filters out, a null sink, and sync and async file loggers.
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_common.h"

namespace ordalo {
namespace bench {
namespace {

// Drops every record it receives.
class NullSink : public LogSink {
 public:
  void Send(LogSeverity, const char*, const char*, int, const struct tm*, int, const char*,
            size_t) override {}
};

// A fresh folder for log files, removed with everything in it at the end.
class LogFolder {
 public:
  LogFolder() {
    char pattern[] = "/tmp/ordalo_bench_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~LogFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The library's lines must not reach the terminal while the file and sink
// cases run; the flags are put back afterwards.
class QuietStderr {
 public:
  QuietStderr() : saved_(FLAGS_log_to_stderr) { FLAGS_log_to_stderr = false; }
  ~QuietStderr() { FLAGS_log_to_stderr = saved_; }

 private:
  bool saved_;
};

void BM_OursDiscarded(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state)
    LOGD(CORE) << "frame " << i++ << " of stream "
               << "stream-0";
  benchmark::DoNotOptimize(i);
}

// The same with a single operand: what a statement costs before its operands.
void BM_OursDiscardedShort(benchmark::State& state) {
  for (auto _ : state) LOGD(CORE) << "frame";
}

void BM_OursToSink(benchmark::State& state) {
  QuietStderr quiet;
  NullSink sink;
  AddLogSink(&sink);
  int64_t i = 0;
  for (auto _ : state)
    LOGI(CORE) << "frame " << i++ << " of stream "
               << "stream-0";
  RemoveLogSink(&sink);
}

void BM_OursToFile(benchmark::State& state) {
  QuietStderr quiet;
  LogFolder folder;
  const bool saved_to_file = FLAGS_log_to_file;
  FLAGS_log_to_file = true;
  InitOrdaloLogging(folder.path().c_str());
  int64_t i = 0;
  for (auto _ : state)
    LOGI(CORE) << "frame " << i++ << " of stream "
               << "stream-0";
  // The writer drains the queue outside the timed loop, as spdlog's async
  // thread does below.
  ShutdownOrdaloLogging();
  FLAGS_log_to_file = saved_to_file;
}

void BM_SpdlogDiscarded(benchmark::State& state) {
  auto logger =
      std::make_shared<spdlog::logger>("discard", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  int64_t i = 0;
  for (auto _ : state) logger->debug("frame {} of stream {}", i++, "stream-0");
  benchmark::DoNotOptimize(i);
}

void BM_SpdlogDiscardedShort(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("discard_short",
                                                 std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  for (auto _ : state) logger->debug("frame");
}

void BM_SpdlogToNullSink(benchmark::State& state) {
  auto logger =
      std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  int64_t i = 0;
  for (auto _ : state) logger->info("frame {} of stream {}", i++, "stream-0");
}

void BM_SpdlogToFileSync(benchmark::State& state) {
  LogFolder folder;
  auto logger = std::make_shared<spdlog::logger>(
      "file_sync", std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder.path() + "/s.log"));
  int64_t i = 0;
  for (auto _ : state) logger->info("frame {} of stream {}", i++, "stream-0");
  logger->flush();
}

void BM_SpdlogToFileAsync(benchmark::State& state) {
  LogFolder folder;
  {
    // Blocks the caller when the queue is full, as spdlog does by default.
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>(
        "file_async", std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder.path() + "/a.log"),
        pool);
    int64_t i = 0;
    for (auto _ : state) logger->info("frame {} of stream {}", i++, "stream-0");
    logger->flush();
  }
}

}  // namespace

void RegisterLoggingBenchmarks(char letter) {
  if (letter != 'g') return;
  benchmark::RegisterBenchmark("g_log_discarded/ordalo", BM_OursDiscarded)->UseRealTime();
  benchmark::RegisterBenchmark("g_log_discarded/spdlog", BM_SpdlogDiscarded)->UseRealTime();
  benchmark::RegisterBenchmark("g_log_discarded_one_operand/ordalo", BM_OursDiscardedShort)
      ->UseRealTime();
  benchmark::RegisterBenchmark("g_log_discarded_one_operand/spdlog", BM_SpdlogDiscardedShort)
      ->UseRealTime();
  benchmark::RegisterBenchmark("g_log_to_dropping_sink/ordalo", BM_OursToSink)->UseRealTime();
  benchmark::RegisterBenchmark("g_log_to_dropping_sink/spdlog", BM_SpdlogToNullSink)->UseRealTime();
  benchmark::RegisterBenchmark("g_log_to_file/ordalo", BM_OursToFile)->UseRealTime();
  benchmark::RegisterBenchmark("g_log_to_file/spdlog_sync", BM_SpdlogToFileSync)->UseRealTime();
  benchmark::RegisterBenchmark("g_log_to_file/spdlog_async", BM_SpdlogToFileAsync)->UseRealTime();
}

}  // namespace bench
}  // namespace ordalo
