// Extra measurements behind the changes listed in README.md, outside the
// scenario letters: the per-frame question "is this stream being removed?"
// that every module asks, from one thread and from four at once.
#include <string>

#include "bench_common.h"
#include "ordalo_frame.h"

namespace ordalo {
namespace bench {
namespace {

void BM_RemovedLookup(benchmark::State& state) {
  const std::string stream = "stream-" + std::to_string(state.thread_index());
  bool removed = false;
  for (auto _ : state) {
    removed |= IsStreamRemoved(stream);
    benchmark::DoNotOptimize(removed);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterMicroBenchmarks(char letter) {
  if (letter != 'x') return;
  // Streams that were added once leave an entry holding false behind, as
  // AddSource does; none is marked.
  for (int i = 0; i < 8; ++i) SetStreamRemoved("stream-" + std::to_string(i), false);
  for (int threads : {1, 4}) {
    benchmark::RegisterBenchmark("x_removed_lookup/ordalo", BM_RemovedLookup)
        ->Threads(threads)
        ->UseRealTime();
  }
}

}  // namespace bench
}  // namespace ordalo
