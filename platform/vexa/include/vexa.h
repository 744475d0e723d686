// Device runtime interface used by the memory helpers.
//
// This is the bundled stand-in: "device" memory is host memory, devices are
// numbered 0 to count - 1 and each thread has its own current device. Every
// call returns 0 on success and a non-zero code on failure.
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
int vexaFree(void* ptr);

// Stand-in only: lets tests shape the fake machine and observe the calls.
void vexaStandInSetDeviceCount(uint32_t count);
// Device id current on the calling thread, -1 when none was selected.
int vexaStandInGetCurrentDevice(void);
// Number of successful vexaMalloc and of vexaFree calls since load.
uint64_t vexaStandInMallocCount(void);
uint64_t vexaStandInFreeCount(void);
// Makes the next vexaMalloc calls fail (0 restores normal behaviour).
void vexaStandInFailNextMallocs(uint32_t count);

#ifdef __cplusplus
}
#endif

#endif  // VEXA_H_
