/*
 * A stand-in instance provider for the broker's own tests. It serves a few
 * fixed devices the way the real module does, checks what it gets back from
 * the broker (failures come back as CMPI_RC_ERR_FAILED with the failed check
 * as the status message) and deliberately reuses its buffers after handing
 * them over, so that a broker which does not copy values is caught.
 *
 * A request path with the key "unfiltered" is answered without a property
 * filter, as by a provider that leaves the client's list to the broker.
 */
#include <cmpidt.h>
#include <cmpift.h>
#include <cmpimacs.h>

#include <stdio.h>
#include <string.h>

/* The two enumerations use different counts, so their replies differ in length: names end at
   02:00.0, instances at 01:00.0. */
#define FAKE_DEVICES_NAMES 3
#define FAKE_DEVICES_INSTANCES 2

static const CMPIBroker *broker;
/* Both factory objects are set once in FakeInit and read again by requests through
   factory_objects_alive. Nothing here releases them. */
static CMPIString *factory_string;
static CMPIObjectPath *factory_path;
/* Passed as the key list with every property filter, so that device_id stays on an instance even
   when the client's list does not name it. The NULL ends the list. */
static const char *filter_keys[] = {"device_id", NULL};

static CMPIStatus status_with_message(CMPIrc rc, const char *text)
{
    /* The status of the string creation is not asked for, so rc reaches the caller whether or not
       a message could be made. */
    CMPIStatus st = {rc, CMNewString(broker, text, NULL)};
    return st;
}

static CMPIStatus failed_check(const char *what, int line)
{
    /* A longer condition text is cut at 255 characters. The buffer is gone when this function
       returns, so the message relies on the broker copying it. */
    char text[256];
    snprintf(text, sizeof text, "fake_provider.c:%d: check failed: %s", line, what);
    return status_with_message(CMPI_RC_ERR_FAILED, text);
}

/* Returns from the enclosing function, so it fits only functions that return CMPIStatus, and
   whatever follows a failed check is skipped. The do/while makes it a single statement, usable
   after an unbraced if. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return failed_check(#cond, __LINE__);                                                  \
    } while (0)

static void device_id(char *buf, size_t size, int index)
{
    /* The cast applies before the remainder, which keeps the result to one digit: index 2 gives
       "02:00.0" and index 12 gives the same. The text needs 8 bytes with its terminator. */
    snprintf(buf, size, "0%u:00.0", (unsigned)index % 10u);
}

/* Objects made by the factory must outlive every request. */
static int factory_objects_alive(void)
{
    CMPIString *cn = CMGetClassName(factory_path, NULL);
    /* The null test on cn has to come before its text is read in the last comparison. */
    return strcmp(CMGetCharPtr(factory_string), "made by the factory") == 0 && cn &&
           strcmp(CMGetCharPtr(cn), "FAKE_FACTORY") == 0;
}

/* Returns NULL when the broker cannot make the path. The broker's code is then in st, which the
   callers take their failure code from. */
static CMPIObjectPath *device_path(int index, CMPIStatus *st)
{
    char id[16];
    CMPIObjectPath *path = CMNewObjectPath(broker, "kelvora/cimv2", "KELVORA_CIM", st);
    if (!path)
        return NULL;
    device_id(id, sizeof id, index);
    CMAddKey(path, "device_id", id, CMPI_chars);
    memset(id, 'x', sizeof id - 1); /* the broker holds its own copy */
    return path;
}

static int leaves_list_to_broker(const CMPIObjectPath *cop)
{
    /* Only the presence of the key counts; its value is not looked at. */
    return !(CMGetKey(cop, "unfiltered", NULL).state & CMPI_notFound);
}

static CMPIStatus FakeCleanup(CMPIInstanceMI *mi, const CMPIContext *ctx, CMPIBoolean terminating)
{
    (void)mi;
    (void)ctx;
    (void)terminating;
    CMReturn(CMPI_RC_OK);
}

