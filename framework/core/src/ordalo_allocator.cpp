#include <ordalo/ordalo_allocator.h>
#include <ordalo/ordalo_logging.h>

#include <cstdint>
#include <new>

#include "vexa.h"

namespace ordalo {

namespace {

constexpr size_t kPageSize = 4096;

// Rounds up to a multiple of 4096 (0 stays 0). False when the rounded size
// does not fit in size_t: wrapping round would hand out a tiny buffer for a
// huge request.
bool RoundUpToPage(size_t size, size_t* rounded) {
  if (size > SIZE_MAX - (kPageSize - 1)) return false;
  *rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
  return true;
}

}  // namespace

// Initialises the device runtime when the library is loaded and shuts it down
// at process exit.
class VexaInit {
 public:
  VexaInit() { vexaInit(0); }
  ~VexaInit() { vexaDestroy(); }
};

static VexaInit vexa_init_;

void* CpuAllocator::alloc(size_t size, int) {
  size_t rounded = 0;
  if (!RoundUpToPage(size, &rounded)) return nullptr;
  return new (std::nothrow) char[rounded];
}

void CpuAllocator::free(void* ptr) { delete[] static_cast<char*>(ptr); }

void* QmuAllocator::alloc(size_t size, int) {
  size_t rounded = 0;
  if (!RoundUpToPage(size, &rounded)) return nullptr;
  std::lock_guard<std::mutex> lk(mutex_);
  QmuDeviceGuard guard(device_id_);
  void* ptr = nullptr;
  if (vexaMalloc(&ptr, rounded) != 0) return nullptr;
  return ptr;
}

void QmuAllocator::free(void* ptr) {
  std::lock_guard<std::mutex> lk(mutex_);
  QmuDeviceGuard guard(device_id_);
  vexaFree(ptr);
}

std::shared_ptr<void> odMemAlloc(size_t size, std::shared_ptr<MemoryAllocator> allocator) {
  if (allocator == nullptr) return nullptr;
  OdAllocDeleter deleter(allocator);
  void* ptr = nullptr;
  try {
    ptr = allocator->alloc(size, 0);
  } catch (...) {
    return nullptr;  // nothing was handed out, so there is nothing to free
  }
  // If the control block cannot be allocated, shared_ptr gives ptr to the
  // deleter before it throws: the buffer is not lost, only the result is null.
  try {
    return std::shared_ptr<void>(ptr, std::move(deleter));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<void> odCpuMemAlloc(size_t size) {
  try {
    return odMemAlloc(size, std::make_shared<CpuAllocator>());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<void> odQmuMemAlloc(size_t size, int device_id) {
  try {
    return odMemAlloc(size, std::make_shared<QmuAllocator>(device_id));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QmuDeviceGuard::QmuDeviceGuard(int device_id) : device_id_(device_id) {
  if (device_id_ < 0) return;
  uint32_t count = 0;
  vexaGetDeviceCount(&count);
  if (count == 0) {
    LOGE(CORE) << "There is no valid device";
    return;
  }
  if (static_cast<int64_t>(device_id_) > static_cast<int64_t>(count) - 1) {
    LOGE(CORE) << "The device ID: " << device_id_ << "must be less than " << count;
    return;
  }
  vexaDevice_t handle = 0;
  vexaGetDeviceHandle(&handle, device_id_);
  vexaSetCurrentDevice(handle);
}

}  // namespace ordalo
