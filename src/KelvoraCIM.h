/*
 * The provider's face to a CIM broker: the factory, the instance function
 * table's operations, initialisation and the device list they serve.
 */
#ifndef KELVORA_CIM_H
#define KELVORA_CIM_H

#include <cmpidt.h>
#include <cmpift.h>

#include "drv_operation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The GPUs discovered at load; null before the first load, after cleanup and
 * when memory for the list could not be obtained (then no GPU is served). */
KELVORA_EXPORT extern kelvora_cim_dev_list_t *dev_list;

/* Brokers look the factory up by its unmangled name, hence the C linkage, and reach the operations
   below through the function table of the instance it returns. A creation failure is reported
   through rc. */
KELVORA_EXPORT CMPIInstanceMI *KelvoraCIM_Create_InstanceMI(const CMPIBroker *brkr,
                                                            const CMPIContext *ctx, CMPIStatus *rc);
/* Returns no status: a list that memory could not be obtained for shows only as a null dev_list. */
KELVORA_EXPORT void KelvoraCIMInit(void);

/* Leaves dev_list null, so code that uses the list has to check it first. A true terminating means
   the broker itself is shutting down. */
KELVORA_EXPORT CMPIStatus KelvoraCIMCleanup(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                            CMPIBoolean terminating);
KELVORA_EXPORT CMPIStatus KelvoraCIMEnumInstanceNames(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                                      const CMPIResult *rslt,
                                                      const CMPIObjectPath *cop);
/* Instances go out through rslt, and the returned status tells only how the call ended. properties
   is a null-terminated list of names, or null for no filter. */
KELVORA_EXPORT CMPIStatus KelvoraCIMEnumInstances(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                                  const CMPIResult *rslt, const CMPIObjectPath *cop,
                                                  const char **properties);
/* Not purely a read: a first properties entry that is a number, such as "4", requests that many
   VFs, while "vfnum" there is an ordinary property name. */
KELVORA_EXPORT CMPIStatus KelvoraCIMGetInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                                const CMPIResult *rslt, const CMPIObjectPath *cop,
                                                const char **properties);
KELVORA_EXPORT CMPIStatus KelvoraCIMCreateInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                                   const CMPIResult *rslt,
                                                   const CMPIObjectPath *cop,
                                                   const CMPIInstance *ci);
/* A VF count is taken from ci only when properties names vfnum first, and only while
   KELVORA_MODIFY_VFNUM is exactly "1". */
KELVORA_EXPORT CMPIStatus KelvoraCIMModifyInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                                   const CMPIResult *rslt,
                                                   const CMPIObjectPath *cop,
                                                   const CMPIInstance *ci, const char **properties);
KELVORA_EXPORT CMPIStatus KelvoraCIMDeleteInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                                   const CMPIResult *rslt,
                                                   const CMPIObjectPath *cop);
KELVORA_EXPORT CMPIStatus KelvoraCIMExecQuery(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                              const CMPIResult *rslt, const CMPIObjectPath *cop,
                                              const char *query, const char *lang);

#ifdef __cplusplus
}
#endif

#endif /* KELVORA_CIM_H */