static CMPIStatus FakeEnumInstanceNames(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                        const CMPIResult *rslt, const CMPIObjectPath *cop)
{
    CMPIStatus st = {CMPI_RC_OK, NULL};
    /* Holds the code of the latest device that failed. The loop goes on after a failure, so if
       device 1 fails, devices 0 and 2 are still delivered and the call ends with the code of
       device 1. */
    CMPIrc last_failure = CMPI_RC_OK;
    CMPIString *ns;
    int i;
    (void)mi;
    (void)ctx;

    CHECK(factory_objects_alive());
    ns = CMGetNameSpace(cop, &st);
    /* A missing namespace object and an object without text get the same code, but only the second
       carries a message, so the caller can tell them apart. */
    if (!ns)
        CMReturn(CMPI_RC_ERR_INVALID_NAMESPACE);
    if (!CMGetCharPtr(ns))
        return status_with_message(CMPI_RC_ERR_INVALID_NAMESPACE, "namespace without text");
    if (!CMClassPathIsA(broker, cop, "CIM_Sensor", &st))
        CMReturn(CMPI_RC_ERR_INVALID_CLASS);
    for (i = 0; i < FAKE_DEVICES_NAMES; ++i) {
        CMPIObjectPath *path = device_path(i, &st);
        if (!path) {
            last_failure = st.rc;
            continue;
        }
        CMReturnObjectPath(rslt, path);
    }
    /* Reached even when devices failed, so the partial result is closed before the failure code is
       returned. */
    CMReturnDone(rslt);
    CMReturn(last_failure);
}

static CMPIStatus FakeEnumInstances(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                    const CMPIResult *rslt, const CMPIObjectPath *cop,
                                    const char **properties)
{
    CMPIStatus st = {CMPI_RC_OK, NULL};
    CMPIrc last_failure = CMPI_RC_OK;
    int i, filtered;
    (void)mi;
    (void)ctx;

    if (!CMClassPathIsA(broker, cop, "CIM_Sensor", &st))
        CMReturn(CMPI_RC_ERR_INVALID_CLASS);
    filtered = !leaves_list_to_broker(cop);
    for (i = 0; i < FAKE_DEVICES_INSTANCES; ++i) {
        char bdf[16];
        /* Device 0 gets 4 and device 1 gets 5. */
        CMPIUint32 vfnum = 4 + (CMPIUint32)i;
        CMPIInstance *inst;
        CMPIObjectPath *path = device_path(i, &st);
        if (!path) {
            last_failure = st.rc;
            continue;
        }
        inst = CMNewInstance(broker, path, &st);
        if (!inst) {
            last_failure = st.rc;
            continue;
        }
        /* The filter has to be set before the properties, because it works by making later
           setProperty calls ignore names outside the lists. */
        if (filtered)
            CMSetPropertyFilter(inst, properties, filter_keys);
        device_id(bdf, sizeof bdf, i);
        CMSetProperty(inst, "pf_bdf", bdf, CMPI_chars);
        CMSetProperty(inst, "vfnum", &vfnum, CMPI_uint32);
        memset(bdf, 'x', sizeof bdf - 1);
        /* A broker that kept the address instead of the value would report 99 rather than 4 or 5. */
        vfnum = 99;
        CMReturnInstance(rslt, inst);
    }
    CMReturnDone(rslt);
    CMReturn(last_failure);
}

/* The list must not be NULL and must end with a NULL entry, which is not counted: {"a", "b", NULL}
   gives 2. */
static CMPICount count_entries(const char **list)
{
    CMPICount n = 0;
    while (list[n])
        ++n;
    return n;
}

/* Echoes the request path, whatever its keys, as an instance that also sets
 * each key as a property. */
