// Device runtime interface used by the memory helpers.
//
// This is the bundled stand-in: "device" memory is host memory, devices are
// numbered 0 to count - 1 (one by default) and each thread has its own current
// device. Every call returns 0 on success and a non-zero code on failure;
// vexaMalloc fails until vexaInit has been called. All calls are thread-safe.
#ifndef VEXA_H_
#define VEXA_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t vexaDevice_t;

enum {
  VEXA_SUCCESS = 0,
  VEXA_ERROR_INVALID_VALUE = 1,
  VEXA_ERROR_OUT_OF_MEMORY = 2,
  VEXA_ERROR_INVALID_DEVICE = 3,
  VEXA_ERROR_NOT_INITIALIZED = 4,
};

int vexaInit(unsigned int flags);
int vexaDestroy(void);
int vexaGetDeviceCount(uint32_t* count);
int vexaGetDeviceHandle(vexaDevice_t* handle, int device_id);
int vexaSetCurrentDevice(vexaDevice_t handle);
int vexaMalloc(void** ptr, size_t size);
// Frees a buffer from vexaMalloc; null is accepted and does nothing. A pointer
// that is not a live buffer is refused (VEXA_ERROR_INVALID_VALUE) and left alone.
int vexaFree(void* ptr);

// Stand-in only: lets tests shape the fake machine and observe the calls.
// Builds against the stand-in see ORDALO_VEXA_STANDIN defined.
void vexaStandInSetDeviceCount(uint32_t count);
// Device id current on the calling thread, -1 when none was selected.
int vexaStandInGetCurrentDevice(void);
// Number of successful vexaMalloc and of vexaFree calls (null included).
uint64_t vexaStandInMallocCount(void);
uint64_t vexaStandInFreeCount(void);
// Makes the next `count` vexaMalloc calls fail (0 restores normal behaviour).
void vexaStandInFailNextMallocs(uint32_t count);
// Size passed to vexaMalloc for the live buffer `ptr`; 0 when `ptr` is not live.
size_t vexaStandInAllocationSize(const void* ptr);
// Number of buffers allocated and not yet freed.
uint64_t vexaStandInLiveCount(void);
// Device current on the calling thread of the last successful vexaMalloc
// (-1 for none), and the last pointer given to vexaFree.
int vexaStandInLastMallocDevice(void);
const void* vexaStandInLastFreed(void);
// 1 between vexaInit and vexaDestroy, else 0; the flags of the last vexaInit.
int vexaStandInIsInitialized(void);
unsigned int vexaStandInLastInitFlags(void);
// One device, no forced failures, counters at zero, and no current device on
// the calling thread. Live buffers stay live.
void vexaStandInReset(void);

#ifdef __cplusplus
}
#endif

#endif  // VEXA_H_
