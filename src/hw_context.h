/*
 * Records and requests exchanged with the GPU virtualization driver. The
 * driver fixes these layouts byte for byte (native byte order, no padding),
 * so they are packed and their sizes are checked at compile time.
 */
#ifndef KELVORA_HW_CONTEXT_H
#define KELVORA_HW_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver requests: plain numbers, no direction or size bits. */
#define IOCTL_GET_DEVICE_INFO 8 /* argument: kelvora_device_info_t *, filled by the driver */
#define IOCTL_SET_GPU_CONF 9    /* argument: gpu_conf_t *, applied by the driver */

/* The driver's device files, one per GPU, in probing order. */
#define KELVORA_DEVICE_COUNT 8
#define KELVORA_DEVICE_PATHS                                                                       \
    "/dev/vmgfx32", "/dev/vmgfx33", "/dev/vmgfx34", "/dev/vmgfx35", "/dev/vmgfx36",                \
        "/dev/vmgfx37", "/dev/vmgfx38", "/dev/vmgfx39"

#define KELVORA_MAX_VFS 16
#define KELVORA_BDF_SIZE 8
#define KELVORA_IDENTIFIER_SIZE 64

/* One virtual function of a GPU. */
typedef struct __attribute__((packed)) kelvora_vf_info {
    char identifier[KELVORA_IDENTIFIER_SIZE];
    int32_t funcID;
    char vfBDF[KELVORA_BDF_SIZE];
    uint64_t vfFBSize;
    uint32_t vfStatus;
} kelvora_vf_info_t;

/* One GPU as seen through its physical function. */
typedef struct __attribute__((packed)) kelvora_device_info {
    char identifier[KELVORA_IDENTIFIER_SIZE];
    uint32_t deviceID;
    char pfBDF[KELVORA_BDF_SIZE]; /* text; a driver may fill all 8 bytes without a NUL */
    uint16_t pfFBSize;
    uint32_t vfCount;
    uint64_t schedIntv;
    kelvora_vf_info_t vfInfo[KELVORA_MAX_VFS];
} kelvora_device_info_t;

/* Configuration handed to the driver with IOCTL_SET_GPU_CONF. */
typedef struct gpu_conf {
    int32_t num; /* requested number of VFs */
    int32_t mem;
    int32_t intv;
    int32_t mode;
} gpu_conf_t;

#ifdef __cplusplus
#define KELVORA_STATIC_ASSERT static_assert
#else
#define KELVORA_STATIC_ASSERT _Static_assert
#endif

KELVORA_STATIC_ASSERT(sizeof(kelvora_vf_info_t) == 88, "kelvora_vf_info_t must be 88 bytes");
KELVORA_STATIC_ASSERT(sizeof(kelvora_device_info_t) == 1498,
                      "kelvora_device_info_t must be 1498 bytes");
KELVORA_STATIC_ASSERT(sizeof(gpu_conf_t) == 16, "gpu_conf_t must be 16 bytes");
KELVORA_STATIC_ASSERT(offsetof(kelvora_device_info_t, pfBDF) == 68, "pfBDF at byte 68");
KELVORA_STATIC_ASSERT(offsetof(kelvora_device_info_t, vfCount) == 78, "vfCount at byte 78");
KELVORA_STATIC_ASSERT(offsetof(kelvora_device_info_t, schedIntv) == 82, "schedIntv at byte 82");
KELVORA_STATIC_ASSERT(offsetof(kelvora_device_info_t, vfInfo) == 90, "vfInfo at byte 90");
KELVORA_STATIC_ASSERT(offsetof(kelvora_vf_info_t, vfFBSize) == 76, "vfFBSize at byte 76");

#ifdef __cplusplus
}
#endif

#endif /* KELVORA_HW_CONTEXT_H */