static CMPIStatus FakeGetInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                  const CMPIResult *rslt, const CMPIObjectPath *cop,
                                  const char **properties)
{
    CMPIStatus st = {CMPI_RC_OK, NULL};
    CMPIData absent, id;
    CMPIString *ns, *cn, *name;
    CMPIObjectPath *path, *back;
    CMPIInstance *inst;
    CMPICount keys, k, initial;
    CMPIUint32 vfnum;
    const char *text;
    (void)mi;
    (void)ctx;

    /* A request path must not carry a key of this name, or the next check fails. */
    absent = CMGetKey(cop, "absent", &st);
    CHECK(st.rc == CMPI_RC_ERR_NO_SUCH_PROPERTY);
    CHECK(absent.type == CMPI_null && (absent.state & CMPI_notFound));
    id = CMGetKey(cop, "device_id", &st);
    /* Tested before the type check, so that a path without device_id is answered as not found
       rather than as a failed check. */
    if (id.state & CMPI_notFound)
        CMReturn(CMPI_RC_ERR_NOT_FOUND);
    /* The state is compared for equality, so a key with any further state bit, such as the null
       bit, fails. */
    CHECK(id.type == CMPI_string && id.state == CMPI_keyValue && id.value.string);
    text = CMGetCharsPtr(id.value.string, NULL);
    if (!text)
        CMReturn(CMPI_RC_ERR_INVALID_PARAMETER);
    /* Both accessors have to give the same pointer, not just equal text. */
    CHECK(text == CMGetCharPtr(id.value.string));

    ns = CMGetNameSpace(cop, &st);
    cn = CMGetClassName(cop, &st);
    CHECK(ns && cn);
    path = CMNewObjectPath(broker, CMGetCharPtr(ns), CMGetCharPtr(cn), &st);
    CHECK(path);
    keys = CMGetKeyCount(cop, &st);
    /* Rebuilds the path key by key through the index interface, passing each value on with the
       type it was read with. */
    for (k = 0; k < keys; ++k) {
        CMPIData d = cop->ft->getKeyAt(cop, k, &name, &st);
        CHECK(st.rc == CMPI_RC_OK && name && d.state == CMPI_keyValue);
        st = CMAddKey(path, CMGetCharPtr(name), &d.value, d.type);
        CHECK(st.rc == CMPI_RC_OK);
    }
    /* One past the last index: with two keys, 0 and 1 are valid and 2 has to be refused. */
    cop->ft->getKeyAt(cop, keys, &name, &st);
    CHECK(st.rc == CMPI_RC_ERR_NO_SUCH_PROPERTY);

    inst = CMNewInstance(broker, path, &st);
    CHECK(inst);
    /* sfcb starts an instance with its path's keys, OpenPegasus empty. */
    initial = inst->ft->getPropertyCount(inst, NULL);
    CHECK(initial == keys || initial == 0);
    if (!leaves_list_to_broker(cop))
        CMSetPropertyFilter(inst, properties, filter_keys);
    /* Needed for a broker whose new instance starts empty. Where the keys are already there, this
       writes the same values again. */
    for (k = 0; k < keys; ++k) {
        CMPIData d = cop->ft->getKeyAt(cop, k, &name, &st);
        CMSetProperty(inst, CMGetCharPtr(name), &d.value, d.type);
    }
    CMSetProperty(inst, "pf_bdf", text, CMPI_chars);
    /* Reports the length of the list the broker passed: NULL gives 7, an empty list 0, two entries
       2. NULL and an empty list thus stay distinct. */
    vfnum = properties ? count_entries(properties) : 7;
    CMSetProperty(inst, "vfnum", &vfnum, CMPI_uint32);
    /* The property was set as device_id, so this lookup succeeds only if names are matched without
       regard to case. */
    CHECK(CMGetProperty(inst, "DEVICE_ID", &st).type == CMPI_string);
    back = CMGetObjectPath(inst, &st);
    /* The path derived from the instance must have as many keys as the request path. */
    CHECK(back && CMGetKeyCount(back, NULL) == keys);
    CMReturnInstance(rslt, inst);
    CMReturnDone(rslt);
    CMReturn(CMPI_RC_OK);
}

