// The encapsulated objects the broker hands to a provider: strings, object
// paths, instances, the result and the context, with their function tables.
#include "broker_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testbroker
{
namespace detail
{

// Each thread has its own pointer, so operations on different threads do not see each other's
// request. Null means no operation is running here: new objects then go to a fallback arena, no
// calls are recorded and no fault switches apply.
thread_local Request *current_request = nullptr;

// Defined after the slots they hold; declared here so handles can be checked.
extern CMPIObjectPathFT path_table;
// The handle checks compare a handle's ft with the address of these tables, so a handle counts as
// the broker's own only if it points to this very table; an equal copy of the table would be
// rejected.
extern CMPIInstanceFT instance_table;
extern CMPIContextFT context_table;

// Every handle given out from this arena dangles once this has run, including those already marked
// released. It takes no lock, so no other thread may still be creating objects here.
Arena::~Arena()
{
    while (head_) {
        // The link lives inside the object, so it has to be read before the delete.
        Owned *next = head_->next;
        delete head_;
        head_ = next;
    }
}

// Takes ownership by pushing the object at the head of the list, so the newest object is freed
// first. An object must be adopted only once, or the destructor would delete it twice.
void Arena::adopt(Owned *obj)
{
    if (shared_) {
        // Two threads pushing at once could both read the same head, and one of the objects would
        // drop out of the list. Only a shared arena pays for the lock.
        std::lock_guard<std::mutex> hold(lock_);
        obj->next = head_;
        head_ = obj;
        return;
    }
    obj->next = head_;
    head_ = obj;
}

Arena &arena_for_new_objects(Arena *fallback)
{
    // The request wins even when a fallback is passed, so objects made during an operation go away
    // with that operation.
    if (current_request)
        return *current_request->arena;
    if (fallback)
        return *fallback;
    // Shared because calls from several threads can end up here. What lands in it stays allocated
    // until the program exits.
    static Arena stray(true);
    return stray;
}

// Compares names without regard to case and returns the first match. The pointer refers into
// `declared`, so it is valid only while that vector is neither changed nor destroyed.
const CMPIType *declared_type(const DeclaredTypes &declared, const std::string &name)
{
    for (const auto &entry : declared) {
        if (iequals(entry.first, name))
            return &entry.second;
    }
    return nullptr;
}

namespace
{

// ---- strings ------------------------------------------------------------

CMPIStatus string_release(CMPIString *)
{
    // Strings carry no check of the released mark, so a released string stays readable until its
    // arena frees it.
    return status(CMPI_RC_OK);
}

CMPIString *string_clone(const CMPIString *s, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIString *>(nullptr), [&]() -> CMPIString * {
        trace([] { return std::string("clone string"); });
        if (!s) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        set_status(rc, CMPI_RC_OK);
        // A source whose hdl is null gives a clone whose hdl is null too, because new_string keeps
        // null apart from an empty text.
        return &new_string(static_cast<const char *>(s->hdl))->cmpi;
    });
}

const char *string_get_char_ptr(const CMPIString *s, CMPIStatus *rc)
{
    trace([] { return std::string("getCharPtr"); });
    if (!s) {
        set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
        return nullptr;
    }
    set_status(rc, CMPI_RC_OK);
    // The pointer is borrowed from the string object and lives as long as its arena; the caller
    // must not free it.
    return static_cast<const char *>(s->hdl);
}

CMPIStringFT string_table = {CMPICurrentVersion, string_release, string_clone, string_get_char_ptr};

// ---- values ---------------------------------------------------------------

// A stored value as CMPIData; strings become new string objects of the
// current request.
CMPIData to_data(const Value &v, CMPIValueState state, bool string_without_text = false)
{
    // Starts with the stored type and the state the caller asked for; the cases below fill in the
    // one union member that belongs to the type.
    CMPIData d{v.type, state, {}};
    switch (v.type) {
    case CMPI_null:
        // Replaces the caller's state, so a null key read with CMPI_keyValue comes back as
        // CMPI_nullValue.
        d.state = CMPI_nullValue;
        break;
    case CMPI_string: {
        StringObj *s = new_string(v.text.c_str());
        // Gives the provider a valid string object whose text pointer is null, which is a
        // different case from a null string pointer. Other types ignore this switch.
        if (string_without_text)
            s->cmpi.hdl = nullptr;
        d.value.string = &s->cmpi;
        break;
    }
    case CMPI_boolean:
        d.value.boolean = v.boolean;
        break;
    case CMPI_uint8:
        // Unsigned values are stored widened in `uint` and signed ones in `sint`, so narrowing
        // gives back what value_from_cmpi read: a sint8 of -5 is kept as -5 in `sint` and returned
        // as -5.
        d.value.uint8 = static_cast<CMPIUint8>(v.uint);
        break;
    case CMPI_uint16:
        d.value.uint16 = static_cast<CMPIUint16>(v.uint);
        break;
    case CMPI_uint32:
        d.value.uint32 = static_cast<CMPIUint32>(v.uint);
        break;
    case CMPI_uint64:
        d.value.uint64 = v.uint;
        break;
    case CMPI_sint8:
        d.value.sint8 = static_cast<CMPISint8>(v.sint);
        break;
    case CMPI_sint16:
        d.value.sint16 = static_cast<CMPISint16>(v.sint);
        break;
    case CMPI_sint32:
        d.value.sint32 = static_cast<CMPISint32>(v.sint);
        break;
    case CMPI_sint64:
        d.value.sint64 = v.sint;
        break;
    case kTypeChar16:
        d.value.char16 = static_cast<CMPIChar16>(v.uint);
        break;
    case kTypeReal32:
        d.value.real32 = static_cast<CMPIReal32>(v.real);
        break;
    case kTypeReal64:
        d.value.real64 = v.real;
        break;
    case kTypeStringArray:
    case kTypeUint32Array:
        // An OpaqueObj carries both an array handle and a date-time handle; the stored type
        // decides which one the provider gets.
        d.value.array = &arena_for_new_objects().make<OpaqueObj>(v)->array;
        break;
    case kTypeDateTime:
        d.value.dateTime = &arena_for_new_objects().make<OpaqueObj>(v)->date_time;
        break;
    case CMPI_ref:
        // A value of type CMPI_ref must have its reference set, since it is dereferenced without a
        // check. The provider gets a copy, so changing that path leaves the stored value as it
        // was.
        d.value.ref = &new_path(*v.reference)->cmpi;
        break;
    case CMPI_instance: {
        InstanceObj *embedded = new_instance(v.embedded->path, InitialProperties::None);
        // The whole stored instance is copied in, properties included, which is why the object is
        // created with no initial ones. Writes to the embedded instance do not reach the one that
        // holds it.
        embedded->inst = *v.embedded;
        d.value.inst = &embedded->cmpi;
        break;
    }
    default:
        break;
    }
    return d;
}

// ---- sfcb's client-typed values ----------------------------------------------

bool held_by_pointer(CMPIType type)
{
    // Tests the array bit first, so an array counts as held by pointer whatever its element type
    // is.
    return (type & CMPI_ARRAY) != 0 || type == CMPI_string || type == CMPI_chars ||
           type == kTypeDateTime || type == CMPI_ref || type == CMPI_instance;
}

// True only when the class declares a plain value and the client sent one held by pointer.
// Declared uint32 with a stored string is misplaced; declared string with a stored uint32 is not,
// nor is a property missing from `declared`.
bool misplaced(const InstanceObj &i, const std::string &name, const Value &stored)
{
    const CMPIType *declared = i.client_typed ? declared_type(i.declared, name) : nullptr;
    return declared != nullptr && !held_by_pointer(*declared) && held_by_pointer(stored.type);
}

[[noreturn]] void misplaced_read(const char *call, const std::string &name)
{
    std::fprintf(stderr,
                 "testbroker (sfcb): %s read \"%s\", a client's value of another CIM type "
                 "kept where the class's type belongs; in sfcb this read crashes the "
                 "provider's process\n",
                 call, name.c_str());
    // Aborting cannot be replaced by an exception: the slots run inside guarded(), which would
    // catch it and turn it into an ordinary CMPI_RC_ERR_FAILED.
    std::abort();
}

// Has to run before the value is turned into CMPIData, so that a misplaced value never reaches the
// provider.
void check_readable(const InstanceObj &i, const char *call, const std::string &name,
                    const Value &stored)
{
    if (misplaced(i, name, stored))
        misplaced_read(call, name);
}

// What sfcb answers to a write over a value it keeps under the client's
// type, as measured: an embedded instance takes any write and stays; a value
// held by pointer refuses one that is not.
enum class ClientTypedWrite { Store, KeepStored, TypeMismatch };

ClientTypedWrite client_typed_write(const InstanceObj &i, const char *name, CMPIType type)
{
    // Only a client-typed instance that already holds the property can restrict a write; new
    // properties and other instances store freely.
    const Value *stored = i.client_typed ? i.inst.find(name) : nullptr;
    if (stored == nullptr)
        return ClientTypedWrite::Store;
    // Tested before the pointer rule, because an embedded instance is held by pointer as well and
    // would otherwise refuse plain values instead of ignoring them.
    if (stored->type == CMPI_instance)
        return ClientTypedWrite::KeepStored;
    // With a stored text, writing a uint32 is refused even if the class declares uint32, while
    // writing another string is stored. A stored uint32 takes either. The declared type plays no
    // part here.
    if (held_by_pointer(stored->type) && !held_by_pointer(type))
        return ClientTypedWrite::TypeMismatch;
    return ClientTypedWrite::Store;
}

CMPIData not_found()
{
    // Carries both flags, so a provider that tests only for a null value also sees that there is
    // nothing to read.
    return CMPIData{CMPI_null, CMPI_notFound | CMPI_nullValue, {}};
}

// Finds the first entry whose name matches without regard to case, or end(). The iterator is lost
// as soon as the vector grows.
NamedValues::iterator find_entry(NamedValues &values, const char *name)
{
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (iequals(it->first, name))
            return it;
    }
    return values.end();
}

// Names stay unique this way. Replacing keeps the entry's position and its first spelling: putting
// "NAME" over "Name" changes only the value, so indexes used by getKeyAt and getPropertyAt do not
// shift.
void put(NamedValues &values, const char *name, Value v)
{
    auto it = find_entry(values, name);
    if (it != values.end())
        it->second = std::move(v);
    else
        values.emplace_back(name, std::move(v));
}

// getKeyAt / getPropertyAt.
CMPIData entry_at(const NamedValues &values, CMPICount index, CMPIValueState state,
                  CMPIString **name, CMPIStatus *rc)
{
    // With three entries the valid indexes are 0 to 2. Index 3 is answered with
    // CMPI_RC_ERR_NO_SUCH_PROPERTY and leaves *name untouched.
    if (index >= values.size()) {
        set_status(rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);
        return not_found();
    }
    const auto &entry = values[index];
    // The name is optional; without it no string object is created.
    if (name)
        *name = &new_string(entry.first.c_str())->cmpi;
    set_status(rc, CMPI_RC_OK);
    return to_data(entry.second, state);
}

// ---- object paths -----------------------------------------------------------

// release accepts an already released object: releasing twice is harmless.
PathObj *any_path(const CMPIObjectPath *op)
{
    // The table address is compared before hdl is cast, because only a handle with this table is
    // known to point to a PathObj.
    if (!op || op->ft != &path_table || !op->hdl)
        return nullptr;
    return static_cast<PathObj *>(op->hdl);
}

CMPIStatus path_release(CMPIObjectPath *op)
{
    trace([] { return std::string("release path"); });
    PathObj *p = any_path(op);
    if (!p)
        return status(CMPI_RC_ERR_INVALID_PARAMETER);
    // The memory stays until the arena goes, so the mark can still be read later. From now on
    // path_of returns null for this handle, and calls that use it report an invalid parameter.
    p->released = true;
    return status(CMPI_RC_OK);
}

CMPIObjectPath *path_clone(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIObjectPath *>(nullptr), [&]() -> CMPIObjectPath * {
        trace([] { return std::string("clone path"); });
        PathObj *p = path_of(op);
        if (!p) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        set_status(rc, CMPI_RC_OK);
        // The clone copies the path and starts unreleased, so either object can be changed or
        // released without affecting the other. It belongs to the arena current at this call, not
        // to the source's arena.
        return &new_path(p->path)->cmpi;
    });
}

