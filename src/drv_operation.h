/*
 * Device access: the list of discovered GPUs, discovery, lookup and the
 * driver calls. Nothing here knows about CMPI.
 */
#ifndef KELVORA_DRV_OPERATION_H
#define KELVORA_DRV_OPERATION_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hw_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the module's public symbols; the linker's export list is the other half. */
#define KELVORA_EXPORT __attribute__((visibility("default")))

#define KELVORA_DEV_PATH_SIZE 128

/* Results of the driver calls. */
#define KELVORA_DRV_OK 0
#define KELVORA_DRV_FAILED (-1)
#define KELVORA_DRV_NO_DEVICE 1 /* the device file can't be opened */

typedef struct kelvora_cim_dev_node {
    kelvora_device_info_t dev_info;
    char dev_path[KELVORA_DEV_PATH_SIZE];
    struct kelvora_cim_dev_node *next;
    struct kelvora_cim_dev_node *prev;
} kelvora_cim_dev_node_t;

/* One heap block: two sentinel nodes and the count of real nodes between them. */
typedef struct kelvora_cim_dev_list {
    kelvora_cim_dev_node_t head;
    kelvora_cim_dev_node_t tail;
    uint32_t node_cnt;
} kelvora_cim_dev_list_t;

/* A PF address as a NUL-terminated text: the field's bytes up to its first NUL,
 * all 8 when the driver left none, so nothing reads past the field. */
#define KELVORA_BDF_TEXT_SIZE (KELVORA_BDF_SIZE + 1)

static inline void kelvora_pf_bdf_text(const kelvora_device_info_t *info,
                                       char text[KELVORA_BDF_TEXT_SIZE])
{
    size_t len = strnlen(info->pfBDF, KELVORA_BDF_SIZE);
    memcpy(text, info->pfBDF, len);
    text[len] = '\0';
}

/* Device files probed at discovery, in order. */
KELVORA_EXPORT extern const char *const devpathlist[KELVORA_DEVICE_COUNT];

static inline void kelvora_cim_dev_init_list(kelvora_cim_dev_list_t *list)
{
    list->head.prev = NULL;
    list->head.next = &list->tail;
    list->tail.prev = &list->head;
    list->tail.next = NULL;
    list->node_cnt = 0;
}

/* An uninitialised node block, or null when memory can't be obtained. */
static inline kelvora_cim_dev_node_t *kelvora_cim_dev_create_node(void)
{
    return (kelvora_cim_dev_node_t *)malloc(sizeof(kelvora_cim_dev_node_t));
}

static inline void kelvora_cim_dev_add_node(kelvora_cim_dev_list_t *list,
                                            kelvora_cim_dev_node_t *node)
{
    kelvora_cim_dev_node_t *last = list->tail.prev;
    node->prev = last;
    node->next = &list->tail;
    last->next = node;
    list->tail.prev = node;
    list->node_cnt++;
}

/* Probes devpathlist in order, every device file also when the list holds
 * 8 GPUs, and merges what answered into the list once the last read has
 * answered: -1 when a device answered with an error (probing stops there,
 * what answered before is merged), else 0. A device file the list holds
 * already gives its node the record read now; any other joins in
 * device-file order. On the served list (dev_list) the list is published
 * whole again, so enumerations list what GetInstance finds. */
KELVORA_EXPORT int enum_device(kelvora_cim_dev_list_t *list);

/* The exported device functions take the locks the provider takes: the
 * records lock to read and replace records, the device file's read turn
 * around request 8, and the GPU's turn around a change and around a
 * read-then-replace of its record. So an outside caller's update_node and
 * submit_vfnum_change reach the driver one after the other with the
 * provider's own changes and refreshes of that GPU, and of two records of a
 * device file the one the driver produced later is what stays listed. A node belongs to the
 * list it was discovered in: the provider releases that list at cleanup or
 * after a new discovery has replaced it, so an outside caller must not keep
 * node pointers across either. */

/* The first node whose PF address equals pfbdf exactly, or null. A served
 * list's node whose address another node's later record names is passed
 * over, as enumerations pass it over. */
KELVORA_EXPORT kelvora_cim_dev_node_t *find_node_by_pf_bdf(kelvora_cim_dev_list_t *list,
                                                           const char *pfbdf);

/* Reads the record of the GPU at path into info: 0, 1 (can't open) or -1. A
 * record read from a device file replaces what the provider lists of that
 * device file unless that was produced later. */
KELVORA_EXPORT int retrieve_device_info(kelvora_device_info_t *info, const char *path);

/* Re-reads the node's record: 0, 1 (can't open) or -1. The record (and what
 * enumerations report of it) is replaced only when the driver answered; a
 * refused request leaves the previous one. */
KELVORA_EXPORT int update_node(kelvora_cim_dev_node_t *node);

/* Asks the driver for vfnum VFs on the node's GPU: 0 or -1. */
KELVORA_EXPORT int submit_vfnum_change(kelvora_cim_dev_node_t *node, int vfnum);

#ifdef __cplusplus
}
#endif

#endif /* KELVORA_DRV_OPERATION_H */
