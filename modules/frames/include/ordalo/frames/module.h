// The base of modules with a contract, and the chores they share: reading
// their parameters from the contract before they open, refusing a frame that
// lacks what they need, per-stream state cleared at the end of each stream,
// and (for sources) waiting until frames may flow.
//
//   class Threshold : public ordalo::frames::ContractModule {
//    public:
//     explicit Threshold(const std::string& name) : ContractModule(name) {
//       contract().Describe("Counts the pixels at or above a level.").Reads(frames::kPicture);
//       contract().Param("level", "grey level", &level_).Range(0, 255);
//     }
//     int Process(std::shared_ptr<ordalo::ODFrameInfo> frame) override {
//       const frames::VideoFrame* picture = Require(*frame, frames::kPicture);
//       if (picture == nullptr) return -1;  // logged: "... has no picture"
//       ...
//     }
//    private:
//     int level_ = 128;
//   };
//
// A module without a contract derives from ordalo::Module as before; nothing
// is checked for it, and the graph check assumes it may read and write
// anything.
#ifndef ORDALO_FRAMES_MODULE_H_
#define ORDALO_FRAMES_MODULE_H_

#include <ordalo/frames/contract.h>
#include <ordalo/frames/key.h>
#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_source.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ordalo {
namespace frames {

class PerStreamBase;

// What every module with a contract has, whatever its base; an application
// finds it with dynamic_cast<HasContract*>(module).
class HasContract {
 public:
  explicit HasContract(const char* log_category) : contract_(log_category) {}
  virtual ~HasContract();
  HasContract(const HasContract&) = delete;
  HasContract& operator=(const HasContract&) = delete;

  const Contract& GetContract() const { return contract_; }

  // Lets the module change `key`'s record in place (see
  // Contract::ChangesInPlace). Called by whoever checked the graph, before
  // Start, so that every frame sees the same answer; a grant stays for the
  // module's lifetime. Any thread.
  void GrantInPlace(const std::string& key);
  bool InPlaceGranted(const std::string& key) const;

 protected:
  Contract& contract() { return contract_; }
  // Forgets one stream's state in every PerStream of the module, or all.
  void EndStreamState(const std::string& stream_id);
  void ClearStreamState();

 private:
  friend class PerStreamBase;
  Contract contract_;
  // Members of the module, registered by their constructors.
  std::vector<PerStreamBase*> per_stream_;
  // Read by the workers on every frame that may be changed in place.
  mutable std::mutex in_place_mutex_;
  std::set<std::string> in_place_ ORDALO_GUARDED_BY(in_place_mutex_);
};

// `Base` (ordalo::Module or ordalo::SourceModule) with a contract. Open,
// Close, OnEos and CheckParamSet are the contract's; a module adds its own
// work in OnOpen, OnClose and OnStreamEnd.
template <typename Base>
class WithContract : public Base, public HasContract {
 public:
  // The contract's checks, then CheckParams.
  bool CheckParamSet(const ModuleParamSet& params) const final {
    const bool declared = GetContract().Check(this->GetName(), params);
    return CheckParams(params) && declared;
  }
  // Clears per-stream state, reads the parameters into their members, checks
  // what the contract cannot (CheckParams), then OnOpen.
  bool Open(ModuleParamSet params) final {
    BeforeOpen();
    ClearStreamState();
    const bool read = contract().Read(this->GetName(), params);
    if (!(CheckParams(params) && read)) return false;
    return OnOpen(params);
  }
  void Close() final {
    BeforeClose();
    OnClose();
    ClearStreamState();
  }
  void OnEos(const std::string& stream_id) final {
    OnStreamEnd(stream_id);
    EndStreamState(stream_id);
  }

 protected:
  WithContract(const std::string& name, const char* log_category)
      : Base(name), HasContract(log_category) {}

  // Checks beyond single parameters (two that must agree); logs each problem
  // as an ERROR and returns false. Called by CheckParamSet and Open; must not
  // change the module.
  virtual bool CheckParams(const ModuleParamSet& /*params*/) const { return true; }
  // After the parameters are read into their members; false fails Start.
  virtual bool OnOpen(const ModuleParamSet& /*params*/) { return true; }
  virtual void OnClose() {}
  // The end-of-stream frame of `stream_id` reached the module; its
  // PerStream state is forgotten right after.
  virtual void OnStreamEnd(const std::string& /*stream_id*/) {}

