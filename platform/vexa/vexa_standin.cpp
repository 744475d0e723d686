// Stand-in for the accelerator's device runtime: device memory is host memory.
#include <ordalo/detail/thread_annotations.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "vexa.h"

namespace {

// Handles encode the device id with a tag so that a stray integer is refused.
constexpr vexaDevice_t kHandleTag = 0x56455841ull << 32;

std::atomic<uint32_t> g_device_count{1};
std::atomic<uint64_t> g_malloc_count{0};
std::atomic<uint64_t> g_free_count{0};
std::atomic<uint32_t> g_fail_mallocs{0};
std::atomic<int> g_last_malloc_device{-1};
std::atomic<const void*> g_last_freed{nullptr};
std::atomic<int> g_initialized{0};
std::atomic<unsigned int> g_last_init_flags{0};
// Per thread, so a device selected on one thread leaves the others at -1, and vexaStandInReset
// clears only its caller's value.
thread_local int t_current_device = -1;

// Live buffers and their sizes. Never destroyed: buffers may still be freed
// by other libraries' static destructors at exit.
struct LiveBuffers {
  std::mutex mutex;
  std::unordered_map<const void*, size_t> sizes ORDALO_GUARDED_BY(mutex);
};
LiveBuffers& Live() {
  static auto* live = new LiveBuffers;
  return *live;
}

}  // namespace

extern "C" {

int vexaInit(unsigned int flags) {
  // Stored before the initialized mark, so a thread that reads 1 there also sees these flags.
  g_last_init_flags.store(flags);
  g_initialized.store(1);
  return VEXA_SUCCESS;
}

// Only vexaMalloc checks the mark, so buffers that are still live can be freed after this.
int vexaDestroy(void) {
  g_initialized.store(0);
  return VEXA_SUCCESS;
}

int vexaGetDeviceCount(uint32_t* count) {
  if (count == nullptr) return VEXA_ERROR_INVALID_VALUE;
  *count = g_device_count.load();
  return VEXA_SUCCESS;
}

int vexaGetDeviceHandle(vexaDevice_t* handle, int device_id) {
  if (handle == nullptr) return VEXA_ERROR_INVALID_VALUE;
  // The sign is tested before the cast, which would turn -1 into a huge unsigned id. With one
  // device only id 0 passes.
  if (device_id < 0 || static_cast<uint32_t>(device_id) >= g_device_count.load()) {
    return VEXA_ERROR_INVALID_DEVICE;
  }
  *handle = kHandleTag | static_cast<uint32_t>(device_id);
  return VEXA_SUCCESS;
}

int vexaSetCurrentDevice(vexaDevice_t handle) {
  // The upper 32 bits must equal the tag, so a bare device id such as 0 is refused.
  if ((handle & ~0xFFFFFFFFull) != kHandleTag) return VEXA_ERROR_INVALID_DEVICE;
  const uint32_t id = static_cast<uint32_t>(handle & 0xFFFFFFFFull);
  // Checked again because the device count may have shrunk since the handle was made.
  if (id >= g_device_count.load()) return VEXA_ERROR_INVALID_DEVICE;
  t_current_device = static_cast<int>(id);
  return VEXA_SUCCESS;
}

int vexaMalloc(void** ptr, size_t size) {
  if (ptr == nullptr) return VEXA_ERROR_INVALID_VALUE;
  if (g_initialized.load() == 0) return VEXA_ERROR_NOT_INITIALIZED;
  uint32_t fails = g_fail_mallocs.load();
  // Takes one forced failure per call, even with concurrent callers: a failed exchange reloads
  // `fails` and tries again. With 2 pending, two calls leave the loop holding 2 and 1 and fail;
  // the third reads 0 and allocates.
  while (fails > 0 && !g_fail_mallocs.compare_exchange_weak(fails, fails - 1)) {
  }
  if (fails > 0) return VEXA_ERROR_OUT_OF_MEMORY;
  // malloc(0) may return null, which would look like exhausted memory, so an empty request still
  // gets one byte and its own address. The table records the requested 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return VEXA_ERROR_OUT_OF_MEMORY;
  {
    LiveBuffers& live = Live();
    std::lock_guard<std::mutex> lk(live.mutex);
    live.sizes[p] = size;
  }
  *ptr = p;
  g_last_malloc_device.store(t_current_device);
  g_malloc_count.fetch_add(1);
  return VEXA_SUCCESS;
}

int vexaFree(void* ptr) {
  // Counted and recorded before any check, so refused pointers show up here too.
  g_free_count.fetch_add(1);
  g_last_freed.store(ptr);
  if (ptr == nullptr) return VEXA_SUCCESS;
  {
    LiveBuffers& live = Live();
    std::lock_guard<std::mutex> lk(live.mutex);
    // The entry goes before the memory does: once freed, the address could be handed to another
    // thread's vexaMalloc, and a late erase would drop that new entry. A second free of the same
    // pointer finds nothing and stops here.
    if (live.sizes.erase(ptr) == 0) return VEXA_ERROR_INVALID_VALUE;
  }
  std::free(ptr);
  return VEXA_SUCCESS;
}

void vexaStandInSetDeviceCount(uint32_t count) { g_device_count.store(count); }

int vexaStandInGetCurrentDevice(void) { return t_current_device; }

uint64_t vexaStandInMallocCount(void) { return g_malloc_count.load(); }

uint64_t vexaStandInFreeCount(void) { return g_free_count.load(); }

void vexaStandInFailNextMallocs(uint32_t count) { g_fail_mallocs.store(count); }

size_t vexaStandInAllocationSize(const void* ptr) {
  LiveBuffers& live = Live();
  std::lock_guard<std::mutex> lk(live.mutex);
  auto it = live.sizes.find(ptr);
  return it == live.sizes.end() ? 0 : it->second;
}

uint64_t vexaStandInLiveCount(void) {
  LiveBuffers& live = Live();
  std::lock_guard<std::mutex> lk(live.mutex);
  return live.sizes.size();
}

int vexaStandInLastMallocDevice(void) { return g_last_malloc_device.load(); }

const void* vexaStandInLastFreed(void) { return g_last_freed.load(); }

int vexaStandInIsInitialized(void) { return g_initialized.load(); }

unsigned int vexaStandInLastInitFlags(void) { return g_last_init_flags.load(); }

// The initialized mark and the last init flags are kept, so vexaMalloc works afterwards without
// another vexaInit if it did before.
void vexaStandInReset(void) {
  g_device_count.store(1);
  g_fail_mallocs.store(0);
  g_malloc_count.store(0);
  g_free_count.store(0);
  g_last_malloc_device.store(-1);
  g_last_freed.store(nullptr);
  t_current_device = -1;
}

}  // extern "C"
