// The broker record, its services to the provider, the class repository, and
// the Broker class that loads a module and runs operations on it.
#include "broker_internal.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <utility>

namespace testbroker
{

using namespace detail;

// Plays the broker's side of CMPI for a provider module: it opens the module, gets an instance
// provider from the module's factory, and turns client operations into calls through that
// provider's function table. An operation that reaches the provider goes through run(), which sets
// up the arena, the result and this thread's current request; the service functions the provider
// calls back read that request, and its Outcome goes to the client. The flavor decides the
// broker's identity, what new instances start with and how property lists are treated. load() must
// succeed first; after unload() or a successful cleanup(), run() answers CMPI_RC_ERR_FAILED until
// the next load().
struct Broker::Impl {
    explicit Impl(Flavor flavor);
    template <typename Call> Outcome run(const Path *request, const Options &options, Call &&call);
    template <typename Call>
    Outcome with_property_list(const PropertyList &properties, Call &&call) const;

    Flavor flavor;
    CMPIBrokerFT services; // the shared services, under this flavor's broker name
    // Its hdl points back at this Impl and its function table at `services`, so the Impl has to
    // stay at one address while a provider holds the record.
    CMPIBroker record;
    Arena broker_arena{true}; // objects created outside any operation
    // Null while no module is open. It stays open after a successful cleanup, so a load() of the
    // same path only runs the factory again.
    void *module = nullptr;
    std::string module_path;
    // Atomic, so that a load or cleanup may overlap operations on other
    // threads, as a broker that does not wait for its requests would.
    std::atomic<CMPIInstanceMI *> mi{nullptr};
};

namespace
{

// ---- class repository ------------------------------------------------------

struct ClassEntry {
    const char *name;
    const char *parent; // null for a root
};

// The DMTF classes on the way to KELVORA_CIM, and a few beside it so that a
// class test can also say no.
constexpr ClassEntry class_repository[] = {
    {"CIM_ManagedElement", nullptr},
    {"CIM_ManagedSystemElement", "CIM_ManagedElement"},
    {"CIM_LogicalElement", "CIM_ManagedSystemElement"},
    {"CIM_EnabledLogicalElement", "CIM_LogicalElement"},
    {"CIM_LogicalDevice", "CIM_EnabledLogicalElement"},
    {"CIM_Sensor", "CIM_LogicalDevice"},
    {"KELVORA_CIM", "CIM_Sensor"},
    {"CIM_NumericSensor", "CIM_Sensor"},
    {"CIM_Processor", "CIM_LogicalDevice"},
    {"CIM_System", "CIM_EnabledLogicalElement"},
    {"CIM_ComputerSystem", "CIM_System"},
    {"CIM_PhysicalElement", "CIM_ManagedSystemElement"},
    {"CIM_Setting", "CIM_ManagedElement"},
};

// Null means either a root class or a class the repository does not know; callers can't tell the
// two apart.
const char *parent_class(std::string_view cls)
{
    for (const auto &entry : class_repository) {
        if (iequals(entry.name, cls))
            return entry.parent;
    }
    return nullptr;
}

// Compares the class itself, then walks up the parents until one matches or the chain ends.
// KELVORA_CIM against CIM_LogicalDevice passes CIM_Sensor and matches on the second step; against
// CIM_NumericSensor it climbs to CIM_ManagedElement and answers false. The walk ends only because
// no chain in the table loops, so a new entry must not make its own descendant its parent.
bool class_is_a(std::string_view cls, std::string_view ancestor)
{
    // Tested before the table is consulted, so even a class the repository does not know is its
    // own ancestor.
    if (iequals(cls, ancestor))
        return true;
    for (const char *c = parent_class(cls); c; c = parent_class(c)) {
        if (iequals(c, ancestor))
            return true;
    }
    return false;
}

// Works as a marker because the defaults in the table are non-negative; a property whose real
// default is -1 could not be entered.
constexpr int kNoDefault = -1;

struct PropertyEntry {
    // The class that declares the property. Its subclasses get the property through class_is_a, so
    // it is entered once.
    const char *cls;
    const char *name;
    CMPIType type;
    int default_value; // an integer property's class default, else kNoDefault
};

// The class properties the brokers know: the types they check a client's
// values against, and the defaults OpenPegasus fills in.
constexpr PropertyEntry property_repository[] = {
    {"KELVORA_CIM", "device_id", CMPI_string, kNoDefault},
    {"KELVORA_CIM", "pf_bdf", CMPI_string, kNoDefault},
    {"KELVORA_CIM", "vfnum", CMPI_uint32, kNoDefault},
    {"CIM_EnabledLogicalElement", "EnabledState", CMPI_uint16, 5},
    {"CIM_EnabledLogicalElement", "RequestedState", CMPI_uint16, 12},
    {"CIM_EnabledLogicalElement", "EnabledDefault", CMPI_uint16, 2},
    {"CIM_EnabledLogicalElement", "TransitioningToState", CMPI_uint16, 12},
};

// Collects inherited properties too, in table order: KELVORA_CIM gets its own three and the four
// of CIM_EnabledLogicalElement, CIM_Processor only those four, and an unknown class none.
DeclaredTypes declared_types(std::string_view cls)
{
    DeclaredTypes types;
    for (const auto &entry : property_repository) {
        if (class_is_a(cls, entry.cls))
            types.emplace_back(entry.name, entry.type);
    }
    return types;
}

// ---- broker services ---------------------------------------------------------

Broker::Impl *impl_of(const CMPIBroker *mb)
{
    // The cast holds only for a record built by Impl's constructor, which stores the Impl's own
    // address in hdl.
    return mb ? static_cast<Broker::Impl *>(mb->hdl) : nullptr;
}

// Counts this request's calls of one constructor; true when this one is to fail.
bool injected_failure(int Request::*counter, int Options::*fail_at)
{
    Request *r = current_request;
    // A call made while this thread has no current request is neither counted nor failed.
    if (!r)
        return false;
    // The count before this call is compared, and the counter moves on even when the call fails.
    // Counting from 0, a fail_at of 2 fails the third call and lets the fourth succeed.
    int index = (r->*counter)++;
    return index == r->options->*fail_at;
}

CMPIInstance *broker_new_instance(const CMPIBroker *mb, const CMPIObjectPath *op, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIInstance *>(nullptr), [&]() -> CMPIInstance * {
        trace([] { return std::string("newInstance"); });
        Broker::Impl *b = impl_of(mb);
        PathObj *p = path_of(op);
        if (!b || !p) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        // Comes after the parameter check, so a call refused for a null path does not use up a
        // number in the count.
        if (injected_failure(&Request::new_instances, &Options::fail_new_instance_at)) {
            set_status(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        // A provider under the Pegasus flavor gets an instance without the path's keys and has to
        // set them as properties itself; under the other flavors they are there from the start.
        const InitialProperties initial =
            b->flavor == Flavor::Pegasus ? InitialProperties::None : InitialProperties::PathKeys;
        set_status(rc, CMPI_RC_OK);
        return &new_instance(p->path, initial, &b->broker_arena)->cmpi;
    });
}

CMPIObjectPath *broker_new_object_path(const CMPIBroker *mb, const char *ns, const char *cn,
                                       CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIObjectPath *>(nullptr), [&]() -> CMPIObjectPath * {
        trace([&] {
            return std::string("newObjectPath ") + (ns ? ns : "NULL") + " " + (cn ? cn : "NULL");
        });
        Broker::Impl *b = impl_of(mb);
        if (!b || !cn) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        if (injected_failure(&Request::new_object_paths, &Options::fail_new_object_path_at)) {
            set_status(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        Path path;
        // A null namespace becomes an empty one, since a std::string can't be assigned from a null
        // pointer. A null class name has already been refused.
        path.ns = ns ? ns : "";
        path.classname = cn;
        set_status(rc, CMPI_RC_OK);
        return &new_path(std::move(path), &b->broker_arena)->cmpi;
    });
}

// Has no injected failure, unlike the instance and path constructors, so strings made in between
// do not shift their counts. A null text is handed on as it is.
CMPIString *broker_new_string(const CMPIBroker *mb, const char *text, CMPIStatus *rc)
{
    return guarded(rc, static_cast<CMPIString *>(nullptr), [&]() -> CMPIString * {
        trace([] { return std::string("newString"); });
        Broker::Impl *b = impl_of(mb);
        if (!b) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        set_status(rc, CMPI_RC_OK);
        return &new_string(text, &b->broker_arena)->cmpi;
    });
}

// Decides by the path's class name alone; the namespace plays no part, and the broker argument is
// not used.
CMPIBoolean broker_class_path_is_a(const CMPIBroker *, const CMPIObjectPath *op, const char *type,
                                   CMPIStatus *rc)
{
    return guarded(rc, CMPIBoolean{0}, [&]() -> CMPIBoolean {
        PathObj *p = path_of(op);
        trace([&] {
            return "classPathIsA " + (p ? p->path.classname : std::string("NULL")) + " " +
                   (type ? type : "NULL");
        });
        if (!p || !type) {
            set_status(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return 0;
        }
        Request *r = current_request;
        // The hook runs on the provider's own thread, in the middle of its request and before the
        // answer is worked out, so a test can act while the provider is inside an upcall. It does
        // not run for refused arguments.
        if (r && r->options->in_class_path_is_a)
            r->options->in_class_path_is_a();
        set_status(rc, CMPI_RC_OK);
        return class_is_a(p->path.classname, type) ? 1 : 0;
    });
}

// A template that each Impl copies before it fills in the first three fields; writing a flavor's
// values here would show them to brokers built later. The entries are positional and must keep the
// order in which CMPIBrokerFT declares its members.
CMPIBrokerFT broker_services = {
    0,       // brokerCapabilities: each flavor's own (broker_identity)
    0,       // brokerVersion: each flavor's own
    nullptr, // brokerName: each flavor's own
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, prepareAttachThread),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, attachThread),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, detachThread),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, deliverIndication),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, enumerateInstanceNames),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, getInstance),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, createInstance),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, modifyInstance),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, deleteInstance),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, execQuery),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, enumerateInstances),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, associators),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, associatorNames),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, references),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, referenceNames),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, invokeMethod),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, setProperty),
    TESTBROKER_UNSUPPORTED(CMPIBrokerFT, getProperty),
};

