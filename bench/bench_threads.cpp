// Scenarios a to e written the way a user without a framework would: one
// bounded queue (a mutex and two condition variables) in front of every
// stage, and std::threads that pop, work and push into the next queue.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "peer_frame.h"

namespace ordalo {
namespace bench {
namespace {

// Push waits while the queue is full, Pop while it is empty; Close wakes
// everybody and makes Pop fail once the queue has run dry.
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  void Push(PeerFramePtr frame) {
    // After Close the wait ends whatever the size, so a producer stuck on a full queue gets
    // through and its thread can be joined. Its frame is still appended, even beyond capacity.
    detail::UniqueLock lk(mutex_);
    not_full_.wait(lk.native(), [this]() ORDALO_REQUIRES(mutex_) {
      return items_.size() < capacity_ || closed_;
    });
    items_.push_back(std::move(frame));
    // Unlocking before the notify spares the woken thread from blocking at once on a mutex still
    // held here.
    lk.Unlock();
    not_empty_.notify_one();
  }
  bool Pop(PeerFramePtr* frame) {
    detail::UniqueLock lk(mutex_);
    not_empty_.wait(lk.native(),
                    [this]() ORDALO_REQUIRES(mutex_) { return !items_.empty() || closed_; });
    // The wait has ended, so empty here implies closed. Frames queued before Close are still
    // handed out first, and false tells a worker to leave its loop.
    if (items_.empty()) return false;
    *frame = std::move(items_.front());
    items_.pop_front();
    lk.Unlock();
    not_full_.notify_one();
    return true;
  }
  void Close() {
    {
      // The flag changes under the mutex so that a thread between testing its condition and going
      // to sleep cannot miss the notify that follows.
      std::lock_guard<std::mutex> lk(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<PeerFramePtr> items_ ORDALO_GUARDED_BY(mutex_);
  bool closed_ ORDALO_GUARDED_BY(mutex_) = false;
};

// A queue and the threads that serve it.
class Stage {
 public:
  // Capacity grows with the workers: 4 of them share one queue of 4 * kQueueSize. Threads start in
  // the constructor body, once queue_ and body_ exist, and they keep `this`, so a Stage must stay
  // at its address. With several workers body_ runs concurrently and has to allow that.
  Stage(int workers, std::function<void(PeerFramePtr)> body)
      : queue_(kQueueSize * workers), body_(std::move(body)) {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        PeerFramePtr frame;
        while (queue_.Pop(&frame)) body_(std::move(frame));
      });
    }
  }
  // Workers empty the queue before they exit, so body_ may still run during this destructor.
  // Whatever it pushes to or calls must outlive the stage.
  ~Stage() {
    queue_.Close();
    for (std::thread& t : threads_) t.join();
  }
  void Push(PeerFramePtr frame) { queue_.Push(std::move(frame)); }

 private:
  BoundedQueue queue_;
  std::function<void(PeerFramePtr)> body_;
  std::vector<std::thread> threads_;
};

// `stages` pass-through stages in a row with `workers` threads each; the last
// one calls `done` (and spends `last_work` first).
class Chain {
 public:
  // `done` runs on the last stage's worker threads, at the same time on several of them if workers
  // > 1. At least one stage is needed, as front() reads the first element.
  Chain(int stages, int workers, std::function<void()> done,
        std::chrono::nanoseconds last_work = std::chrono::nanoseconds(0)) {
    // Built from the end so that each stage can name its successor; destroyed
    // from the front (reverse order of construction would stop the last first).
    stages_.resize(stages);
    // With 4 stages i runs 3, 2, 1, 0: stage 3 gets `done`, then stage 2 takes a pointer to stage
    // 3, and so on to the front.
    for (int i = stages - 1; i >= 0; --i) {
      if (i == stages - 1) {
        stages_[i].reset(new Stage(workers, [done, last_work](PeerFramePtr) {
          if (last_work.count() > 0) BusyWork(last_work);
          done();
        }));
      } else {
        Stage* next = stages_[i + 1].get();
        stages_[i].reset(new Stage(workers, [next](PeerFramePtr f) { next->Push(std::move(f)); }));
      }
    }
  }
  ~Chain() {
    // Each reset drains and joins one stage while its successor still accepts frames, so queued
    // frames reach `done` instead of being lost.
    for (auto& stage : stages_) stage.reset();
  }
  Stage* front() { return stages_.front().get(); }

