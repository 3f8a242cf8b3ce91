/*
 * CMPI 2.0 data types: our own declaration of the binary interface between a
 * CIM broker and its providers, for machines without a distribution's CMPI
 * development headers. Member order and types follow the CMPI 2.0 layout so
 * that a module built against these headers loads in a real broker.
 */
#ifndef CMPIDT_H
#define CMPIDT_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CMPI_VER_200
#define CMPI_VER_200
#endif

/* CMPICurrentVersion expands through this macro, so both give the plain integer 200 and cannot
   drift apart. */
#define CMPIVersion200 200
#define CMPICurrentVersion CMPIVersion200

/* Scalars */
typedef unsigned char CMPIBoolean;
typedef unsigned short CMPIChar16;
typedef unsigned char CMPIUint8;
typedef unsigned short CMPIUint16;
typedef unsigned int CMPIUint32;
/* Declared as long long because plain long is only 32 bits wide on some platforms, which would
   shift the layout of CMPIValue and every argument of this type. */
typedef unsigned long long CMPIUint64;
/* The explicit signed matters: whether plain char is signed depends on the platform. */
typedef signed char CMPISint8;
typedef short CMPISint16;
typedef signed int CMPISint32;
typedef long long CMPISint64;
typedef float CMPIReal32;
typedef double CMPIReal64;
typedef unsigned int CMPICount;
typedef unsigned short CMPIType;
/* Must stay unsigned: CMPI_badValue is 0x8000, which a signed 16-bit field would hold as -32768,
   so comparing the field with the constant would fail. */
typedef unsigned short CMPIValueState;
typedef unsigned int CMPIFlags;
typedef unsigned int CMPISeverity;
typedef unsigned int CMPIErrorSeverity;
typedef unsigned int CMPIErrorType;
typedef unsigned int CMPIErrorSrcFormat;
typedef unsigned int CMPIErrorProbableCause;
typedef unsigned int CMPIMsgFileHandle;
typedef unsigned int CMPIGcStat;
typedef unsigned int CMPILevel;
typedef unsigned int CMPISelectCondType;

/* Encapsulated objects and their function tables (defined in cmpift.h) */
typedef struct _CMPIBroker CMPIBroker;
typedef struct _CMPIBrokerFT CMPIBrokerFT;
typedef struct _CMPIBrokerEncFT CMPIBrokerEncFT;
typedef struct _CMPIBrokerExtFT CMPIBrokerExtFT;
typedef struct _CMPIBrokerMemFT CMPIBrokerMemFT;
typedef struct _CMPIContext CMPIContext;
typedef struct _CMPIContextFT CMPIContextFT;
typedef struct _CMPIResult CMPIResult;
typedef struct _CMPIResultFT CMPIResultFT;
typedef struct _CMPIString CMPIString;
typedef struct _CMPIStringFT CMPIStringFT;
typedef struct _CMPIObjectPath CMPIObjectPath;
typedef struct _CMPIObjectPathFT CMPIObjectPathFT;
typedef struct _CMPIInstance CMPIInstance;
typedef struct _CMPIInstanceFT CMPIInstanceFT;
typedef struct _CMPIArgs CMPIArgs;
typedef struct _CMPIArgsFT CMPIArgsFT;
typedef struct _CMPIEnumeration CMPIEnumeration;
typedef struct _CMPIEnumerationFT CMPIEnumerationFT;
typedef struct _CMPIArray CMPIArray;
typedef struct _CMPIArrayFT CMPIArrayFT;
typedef struct _CMPIDateTime CMPIDateTime;
typedef struct _CMPIDateTimeFT CMPIDateTimeFT;
typedef struct _CMPISelectExp CMPISelectExp;
typedef struct _CMPISelectExpFT CMPISelectExpFT;
typedef struct _CMPISelectCond CMPISelectCond;
typedef struct _CMPISubCond CMPISubCond;
typedef struct _CMPIPredicate CMPIPredicate;
/* Opaque in these headers: code can hold and pass a CMPIError pointer but cannot allocate or
   dereference one. */
typedef struct _CMPIError CMPIError;
typedef struct _CMPIInstanceMI CMPIInstanceMI;
typedef struct _CMPIInstanceMIFT CMPIInstanceMIFT;

typedef struct _CMPIValuePtr {
    void *ptr;
    CMPICount length;
} CMPIValuePtr;

/* The union carries no tag, so the member to read is decided by a CMPIType kept beside it, either
   in CMPIData or as a separate argument. Reading a wider member than was written picks up
   unspecified bytes. */