// setNameSpace / setClassName.
CMPIStatus set_path_text(CMPIObjectPath *op, const char *text, std::string Path::*field)
{
    return guarded_status([&] {
        PathObj *p = path_of(op);
        if (!p || !text)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        p->path.*field = text;
        return status(CMPI_RC_OK);
    });
}

CMPIStatus path_set_namespace(CMPIObjectPath *op, const char *ns)
{
    trace([] { return std::string("setNameSpace"); });
    return set_path_text(op, ns, &Path::ns);
}

CMPIStatus path_set_classname(CMPIObjectPath *op, const char *cn)
{
    trace([] { return std::string("setClassName"); });
    return set_path_text(op, cn, &Path::classname);
}

CMPIString *path_get_namespace(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIString *>(nullptr), [&]() -> CMPIString * {
        trace([] { return std::string("getNameSpace"); });
        PathObj *p = path_of(op);
        if (!p) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        // Fault switches come from the running operation, so outside one the namespace is always
        // returned normally.
        const Options *faults = current_request ? current_request->options : nullptr;
        // This fault wins if both are set: the provider gets a null pointer and
        // CMPI_RC_ERR_FAILED, and no string object is made.
        if (faults && faults->null_namespace) {
            set_status(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        StringObj *s = new_string(p->path.ns.c_str());
        // Here the call still reports CMPI_RC_OK and returns an object, but asking that object for
        // its text yields null.
        if (faults && faults->namespace_without_text)
            s->cmpi.hdl = nullptr;
        set_status(rc, CMPI_RC_OK);
        return &s->cmpi;
    });
}

CMPIString *path_get_classname(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIString *>(nullptr), [&]() -> CMPIString * {
        trace([] { return std::string("getClassName"); });
        PathObj *p = path_of(op);
        if (!p) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        set_status(rc, CMPI_RC_OK);
        return &new_string(p->path.classname.c_str())->cmpi;
    });
}