// Not copied per broker: every Impl's record points at this one table, so its functions find their
// broker through the mb argument. Its entries are positional too.
CMPIBrokerEncFT object_factory = {
    CMPICurrentVersion,
    broker_new_instance,
    broker_new_object_path,
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, newArgs),
    broker_new_string,
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, newArray),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, newDateTime),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, newDateTimeFromBinary),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, newDateTimeFromChars),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, newSelectExp),
    broker_class_path_is_a,
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, toString),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, isOfType),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, getType),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, getMessage),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, logMessage),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, trace),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, newCMPIError),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, openMessageFile),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, closeMessageFile),
    TESTBROKER_UNSUPPORTED(CMPIBrokerEncFT, getMessage2),
};

// The client's property list as the provider sees it: NULL, or the names
// followed by a null entry. sfcb makes an empty list NULL as well.
class PropertyArgv
{
  public:
    // Borrows the characters of the list's strings, so the list must outlive this object and stay
    // unchanged. Two names give three pointers, the last one null. An empty list gives Pegasus an
    // array holding just the null entry, and the other flavors NULL.
    PropertyArgv(const PropertyList &list, Flavor flavor)
        : present_(list.has_value() && (flavor == Flavor::Pegasus || !list->empty()))
    {
        if (!present_)
            return;
        pointers_.reserve(list->size() + 1);
        for (const auto &name : *list)
            pointers_.push_back(name.c_str());
        pointers_.push_back(nullptr);
    }
    const char **get() { return present_ ? pointers_.data() : nullptr; }

