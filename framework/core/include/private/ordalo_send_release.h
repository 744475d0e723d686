// Lets a source handler's thread that is blocked handing a frame into a full
// queue go when the handler is being closed, so that RemoveSource (whose
// Close usually joins that thread) returns. Internal to the library.
#ifndef ORDALO_SEND_RELEASE_H_
#define ORDALO_SEND_RELEASE_H_

#include <atomic>

namespace ordalo {
namespace internal {

// Installs `closing` as the calling thread's release flag for its lifetime
// (SourceHandler::SendData); scopes nest.
class ScopedSendRelease {
 public:
  explicit ScopedSendRelease(const std::atomic<bool>* closing);
  ~ScopedSendRelease();
  ScopedSendRelease(const ScopedSendRelease&) = delete;
  ScopedSendRelease& operator=(const ScopedSendRelease&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// True when the calling thread is handing on a frame for a handler that is
// being closed: a wait for room in a full queue gives up then.
bool SendReleased();

}  // namespace internal
}  // namespace ordalo

#endif  // ORDALO_SEND_RELEASE_H_