CMPIStatus path_add_key(CMPIObjectPath *op, const char *name, const CMPIValue *value,
                        const CMPIType type)
{
    return guarded_status([&] {
        // The null test is needed because appending a null char pointer to a std::string is
        // undefined, and tracing happens before the arguments are checked.
        trace([&] { return std::string("addKey ") + (name ? name : "NULL"); });
        PathObj *p = path_of(op);
        // A null value pointer is refused for a key, unlike in setProperty, where it stores a null
        // property.
        if (!p || !name || !value)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        Value v;
        // The value is converted first and stored only on success, so an unsupported type leaves
        // the existing keys unchanged.
        CMPIrc rc = value_from_cmpi(value, type, v);
        if (rc == CMPI_RC_OK)
            put(p->path.keys, name, std::move(v));
        return status(rc);
    });
}

CMPIData path_get_key(const CMPIObjectPath *op, const char *name, CMPIStatus *rc)
{
    return guarded(rc, not_found(), [&] {
        trace([&] { return std::string("getKey ") + (name ? name : "NULL"); });
        PathObj *p = path_of(op);
        if (!p || !name) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return not_found();
        }
        const Value *v = find_named(p->path.keys, name);
        if (!v) {
            set_status(rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);
            return not_found();
        }
        // Affects string keys read by name; getKeyAt does not look at this switch.
        bool without_text = current_request && current_request->options->key_string_without_text;
        set_status(rc, CMPI_RC_OK);
        return to_data(*v, CMPI_keyValue, without_text);
    });
}