typedef union _CMPIValue {
    CMPIUint64 uint64;
    CMPIUint32 uint32;
    CMPIUint16 uint16;
    CMPIUint8 uint8;
    CMPISint64 sint64;
    CMPISint32 sint32;
    CMPISint16 sint16;
    CMPISint8 sint8;
    CMPIReal64 real64;
    CMPIReal32 real32;
    CMPIBoolean boolean;
    CMPIChar16 char16;
    CMPIInstance *inst;
    CMPIObjectPath *ref;
    CMPIArgs *args;
    CMPISelectExp *filter;
    CMPIEnumeration *Enum;
    CMPIArray *array;
    CMPIString *string;
    /* Raw C text, paired with CMPI_chars. CMPI_string goes with the string member instead; mixing
       them up makes text bytes be read as a handle and a table pointer. */
    char *chars;
    CMPIDateTime *dateTime;
    CMPIValuePtr dataPtr;
} CMPIValue;

/* Check state before trusting value, and use type to choose the union member. */
typedef struct _CMPIData {
    CMPIType type;
    CMPIValueState state;
    CMPIValue value;
} CMPIData;

/* Type codes (only those this project needs; all match CMPI 2.0) */
#define CMPI_null 0
#define CMPI_boolean 0x0002
/* Integer codes are built from bits: 0x0080 marks an integer, 0x0040 adds the sign, and 0x0030
   gives the width. For example, CMPI_uint32 is 0x00A0, and adding 0x0040 gives CMPI_sint32,
   0x00E0. */
#define CMPI_uint8 0x0080
#define CMPI_uint16 0x0090
#define CMPI_uint32 0x00A0
#define CMPI_uint64 0x00B0
#define CMPI_sint8 0x00C0
#define CMPI_sint16 0x00D0
#define CMPI_sint32 0x00E0
#define CMPI_sint64 0x00F0
#define CMPI_instance 0x1000
#define CMPI_ref 0x1100
#define CMPI_string 0x1600
#define CMPI_chars 0x1700
/* A flag combined with an element code: CMPI_ARRAY | CMPI_string is 0x3600. */
#define CMPI_ARRAY 0x2000

/* Value states */
#define CMPI_goodValue 0x0000
#define CMPI_nullValue 0x0100
/* Marks a key, not a failure, so a nonzero state alone does not mean the value is unusable; test
   the individual bits. */
#define CMPI_keyValue 0x0200
#define CMPI_notFound 0x0400
#define CMPI_badValue 0x8000

/* Return codes */
typedef enum _CMPIrc {
    CMPI_RC_OK = 0,
    CMPI_RC_ERR_FAILED = 1,
    CMPI_RC_ERR_ACCESS_DENIED = 2,
    CMPI_RC_ERR_INVALID_NAMESPACE = 3,
    CMPI_RC_ERR_INVALID_PARAMETER = 4,
    CMPI_RC_ERR_INVALID_CLASS = 5,
    CMPI_RC_ERR_NOT_FOUND = 6,
    CMPI_RC_ERR_NOT_SUPPORTED = 7,
    CMPI_RC_ERR_CLASS_HAS_CHILDREN = 8,
    CMPI_RC_ERR_CLASS_HAS_INSTANCES = 9,
    CMPI_RC_ERR_INVALID_SUPERCLASS = 10,
    CMPI_RC_ERR_ALREADY_EXISTS = 11,
    CMPI_RC_ERR_NO_SUCH_PROPERTY = 12,
    CMPI_RC_ERR_TYPE_MISMATCH = 13,
    CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED = 14,
    CMPI_RC_ERR_INVALID_QUERY = 15,
    CMPI_RC_ERR_METHOD_NOT_AVAILABLE = 16,
    CMPI_RC_ERR_METHOD_NOT_FOUND = 17,
    /* This code and the next are answers to a cleanup call that keep the module loaded. They are
       not errors, although they differ from CMPI_RC_OK. */
    CMPI_RC_DO_NOT_UNLOAD = 50,
    CMPI_RC_NEVER_UNLOAD = 51
} CMPIrc;

/* Travels by value or through an rc out-parameter. The message is an encapsulated string, so plain
   text must first go through the broker's newString. */
typedef struct _CMPIStatus {
    CMPIrc rc;
    CMPIString *msg;
} CMPIStatus;

#ifdef __cplusplus
}
#endif

#endif /* CMPIDT_H */