  private:
    bool present_;
    std::vector<const char *> pointers_;
};

// Spelled out as ASCII ranges so that the locale has no say and bytes outside ASCII, which may be
// negative chars, are simply not letters.
bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A letter or underscore, then letters, digits and underscores.
bool is_cim_name(const std::string &name)
{
    // The empty test has to come first, because the next one reads the first character. "_x1"
    // passes here and "1x" does not.
    if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_'))
        return false;
    for (char c : name) {
        if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// True for an empty list, so an empty list is not refused and still reaches the provider.
bool all_cim_names(const std::vector<std::string> &names)
{
    for (const auto &name : names) {
        if (!is_cim_name(name))
            return false;
    }
    return true;
}

// Ignores case, so a client that lists VFNUM keeps the property vfnum.
bool listed(const std::vector<std::string> &names, const std::string &name)
{
    for (const auto &n : names) {
        if (iequals(n, name))
            return true;
    }
    return false;
}

// Drops every property the list does not name, keys included; the paths
// keep their keys.
void keep_only_listed(std::vector<Instance> &instances, const std::vector<std::string> &names)
{
    // What stays keeps the provider's order, not the list's, and an empty list leaves each
    // instance without properties.
    for (auto &inst : instances) {
        NamedValues kept;
        for (auto &property : inst.properties) {
            if (listed(names, property.first))
                kept.push_back(std::move(property));
        }
        inst.properties = std::move(kept);
    }
}

std::vector<std::string> names_of(const NamedValues &values)
{
    std::vector<std::string> names;
    for (const auto &value : values)
        names.push_back(value.first);
    return names;
}

// What OpenPegasus hands the provider for a client's instance: every
// property the class declares, in the class's order; the client's value
// where it sent one of the declared type, NULL where it sent NULL or a value
// of another type, else the class default (or NULL). A property the class
// does not declare is left out.
NamedValues as_pegasus_hands_over(const NamedValues &sent, std::string_view cls)
{
    // For KELVORA_CIM and a client that sent only vfnum = 4 as a uint32, the result is device_id
    // and pf_bdf NULL, vfnum 4, EnabledState 5, RequestedState 12, EnabledDefault 2 and
    // TransitioningToState 12. Had vfnum come as a string, it would be handed over as NULL.
    NamedValues handed;
    for (const auto &entry : property_repository) {
        if (!class_is_a(cls, entry.cls))
            continue;
        const Value *value = find_named(sent, entry.name);
        // A value of the wrong type counts as sent, so it turns into NULL and does not fall back
        // to the class default.
        if (value != nullptr)
            handed.emplace_back(entry.name, value->type == entry.type ? *value : Value{});
        else if (entry.default_value != kNoDefault)
            handed.emplace_back(entry.name, Value::integer(entry.type, entry.default_value));
        else
            handed.emplace_back(entry.name, Value{});
    }
    return handed;
}

void fail(std::string *error, std::string text)
{
    // The error text is optional: callers of load() may pass null and rely on the return value
    // alone.
    if (error)
        *error = std::move(text);
}

CMPIStatus not_supported()
{
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

// What the broker answers itself, without calling the provider.
Outcome refused_by_broker(CMPIrc rc)
{
    Outcome refused;
    refused.rc = rc;
    return refused;
}

} // namespace

// A provider can tell the brokers apart only by these fields, as it can the
// real ones.
BrokerIdentity broker_identity(Flavor flavor)
{
    switch (flavor) {
    case Flavor::Sfcb:
        return {"RequestHandler", 0, 0x13F};
    case Flavor::Pegasus:
        return {"Pegasus", 200, 0x81FF};
    case Flavor::Unknown:
        break;
    }
    return {"Kelvora test broker", CMPICurrentVersion, 0};
}

// The shared table is copied first and then given this flavor's identity, and the record points at
// the copy. Brokers of different flavors can therefore exist side by side, each showing its own
// name, version and capabilities.
Broker::Impl::Impl(Flavor f)
    : flavor(f),
      services(broker_services), record{this, &services, &object_factory, nullptr, nullptr}
{
    const BrokerIdentity identity = broker_identity(f);
    services.brokerName = identity.name;
    services.brokerVersion = identity.version;
    services.brokerCapabilities = identity.capabilities;
}

// One operation: a fresh arena, result and request path, the provider's
// call with this thread's current request set, and its status.
template <typename Call>
Outcome Broker::Impl::run(const Path *request, const Options &options, Call &&call)
{
    Outcome outcome;
    // Read once, so the null test and the call below use the same pointer even when a cleanup or
    // load on another thread changes it in between.
    CMPIInstanceMI *provider = mi.load();
    if (!provider) {
        outcome.rc = CMPI_RC_ERR_FAILED;
        return outcome;
    }
    // Declared before the request state and its scope, so it is destroyed after them: the thread
    // stops having this request current before the request's objects go away. The Outcome is
    // declared outside it and can be returned.
    Arena arena;
    Request state{&arena, &options, &outcome};
    CMPIResult result{&state, result_ft()};
    RequestScope scope(state);
    CMPIContext context = request_context(state);
    // Only cleanup passes no request; its call then gets a null path.
    CMPIObjectPath *op = request ? &arena.make<PathObj>(*request)->cmpi : nullptr;
    CMPIStatus st = call(provider, &context, &result, op);
    outcome.rc = st.rc;
    // The message is copied into the Outcome while the arena is still alive, because the provider
    // may have created the string during this request. has_msg keeps a message with empty or null
    // text apart from no message at all.
    if (st.msg) {
        outcome.has_msg = true;
        const char *text = text_of(st.msg);
        outcome.msg = text ? text : "";
    }
    return outcome;
}

// An operation that takes the client's property list: OpenPegasus refuses a
// list with an entry that is not a CIM name before any provider sees it, and
// applies the list to what the provider returned.
template <typename Call>
Outcome Broker::Impl::with_property_list(const PropertyList &properties, Call &&call) const
{
    const bool pegasus = flavor == Flavor::Pegasus;
    // A null list skips the check, and so does every list under the other flavors, which pass bad
    // names on to the provider.
    if (pegasus && properties && !all_cim_names(*properties)) {
        return refused_by_broker(CMPI_RC_ERR_INVALID_PARAMETER);
    }
    // Has to live until the call returns, since the provider reads the array through the bare
    // pointer from get().
    PropertyArgv argv(properties, flavor);
    Outcome outcome = call(argv.get());
    // Applied whether or not the provider honoured the list itself. With a null list everything it
    // returned is kept.
    if (pegasus && properties)
        keep_only_listed(outcome.instances, *properties);
    return outcome;
}

const char *flavor_name(Flavor flavor)
{
    switch (flavor) {
    case Flavor::Sfcb:
        return "sfcb";
    case Flavor::Pegasus:
        return "pegasus";
    case Flavor::Unknown:
        break;
    }
    return "unknown";
}

Broker::Broker(Flavor flavor) : impl_(std::make_unique<Impl>(flavor)) {}

Flavor Broker::flavor() const
{
    return impl_->flavor;
}

// Closes the module before the Impl and its broker arena are destroyed. The provider's cleanup is
// not called from here, so whoever wants it to run calls cleanup() beforehand.
Broker::~Broker()
{
    unload();
}

// Can be called again on an open module: with the same path the handle is reused and just the
// factory runs, while another path closes the old module first. Paths are compared as text. If the
// factory symbol is missing, the module stays open and the provider in use is left as it was.
bool Broker::load(const std::string &module_path, const std::string &provider, std::string *error)
{
    if (impl_->module && impl_->module_path != module_path)
        unload();
    if (!impl_->module) {
        // Clears any earlier error, so the text read after a failed dlopen belongs to that call.
        dlerror();
        // RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of
        // an operation. RTLD_LOCAL keeps the module's symbols from being used to resolve those of
        // libraries loaded later.
        impl_->module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!impl_->module) {
            const char *why = dlerror();
            fail(error, why ? why : "cannot load " + module_path);
            return false;
        }
        impl_->module_path = module_path;
    }

    using Factory = CMPIInstanceMI *(*)(const CMPIBroker *, const CMPIContext *, CMPIStatus *);
    // A provider named Foo is looked up as Foo_Create_InstanceMI, the entry point CMPI prescribes
    // for instance providers.
    const std::string symbol = provider + "_Create_InstanceMI";
    auto factory = reinterpret_cast<Factory>(dlsym(impl_->module, symbol.c_str()));
    if (!factory) {
        fail(error, module_path + ": no " + symbol);
        return false;
    }

    // What the provider creates now lives as long as the broker.
    Options defaults;
    Outcome unused;
    Request state{&impl_->broker_arena, &defaults, &unused};
    // The factory may call broker services, and these look for the thread's current request, so
    // one is set for the length of this function.
    RequestScope scope(state);
    CMPIContext context = request_context(state);
    // The factory's status is not consulted: success is judged by whether it returned a provider
    // that has a function table.
    CMPIStatus ignored{CMPI_RC_OK, nullptr};
    CMPIInstanceMI *mi = factory(&impl_->record, &context, &ignored);
    if (!mi || !mi->ft) {
        // The factory has run again, so a provider from an earlier load is no longer offered to
        // operations either.
        impl_->mi = nullptr;
        fail(error, symbol + " returned no instance provider");
        return false;
    }
    // Stored last, after the checks, because operations on other threads may start using the
    // provider as soon as it is visible.
    impl_->mi = mi;
    return true;
}

bool Broker::loaded() const
{
    return impl_->mi != nullptr;
}

CMPIInstanceMI *Broker::mi() const
{
    return impl_->mi;
}

Outcome Broker::enumerateInstanceNames(const Path &request, const Options &options)
{
    return impl_->run(&request, options, [&](CMPIInstanceMI *mi, auto ctx, auto rslt, auto op) {
        // A null entry in the provider's table is answered for it as not supported; the other
        // operations do the same.
        return mi->ft->enumerateInstanceNames ? mi->ft->enumerateInstanceNames(mi, ctx, rslt, op)
                                              : not_supported();
    });
}

Outcome Broker::enumerateInstances(const Path &request, const PropertyList &properties,
                                   const Options &options)
{
    // The list is handled outside run(), so a list the broker refuses costs no arena or request
    // and the provider never hears of it.
    return impl_->with_property_list(properties, [&](const char **argv) {
        return impl_->run(&request, options, [&](CMPIInstanceMI *mi, auto ctx, auto rslt, auto op) {
            return mi->ft->enumerateInstances ? mi->ft->enumerateInstances(mi, ctx, rslt, op, argv)
                                              : not_supported();
        });
    });
}

Outcome Broker::getInstance(const Path &request, const PropertyList &properties,
                            const Options &options)
{
    return impl_->with_property_list(
        properties, [&](const char **argv) { return getInstanceRaw(request, argv, options); });
}

// Takes the array exactly as the provider will see it, null included, and skips the flavor's name
// check and the filtering of the result. Other than a null pointer, the array must end with a null
// entry.
Outcome Broker::getInstanceRaw(const Path &request, const char **properties, const Options &options)
{
    return impl_->run(&request, options, [&](CMPIInstanceMI *mi, auto ctx, auto rslt, auto op) {
        return mi->ft->getInstance ? mi->ft->getInstance(mi, ctx, rslt, op, properties)
                                   : not_supported();
    });
}

Outcome Broker::createInstance(const Path &request, const Options &options)
{
    return impl_->run(&request, options, [&](CMPIInstanceMI *mi, auto ctx, auto rslt, auto op) {
        // Built inside the call, when the request is already current. It starts with the path's
        // keys under every flavor, unlike the instances newInstance makes for Pegasus.
        const CMPIInstance *inst = &new_instance(request, InitialProperties::PathKeys)->cmpi;
        return mi->ft->createInstance ? mi->ft->createInstance(mi, ctx, rslt, op, inst)
                                      : not_supported();
    });
}

Outcome Broker::modifyInstance(const Path &request, const NamedValues &properties,
                               const PropertyList &list, const Options &options)
{
    const bool pegasus = impl_->flavor == Flavor::Pegasus;
    // Pegasus hands over every declared property, defaults included, so without a client list the
    // names actually sent become the list. A client sending just vfnum yields the list vfnum, and
    // the provider can tell that EnabledState 5 in the instance is a default and not a request.
    const PropertyList sent = pegasus && !list ? PropertyList{names_of(properties)} : list;
    return impl_->with_property_list(sent, [&](const char **argv) {
        return impl_->run(&request, options, [&](CMPIInstanceMI *mi, auto ctx, auto rslt, auto op) {
            const InitialProperties initial =
                pegasus ? InitialProperties::None : InitialProperties::PathKeys;
            // Taken from the class in the request path, so values sent for a class the repository
            // does not know are matched against no declared types.
            const DeclaredTypes declared = declared_types(request.classname);
            const CMPIInstance *inst =
                pegasus ? &new_client_instance(request, initial,
                                               as_pegasus_hands_over(properties, request.classname),
                                               declared, ClientTypes::AsClass)
                               ->cmpi
                        : &new_client_instance(request, initial, properties, declared,
                                               ClientTypes::AsSent)
                               ->cmpi;
            return mi->ft->modifyInstance ? mi->ft->modifyInstance(mi, ctx, rslt, op, inst, argv)
                                          : not_supported();
        });
    });
}

Outcome Broker::deleteInstance(const Path &request, const Options &options)
{
    return impl_->run(&request, options, [&](CMPIInstanceMI *mi, auto ctx, auto rslt, auto op) {
        return mi->ft->deleteInstance ? mi->ft->deleteInstance(mi, ctx, rslt, op) : not_supported();
    });
}

Outcome Broker::execQuery(const Path &request, const std::string &query, const std::string &lang,
                          const Options &options)
{
    // Answered before run(), so the result is the same whether or not a provider is loaded.
    if (impl_->flavor == Flavor::Pegasus)
        return refused_by_broker(CMPI_RC_ERR_NOT_SUPPORTED);
    return impl_->run(&request, options, [&](CMPIInstanceMI *mi, auto ctx, auto rslt, auto op) {
        return mi->ft->execQuery ? mi->ft->execQuery(mi, ctx, rslt, op, query.c_str(), lang.c_str())
                                 : not_supported();
    });
}

Outcome Broker::cleanup(bool terminating, const Options &options)
{
    // If the cleanup fails, or the provider has no cleanup function, the provider stays in place
    // and operations can go on. After a successful one a second cleanup gets CMPI_RC_ERR_FAILED
    // from run() without reaching the provider.
    Outcome outcome = impl_->run(nullptr, options, [&](CMPIInstanceMI *mi, auto ctx, auto, auto) {
        return mi->ft->cleanup ? mi->ft->cleanup(mi, ctx, terminating ? 1 : 0) : not_supported();
    });
    // After a successful cleanup nothing may reach the provider until the
    // factory runs again.
    if (outcome.ok())
        impl_->mi = nullptr;
    return outcome;
}

void Broker::unload()
{
    // Cleared before the module is closed, so that an operation starting from now on finds no
    // provider instead of a pointer into a closed module.
    impl_->mi = nullptr;
    // Makes a repeated unload harmless, as when the destructor follows an explicit one.
    if (impl_->module) {
        dlclose(impl_->module);
        impl_->module = nullptr;
        impl_->module_path.clear();
    }
}

// Answers from the built-in class table, so it needs no loaded module and gives the same result
// for every flavor.
bool Broker::classPathIsA(const std::string &cls, const std::string &ancestor) const
{
    return class_is_a(cls, ancestor);
}

// Valid for as long as this broker's Impl exists, across loads and unloads, since the record is
// part of the Impl.
const CMPIBroker *Broker::handle() const
{
    return &impl_->record;
}

} // namespace testbroker