CMPIData path_get_key_at(const CMPIObjectPath *op, CMPICount index, CMPIString **name,
                         CMPIStatus *rc)
{
    return guarded(rc, not_found(), [&] {
        trace([&] { return "getKeyAt " + std::to_string(index); });
        PathObj *p = path_of(op);
        if (!p) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return not_found();
        }
        return entry_at(p->path.keys, index, CMPI_keyValue, name, rc);
    });
}

CMPICount path_get_key_count(const CMPIObjectPath *op, CMPIStatus *rc)
{
    trace([] { return std::string("getKeyCount"); });
    PathObj *p = path_of(op);
    set_status(rc, p ? CMPI_RC_OK : CMPI_RC_ERR_INVALID_PARAMETER);
    // A count of 0 alone does not tell an empty path from a bad handle; the status does.
    return p ? static_cast<CMPICount>(p->path.keys.size()) : 0;
}

CMPIStatus path_set_namespace_from(CMPIObjectPath *op, const CMPIObjectPath *src)
{
    trace([] { return std::string("setNameSpaceFromObjectPath"); });
    return guarded_status([&] {
        PathObj *p = path_of(op);
        PathObj *s = path_of(src);
        if (!p || !s)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        // Copies the namespace only; the class name and keys of the target stay as they are.
        p->path.ns = s->path.ns;
        return status(CMPI_RC_OK);
    });
}

CMPIString *path_to_string(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIString *>(nullptr), [&]() -> CMPIString * {
        trace([] { return std::string("toString"); });
        PathObj *p = path_of(op);
        if (!p) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        set_status(rc, CMPI_RC_OK);
        return &new_string(p->path.to_string().c_str())->cmpi;
    });
}

// ---- instances --------------------------------------------------------------

InstanceObj *any_instance(const CMPIInstance *inst)
{
    // As for paths, the table is compared first and a released instance is still accepted, so that
    // release can be called twice.
    if (!inst || inst->ft != &instance_table || !inst->hdl)
        return nullptr;
    return static_cast<InstanceObj *>(inst->hdl);
}

CMPIStatus instance_release(CMPIInstance *inst)
{
    trace([] { return std::string("release instance"); });
    InstanceObj *i = any_instance(inst);
    if (!i)
        return status(CMPI_RC_ERR_INVALID_PARAMETER);
    i->released = true;
    return status(CMPI_RC_OK);
}

CMPIInstance *instance_clone(const CMPIInstance *inst, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIInstance *>(nullptr), [&]() -> CMPIInstance * {
        trace([] { return std::string("clone instance"); });
        InstanceObj *i = instance_of(inst);
        if (!i) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        // Checked after the handle, so a bad handle reports an invalid parameter even while this
        // fault is switched on.
        if (current_request && current_request->options->fail_instance_clone) {
            set_status(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        InstanceObj *copy = new_instance(i->inst.path, InitialProperties::None);
        // Copies the content field by field rather than the whole object, because the handle must
        // keep pointing at the copy and the arena link must stay its own. A new field of
        // InstanceObj that affects behaviour has to be added here too.
        copy->inst = i->inst;
        copy->filtered = i->filtered;
        copy->accepted = i->accepted;
        copy->client_typed = i->client_typed;
        copy->nulls_class_typed = i->nulls_class_typed;
        copy->declared = i->declared;
        set_status(rc, CMPI_RC_OK);
        return &copy->cmpi;
    });
}

CMPIData instance_get_property(const CMPIInstance *inst, const char *name, CMPIStatus *rc)
{
    return guarded(rc, not_found(), [&] {
        trace([&] { return std::string("getProperty ") + (name ? name : "NULL"); });
        InstanceObj *i = instance_of(inst);
        if (!i || !name) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return not_found();
        }
        const Value *v = i->inst.find(name);
        if (!v) {
            set_status(rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);
            return not_found();
        }
        // Comes after the lookup, so asking for an absent property is answered normally and only
        // reading a misplaced value aborts the test.
        check_readable(*i, "getProperty", name, *v);
        set_status(rc, CMPI_RC_OK);
        // For a null property declared uint32 the provider sees type uint32 with CMPI_nullValue.
        // Without a declaration, or on other instances, to_data answers with type CMPI_null.
        const CMPIType *declared =
            i->nulls_class_typed && v->is_null() ? declared_type(i->declared, name) : nullptr;
        if (declared != nullptr)
            return CMPIData{*declared, CMPI_nullValue, {}};
        return to_data(*v, CMPI_goodValue);
    });
}

