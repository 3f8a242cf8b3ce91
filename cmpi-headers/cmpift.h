/*
 * CMPI 2.0 function tables: the encapsulated objects a broker hands to a
 * provider and the provider's own instance interface. Slots are declared in
 * their CMPI 2.0 order; a slot this project never calls still has its place,
 * so every later slot sits at the offset a real broker uses.
 */
#ifndef CMPIFT_H
#define CMPIFT_H

#include "cmpidt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Objects: every one is a handle followed by its function table. */
struct _CMPIString {
    /* Private state of whoever implements the object; providers leave it alone and pass the whole
       object back as the first argument of each table call, as in st->ft->getCharPtr(st, &rc). */
    void *hdl;
    CMPIStringFT *ft;
};
struct _CMPIObjectPath {
    void *hdl;
    CMPIObjectPathFT *ft;
};
struct _CMPIInstance {
    void *hdl;
    CMPIInstanceFT *ft;
};
struct _CMPIResult {
    void *hdl;
    CMPIResultFT *ft;
};
struct _CMPIContext {
    void *hdl;
    CMPIContextFT *ft;
};
struct _CMPIArgs {
    void *hdl;
    /* CMPIArgsFT is an incomplete type here, so code can pass the object on, for example to
       invokeMethod, but cannot call through ft. The same holds for the tables of the enumeration,
       array, date-time and select-expression structs below. */
    CMPIArgsFT *ft;
};
struct _CMPIEnumeration {
    void *hdl;
    CMPIEnumerationFT *ft;
};
struct _CMPIArray {
    void *hdl;
    CMPIArrayFT *ft;
};
struct _CMPIDateTime {
    void *hdl;
    CMPIDateTimeFT *ft;
};
struct _CMPISelectExp {
    void *hdl;
    CMPISelectExpFT *ft;
};

/* Unlike the objects above, the broker has four tables behind one handle. Calls through bft reach
   the object manager and calls through eft build or inspect objects; both take the broker itself
   as first argument. */
struct _CMPIBroker {
    void *hdl;
    CMPIBrokerFT *bft;
    CMPIBrokerEncFT *eft;
    /* This pointer and mft refer to incomplete types, so they serve here only to keep the size and
       layout of the struct. */
    CMPIBrokerExtFT *xft;
    CMPIBrokerMemFT *mft;
};