static CMPIStatus FakeCreateInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                     const CMPIResult *rslt, const CMPIObjectPath *cop,
                                     const CMPIInstance *ci)
{
    (void)mi;
    (void)ctx;
    (void)rslt;
    /* The instance must have exactly as many properties as the path has keys. The refusal below
       therefore tells the caller that this check passed, while a mismatch comes back as
       CMPI_RC_ERR_FAILED. */
    CHECK(ci->ft->getPropertyCount(ci, NULL) == CMGetKeyCount(cop, NULL));
    return status_with_message(CMPI_RC_ERR_NOT_SUPPORTED, "create refused");
}

/* Answers with what it was handed: the number of property-list entries (null
 * for NULL) and each entry, then the name of each property of the instance. */
static CMPIStatus report_modify_arguments(const CMPIResult *rslt, const CMPIInstance *ci,
                                          const char **properties)
{
    CMPIStatus st = {CMPI_RC_OK, NULL};
    CMPIUint32 count = 0, i;
    CMPIString *name;
    if (properties == NULL) {
        /* Null takes the place of the count, so a missing list differs from an empty one, which
           sends 0. */
        CMReturnData(rslt, NULL, CMPI_null);
    } else {
        while (properties[count] != NULL)
            ++count;
        CMReturnData(rslt, (CMPIValue *)&count, CMPI_uint32);
        for (i = 0; i < count; ++i)
            CMReturnData(rslt, (CMPIValue *)properties[i], CMPI_chars);
    }
    /* The counter is reused for the instance's properties. Their number is not sent; the caller
       gets only the names, in the broker's index order. A list of {"vfnum"} with properties a and
       b gives 1, "vfnum", "a", "b". */
    count = ci->ft->getPropertyCount(ci, &st);
    for (i = 0; i < count; ++i) {
        ci->ft->getPropertyAt(ci, i, &name, &st);
        CHECK(st.rc == CMPI_RC_OK && name);
        CMReturnData(rslt, (CMPIValue *)CMGetCharPtr(name), CMPI_chars);
    }
    CMReturn(CMPI_RC_OK);
}

static int first_entry_is(const char **properties, const char *word)
{
    /* The order of the tests keeps strcmp away from a NULL list and from an empty one. The
       comparison is case-sensitive. */
    return properties != NULL && properties[0] != NULL && strcmp(properties[0], word) == 0;
}

/* The broker's name, then its answers to writes over vfnum on a clone of the
 * instance: a uint32, the text "x", a uint32 again. */
static CMPIStatus report_trial_writes(const CMPIResult *rslt, const CMPIInstance *ci)
{
    CMPIStatus st = {CMPI_RC_OK, NULL};
    CMPIUint32 zero = 0, answer;
    /* Writing to a clone leaves the instance from the request unchanged. */
    CMPIInstance *trial = ci->ft->clone(ci, &st);
    CHECK(trial);
    CMReturnData(rslt, (CMPIValue *)broker->bft->brokerName, CMPI_chars);
    /* The codes are sent as data instead of being checked, so a refused write does not end the
       report. */
    answer = trial->ft->setProperty(trial, "vfnum", (CMPIValue *)&zero, CMPI_uint32).rc;
    CMReturnData(rslt, (CMPIValue *)&answer, CMPI_uint32);
    answer = trial->ft->setProperty(trial, "vfnum", (CMPIValue *)"x", CMPI_chars).rc;
    CMReturnData(rslt, (CMPIValue *)&answer, CMPI_uint32);
    /* Repeats the first write, so a different answer here comes from what the text write did to
       the property. */
    answer = trial->ft->setProperty(trial, "vfnum", (CMPIValue *)&zero, CMPI_uint32).rc;
    CMReturnData(rslt, (CMPIValue *)&answer, CMPI_uint32);
    trial->ft->release(trial);
    CMReturn(CMPI_RC_OK);
}

