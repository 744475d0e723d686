// Scenarios a to e on oneTBB's flow graph, written the way its documentation
// suggests: input_node sources, function_node stages (serial, or concurrency
// 4 where ours has parallelism 4) with their default queueing policy, and a
// key-matching join_node for the fan-out.
#include <oneapi/tbb/flow_graph.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_common.h"
#include "peer_frame.h"

namespace ordalo {
namespace bench {
namespace {

namespace flow = oneapi::tbb::flow;
using Stage = flow::function_node<PeerFramePtr, PeerFramePtr>;
using Source = flow::input_node<PeerFramePtr>;

// Adds no work of its own, so a stage built on it costs only the node's queueing and the hand-over
// to the next node.
PeerFramePtr Pass(PeerFramePtr frame) { return frame; }

// Emits `count` frames of one stream. The node copies its body, so the
// position lives behind a shared pointer.
struct Emitter {
  // A plain int suffices, shared by the body's copies, because an input_node never runs its body
  // concurrently with itself.
  std::shared_ptr<int> left;
  std::string stream_id;
  uint32_t index;
  // Shared with Streams::next, so the count goes on after the graph and its emitters are gone.
  std::shared_ptr<int64_t> next;
  // The node calls this again and again until stop(): with *left at 2, two calls emit frames and
  // the third stops the source. A share of 0 stops at the first call without touching the time
  // stamp.
  PeerFramePtr operator()(oneapi::tbb::flow_control& control) {
    if (*left <= 0) {
      control.stop();
      // The node drops what is returned after stop(), so no stage receives this null.
      return nullptr;
    }
    --*left;
    return MakePeerFrame(stream_id, (*next)++, index);
  }
};

// Stream positions survive across iterations, as in the other implementations.
struct Streams {
  explicit Streams(int n) {
    for (int i = 0; i < n; ++i) next.push_back(std::make_shared<int64_t>(0));
  }
  std::vector<std::shared_ptr<int64_t>> next;
};

// One iteration of a chain of four stages fed by `streams` sources; returns
// the number of frames that came out.
int64_t RunChain(Streams* streams, int frames, size_t concurrency,
                 std::chrono::nanoseconds last_stage_work = std::chrono::nanoseconds(0),
                 int stages = 4) {
  // Declared before the nodes, which refer to it, so that it is destroyed after them.
  flow::graph g;
  // Atomic because with a concurrency above 1 several workers run the last stage at once.
  std::atomic<int64_t> out{0};
  // Held by pointer so that growing the vector never moves a node to which edges already refer.
  std::vector<std::unique_ptr<Stage>> chain;
  for (int i = 0; i < stages; ++i) {
    // With `stages` at 1 the only node is both first and last: it does the work and the counting,
    // gets no edge here, and the sources feed it directly.
    const bool last = i == stages - 1;
    if (last) {
      chain.emplace_back(new Stage(g, concurrency, [&out, last_stage_work](PeerFramePtr f) {
        if (last_stage_work.count() > 0) BusyWork(last_stage_work);
        out.fetch_add(1, std::memory_order_relaxed);
        return f;
      }));
    } else {
      chain.emplace_back(new Stage(g, concurrency, Pass));
    }
    if (i > 0) flow::make_edge(*chain[i - 1], *chain[i]);
  }
  const int n = static_cast<int>(streams->next.size());
  std::vector<std::unique_ptr<Source>> sources;
  for (int i = 0; i < n; ++i) {
    // The frames left are new in every call, while the time stamp counter is the caller's and
    // carries on from the last iteration.
    Emitter emitter{std::make_shared<int>(ShareOf(frames, n, i)), "stream-" + std::to_string(i),
                    static_cast<uint32_t>(i), streams->next[i]};
    sources.emplace_back(new Source(g, emitter));
    flow::make_edge(*sources.back(), *chain.front());
  }
  // An input_node starts inactive. Waking the sources only once all edges exist keeps early frames
  // from missing a stage; without this call the wait below would find nothing to do and the count
  // would be 0.
  for (auto& source : sources) source->activate();
  // Returns when no task is left in the graph, so `out` is final when it is read, relaxed
  // increments or not.
  g.wait_for_all();
  return out.load();
}

// RunChain builds and destroys its graph between Start and Stop, so each iteration's time includes
// both. The stream positions and the competing load are made once, before the first iteration.
void RunChainBenchmark(benchmark::State& state, int streams, size_t concurrency, int frames,
                       std::chrono::nanoseconds last_stage_work, int stages, bool loaded = false) {
  Streams positions(streams);
  std::unique_ptr<CompetingLoad> load(loaded ? new CompetingLoad() : nullptr);
  RunMeter meter;
  for (auto _ : state) {
    meter.Start();
    const int64_t out = RunChain(&positions, frames, concurrency, last_stage_work, stages);
    meter.Stop(out);
    if (out != frames) {
      state.SkipWithError("frames lost");
      return;
    }
  }
  meter.Report(state);
}

void BM_Chain(benchmark::State& state) {
  RunChainBenchmark(state, 1, flow::serial, Sizes().frames_per_iteration,
                    std::chrono::nanoseconds(0), 4);
}

// At concurrency 4 a stage may work on four frames at once, so frames of one stream can overtake
// each other; only their number is checked.
void BM_ChainParallel(benchmark::State& state) {
  RunChainBenchmark(state, 8, 4, Sizes().frames_per_iteration, std::chrono::nanoseconds(0), 4);
}

// A single serial stage does the slow work. Its default queue takes every frame offered, so
// waiting frames pile up there instead of holding the source back.
void BM_BackPressure(benchmark::State& state) {
  RunChainBenchmark(state, 1, flow::serial, Sizes().slow_frames_per_iteration, kSlowWork, 1);
  // Tested with count() because operator[] would insert a zero rate after a run that ended early
  // without reporting one.
  if (state.counters.count(kFps) != 0) {
    state.counters[kCapacityShare] = state.counters[kFps] / SlowModuleCapacity();
  }
}

void BM_FanOut(benchmark::State& state) {
  using Join = flow::join_node<std::tuple<PeerFramePtr, PeerFramePtr, PeerFramePtr>,
                               flow::key_matching<int64_t>>;
  using Joined = std::tuple<PeerFramePtr, PeerFramePtr, PeerFramePtr>;
  Streams positions(1);
  const int frames = Sizes().frames_per_iteration;
  RunMeter meter;
  for (auto _ : state) {
    meter.Start();
    flow::graph g;
    std::atomic<int64_t> out{0};
    // The time stamp alone identifies a frame here, since there is one stream and its counter
    // never repeats a value.
    auto key = [](const PeerFramePtr& f) { return f->timestamp; };
    Stage a(g, flow::serial, Pass), b1(g, flow::serial, Pass), b2(g, flow::serial, Pass),
        b3(g, flow::serial, Pass);
    // Holds a frame until all three ports have one with the same key. If b2 delivers frame 7
    // first, it waits for the frame 7 of b1 and b3, and one tuple goes on.
    Join join(g, key, key, key);
    // Counts tuples, not branch frames, so `out` should equal `frames` and not three times that.
    flow::function_node<Joined, PeerFramePtr> last(g, flow::serial, [&out](const Joined& j) {
      out.fetch_add(1, std::memory_order_relaxed);
      return std::get<0>(j);
    });
    Source source(g, Emitter{std::make_shared<int>(frames), "stream-0", 0, positions.next[0]});
    flow::make_edge(source, a);
    flow::make_edge(a, b1);
    flow::make_edge(a, b2);
    flow::make_edge(a, b3);
    flow::make_edge(b1, flow::input_port<0>(join));
    flow::make_edge(b2, flow::input_port<1>(join));
    flow::make_edge(b3, flow::input_port<2>(join));
    flow::make_edge(join, last);
    source.activate();
    g.wait_for_all();
    meter.Stop(out.load());
    if (out.load() != frames) {
      state.SkipWithError("frames lost");
      return;
    }
  }
  meter.Report(state);
}

// One graph serves all samples, with a single frame in flight at a time, so no sample includes
// queueing behind another frame or building nodes.
void BM_Latency(benchmark::State& state) {
  flow::graph g;
  Probe probe;
  Stage s1(g, flow::serial, Pass), s2(g, flow::serial, Pass), s3(g, flow::serial, Pass);
  Stage s4(g, flow::serial, [&probe](PeerFramePtr f) {
    probe.Complete();
    return f;
  });
  flow::make_edge(s1, s2);
  flow::make_edge(s2, s3);
  flow::make_edge(s3, s4);
  std::vector<int64_t> samples;
  int64_t timestamp = 0;
  for (auto _ : state) {
    // Armed before the put, because s4 may complete the probe before this thread gets to wait for
    // it.
    probe.Arm();
    // Taken before the frame is made, so its creation counts towards the latency.
    const auto start = std::chrono::steady_clock::now();
    s1.try_put(MakePeerFrame("stream-0", timestamp++, 0));
    // The caller joins the work, as TBB users do. Waiting on the probe alone
    // hung once here: the frame put from outside the arena was never taken
    // up by the sleeping workers.
    g.wait_for_all();
    const auto end = probe.Wait();
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  }
  ReportLatency(state, &samples);
}

void BM_Streams(benchmark::State& state, int streams) {
  RunChainBenchmark(state, streams, flow::serial, Sizes().frames_per_iteration,
                    std::chrono::nanoseconds(0), 4);
}

void BM_Loaded(benchmark::State& state) {
  RunChainBenchmark(state, 1, flow::serial, Sizes().frames_per_iteration,
                    std::chrono::nanoseconds(0), 4, true);
}

// 100 frames a second put into a chain of four serial nodes from a feeder
// thread, as a camera callback would; the graph's workers sleep in between.
void BM_Idle(benchmark::State& state) {
  flow::graph g;
  Latch latch;
  Stage s1(g, flow::serial, Pass), s2(g, flow::serial, Pass), s3(g, flow::serial, Pass);
  Stage s4(g, flow::serial, [&latch](PeerFramePtr f) {
    latch.Complete();
    return f;
  });
  flow::make_edge(s1, s2);
  flow::make_edge(s2, s3);
  flow::make_edge(s3, s4);
  int64_t timestamp = 0;
  RunMeter meter;
  for (auto _ : state) {
    const int frames = Sizes().idle_frames;
    // Set before the first put, since s4 can count a frame while later ones are still being paced.
    latch.Reset(frames);
    meter.Start();
    // A new pacer each iteration; at 100 a second, the sending of `frames` frames takes about
    // frames / 100 seconds, however fast the graph is.
    Pacer pacer(100);
    for (int n = 0; n < frames; ++n) {
      pacer.Wait();
      s1.try_put(MakePeerFrame("stream-0", timestamp++, 0));
    }
    g.wait_for_all();
    latch.Wait();
    meter.Stop(frames);
  }
  meter.Report(state);
}

}  // namespace

// Registers the oneTBB side of one scenario; a letter without a case adds nothing. The part of
// each name before the slash matches the pipeline benchmark of the same letter, which puts the
// results side by side.
void RegisterTbbBenchmarks(char letter) {
  auto throughput = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  switch (letter) {
    case 'a':
      throughput("a_chain4_1stream/tbb", BM_Chain);
      break;
    case 'b':
      throughput("b_chain4_8streams_par4/tbb", BM_ChainParallel);
      break;
    case 'c':
      throughput("c_fanout3_join/tbb", BM_FanOut);
      break;
    case 'd':
      benchmark::RegisterBenchmark("d_latency_4hops/tbb", BM_Latency)
          ->UseRealTime()
          ->Iterations(Sizes().latency_samples)
          ->Unit(benchmark::kMicrosecond);
      break;
    case 'e':
      throughput("e_backpressure_50us/tbb", BM_BackPressure);
      break;
    case 'j':
      // Registered directly, because the helper above takes only functions without the extra
      // stream count.
      for (int streams : {1, 4, 32, 128}) {
        const std::string name = "j_chain4_par1/tbb/streams:" + std::to_string(streams);
        benchmark::RegisterBenchmark(name.c_str(), BM_Streams, streams)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
      break;
    case 'k':
      throughput("k_chain4_loaded/tbb", BM_Loaded);
      break;
    case 'l':
      benchmark::RegisterBenchmark("l_idle_100fps/tbb", BM_Idle)
          ->UseRealTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      break;
    default:
      break;
  }
}

}  // namespace bench
}  // namespace ordalo