CMPIData instance_get_property_at(const CMPIInstance *inst, CMPICount index, CMPIString **name,
                                  CMPIStatus *rc)
{
    return guarded(rc, not_found(), [&] {
        trace([&] { return "getPropertyAt " + std::to_string(index); });
        InstanceObj *i = instance_of(inst);
        if (!i) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return not_found();
        }
        // The readability check needs an existing entry, so the index is tested here first; an
        // index past the end is left for entry_at to report.
        if (index < i->inst.properties.size()) {
            const auto &entry = i->inst.properties[index];
            check_readable(*i, "getPropertyAt", entry.first, entry.second);
        }
        return entry_at(i->inst.properties, index, CMPI_goodValue, name, rc);
    });
}

CMPICount instance_get_property_count(const CMPIInstance *inst, CMPIStatus *rc)
{
    trace([] { return std::string("getPropertyCount"); });
    InstanceObj *i = instance_of(inst);
    set_status(rc, i ? CMPI_RC_OK : CMPI_RC_ERR_INVALID_PARAMETER);
    return i ? static_cast<CMPICount>(i->inst.properties.size()) : 0;
}

bool filter_accepts(const InstanceObj &i, const char *name)
{
    // Without a filter everything is accepted. With an empty property list only the key names
    // pass, since `filtered` and not the size of the list decides.
    if (!i.filtered)
        return true;
    for (const auto &accepted : i.accepted) {
        if (iequals(accepted, name))
            return true;
    }
    return false;
}

// A write passes three stages: the client-type rule, the conversion of the value, then the
// property filter. Only a write that gets through all of them changes the instance.
CMPIStatus set_property(const CMPIInstance *inst, const char *name, const CMPIValue *value,
                        CMPIType type)
{
    return guarded_status([&] {
        trace([&] { return std::string("setProperty ") + (name ? name : "NULL"); });
        InstanceObj *i = instance_of(inst);
        if (!i || !name)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        const ClientTypedWrite write = client_typed_write(*i, name, type);
        // Refused before the conversion and the filter, so a mismatch is reported even for a
        // property the filter would drop.
        if (write == ClientTypedWrite::TypeMismatch)
            return status(CMPI_RC_ERR_TYPE_MISMATCH);
        Value v;
        // Also runs when the value will not be kept, so an unsupported type is still reported as
        // an error. A null value pointer converts to a null value and succeeds.
        CMPIrc rc = value_from_cmpi(value, type, v);
        // A filtered-out property is dropped silently: the client did not ask for it.
        if (rc == CMPI_RC_OK && write == ClientTypedWrite::Store && filter_accepts(*i, name))
            put(i->inst.properties, name, std::move(v));
        return status(rc);
    });
}

CMPIStatus instance_set_property_with_origin(const CMPIInstance *inst, const char *name,
                                             const CMPIValue *value, CMPIType type, const char *)
{
    // The origin argument is ignored, and the call is recorded as a plain setProperty.
    return set_property(inst, name, value, type);
}

CMPIObjectPath *instance_get_object_path(const CMPIInstance *inst, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIObjectPath *>(nullptr), [&]() -> CMPIObjectPath * {
        trace([] { return std::string("getObjectPath"); });
        InstanceObj *i = instance_of(inst);
        if (!i) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        // Every property is checked although the path returned below is a stored one, so a single
        // misplaced value anywhere in the instance aborts the test.
        for (const auto &property : i->inst.properties)
            check_readable(*i, "getObjectPath", property.first, property.second);
        set_status(rc, CMPI_RC_OK);
        // Returns a copy of the path given at creation or by setObjectPath. Setting a key property
        // later does not change the keys in it.
        return &new_path(i->inst.path)->cmpi;
    });
}

// Lists end with a null pointer. {"Name", "ID", null} gives "Name,ID", an empty list gives an
// empty text and a null list gives "NULL", so the last two stay distinct in the record.
std::string list_text(const char **list)
{
    if (!list)
        return "NULL";
    std::string out;
    for (const char **p = list; *p; ++p) {
        if (p != list)
            out += ',';
        out += *p;
    }
    return out;
}

void append_names(std::vector<std::string> &to, const char **list)
{
    // A null list adds nothing, which lets the filter be set without key names.
    for (const char **p = list; p && *p; ++p)
        to.emplace_back(*p);
}