/* The type and the state of vfnum as getProperty gives them. */
static CMPIStatus report_vfnum_type(const CMPIResult *rslt, const CMPIInstance *ci)
{
    CMPIStatus st = {CMPI_RC_OK, NULL};
    CMPIData d = ci->ft->getProperty(ci, "vfnum", &st);
    /* Type and state are narrower than 32 bits in CMPIData, so they are widened into variables
       whose addresses can be passed as uint32 values. */
    CMPIUint32 type = d.type, state = d.state;
    CHECK(st.rc == CMPI_RC_OK);
    CMReturnData(rslt, (CMPIValue *)&type, CMPI_uint32);
    CMReturnData(rslt, (CMPIValue *)&state, CMPI_uint32);
    CMReturn(CMPI_RC_OK);
}

/* Clones and releases, every object twice: the broker frees them once. With
 * "trial" or "read" first in the list, only those reports. */
static CMPIStatus FakeModifyInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                     const CMPIResult *rslt, const CMPIObjectPath *cop,
                                     const CMPIInstance *ci, const char **properties)
{
    CMPIStatus st = {CMPI_RC_OK, NULL};
    CMPIObjectPath *path, *path_copy;
    CMPIInstance *inst, *inst_copy;
    CMPIString *s, *s_copy;
    int round;
    (void)mi;
    (void)ctx;
    (void)cop;
    /* Both special reports return before any temporary object is made. */
    if (first_entry_is(properties, "trial"))
        return report_trial_writes(rslt, ci);
    if (first_entry_is(properties, "read"))
        return report_vfnum_type(rslt, ci);

    path = device_path(0, &st);
    CHECK(path);
    inst = CMNewInstance(broker, path, &st);
    s = CMNewString(broker, "temporary", &st);
    CHECK(inst && s);
    /* The clones are taken while the originals are still valid, and all six objects are checked
       before the first release. */
    path_copy = path->ft->clone(path, &st);
    inst_copy = inst->ft->clone(inst, &st);
    s_copy = s->ft->clone(s, &st);
    CHECK(path_copy && inst_copy && s_copy && strcmp(CMGetCharPtr(s_copy), "temporary") == 0);
    /* The second round reads each object's function table after its release, so the broker must
       keep released handles readable for the rest of the request. */
    for (round = 0; round < 2; ++round) {
        path->ft->release(path);
        path_copy->ft->release(path_copy);
        inst->ft->release(inst);
        inst_copy->ft->release(inst_copy);
        s->ft->release(s);
        s_copy->ft->release(s_copy);
    }
    /* A released object is refused, not used. */
    CHECK(CMGetKeyCount(path, &st) == 0 && st.rc != CMPI_RC_OK);
    return report_modify_arguments(rslt, ci, properties);
}

static CMPIStatus FakeDeleteInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                     const CMPIResult *rslt, const CMPIObjectPath *cop)
{
    CMPIUint32 answer = 42;
    (void)mi;
    (void)ctx;
    (void)cop;
    /* A number is passed by its address, a text by the character pointer itself. */
    CMReturnData(rslt, (CMPIValue *)&answer, CMPI_uint32);
    CMReturnData(rslt, (CMPIValue *)"gone", CMPI_chars);
    CMReturnDone(rslt);
    CMReturn(CMPI_RC_OK);
}

/* A context entry's value as data: texts by pointer, others by value. */
static CMPIStatus return_entry_value(const CMPIResult *rslt, CMPIData d)
{
    /* Passing &d.value for a text would make the broker read the bytes of the pointer as
       characters. */
    return CMReturnData(rslt, d.type == CMPI_chars ? (CMPIValue *)d.value.chars : &d.value, d.type);
}

/* Answers with the context's entry count, then, when the entry `name` is
 * there, its type and its value as getEntry and as getEntryAt give it. */
