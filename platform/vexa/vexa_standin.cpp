// Stand-in for the accelerator's device runtime: device memory is host memory.
#include "vexa.h"

#include <atomic>
#include <cstdlib>

namespace {

// Handles encode the device id with a tag so that a stray integer is refused.
constexpr vexaDevice_t kHandleTag = 0x56455841ull << 32;

std::atomic<uint32_t> g_device_count{1};
std::atomic<uint64_t> g_malloc_count{0};
std::atomic<uint64_t> g_free_count{0};
std::atomic<uint32_t> g_fail_mallocs{0};
thread_local int t_current_device = -1;

}  // namespace

extern "C" {

int vexaInit(unsigned int /*flags*/) { return VEXA_SUCCESS; }

int vexaDestroy(void) { return VEXA_SUCCESS; }

int vexaGetDeviceCount(uint32_t* count) {
  if (count == nullptr) return VEXA_ERROR_INVALID_VALUE;
  *count = g_device_count.load();
  return VEXA_SUCCESS;
}

int vexaGetDeviceHandle(vexaDevice_t* handle, int device_id) {
  if (handle == nullptr) return VEXA_ERROR_INVALID_VALUE;
  if (device_id < 0 || static_cast<uint32_t>(device_id) >= g_device_count.load()) {
    return VEXA_ERROR_INVALID_DEVICE;
  }
  *handle = kHandleTag | static_cast<uint32_t>(device_id);
  return VEXA_SUCCESS;
}

int vexaSetCurrentDevice(vexaDevice_t handle) {
  if ((handle & ~0xFFFFFFFFull) != kHandleTag) return VEXA_ERROR_INVALID_DEVICE;
  const uint32_t id = static_cast<uint32_t>(handle & 0xFFFFFFFFull);
  if (id >= g_device_count.load()) return VEXA_ERROR_INVALID_DEVICE;
  t_current_device = static_cast<int>(id);
  return VEXA_SUCCESS;
}

int vexaMalloc(void** ptr, size_t size) {
  if (ptr == nullptr) return VEXA_ERROR_INVALID_VALUE;
  uint32_t fails = g_fail_mallocs.load();
  while (fails > 0 && !g_fail_mallocs.compare_exchange_weak(fails, fails - 1)) {
  }
  if (fails > 0) return VEXA_ERROR_OUT_OF_MEMORY;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return VEXA_ERROR_OUT_OF_MEMORY;
  *ptr = p;
  g_malloc_count.fetch_add(1);
  return VEXA_SUCCESS;
}

int vexaFree(void* ptr) {
  g_free_count.fetch_add(1);
  std::free(ptr);
  return VEXA_SUCCESS;
}

void vexaStandInSetDeviceCount(uint32_t count) { g_device_count.store(count); }

int vexaStandInGetCurrentDevice(void) { return t_current_device; }

uint64_t vexaStandInMallocCount(void) { return g_malloc_count.load(); }

uint64_t vexaStandInFreeCount(void) { return g_free_count.load(); }

void vexaStandInFailNextMallocs(uint32_t count) { g_fail_mallocs.store(count); }

}  // extern "C"