/* Broker services: up-calls into the CIM object manager. */
struct _CMPIBrokerFT {
    /* This table starts with two unsigned integers rather than the ftVersion field that opens the
       others, so code cannot read its version in the same generic way. */
    unsigned int brokerCapabilities;
    unsigned int brokerVersion;
    const char *brokerName;
    /* First of three calls for a thread the provider starts itself. The existing thread calls this
       to get a context for the new one, the new thread passes that context to attachThread before
       any other broker call, and it calls detachThread before it ends. */
    CMPIContext *(*prepareAttachThread)(const CMPIBroker *mb, const CMPIContext *ctx);
    CMPIStatus (*attachThread)(const CMPIBroker *mb, const CMPIContext *ctx);
    CMPIStatus (*detachThread)(const CMPIBroker *mb, const CMPIContext *ctx);
    /* The target namespace is a separate string argument because no object path is passed here. */
    CMPIStatus (*deliverIndication)(const CMPIBroker *mb, const CMPIContext *ctx, const char *ns,
                                    const CMPIInstance *ind);
    CMPIEnumeration *(*enumerateInstanceNames)(const CMPIBroker *mb, const CMPIContext *ctx,
                                               const CMPIObjectPath *op, CMPIStatus *rc);
    /* The property list has no count beside it: it is an array ended by a NULL pointer, and a NULL
       list asks for all properties. The other properties parameters follow the same convention. */
    CMPIInstance *(*getInstance)(const CMPIBroker *mb, const CMPIContext *ctx,
                                 const CMPIObjectPath *op, const char **properties,
                                 CMPIStatus *rc);
    /* Returns the path of the new instance rather than a bare status, because the keys finally
       assigned may differ from those in the request. Failure is reported through rc. */
    CMPIObjectPath *(*createInstance)(const CMPIBroker *mb, const CMPIContext *ctx,
                                      const CMPIObjectPath *op, const CMPIInstance *inst,
                                      CMPIStatus *rc);
    CMPIStatus (*modifyInstance)(const CMPIBroker *mb, const CMPIContext *ctx,
                                 const CMPIObjectPath *op, const CMPIInstance *inst,
                                 const char **properties);
    CMPIStatus (*deleteInstance)(const CMPIBroker *mb, const CMPIContext *ctx,
                                 const CMPIObjectPath *op);
    CMPIEnumeration *(*execQuery)(const CMPIBroker *mb, const CMPIContext *ctx,
                                  const CMPIObjectPath *op, const char *query, const char *lang,
                                  CMPIStatus *rc);
    CMPIEnumeration *(*enumerateInstances)(const CMPIBroker *mb, const CMPIContext *ctx,
                                           const CMPIObjectPath *op, const char **properties,
                                           CMPIStatus *rc);
    /* Four neighbouring parameters are plain strings, so swapping resultClass and role compiles
       without a warning and merely filters wrongly. Keep to the order association class, result
       class, role, result role. */
    CMPIEnumeration *(*associators)(const CMPIBroker *mb, const CMPIContext *ctx,
                                    const CMPIObjectPath *op, const char *assocClass,
                                    const char *resultClass, const char *role,
                                    const char *resultRole, const char **properties,
                                    CMPIStatus *rc);
    CMPIEnumeration *(*associatorNames)(const CMPIBroker *mb, const CMPIContext *ctx,
                                        const CMPIObjectPath *op, const char *assocClass,
                                        const char *resultClass, const char *role,
                                        const char *resultRole, CMPIStatus *rc);
    /* Takes fewer filters than associators because the results are the association instances
       themselves: resultClass here restricts the association class, not the class at the far end. */
    CMPIEnumeration *(*references)(const CMPIBroker *mb, const CMPIContext *ctx,
                                   const CMPIObjectPath *op, const char *resultClass,
                                   const char *role, const char **properties, CMPIStatus *rc);
    CMPIEnumeration *(*referenceNames)(const CMPIBroker *mb, const CMPIContext *ctx,
                                       const CMPIObjectPath *op, const char *resultClass,
                                       const char *role, CMPIStatus *rc);
    /* Three results come back separately: the method's return value as CMPIData, its output
       parameters in out, and the status of the call in rc. A successful rc says the call worked,
       not that the method returned a value meaning success. */
    CMPIData (*invokeMethod)(const CMPIBroker *mb, const CMPIContext *ctx,
                             const CMPIObjectPath *op, const char *method, const CMPIArgs *in,
                             CMPIArgs *out, CMPIStatus *rc);
    /* The union has no tag, so type must name the member that was filled. To pass 7 as a 32-bit
       value, set value.uint32 to 7 and give CMPI_uint32. */
    CMPIStatus (*setProperty)(const CMPIBroker *mb, const CMPIContext *ctx,
                              const CMPIObjectPath *op, const char *name, const CMPIValue *value,
                              CMPIType type);
    CMPIData (*getProperty)(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                            const char *name, CMPIStatus *rc);
};