CMPIStatus instance_set_property_filter(CMPIInstance *inst, const char **properties,
                                        const char **keys)
{
    return guarded_status([&] {
        trace([&] { return "setPropertyFilter " + list_text(properties) + " " + list_text(keys); });
        InstanceObj *i = instance_of(inst);
        if (!i)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        // Each call replaces the previous filter. Properties {"Name"} with keys {"ID"} accept
        // later writes to both; a null property list removes the filter and ignores the keys.
        // Properties already set are not removed.
        i->accepted.clear();
        i->filtered = properties != nullptr;
        if (i->filtered) {
            append_names(i->accepted, properties);
            append_names(i->accepted, keys);
        }
        return status(CMPI_RC_OK);
    });
}

CMPIStatus instance_set_object_path(CMPIInstance *inst, const CMPIObjectPath *op)
{
    return guarded_status([&] {
        trace([] { return std::string("setObjectPath"); });
        InstanceObj *i = instance_of(inst);
        PathObj *p = path_of(op);
        if (!i || !p)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        // Replaces only the path; the instance's properties keep their values even where they
        // differ from the new keys.
        i->inst.path = p->path;
        return status(CMPI_RC_OK);
    });
}

// ---- result -------------------------------------------------------------------

Request *request_of(const CMPIResult *rslt)
{
    // Goes through result_ft() because the result table is defined further down.
    if (!rslt || rslt->ft != result_ft() || !rslt->hdl)
        return nullptr;
    return static_cast<Request *>(rslt->hdl);
}

CMPIStatus result_release(CMPIResult *)
{
    return status(CMPI_RC_OK);
}

CMPIStatus result_return_data(const CMPIResult *rslt, const CMPIValue *value, const CMPIType type)
{
    return guarded_status([&] {
        trace([] { return std::string("returnData"); });
        Request *r = request_of(rslt);
        if (!r)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        Value v;
        // The value is copied out of the provider's memory here, so the outcome does not depend on
        // objects that go away with the arena.
        CMPIrc rc = value_from_cmpi(value, type, v);
        if (rc == CMPI_RC_OK)
            r->outcome->data.push_back(std::move(v));
        return status(rc);
    });
}

CMPIStatus result_return_instance(const CMPIResult *rslt, const CMPIInstance *inst)
{
    return guarded_status([&] {
        trace([] { return std::string("returnInstance"); });
        Request *r = request_of(rslt);
        InstanceObj *i = instance_of(inst);
        if (!r || !i)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        // Takes a snapshot: later changes to the provider's instance do not show in the outcome.
        // No filtering happens here, since the filter already acted when properties were set.
        r->outcome->instances.push_back(i->inst);
        return status(CMPI_RC_OK);
    });
}

CMPIStatus result_return_object_path(const CMPIResult *rslt, const CMPIObjectPath *op)
{
    return guarded_status([&] {
        trace([] { return std::string("returnObjectPath"); });
        Request *r = request_of(rslt);
        PathObj *p = path_of(op);
        if (!r || !p)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        // The path is copied, so the provider may change or release its object afterwards.
        r->outcome->paths.push_back(p->path);
        return status(CMPI_RC_OK);
    });
}

CMPIStatus result_return_done(const CMPIResult *rslt)
{
    return guarded_status([&] {
        trace([] { return std::string("returnDone"); });
        Request *r = request_of(rslt);
        if (!r)
            return status(CMPI_RC_ERR_INVALID_PARAMETER);
        // Counts the calls instead of setting a flag, so a provider that finishes twice can be
        // told from one that finishes once.
        ++r->outcome->done_count;
        return status(CMPI_RC_OK);
    });
}

// ---- context: the request's entries ----------------------------------------------

// The only entry this broker offers: the client's user name, when the request
// has one.
constexpr const char *kPrincipalEntry = "CMPIPrincipal";

// The handle is the request itself, so a context is usable only while that request exists.
Request *request_of(const CMPIContext *ctx)
{
    if (!ctx || ctx->ft != &context_table || !ctx->hdl)
        return nullptr;
    return static_cast<Request *>(ctx->hdl);
}

// Both lookups and the count rely on this, and principal_data may be called only when it returns
// 1.
CMPICount entry_count(const Request &r)
{
    return r.options->principal ? 1 : 0;
}

// CMPI_chars points at the options' text, CMPI_string is a new string
// object of the request; any other type holds 0.
CMPIData principal_data(const Request &r)
{
    // Requires a principal to be present. The CMPI_chars text is borrowed from the options, so the
    // provider must neither change nor free it, and the options must outlive its use.
    const Options &o = *r.options;
    CMPIData d{o.principal_type, CMPI_goodValue, {}};
    if (o.principal_type == CMPI_chars)
        d.value.chars = const_cast<char *>(o.principal->c_str());
    else if (o.principal_type == CMPI_string)
        d.value.string = &new_string(o.principal->c_str())->cmpi;
    return d;
}

CMPIStatus context_release(CMPIContext *)
{
    // Nothing to free: the context is two pointers that belong to the caller.
    return status(CMPI_RC_OK);
}

