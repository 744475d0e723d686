// What a module can tell the application about how well it did its job,
// beyond the frames it passed: what it delivered and lost (a publisher's
// messages, a writer's lines or files), and the health of its streams (a
// source's reconnects and last error). A module opts in by deriving from
// `ModuleStatus` beside `Module`; an application finds it with
//
//   if (auto* status = dynamic_cast<const frames::ModuleStatus*>(module)) ...
//
// ordalo-run does so to put these figures in its report and its exit code.
#ifndef ORDALO_FRAMES_MODULE_STATUS_H_
#define ORDALO_FRAMES_MODULE_STATUS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ordalo {
namespace frames {

// What a module sent out of the pipeline since its last Open.
struct Deliveries {
  std::string unit;      // what is counted, plural: "messages", "lines", "frames", "files"
  uint64_t sent = 0;     // delivered (acknowledged, written)
  uint64_t lost = 0;     // refused, dropped or failed; each counted once
  uint64_t pending = 0;  // on their way: neither delivered nor lost yet (0 after Close)
};

// The health of one stream of a source since its last Open.
struct StreamHealth {
  enum class State {
    kRunning,       // delivering frames
    kReconnecting,  // the input dropped (or never came up) and is being retried
    kEnded,         // ended normally: the end of a file, or removed
    kFailed,        // ended in error: could not be opened or read, or retries gave up
  };
  std::string stream_id;
  State state = State::kRunning;
  uint64_t reconnects = 0;  // outages recovered from
  std::string last_error;   // the latest error's reason; empty when none came
};

// One running figure a module keeps for one stream: how many crossed a line
// each way, entered or left a zone, its occupancy. `label` is empty for the
// figure over every class, else the class the figure is kept for.
struct Count {
  std::string stream_id;
  std::string region;  // what is counted at: a line or zone name
  std::string name;    // what is counted: "in", "out", "entered", "occupancy", ...
  std::string label;
  int64_t value = 0;
};

class ModuleStatus {
 public:
  virtual ~ModuleStatus();

  // What the module delivered and lost, in `*out`; false when it delivers
  // nothing outside the pipeline. Any thread, at any time (also after Close,
  // until the module is destroyed).
  virtual bool GetDeliveries(Deliveries* /*out*/) const { return false; }
  // One entry per stream the module has served since its last Open, in the
  // order they started; empty when it keeps no stream health. Any thread, at
  // any time.
  virtual std::vector<StreamHealth> GetStreamHealth() const { return {}; }
  // The module's running counts since its last Open, grouped by stream (in
  // the order they started) and by region (in the order declared); empty
  // when it counts nothing. They stay after a stream's end and after Close,
  // until the next Open. Any thread, at any time.
  virtual std::vector<Count> GetCounts() const { return {}; }
};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_MODULE_STATUS_H_
