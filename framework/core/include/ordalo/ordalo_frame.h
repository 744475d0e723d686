// The frame record that travels through a pipeline, and the process-wide
// per-stream tables of ended and removed streams.
#ifndef ORDALO_FRAME_H_
#define ORDALO_FRAME_H_

#include <ordalo/ordalo_collection.h>
#include <ordalo/ordalo_common.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ordalo {

class Module;

// Flag bits of ODFrameInfo::flags.
constexpr size_t OD_FRAME_FLAG_EOS = 1;      // the end-of-stream marker of its stream
constexpr size_t OD_FRAME_FLAG_INVALID = 2;  // set by modules: the data is unusable
constexpr size_t OD_FRAME_FLAG_REMOVED = 4;  // the stream is being removed

// One frame of one stream, or the end-of-stream marker of a stream. Made only
// by Create() and always handled as std::shared_ptr<ODFrameInfo>; the last
// holder frees it. Destroying an end-of-stream frame without payload records
// that its stream has ended (see CheckStreamEosReached).
//
// Threads: the creator fills stream_id, timestamp, payload and the stream
// index before handing the frame on; afterwards they are only read. The
// modules mask is atomic, so any thread may mark or read it. The collection
// locks itself; the three user members are the modules' business.
class ODFrameInfo : private NonCopyable {
 public:
  // A new frame of `stream_id`; with `eos`, the end-of-stream marker, which is
  // tracked per stream unless it carries a `payload`. The caller shares
  // ownership of the result. Returns null (with an ERROR log) when `stream_id`
  // is empty or allocation fails. Any thread.
  static std::shared_ptr<ODFrameInfo> Create(const std::string& stream_id, bool eos = false,
                                             std::shared_ptr<ODFrameInfo> payload = nullptr);
  ~ODFrameInfo();

  bool IsEos() const { return (flags & OD_FRAME_FLAG_EOS) != 0; }
  bool IsInvalid() const { return (flags & OD_FRAME_FLAG_INVALID) != 0; }

  uint32_t GetStreamIndex() const { return stream_index_; }
  // Set once by the source, before the frame enters the pipeline.
  void SetStreamIndex(uint32_t index) { stream_index_ = index; }

  // The mask of modules that have finished with this frame (bit i: module
  // index i). Any thread.
  void SetModulesMask(uint64_t mask);
  uint64_t GetModulesMask();
  // Sets the bit of `module` and returns the mask after the update, in one
  // atomic step: of several modules finishing this frame at once, exactly one
  // sees the bits of all of them.
  uint64_t MarkPassed(Module* module);

  std::string stream_id;
  int64_t timestamp = -1;
  // Read by any branch while a module that hands frames on by itself may set
  // OD_FRAME_FLAG_REMOVED: atomic so that doing both at once is well defined.
  std::atomic<size_t> flags{0};
  // For modules; the library never touches these three.
  std::string user_text;
  std::unordered_map<int, any> user_data;
  std::mutex user_data_mutex;  // for modules to guard user_text and user_data

  Collection collection;
  std::shared_ptr<ODFrameInfo> payload;

 private:
  ODFrameInfo() = default;
  // What Create makes: the record and its shared count in one allocation.
  struct Allocated;

  uint32_t stream_index_ = INVALID_STREAM_IDX;
  std::atomic<uint64_t> modules_mask_{0};
};

// True once the tracked end-of-stream frame of `stream_id` has been destroyed
// (the entry is erased then); false while it lives or when the stream has no
// entry. With `sync`, polls every 20 ms until the frame is destroyed or the
// stream has no entry (never had one, or another caller took it); there is no
// time limit, and even an immediate answer costs one 20 ms sleep. Any thread.
bool CheckStreamEosReached(const std::string& stream_id, bool sync = true);
// Marks a stream as being removed (`value` true) or clears the mark. Any thread.
void SetStreamRemoved(const std::string& stream_id, bool value = true);
// Whether the stream is marked removed. Any thread.
bool IsStreamRemoved(const std::string& stream_id);

}  // namespace ordalo

#endif  // ORDALO_FRAME_H_
