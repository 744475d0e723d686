// Host and device buffers that give themselves back to the allocator that made
// them when their last holder lets go.
//
//   std::shared_ptr<void> host = ordalo::odCpuMemAlloc(1 << 20);
//   std::shared_ptr<void> dev = ordalo::odQmuMemAlloc(1 << 20, /*device_id=*/0);
//   if (!dev) { /* out of device memory */ }
//
// Every size is rounded up to a multiple of 4096 bytes. Device work goes
// through the accelerator's runtime library; the runtime is initialised when
// the library is loaded and shut down at process exit.
#ifndef ORDALO_ALLOCATOR_H_
#define ORDALO_ALLOCATOR_H_

#include <ordalo/ordalo_common.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace ordalo {

// Source of buffers, implemented for host memory (CpuAllocator) and device
// memory (QmuAllocator); applications may add their own. Implementations
// must accept calls from several threads and a free() on another thread than
// the alloc() that made the buffer.
class MemoryAllocator : private NonCopyable {
 public:
  // `device_id` is the device the allocator works on, -1 for host memory.
  explicit MemoryAllocator(int device_id) : device_id_(device_id) {}
  virtual ~MemoryAllocator() = default;

  // Returns a buffer of at least `size` bytes, owned by the caller until it
  // is given to free(), or null when none can be had. The second argument is
  // unused by the library's allocators; odMemAlloc passes 0.
  virtual void* alloc(size_t size, int) = 0;
  // Gives back a buffer from alloc(); what a null `ptr` does is up to the
  // implementation.
  virtual void free(void* ptr) = 0;

  int device_id() const { return device_id_; }

 protected:
  int device_id_;
  std::mutex mutex_;  // serialises this allocator's device calls (no fields of its own)
};

// Host memory. Any thread.
class CpuAllocator : public MemoryAllocator {
 public:
  CpuAllocator() : MemoryAllocator(-1) {}
  // The rounded size as a character array, or null (also when rounding would
  // overflow). Never throws.
  void* alloc(size_t size, int) override;
  // Releases an array from alloc(); null does nothing.
  void free(void* ptr) override;
};

// Memory of device `device_id` (-1: whichever device is current on the
// calling thread). Each call first makes that device current for the calling
// thread (QmuDeviceGuard); this allocator's calls are serialised. Any thread.
class QmuAllocator : public MemoryAllocator {
 public:
  explicit QmuAllocator(int device_id) : MemoryAllocator(device_id) {}
  // A device buffer of the rounded size, or null when the runtime refuses
  // (or rounding would overflow). No log of its own.
  void* alloc(size_t size, int) override;
  // Gives the buffer back to the runtime, also when `ptr` is null.
  void free(void* ptr) override;
};

// Deleter of the buffers from odMemAlloc: holds the allocator, so that it
// lives as long as the last buffer it made.
class OdAllocDeleter {
 public:
  explicit OdAllocDeleter(std::shared_ptr<MemoryAllocator> allocator)
      : allocator_(std::move(allocator)) {}
  // allocator->free(ptr). It runs inside shared_ptr's destructor, where an
  // exception would end the process: one thrown by free() is swallowed and
  // the buffer counts as given back.
  void operator()(void* ptr) noexcept {
    try {
      allocator_->free(ptr);
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<MemoryAllocator> allocator_;
};

// A buffer of `size` bytes (rounded up) from `allocator`, freed through it when
// the last copy of the result is released; the result shares ownership of the
// allocator. Returns null when `allocator` is null. When the allocation fails
// the result holds null but still owns its deleter, whose release calls
// allocator->free(nullptr). An exception thrown by allocator->alloc() counts
// as a failed allocation without a buffer: the result is null and free() is
// not called. No log. Any thread.
std::shared_ptr<void> odMemAlloc(size_t size, std::shared_ptr<MemoryAllocator> allocator);
// odMemAlloc with a new CpuAllocator of its own.
std::shared_ptr<void> odCpuMemAlloc(size_t size);
// odMemAlloc with a new QmuAllocator(device_id) of its own.
std::shared_ptr<void> odQmuMemAlloc(size_t size, int device_id);

// Makes device `device_id` the current device of the calling thread, for the
// rest of the thread's life (the destructor restores nothing). A negative id
// selects nothing. With no device it logs ERROR "There is no valid device",
// with an id past the last device ERROR "The device ID: <id>must be less than
// <count>", and leaves the current device as it was. Any thread.
class QmuDeviceGuard : private NonCopyable {
 public:
  explicit QmuDeviceGuard(int device_id);
  ~QmuDeviceGuard() = default;

  int device_id() const { return device_id_; }

 private:
  int device_id_;
};

}  // namespace ordalo

#endif  // ORDALO_ALLOCATOR_H_