/* Broker encapsulated-object factory and helpers. */
struct _CMPIBrokerEncFT {
    int ftVersion;
    CMPIInstance *(*newInstance)(const CMPIBroker *mb, const CMPIObjectPath *op, CMPIStatus *rc);
    CMPIObjectPath *(*newObjectPath)(const CMPIBroker *mb, const char *ns, const char *cn,
                                     CMPIStatus *rc);
    CMPIArgs *(*newArgs)(const CMPIBroker *mb, CMPIStatus *rc);
    CMPIString *(*newString)(const CMPIBroker *mb, const char *data, CMPIStatus *rc);
    /* The size is fixed at creation by max, and type is the code of one element, without the
       CMPI_ARRAY flag. */
    CMPIArray *(*newArray)(const CMPIBroker *mb, CMPICount max, CMPIType type, CMPIStatus *rc);
    CMPIDateTime *(*newDateTime)(const CMPIBroker *mb, CMPIStatus *rc);
    /* binTime counts microseconds. With interval false it is a point in time since the 1970 epoch;
       with interval true it is a duration, so 1000000 means one second. */
    CMPIDateTime *(*newDateTimeFromBinary)(const CMPIBroker *mb, CMPIUint64 binTime,
                                           CMPIBoolean interval, CMPIStatus *rc);
    CMPIDateTime *(*newDateTimeFromChars)(const CMPIBroker *mb, const char *datetime,
                                          CMPIStatus *rc);
    CMPISelectExp *(*newSelectExp)(const CMPIBroker *mb, const char *query, const char *lang,
                                   CMPIArray **projection, CMPIStatus *rc);
    CMPIBoolean (*classPathIsA)(const CMPIBroker *mb, const CMPIObjectPath *op, const char *type,
                                CMPIStatus *rc);
    /* The void pointer turns off type checking: the argument must be an encapsulated object, since
       a raw C string would compile just as well. */
    CMPIString *(*toString)(const CMPIBroker *mb, const void *object, CMPIStatus *rc);
    CMPIBoolean (*isOfType)(const CMPIBroker *mb, const void *object, const char *type,
                            CMPIStatus *rc);
    CMPIString *(*getType)(const CMPIBroker *mb, const void *object, CMPIStatus *rc);
    /* The compiler cannot check the variable arguments, so count must agree with what follows.
       Default promotions also apply: a float arrives as a double and a short as an int. */
    CMPIString *(*getMessage)(const CMPIBroker *mb, const char *msgId, const char *defMsg,
                              CMPIStatus *rc, CMPICount count, ...);
    CMPIStatus (*logMessage)(const CMPIBroker *mb, int severity, const char *id, const char *text,
                             const CMPIString *string);
    CMPIStatus (*trace)(const CMPIBroker *mb, CMPILevel level, const char *component,
                        const char *text, const CMPIString *string);
    CMPIError *(*newCMPIError)(const CMPIBroker *mb, const char *owner, const char *msgID,
                               const char *msg, const CMPIErrorSeverity sev,
                               const CMPIErrorProbableCause pc, const CMPIrc cimStatusCode,
                               CMPIStatus *rc);
    /* Writes the handle that getMessage2 needs to look up texts; closeMessageFile ends its use, so
       close only after the last lookup. */
    CMPIStatus (*openMessageFile)(const CMPIBroker *mb, const char *msgFile,
                                  CMPIMsgFileHandle *msgFileHandle);
    CMPIStatus (*closeMessageFile)(const CMPIBroker *mb, const CMPIMsgFileHandle msgFileHandle);
    CMPIString *(*getMessage2)(const CMPIBroker *mb, const char *msgId,
                               const CMPIMsgFileHandle msgFileHandle, const char *defMsg,
                               CMPIStatus *rc, CMPICount count, ...);
};

struct _CMPIStringFT {
    int ftVersion;
    /* Meant for objects obtained from clone, which the caller must release. Objects the broker
       creates during a provider call are reclaimed by the broker afterwards, so anything kept
       longer has to be cloned first. */
    CMPIStatus (*release)(CMPIString *st);
    CMPIString *(*clone)(const CMPIString *st, CMPIStatus *rc);
    /* The returned characters belong to the string object: do not free them, and copy them if they
       must outlive it. */
    const char *(*getCharPtr)(const CMPIString *st, CMPIStatus *rc);
};

