// Source modules bring streams into a pipeline: they sit at roots of the
// graph and hand frames on by themselves. Each stream is one SourceHandler.
//
//   class CameraHandler : public ordalo::SourceHandler {
//    public:
//     using SourceHandler::SourceHandler;
//     bool Open() override { thread_ = std::thread([this] { Loop(); }); return true; }
//     void Close() override { stop_ = true; thread_.join(); }
//    private:
//     void Loop() {
//       for (int64_t i = 0; i < 100 && !stop_; ++i) {
//         auto frame = CreateFrameInfo();
//         frame->timestamp = i;
//         SendData(frame);
//       }
//       SendData(CreateFrameInfo(true));  // end of stream: one EOS_MSG follows
//     }
//     std::thread thread_;
//     std::atomic<bool> stop_{false};
//   };
//
//   source->AddSource(std::make_shared<CameraHandler>(source, "cam0"));
//   ...
//   source->RemoveSource("cam0", /*force=*/true);  // drops its remaining frames
//
// Lifecycle of a stream: added (AddSource opened the handler) -> producing
// (SendData ..., then one end-of-stream frame) -> removing (RemoveSource /
// RemoveSources: marked removed when forced, closed, waited for when forced)
// -> gone. The same stream id can be added again afterwards.
#ifndef ORDALO_SOURCE_H_
#define ORDALO_SOURCE_H_

#include <ordalo/ordalo_frame.h>
#include <ordalo/ordalo_module.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ordalo {

class SourceModule;

// One input stream of a source module. The module gives the stream index back
// when it forgets the handler (RemoveSource, RemoveSources, its destructor), so
// a removed handler may outlive its module; a handler that was never added
// must not.
class SourceHandler {
 public:
  SourceHandler(SourceModule* module, const std::string& stream_id);
  // Gives the stream index back if this handler took one and still has it.
  virtual ~SourceHandler();
  SourceHandler(const SourceHandler&) = delete;
  SourceHandler& operator=(const SourceHandler&) = delete;

  // Starts the stream; called once, by AddSource, with the module's handler
  // lock held (do not call AddSource/RemoveSource of the module from here).
  virtual bool Open() = 0;
  // Stops the stream; called once, by RemoveSource or RemoveSources. A
  // handler thread that is blocked in SendData because a downstream queue is
  // full is released before Close is called: its SendData gives that frame
  // up (the frame is dropped and never reaches the modules behind the full
  // queue) and returns, so a Close that joins the thread returns too. Later
  // SendData calls of this handler drop their frames the same way whenever
  // a queue is full. Only frames sent through this class's SendData are
  // released so; a frame handed to SourceModule::SendData directly waits for
  // room as long as the pipeline runs.
  virtual void Close() = 0;

  std::string GetStreamId() const { return stream_id_; }
  // The stream's index in the module's pipeline (taken on first use);
  // INVALID_STREAM_IDX once the module has forgotten the handler.
  uint32_t GetStreamIndex();

 protected:
  // A frame of this stream with its stream index set; null on failure.
  std::shared_ptr<ODFrameInfo> CreateFrameInfo(bool eos = false,
                                               std::shared_ptr<ODFrameInfo> payload = nullptr);
  // The module's SendData. Blocks while a downstream queue is full (the
  // pipeline's back-pressure), until there is room, the pipeline stops, or
  // the handler is being closed (see Close).
  bool SendData(std::shared_ptr<ODFrameInfo> data);

  SourceModule* module_;
  std::string stream_id_;

 private:
  friend class SourceModule;
  // Called by the module when it forgets the handler: returns the index now,
  // while the module still exists.
  void Detach();

  std::mutex index_mutex_;
  uint32_t stream_index_ ORDALO_GUARDED_BY(index_mutex_) = INVALID_STREAM_IDX;
  bool detached_ ORDALO_GUARDED_BY(index_mutex_) = false;
  // Set just before Close: releases a SendData that waits for room.
  std::atomic<bool> closing_{false};
};

// Base of modules that produce streams. Derived classes implement Open and
// Close of the module; Process is not used for a source (frames are handed on
// by the handlers) and returns 0. The destructor closes the streams still open.
class SourceModule : public Module {
 public:
  explicit SourceModule(const std::string& name);
  ~SourceModule() override;

  int Process(std::shared_ptr<ODFrameInfo> /*data*/) override { return 0; }

  // Opens the handler's stream and keeps it. 0, or -1 (with a log) for a null
  // handler, a duplicate stream id, the limit of 128 streams, or a failed Open.
  int AddSource(std::shared_ptr<SourceHandler> handler);
  // -1 for a null handler; otherwise RemoveSource(its stream id, force).
  int RemoveSource(std::shared_ptr<SourceHandler> handler, bool force = false);
  // Closes and forgets one stream. With `force`, its remaining data frames are
  // dropped and the call returns only once its end-of-stream frame has been
  // released by the whole pipeline; while it waits, a WARNING every 5 s says
  // for how long and names any worker that has been in Process that long (a
  // Process that never returns keeps the frame from ever being released).
  // A handler thread blocked in SendData is released first (see
  // SourceHandler::Close). Always 0.
  int RemoveSource(const std::string& stream_id, bool force = false);
  // Closes and forgets every stream, holding the handler lock throughout. Always 0.
  int RemoveSources(bool force = false);
  std::shared_ptr<SourceHandler> GetSourceHandler(const std::string& stream_id);

  // Hands a frame on; false for a data frame of a stream being removed.
  bool SendData(std::shared_ptr<ODFrameInfo> data);

  // Stream indices from the pipeline, or from a process-wide table without one.
  uint32_t GetStreamIndex(const std::string& stream_id);
  void ReturnStreamIndex(const std::string& stream_id);

 private:
  static void CloseHandler(const std::string& stream_id, SourceHandler* handler);
  void WaitForStreamEnd(const std::string& stream_id, bool force);

  std::mutex handlers_mutex_;
  std::unordered_map<std::string, std::shared_ptr<SourceHandler>> handlers_
      ORDALO_GUARDED_BY(handlers_mutex_);
};

}  // namespace ordalo

#endif  // ORDALO_SOURCE_H_
