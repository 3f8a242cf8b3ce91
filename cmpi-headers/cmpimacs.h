/*
 * CMPI convenience macros: short forms of the function-table calls a
 * provider makes, and the stub that defines an instance provider's table and
 * factory.
 */
#ifndef CMPIMACS_H
#define CMPIMACS_H

#include "cmpift.h"

#ifdef __cplusplus
/* In C++ this keeps the factory's name unmangled, so it can be looked up as plain
   <pn>_Create_InstanceMI; in C it expands to nothing. */
#define CMPI_EXTERN_C extern "C"
#else
#define CMPI_EXTERN_C
#endif

/* Returns from the enclosing function, so it fits only functions whose return type is CMPIStatus.
   The do/while (0) makes the block a single statement: without it, `if (bad) CMReturn(rc); else
   ...` would not parse. */
#define CMReturn(rcval)                                                                         \
    do {                                                                                        \
        CMPIStatus stat_ = {(rcval), NULL};                                                     \
        return stat_;                                                                           \
    } while (0)

/* A null st is skipped, so an optional status pointer can be handed on unchecked. With a non-null
   st the argument is evaluated three times, so it must have no side effects: `p++` would advance p
   by three. The previous msg pointer is overwritten, not released. */
#define CMSetStatus(st, rcval)                                                                  \
    do {                                                                                        \
        if (st) {                                                                               \
            (st)->rc = (rcval);                                                                 \
            (st)->msg = NULL;                                                                   \
        }                                                                                       \
    } while (0)

/* True for a null pointer and also for an object whose first pointer-sized word is null, so obj
   must point to a structure that begins with a pointer. The order of the tests matters: the
   dereference is reached only once obj is known to be non-null. */
#define CMIsNullObject(obj) ((obj) == NULL || *((void **)(obj)) == NULL)

/* Broker calls go through b->eft and pass b again as the first argument, so b is evaluated twice
   and must be non-null. */
#define CMNewInstance(b, op, rc) ((b)->eft->newInstance((b), (op), (rc)))
#define CMNewObjectPath(b, ns, cn, rc) ((b)->eft->newObjectPath((b), (ns), (cn), (rc)))
#define CMNewString(b, data, rc) ((b)->eft->newString((b), (data), (rc)))
#define CMClassPathIsA(b, op, type, rc) ((b)->eft->classPathIsA((b), (op), (type), (rc)))

/* The text of a string object, read straight from its handle. */
#define CMGetCharPtr(s) ((char *)(s)->hdl)
/* Asks the string's own function table and can report through rc, whereas CMGetCharPtr casts hdl
   directly and has no way to signal an error. */
#define CMGetCharsPtr(s, rc) ((s)->ft->getCharPtr((s), (rc)))

#define CMGetNameSpace(op, rc) ((op)->ft->getNameSpace((op), (rc)))
#define CMGetClassName(op, rc) ((op)->ft->getClassName((op), (rc)))
/* The cast accepts a pointer to any object, so the compiler cannot catch a mismatch: type alone
   says what value points to, and the two must agree. */
#define CMAddKey(op, name, value, type) ((op)->ft->addKey((op), (name), (CMPIValue *)(value), (type)))
#define CMGetKey(op, name, rc) ((op)->ft->getKey((op), (name), (rc)))
#define CMGetKeyCount(op, rc) ((op)->ft->getKeyCount((op), (rc)))

#define CMGetProperty(inst, name, rc) ((inst)->ft->getProperty((inst), (name), (rc)))
/* Casts value as CMAddKey does, so here too type must match the data behind the pointer. */
#define CMSetProperty(inst, name, value, type)                                                  \
    ((inst)->ft->setProperty((inst), (name), (CMPIValue *)(value), (type)))
#define CMSetPropertyFilter(inst, props, keys) ((inst)->ft->setPropertyFilter((inst), (props), (keys)))
#define CMGetObjectPath(inst, rc) ((inst)->ft->getObjectPath((inst), (rc)))

/* Unlike CMSetProperty, this does not cast value, so the caller must supply a pointer of the type
   returnData declares. */
#define CMReturnData(rslt, value, type) ((rslt)->ft->returnData((rslt), (value), (type)))
#define CMReturnInstance(rslt, inst) ((rslt)->ft->returnInstance((rslt), (inst)))
#define CMReturnObjectPath(rslt, ref) ((rslt)->ft->returnObjectPath((rslt), (ref)))
/* Comes after the last CMReturnData, CMReturnInstance or CMReturnObjectPath on the same result,
   since it marks the result set as complete. */
#define CMReturnDone(rslt) ((rslt)->ft->returnDone((rslt)))

/*
 * Defines the instance function table instMIFT__ and the factory
 * <pn>_Create_InstanceMI, which stores the broker in `broker`, runs `hook`
 * and returns a static instance record whose handle is null.
 */
#define CMInstanceMIStub(pfx, pn, broker, hook)                                                 \
    static CMPIInstanceMIFT instMIFT__ = {                                                      \
        CMPICurrentVersion,      CMPICurrentVersion,    "instance" #pn,                         \
        pfx##Cleanup,            pfx##EnumInstanceNames, pfx##EnumInstances,                    \
        pfx##GetInstance,        pfx##CreateInstance,   pfx##ModifyInstance,                    \
        pfx##DeleteInstance,     pfx##ExecQuery,                                                \
    };                                                                                          \
    CMPI_EXTERN_C CMPIInstanceMI *pn##_Create_InstanceMI(const CMPIBroker *brkr,               \
                                                         const CMPIContext *ctx,                \
                                                         CMPIStatus *rc)                        \
    {                                                                                           \
        static CMPIInstanceMI mi = {NULL, &instMIFT__};                                         \
        (void)ctx;                                                                              \
        (void)rc;                                                                               \
        broker = brkr;                                                                          \
        hook;                                                                                   \
        return &mi;                                                                             \
    }

#endif /* CMPIMACS_H */