struct _CMPIObjectPathFT {
    int ftVersion;
    CMPIStatus (*release)(CMPIObjectPath *op);
    CMPIObjectPath *(*clone)(const CMPIObjectPath *op, CMPIStatus *rc);
    CMPIStatus (*setNameSpace)(CMPIObjectPath *op, const char *ns);
    CMPIString *(*getNameSpace)(const CMPIObjectPath *op, CMPIStatus *rc);
    CMPIStatus (*setHostname)(CMPIObjectPath *op, const char *hn);
    CMPIString *(*getHostname)(const CMPIObjectPath *op, CMPIStatus *rc);
    CMPIStatus (*setClassName)(CMPIObjectPath *op, const char *cn);
    CMPIString *(*getClassName)(const CMPIObjectPath *op, CMPIStatus *rc);
    CMPIStatus (*addKey)(CMPIObjectPath *op, const char *name, const CMPIValue *value,
                         const CMPIType type);
    CMPIData (*getKey)(const CMPIObjectPath *op, const char *name, CMPIStatus *rc);
    /* Indexes run from 0 to getKeyCount minus 1. The key's name comes back through name as a
       CMPIString, so getCharPtr is needed to compare it with C text. */
    CMPIData (*getKeyAt)(const CMPIObjectPath *op, CMPICount index, CMPIString **name,
                         CMPIStatus *rc);
    CMPICount (*getKeyCount)(const CMPIObjectPath *op, CMPIStatus *rc);
    CMPIStatus (*setNameSpaceFromObjectPath)(CMPIObjectPath *op, const CMPIObjectPath *src);
    /* Copies the host name as well, where the slot above copies only the namespace. */
    CMPIStatus (*setHostAndNameSpaceFromObjectPath)(CMPIObjectPath *op, const CMPIObjectPath *src);
    CMPIData (*getClassQualifier)(const CMPIObjectPath *op, const char *qName, CMPIStatus *rc);
    CMPIData (*getPropertyQualifier)(const CMPIObjectPath *op, const char *pName,
                                     const char *qName, CMPIStatus *rc);
    CMPIData (*getMethodQualifier)(const CMPIObjectPath *op, const char *methodName,
                                   const char *qName, CMPIStatus *rc);
    CMPIData (*getParameterQualifier)(const CMPIObjectPath *op, const char *mName,
                                      const char *pName, const char *qName, CMPIStatus *rc);
    CMPIString *(*toString)(const CMPIObjectPath *op, CMPIStatus *rc);
};

struct _CMPIInstanceFT {
    int ftVersion;
    CMPIStatus (*release)(CMPIInstance *inst);
    CMPIInstance *(*clone)(const CMPIInstance *inst, CMPIStatus *rc);
    /* A property can exist and still be null, so a good rc is not enough: test the CMPI_nullValue
       bit in the returned state before using the value. */
    CMPIData (*getProperty)(const CMPIInstance *inst, const char *name, CMPIStatus *rc);
    CMPIData (*getPropertyAt)(const CMPIInstance *inst, CMPICount index, CMPIString **name,
                              CMPIStatus *rc);
    CMPICount (*getPropertyCount)(const CMPIInstance *inst, CMPIStatus *rc);
    /* The instance is const although its contents change: const covers only the handle and table
       pointers, not the data behind the handle. */
    CMPIStatus (*setProperty)(const CMPIInstance *inst, const char *name, const CMPIValue *value,
                              CMPIType type);
    CMPIObjectPath *(*getObjectPath)(const CMPIInstance *inst, CMPIStatus *rc);
    /* Call this before setting properties: later setProperty calls for names outside propertyList
       are ignored, except those named in keys. Both arrays end with a NULL pointer. */
    CMPIStatus (*setPropertyFilter)(CMPIInstance *inst, const char **propertyList,
                                    const char **keys);
    CMPIStatus (*setObjectPath)(CMPIInstance *inst, const CMPIObjectPath *op);
    CMPIStatus (*setPropertyWithOrigin)(const CMPIInstance *inst, const char *name,
                                        const CMPIValue *value, CMPIType type,
                                        const char *origin);
};

/* The channel for a provider's answers. A provider calls returnInstance or returnObjectPath once
   per item, possibly not at all, and then returnDone to close the sequence; its own return status
   is separate from this data. */