 private:
  std::vector<std::unique_ptr<Stage>> stages_;
};

struct Feeds {
  explicit Feeds(int n) : next(n, 0) {
    for (int i = 0; i < n; ++i) ids.push_back("stream-" + std::to_string(i));
  }
  std::vector<std::string> ids;
  std::vector<int64_t> next;  // entry i is used by feeder i only
};

// `latch` must be the one that the end of the chain behind `entry` completes, once per frame;
// otherwise the wait below does not match the frames sent.
void Pump(benchmark::State& state, Stage* entry, Latch* latch, int streams, int frames,
          bool loaded = false) {
  Crew crew(streams);
  Feeds feeds(streams);
  std::unique_ptr<CompetingLoad> load(loaded ? new CompetingLoad() : nullptr);
  RunMeter meter;
  for (auto _ : state) {
    meter.Start();
    // Set before the first push, since a frame may complete while the feeders are still sending.
    latch->Reset(frames);
    crew.Run([&](int i) {
      for (int n = ShareOf(frames, streams, i); n > 0; --n) {
        // next[i] carries on across iterations, so a stream's timestamps keep rising for the whole
        // run.
        entry->Push(MakePeerFrame(feeds.ids[i], feeds.next[i]++, static_cast<uint32_t>(i)));
      }
    });
    latch->Wait();
    meter.Stop(frames);
  }
  meter.Report(state);
}

void BM_Chain(benchmark::State& state) {
  Latch latch;
  // Declared after the latch and so destroyed before it: the workers are joined while the latch
  // they call still exists.
  Chain chain(4, 1, [&latch] { latch.Complete(); });
  Pump(state, chain.front(), &latch, 1, Sizes().frames_per_iteration);
}

void BM_ChainParallel(benchmark::State& state) {
  Latch latch;
  // Four workers pop from the same queue, so frames of one stream can overtake each other here.
  Chain chain(4, 4, [&latch] { latch.Complete(); });
  Pump(state, chain.front(), &latch, 8, Sizes().frames_per_iteration);
}

void BM_BackPressure(benchmark::State& state) {
  Latch latch;
  Chain chain(
      1, 1, [&latch] { latch.Complete(); }, kSlowWork);
  Pump(state, chain.front(), &latch, 1, Sizes().slow_frames_per_iteration);
  // Looked up with count first, because operator[] would insert a zero counter if the report had
  // set none.
  if (state.counters.count(kFps) != 0) {
    state.counters[kCapacityShare] = state.counters[kFps] / SlowModuleCapacity();
  }
}

void BM_FanOut(benchmark::State& state) {
  Latch latch;
  std::unique_ptr<Stage> join(new Stage(1, [&latch](PeerFramePtr) { latch.Complete(); }));
  // The branch that finishes a frame last hands it to the join.
  auto branch = [&join](PeerFramePtr f) {
    // fetch_sub returns the value before the decrement: the three branches see 3, 2 and 1 in some
    // order of arrival, and the one that sees 1 pushes, so the join gets each frame once.
    if (f->pending.fetch_sub(1) == 1) join->Push(std::move(f));
  };
  std::unique_ptr<Stage> b1(new Stage(1, branch)), b2(new Stage(1, branch)),
      b3(new Stage(1, branch));
  std::unique_ptr<Stage> a(new Stage(1, [&](PeerFramePtr f) {
    // The count must be complete before the first push, as b1 may finish its part before b2 has
    // been given the frame.
    f->pending.store(3);
    b1->Push(f);
    b2->Push(f);
    b3->Push(std::move(f));
  }));
  Pump(state, a.get(), &latch, 1, Sizes().frames_per_iteration);
  // Stopped in the direction of flow, so each stage drains into one that is still running.
  a.reset();
  b1.reset();
  b2.reset();
  b3.reset();
  join.reset();
}

// One frame is in flight at a time, so a sample holds four hand-overs and no waiting behind other
// frames.
void BM_Latency(benchmark::State& state) {
  Probe probe;
  Chain chain(4, 1, [&probe] { probe.Complete(); });
  std::vector<int64_t> samples;
  int64_t timestamp = 0;
  for (auto _ : state) {
    probe.Arm();
    // Taken before the frame is made, so its creation is part of the sample.
    const auto start = std::chrono::steady_clock::now();
    chain.front()->Push(MakePeerFrame("stream-0", timestamp++, 0));
    const auto end = probe.Wait();
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  }
  ReportLatency(state, &samples);
}

// Every stage has one worker whatever the stream count; more streams mean more feeders contending
// for the first queue.
void BM_Streams(benchmark::State& state, int streams) {
  Latch latch;
  Chain chain(4, 1, [&latch] { latch.Complete(); });
  Pump(state, chain.front(), &latch, streams, Sizes().frames_per_iteration);
}

void BM_Loaded(benchmark::State& state) {
  Latch latch;
  Chain chain(4, 1, [&latch] { latch.Complete(); });
  Pump(state, chain.front(), &latch, 1, Sizes().frames_per_iteration, true);
}

void BM_Idle(benchmark::State& state) {
  Latch latch;
  Chain chain(4, 1, [&latch] { latch.Complete(); });
  int64_t timestamp = 0;
  RunMeter meter;
  for (auto _ : state) {
    const int frames = Sizes().idle_frames;
    latch.Reset(frames);
    // The pacer's waits and the final latch wait both fall inside the metered span.
    meter.Start();
    Pacer pacer(100);
    for (int n = 0; n < frames; ++n) {
      pacer.Wait();
      chain.front()->Push(MakePeerFrame("stream-0", timestamp++, 0));
    }
    latch.Wait();
    meter.Stop(frames);
  }
  meter.Report(state);
}

void BM_Rss(benchmark::State& state) {
  // A negative value stands for failure, also if the loop never ran.
  double megabytes = -1;
  for (auto _ : state) megabytes = MeasureChildPeakRss("threads");
  if (megabytes < 0) {
    state.SkipWithError("the probe process failed");
    return;
  }
  state.counters[kPeakRss] = megabytes;
}

}  // namespace

int RunThreadsRssProbe(int frames) {
  Latch latch;
  Chain chain(4, 1, [&latch] { latch.Complete(); });
  latch.Reset(frames);
  // Push blocks on full queues, so the frames alive at once are bounded by the queue capacities
  // and the threads' hands, not by `frames`.
  for (int n = 0; n < frames; ++n) chain.front()->Push(MakePeerFrame("stream-0", n, 0));
  latch.Wait();
  return 0;
}

void RegisterThreadChainBenchmarks(char letter) {
  // Real time decides the iteration count, because the work happens on other threads and the
  // calling thread's CPU time would miss it.
  auto throughput = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  switch (letter) {
    case 'a':
      throughput("a_chain4_1stream/threads", BM_Chain);
      break;
    case 'b':
      throughput("b_chain4_8streams_par4/threads", BM_ChainParallel);
      break;
    case 'c':
      throughput("c_fanout3_join/threads", BM_FanOut);
      break;
    case 'd':
      // A fixed iteration count gives a fixed number of samples, one per iteration.
      benchmark::RegisterBenchmark("d_latency_4hops/threads", BM_Latency)
          ->UseRealTime()
          ->Iterations(Sizes().latency_samples)
          ->Unit(benchmark::kMicrosecond);
      break;
    case 'e':
      throughput("e_backpressure_50us/threads", BM_BackPressure);
      break;
    case 'j':
      for (int streams : {1, 4, 32, 128}) {
        const std::string name = "j_chain4_par1/threads/streams:" + std::to_string(streams);
        benchmark::RegisterBenchmark(name.c_str(), BM_Streams, streams)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
      break;
    case 'k':
      throughput("k_chain4_loaded/threads", BM_Loaded);
      break;
    case 'l':
      benchmark::RegisterBenchmark("l_idle_100fps/threads", BM_Idle)
          ->UseRealTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      break;
    case 'p':
      // One iteration is enough: the result is the memory counter, not the time.
      benchmark::RegisterBenchmark("p_rss_chain4/threads", BM_Rss)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      break;
    default:
      break;
  }
}

}  // namespace bench
}  // namespace ordalo