CMPIData context_get_entry(const CMPIContext *ctx, const char *name, CMPIStatus *rc)
{
    return guarded(rc, not_found(), [&] {
        trace([&] { return std::string("getEntry ") + (name ? name : "NULL"); });
        Request *r = request_of(ctx);
        if (!r || !name) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return not_found();
        }
        // Entry names are compared exactly, case included, unlike key and property names. A
        // request without a principal gives the same answer as an unknown name.
        if (entry_count(*r) == 0 || std::strcmp(name, kPrincipalEntry) != 0) {
            set_status(rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);
            return not_found();
        }
        set_status(rc, CMPI_RC_OK);
        return principal_data(*r);
    });
}

CMPIData context_get_entry_at(const CMPIContext *ctx, CMPICount index, CMPIString **name,
                              CMPIStatus *rc)
{
    return guarded(rc, not_found(), [&] {
        trace([&] { return "getEntryAt " + std::to_string(index); });
        // Cleared first, so on any failure the caller finds null rather than a leftover pointer.
        if (name)
            *name = nullptr;
        Request *r = request_of(ctx);
        if (!r) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return not_found();
        }
        // With a principal only index 0 is valid; without one no index is.
        if (index >= entry_count(*r)) {
            set_status(rc, CMPI_RC_ERR_NO_SUCH_PROPERTY);
            return not_found();
        }
        if (name)
            *name = &new_string(kPrincipalEntry)->cmpi;
        set_status(rc, CMPI_RC_OK);
        return principal_data(*r);
    });
}

CMPICount context_get_entry_count(const CMPIContext *ctx, CMPIStatus *rc)
{
    trace([] { return std::string("getEntryCount"); });
    Request *r = request_of(ctx);
    set_status(rc, r ? CMPI_RC_OK : CMPI_RC_ERR_INVALID_PARAMETER);
    return r ? entry_count(*r) : 0;
}

} // namespace

// Entries are matched to slots by position, so their order has to follow the members of
// CMPIObjectPathFT. Slots marked unsupported still hold a real function, so a provider calling one
// gets an error and not a jump through null.
CMPIObjectPathFT path_table = {
    CMPICurrentVersion,
    path_release,
    path_clone,
    path_set_namespace,
    path_get_namespace,
    TESTBROKER_UNSUPPORTED(CMPIObjectPathFT, setHostname),
    TESTBROKER_UNSUPPORTED(CMPIObjectPathFT, getHostname),
    path_set_classname,
    path_get_classname,
    path_add_key,
    path_get_key,
    path_get_key_at,
    path_get_key_count,
    path_set_namespace_from,
    path_set_namespace_from, // no host names here: only the namespace to copy
    TESTBROKER_UNSUPPORTED(CMPIObjectPathFT, getClassQualifier),
    TESTBROKER_UNSUPPORTED(CMPIObjectPathFT, getPropertyQualifier),
    TESTBROKER_UNSUPPORTED(CMPIObjectPathFT, getMethodQualifier),
    TESTBROKER_UNSUPPORTED(CMPIObjectPathFT, getParameterQualifier),
    path_to_string,
};

// Also filled by position. Both property setters end up in set_property, so the type rule and the
// filter apply to either.
CMPIInstanceFT instance_table = {
    CMPICurrentVersion,
    instance_release,
    instance_clone,
    instance_get_property,
    instance_get_property_at,
    instance_get_property_count,
    set_property,
    instance_get_object_path,
    instance_set_property_filter,
    instance_set_object_path,
    instance_set_property_with_origin,
};

CMPIContextFT context_table = {
    CMPICurrentVersion,
    context_release,
    TESTBROKER_UNSUPPORTED(CMPIContextFT, clone),
    context_get_entry,
    context_get_entry_at,
    context_get_entry_count,
    TESTBROKER_UNSUPPORTED(CMPIContextFT, addEntry),
};

namespace
{

// Private to this source file; other code gets its address from result_ft(), which is also what
// request_of compares against.
CMPIResultFT result_table = {
    CMPICurrentVersion,
    result_release,
    TESTBROKER_UNSUPPORTED(CMPIResultFT, clone),
    result_return_data,
    result_return_instance,
    result_return_object_path,
    result_return_done,
    TESTBROKER_UNSUPPORTED(CMPIResultFT, returnError),
};

} // namespace

CMPIResultFT *result_ft()
{
    return &result_table;
}

CMPIContext request_context(Request &r)
{
    // The address of `r` is stored, not a copy, so the request must stay in place while the
    // context is in use.
    return CMPIContext{&r, &context_table};
}

StringObj::StringObj(const char *t) : cmpi{nullptr, &string_table}, text(t ? t : "")
{
    // Set in the body because cmpi is initialised before text, whose buffer does not exist until
    // then. The pointer refers into this object's own string, so `text` must not change
    // afterwards. Null gives a null hdl, while "" gives a pointer to an empty text.
    cmpi.hdl = t ? const_cast<char *>(text.c_str()) : nullptr;
}