struct _CMPIResultFT {
    int ftVersion;
    CMPIStatus (*release)(CMPIResult *rslt);
    CMPIResult *(*clone)(const CMPIResult *rslt, CMPIStatus *rc);
    CMPIStatus (*returnData)(const CMPIResult *rslt, const CMPIValue *value, const CMPIType type);
    CMPIStatus (*returnInstance)(const CMPIResult *rslt, const CMPIInstance *inst);
    CMPIStatus (*returnObjectPath)(const CMPIResult *rslt, const CMPIObjectPath *ref);
    CMPIStatus (*returnDone)(const CMPIResult *rslt);
    CMPIStatus (*returnError)(const CMPIResult *rslt, const CMPIError *er);
};

struct _CMPIContextFT {
    int ftVersion;
    CMPIStatus (*release)(CMPIContext *ctx);
    CMPIContext *(*clone)(const CMPIContext *ctx, CMPIStatus *rc);
    /* Entries are looked up by name and returned as tagged data, so check rc and the type before
       reading the union. */
    CMPIData (*getEntry)(const CMPIContext *ctx, const char *name, CMPIStatus *rc);
    CMPIData (*getEntryAt)(const CMPIContext *ctx, CMPICount index, CMPIString **name,
                           CMPIStatus *rc);
    CMPICount (*getEntryCount)(const CMPIContext *ctx, CMPIStatus *rc);
    CMPIStatus (*addEntry)(const CMPIContext *ctx, const char *name, const CMPIValue *value,
                           const CMPIType type);
};

/* The instance provider's own records. */
struct _CMPIInstanceMI {
    /* Free for the provider's own state; the broker hands the same record back as mi on each call.
       It is const here, unlike the other handles, so changing what it points to needs a cast. */
    const void *hdl;
    CMPIInstanceMIFT *ft;
};

struct _CMPIInstanceMIFT {
    /* Version of the table layout, while miVersion next to it is the version of the provider
       itself. */
    int ftVersion;
    int miVersion;
    const char *miName;
    /* Runs before unloading. With terminating false the provider may refuse by returning
       CMPI_RC_DO_NOT_UNLOAD or CMPI_RC_NEVER_UNLOAD; with it true the broker is shutting down and
       the resources should be released. */
    CMPIStatus (*cleanup)(CMPIInstanceMI *mi, const CMPIContext *ctx, CMPIBoolean terminating);
    /* Results go out as object paths through rslt, not as a return value. An empty set is still a
       success: no paths, then returnDone and CMPI_RC_OK. */
    CMPIStatus (*enumerateInstanceNames)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                         const CMPIResult *rslt, const CMPIObjectPath *op);
    CMPIStatus (*enumerateInstances)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                     const CMPIResult *rslt, const CMPIObjectPath *op,
                                     const char **properties);
    /* Here op carries the keys of one instance, whereas for enumeration it names only the class
       and namespace. If no instance matches, the fitting status is CMPI_RC_ERR_NOT_FOUND. */
    CMPIStatus (*getInstance)(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                              const CMPIObjectPath *op, const char **properties);
    /* On success the provider returns the new instance's path through rslt, which lets it report
       keys it chose itself. */
    CMPIStatus (*createInstance)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                 const CMPIResult *rslt, const CMPIObjectPath *op,
                                 const CMPIInstance *inst);
    CMPIStatus (*modifyInstance)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                 const CMPIResult *rslt, const CMPIObjectPath *op,
                                 const CMPIInstance *inst, const char **properties);
    CMPIStatus (*deleteInstance)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                 const CMPIResult *rslt, const CMPIObjectPath *op);
    /* The broker calls through these pointers, so an operation the provider does not offer still
       needs a function here, one that returns CMPI_RC_ERR_NOT_SUPPORTED. */
    CMPIStatus (*execQuery)(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                            const CMPIObjectPath *op, const char *query, const char *lang);
};

#ifdef __cplusplus
}
#endif

#endif /* CMPIFT_H */