static CMPIStatus report_context_entry(const CMPIContext *ctx, const CMPIResult *rslt,
                                       const char *name)
{
    CMPIStatus st = {CMPI_RC_OK, NULL};
    CMPIString *at_name;
    /* Initialized because the loop below does not run when the context is empty, and the check
       after it may still look at these fields. */
    CMPIData d, at = {CMPI_null, CMPI_notFound, {0}};
    CMPICount count, i;
    CMPIUint32 type;
    int found = 0;

    count = ctx->ft->getEntryCount(ctx, &st);
    CHECK(st.rc == CMPI_RC_OK);
    CMReturnData(rslt, (CMPIValue *)&count, CMPI_uint32);
    d = ctx->ft->getEntry(ctx, name, &st);
    /* A missing entry is a regular answer, not a failure: the caller receives the count alone. */
    if (st.rc == CMPI_RC_ERR_NO_SUCH_PROPERTY) {
        CHECK(d.state & CMPI_notFound);
        CMReturn(CMPI_RC_OK);
    }
    CHECK(st.rc == CMPI_RC_OK && d.state == CMPI_goodValue);
    type = d.type;
    CMReturnData(rslt, (CMPIValue *)&type, CMPI_uint32);
    return_entry_value(rslt, d);
    /* Stops at the first match, before another getEntryAt could overwrite it, so at holds the
       entry found when the loop ends. */
    for (i = 0; i < count && !found; ++i) {
        at = ctx->ft->getEntryAt(ctx, i, &at_name, &st);
        CHECK(st.rc == CMPI_RC_OK && at_name);
        found = strcmp(CMGetCharPtr(at_name), name) == 0;
    }
    /* Only type and state are compared here. The two values are both sent, so comparing them is
       left to the caller. */
    CHECK(found && at.type == d.type && at.state == d.state);
    return_entry_value(rslt, at);
    /* With three entries the valid indices are 0 to 2, so index 3 must be refused and must also
       set the name to NULL. */
    at = ctx->ft->getEntryAt(ctx, count, &at_name, &st);
    CHECK(st.rc == CMPI_RC_ERR_NO_SUCH_PROPERTY && (at.state & CMPI_notFound) && !at_name);
    CMReturn(CMPI_RC_OK);
}

/* The language "context" asks for the context entry the query names. */
static CMPIStatus FakeExecQuery(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                                const CMPIObjectPath *cop, const char *query, const char *lang)
{
    (void)mi;
    (void)cop;
    /* Here the query text is not a query but the entry name, compared exactly. */
    if (strcmp(lang, "context") == 0)
        return report_context_entry(ctx, rslt, query);
    /* Any other request must carry exactly this query and language; it succeeds without returning
       data. */
    CHECK(strcmp(query, "SELECT * FROM KELVORA_CIM") == 0 && strcmp(lang, "WQL") == 0);
    CMReturn(CMPI_RC_OK);
}

/* Run by the stub's factory after it has stored the broker, which both calls need, and outside any
   instance request. */
static void FakeInit(void)
{
    factory_string = CMNewString(broker, "made by the factory", NULL);
    factory_path = CMNewObjectPath(broker, "fake/ns", "FAKE_FACTORY", NULL);
}

/* Builds the function table from the functions with the prefix Fake, so their names and signatures
   must fit it, and defines the exported factory FakeCIM_Create_InstanceMI. */
CMInstanceMIStub(Fake, FakeCIM, broker, FakeInit())

    /* Factories that fail, for the broker's load checks. */
    CMPI_EXTERN_C CMPIInstanceMI *NullMI_Create_InstanceMI(const CMPIBroker *b,
                                                           const CMPIContext *ctx, CMPIStatus *rc)
{
    (void)b;
    (void)ctx;
    (void)rc;
    /* The status is left untouched, so the NULL result is the only sign of failure. */
    return NULL;
}

CMPI_EXTERN_C CMPIInstanceMI *NoTable_Create_InstanceMI(const CMPIBroker *b, const CMPIContext *ctx,
                                                        CMPIStatus *rc)
{
    /* Static, so the returned pointer stays valid. Its function table is NULL, which means that a
       broker testing only the returned pointer would not notice the failure. */
    static CMPIInstanceMI tableless = {NULL, NULL};
    (void)b;
    (void)ctx;
    (void)rc;
    return &tableless;
}
