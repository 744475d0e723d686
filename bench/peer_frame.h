// The frame the peer implementations pass around: what a user without a
// framework would write, allocated once per frame and shared like ours.
#ifndef ORDALO_BENCH_PEER_FRAME_H_
#define ORDALO_BENCH_PEER_FRAME_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ordalo {
namespace bench {

struct PeerFrame {
  PeerFrame(const std::string& id, int64_t ts, uint32_t index)
      : stream_id(id), timestamp(ts), stream_index(index) {}
  std::string stream_id;
  int64_t timestamp;
  uint32_t stream_index;
  std::atomic<int> pending{0};  // branches still to finish (fan-out of scenario c)
};

using PeerFramePtr = std::shared_ptr<PeerFrame>;

inline PeerFramePtr MakePeerFrame(const std::string& id, int64_t ts, uint32_t index) {
  return std::make_shared<PeerFrame>(id, ts, index);
}

}  // namespace bench
}  // namespace ordalo

#endif  // ORDALO_BENCH_PEER_FRAME_H_