// hdl points back to the object, which is how path_of gets from the provider's handle to the
// PathObj. The object must therefore not be copied or moved.
PathObj::PathObj(Path p) : cmpi{this, &path_table}, path(std::move(p)) {}

// With PathKeys the keys are copied in as ordinary properties, so later writes to them change the
// instance but not its path.
InstanceObj::InstanceObj(const Path &p, InitialProperties initial)
    : cmpi{this, &instance_table}, inst{p, initial == InitialProperties::PathKeys ? p.keys
                                                                                  : NamedValues{}}
{
}

StringObj *new_string(const char *text, Arena *fallback)
{
    return arena_for_new_objects(fallback).make<StringObj>(text);
}

PathObj *new_path(Path p, Arena *fallback)
{
    return arena_for_new_objects(fallback).make<PathObj>(std::move(p));
}

InstanceObj *new_instance(const Path &p, InitialProperties initial, Arena *fallback)
{
    return arena_for_new_objects(fallback).make<InstanceObj>(p, initial);
}

InstanceObj *new_client_instance(const Path &p, InitialProperties initial,
                                 const NamedValues &properties, const DeclaredTypes &declared,
                                 ClientTypes types)
{
    InstanceObj *obj = new_instance(p, initial);
    // Goes straight to put, so neither the filter nor the client-type rule applies while the
    // client's values are loaded. A property named like a path key replaces that key's value, and
    // of duplicates the last one wins.
    for (const auto &property : properties)
        put(obj->inst.properties, property.first.c_str(), property.second);
    // The two flags exclude each other: AsSent turns on the checks for misplaced values, AsClass
    // the typing of nulls.
    obj->client_typed = types == ClientTypes::AsSent;
    obj->nulls_class_typed = types == ClientTypes::AsClass;
    obj->declared = declared;
    return obj;
}

// Both handles point back to this object and have a null function table, so a provider can pass
// them around but cannot call through them.
OpaqueObj::OpaqueObj(Value v) : array{this, nullptr}, date_time{this, nullptr}, value(std::move(v))
{
}

PathObj *path_of(const CMPIObjectPath *op)
{
    PathObj *p = any_path(op);
    // The released mark is what separates this from any_path: slots that use an object go through
    // here, while release goes through any_path.
    return p && !p->released ? p : nullptr;
}

InstanceObj *instance_of(const CMPIInstance *inst)
{
    InstanceObj *i = any_instance(inst);
    return i && !i->released ? i : nullptr;
}

const char *text_of(const CMPIString *s)
{
    if (!s)
        return nullptr;
    // Foreign string objects are asked through their own table.
    if (s->ft != &string_table && s->ft && s->ft->getCharPtr)
        return s->ft->getCharPtr(s, nullptr);
    // The broker's own strings are read directly. Going through their table would record a
    // getCharPtr call that the provider never made.
    return static_cast<const char *>(s->hdl);
}

CMPIrc value_from_cmpi(const CMPIValue *value, CMPIType type, Value &out)
{
    // Reset first, so each early return with CMPI_RC_OK leaves a proper null value and nothing
    // from an earlier use.
    out = Value{};
    if (type == CMPI_null || !value)
        return CMPI_RC_OK;
    if (type == CMPI_chars || type == CMPI_string) {
        // A CMPI_chars value is the text pointer itself.
        const char *text =
            type == CMPI_chars ? reinterpret_cast<const char *>(value) : text_of(value->string);
        // A null string object, or one without text, is stored as a null value and still counts as
        // success.
        if (text)
            out = Value::chars(text);
        return CMPI_RC_OK;
    }
    out.type = type;
    switch (type) {
    case CMPI_boolean:
        // Any non-zero byte becomes true, so a provider passing 2 stores the same value as one
        // passing 1.
        out.boolean = value->boolean != 0;
        return CMPI_RC_OK;
    case CMPI_uint8:
        out.uint = value->uint8;
        return CMPI_RC_OK;
    case CMPI_uint16:
        out.uint = value->uint16;
        return CMPI_RC_OK;
    case CMPI_uint32:
        out.uint = value->uint32;
        return CMPI_RC_OK;
    case CMPI_uint64:
        out.uint = value->uint64;
        return CMPI_RC_OK;
    case CMPI_sint8:
        out.sint = value->sint8;
        return CMPI_RC_OK;
    case CMPI_sint16:
        out.sint = value->sint16;
        return CMPI_RC_OK;
    case CMPI_sint32:
        out.sint = value->sint32;
        return CMPI_RC_OK;
    case CMPI_sint64:
        out.sint = value->sint64;
        return CMPI_RC_OK;
    default:
        // The type was already set above, so the value is cleared again to keep a half-filled one
        // from reaching the caller. Arrays, date-times, references, embedded instances and reals
        // end up here: a provider cannot store them through this broker.
        out = Value{};
        return CMPI_RC_ERR_NOT_SUPPORTED;
    }
}

} // namespace detail
} // namespace testbroker