  // The record `key` holds in `frame`, or null after one ERROR, under the
  // contract's category: "[module]: frame N of stream [id] has no picture".
  template <typename T>
  T* Require(ODFrameInfo& frame, const Key<T>& key) const {
    T* record = key.Find(frame);
    if (record == nullptr) ReportMissing(frame, key.noun());
    return record;
  }
  // The first of `keys` the frame holds (in their order), or null after the
  // same ERROR, naming the first key's noun.
  template <typename T, typename... More>
  T* RequireOneOf(ODFrameInfo& frame, const Key<T>& first, const More&... more) const {
    T* record = FirstOf(frame, first, more...);
    if (record == nullptr) ReportMissing(frame, first.noun());
    return record;
  }
  // Whether the module may change `key`'s record in place: granted by the
  // graph check (no other branch reads it meanwhile) and no one else holds
  // the buffer `holder` (a shared_ptr in the record).
  template <typename T, typename P>
  bool InPlace(const Key<T>& key, const std::shared_ptr<P>& holder) const {
    return InPlaceGranted(key.name()) && holder.use_count() == 1;
  }

 private:
  template <typename T>
  static T* FirstOf(ODFrameInfo& frame, const Key<T>& key) {
    return key.Find(frame);
  }
  template <typename T, typename... More>
  static T* FirstOf(ODFrameInfo& frame, const Key<T>& key, const More&... more) {
    T* record = key.Find(frame);
    return record != nullptr ? record : FirstOf(frame, more...);
  }
  void ReportMissing(const ODFrameInfo& frame, const char* noun) const;
  // For the bases made from this one (ContractSource): first thing in Open
  // and in Close, before the module's own OnOpen and OnClose.
  virtual void BeforeOpen() {}
  virtual void BeforeClose() {}
};

// Compiled once, in the library.
extern template class WithContract<Module>;
extern template class WithContract<SourceModule>;

// A processing module with a contract.
class ContractModule : public WithContract<Module> {
 protected:
  explicit ContractModule(const std::string& name, const char* log_category = "MODULE")
      : WithContract<Module>(name, log_category) {}
};

// A source module with a contract (declare Source() in it). Its streams wait
// in WaitForFlow until the pipeline runs; Open lets them wait again and Close
// releases them (before OnClose, which joins the stream threads). A source
// ends its streams in OnClose, and in its own destructor when it may be
// destroyed without having been closed: the destructor releases the waiting
// threads, but whatever of the module they touch afterwards is gone.
class ContractSource : public WithContract<SourceModule> {
 public:
  ~ContractSource() override;

 protected:
  explicit ContractSource(const std::string& name, const char* log_category = "MODULE")
      : WithContract<SourceModule>(name, log_category) {}

  // Frames and events are refused until the pipeline runs, which happens only
  // after Start has opened every module, this one included: a stream thread
  // that produced its first frame during Open waits here for that moment.
  // True once frames may flow (the pipeline runs and so does its event bus),
  // also without a pipeline (a module tried on its own); false as soon as
  // `stopping` returns true (it may be empty) or StopWaiting is called.
  // `stopping` is called without any lock of the module held. Any thread;
  // many may wait at once.
  bool WaitForFlow(const std::function<bool()>& stopping);
  // Releases every WaitForFlow, now and until ResumeWaiting. Close calls it.
  void StopWaiting();
  // Undoes StopWaiting. Open calls it.
  void ResumeWaiting();

 private:
  struct Flow {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped ORDALO_GUARDED_BY(mutex) = false;
  };

  void BeforeOpen() final { ResumeWaiting(); }
  void BeforeClose() final { StopWaiting(); }

  // Shared with every WaitForFlow under way, so that a thread the
  // destructor releases still finds it.
  const std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
};

// A module member that keeps a T for each stream, made on a stream's first
// use and forgotten at its end of stream and when the module opens or closes:
//
//   PerStream<VideoFrame> previous_{this};
//   VideoFrame& last = previous_[frame->stream_id];
//
// The frames of one stream all reach the same worker, in order, so one
// stream's T is only ever used by one thread at a time; the lock keeps the
// map itself consistent across workers. A reference stays valid until that
// stream ends or the module closes.
class PerStreamBase {
 public:
  explicit PerStreamBase(HasContract* owner) { owner->per_stream_.push_back(this); }
  virtual ~PerStreamBase() = default;
  PerStreamBase(const PerStreamBase&) = delete;
  PerStreamBase& operator=(const PerStreamBase&) = delete;
  virtual void Erase(const std::string& stream_id) = 0;
  virtual void Clear() = 0;
};

template <typename T>
class PerStream : public PerStreamBase {
 public:
  explicit PerStream(HasContract* owner) : PerStreamBase(owner) {}

  T& operator[](const std::string& stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_[stream_id];
  }
  // Calls `visit(stream_id, state)` for every stream, under the lock.
  template <typename F>
  void ForEach(F visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : states_) visit(entry.first, entry.second);
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.size();
  }
  void Erase(const std::string& stream_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.erase(stream_id);
  }
  void Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.clear();
  }

 private:
  mutable std::mutex mutex_;
  // Node-based: references survive the insertion of other streams.
  std::unordered_map<std::string, T> states_ ORDALO_GUARDED_BY(mutex_);
};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_MODULE_H_
