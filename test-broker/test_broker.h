// A small CMPI 2.0 broker that hosts one instance provider module in-process,
// for tests, benchmarks and the command-line tool.
//
// It loads the module with dlopen, calls its <Provider>_Create_InstanceMI
// factory and from then on reaches the provider only through mi->ft, as a
// real broker does. Every object the provider creates during an operation
// belongs to that operation and is freed when it ends; whatever the provider
// hands to the result is deep-copied into the returned Outcome first.
//
// It acts like one of the two real brokers where they treat a provider
// differently (Flavor, below): sfcb by default, or OpenPegasus, and names
// itself in its record as each does; a third flavor acts as sfcb under a name
// no provider knows.
//
// Every call into the provider gets a context of its own, on the stack of
// the call, answering from that operation's Options (the "CMPIPrincipal"
// entry); the factory's context has no entries.
//
// Threads: the operations may run on any number of threads at once, and
// load() (after the first) and cleanup() may overlap them, as a broker that
// does not wait for its requests calls a provider; unload() must not overlap
// other calls.
#ifndef KELVORA_TEST_BROKER_H
#define KELVORA_TEST_BROKER_H

#include <cmpidt.h>
#include <cmpift.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbroker
{

struct Path;
struct Instance;

// CMPI 2.0 type codes the provider's headers leave out: only clients send
// values of these types here.
constexpr CMPIType kTypeChar16 = 0x0003;
constexpr CMPIType kTypeReal32 = 0x0008;
constexpr CMPIType kTypeReal64 = 0x0009;
constexpr CMPIType kTypeDateTime = 0x1800;
constexpr CMPIType kTypeStringArray = CMPI_ARRAY | CMPI_string;
constexpr CMPIType kTypeUint32Array = CMPI_ARRAY | CMPI_uint32;

// A key or property value as the broker stores it. Texts (CMPI_chars or
// CMPI_string on the way in) are stored and reported as CMPI_string, the way
// a CIM broker keeps them. CMPI_null means "no value".
struct Value {
    CMPIType type = CMPI_null;
    std::string text;    // CMPI_string; kTypeDateTime: its CIM text
    CMPIUint64 uint = 0; // CMPI_uint8 .. CMPI_uint64, kTypeChar16
    CMPISint64 sint = 0; // CMPI_sint8 .. CMPI_sint64
    bool boolean = false;
    double real = 0; // kTypeReal32, kTypeReal64
    // kTypeStringArray; kTypeUint32Array: its numbers in decimal (no provider
    // reads an array's elements, so one field serves both)
    std::vector<std::string> items;
    std::shared_ptr<const Path> reference;    // CMPI_ref
    std::shared_ptr<const Instance> embedded; // CMPI_instance

    static Value chars(std::string text);
    static Value uint32(CMPIUint32 v);
    static Value uint64(CMPIUint64 v);
    static Value sint32(CMPISint32 v);
    static Value sint64(CMPISint64 v);
    static Value boolean_value(bool v);
    // Any integer type, CMPI_uint8 .. CMPI_sint64.
    static Value integer(CMPIType type, CMPISint64 v);
    static Value char16(CMPIUint16 v);
    static Value real_number(CMPIType type, double v); // kTypeReal32 or kTypeReal64
    static Value string_array(std::vector<std::string> items);
    static Value uint32_array(std::vector<CMPIUint32> numbers);
    static Value date_time(std::string cim_text); // e.g. "20261219073000.000000+000"
    static Value reference_to(const Path &path);
    static Value embedded_instance(const Instance &instance);

    bool is_null() const { return type == CMPI_null; }
    bool is_text() const { return type == CMPI_string; }
    // MOF literal: "text" (quotes and backslashes escaped), 4, -5, TRUE, NULL.
    std::string to_string() const;
    bool operator==(const Value &other) const;
    bool operator!=(const Value &other) const { return !(*this == other); }
};

using NamedValues = std::vector<std::pair<std::string, Value>>;

// Case-insensitive lookup, as CIM names are compared.
const Value *find_named(const NamedValues &values, const std::string &name);

struct Path {
    std::string ns;
    std::string classname;
    NamedValues keys; // in the order they were added

    const Value *key(const std::string &name) const { return find_named(keys, name); }
    // wbemcli style: kelvora/cimv2:KELVORA_CIM.device_id="01:00.0"
    std::string to_string() const;
    bool operator==(const Path &other) const;
};

struct Instance {
    Path path;
    // sfcb: the path's keys first, then in the order set; OpenPegasus: only
    // those set, in that order.
    NamedValues properties;

    const Value *find(const std::string &name) const { return find_named(properties, name); }
};

// Per-operation switches: fault injection and call tracing.
struct Options {
    // The n-th call (0 = the first) of the operation returns null and sets
    // rc CMPI_RC_ERR_FAILED; -1 never.
    int fail_new_object_path_at = -1;
    int fail_new_instance_at = -1;
    // getNameSpace returns null (rc CMPI_RC_ERR_FAILED) ...
    bool null_namespace = false;
    // ... or a string object whose hdl (and so getCharPtr) is null.
    bool namespace_without_text = false;
    // String values returned by getKey have a null hdl (and getCharPtr null).
    bool key_string_without_text = false;
    // Cloning an instance returns null (rc CMPI_RC_ERR_FAILED).
    bool fail_instance_clone = false;

    // Record every facility call into Outcome::calls. Off by default so the
    // ordinary path stays cheap.
    bool record_calls = false;

    // The request context's "CMPIPrincipal" entry (the only entry it can
    // hold), as a broker with authentication on passes the client's user
    // name; nullopt: no entry, and getEntry answers CMPI_RC_ERR_NO_SUCH_PROPERTY.
    std::optional<std::string> principal;
    // The entry's type: CMPI_chars (as sfcb gives it; value.chars points at
    // this text), CMPI_string (a string object of the request), or any other
    // type for an entry that holds no text (its value is then 0).
    CMPIType principal_type = CMPI_chars;

    // Runs inside each classPathIsA upcall of the operation before it
    // answers, e.g. to keep the request in an upcall as slow as a busy
    // broker's.
    std::function<void()> in_class_path_is_a;
};

struct Outcome {
    CMPIrc rc = CMPI_RC_OK;
    bool has_msg = false;            // the provider's CMPIStatus carried a non-null msg
    std::string msg;                 // its text
    std::vector<Path> paths;         // returnObjectPath, in order
    std::vector<Instance> instances; // returnInstance, in order
    std::vector<Value> data;         // returnData, in order
    int done_count = 0;              // returnDone calls
    // Facility calls in order, only with Options::record_calls, e.g.
    // "newObjectPath kelvora/cimv2 KELVORA_CIM", "addKey device_id",
    // "newInstance", "setPropertyFilter vfnum device_id" (a null list is
    // written NULL), "setProperty pf_bdf", "returnInstance", "returnDone".
    std::vector<std::string> calls;

    bool ok() const { return rc == CMPI_RC_OK; }
};

// The client's property list; nullopt when the client gave none (the
// provider then gets NULL). Names are compared case-insensitively.
using PropertyList = std::optional<std::vector<std::string>>;

// Which real broker this one acts like where they differ in how they treat a
// provider's instances and the client's property list.
//
// Both hand the list to the provider, which may apply it itself with
// setPropertyFilter (that filter keeps the key names it is given).
// getInstanceRaw passes its list verbatim and applies nothing in either.
enum class Flavor {
    // sfcb: property lists reach the provider verbatim (NULL for an empty
    // one) and are not applied by the broker; the path's keys are copied into
    // every instance the provider returns. A client's ModifyInstance instance
    // keeps each value under the type the client sent: where the class says
    // an integer (vfnum), a text, array, date-time, reference or embedded
    // instance is misplaced, and getProperty, getPropertyAt or getObjectPath
    // reaching one aborts the test (it crashes sfcb's provider process). On a
    // clone, setProperty answers as sfcb does: a value not held by pointer
    // written over one that is gets CMPI_RC_ERR_TYPE_MISMATCH, and an embedded
    // instance takes every write and stays.
    Sfcb,
    // OpenPegasus: every property-list entry must be a CIM name (an ASCII
    // letter or underscore, then letters, digits and underscores; unknown
    // names are fine), else enumerateInstances and getInstance return
    // CMPI_RC_ERR_INVALID_PARAMETER without calling the provider, loaded or
    // not. The provider gets the list as given (an empty one as an empty
    // list). The broker then applies the list to the instances returned,
    // GetInstance included: only listed properties stay, and an unlisted key
    // property goes too, as OpenPegasus does (an empty list leaves none); the
    // instances' paths keep their keys, so each is still identified. An
    // instance holds only the properties the provider set: the path's keys
    // are not copied into it. A client's ModifyInstance instance reaches the
    // provider holding every class property the broker knows: the client's
    // value of the declared type, NULL (read under the declared type) where
    // the client sent NULL or another CIM type (a uint64 or string vfnum,
    // say), else the class default (EnabledState 5, RequestedState 12,
    // EnabledDefault 2, TransitioningToState 12) or NULL; a property the
    // class does not declare is left out, its name still in the list.
    Pegasus,
    // A broker whose name is neither of theirs (another build or product):
    // it acts as sfcb does in everything but its record's identity.
    Unknown,
};

// The identity a broker's record carries (CMPIBrokerFT's first fields), as
// each real broker fills it in: sfcb "RequestHandler", version 0,
// capabilities 0x13F; OpenPegasus "Pegasus", 200, 0x81FF. The unknown flavor
// says "Kelvora test broker", 200, 0.
struct BrokerIdentity {
    const char *name;
    unsigned int version;
    unsigned int capabilities;
};
BrokerIdentity broker_identity(Flavor flavor);

// "sfcb", "pegasus" or "unknown".
const char *flavor_name(Flavor flavor);

class Broker
{
  public:
    explicit Broker(Flavor flavor = Flavor::Sfcb);
    Flavor flavor() const;
    ~Broker(); // does not call cleanup; unloads the module if loaded
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Opens the module (once; a later load after cleanup only calls the
    // factory again) and calls <provider>_Create_InstanceMI. Success is
    // judged by the returned record alone (non-null, with a function table).
    bool load(const std::string &module_path, const std::string &provider = "KelvoraCIM",
              std::string *error = nullptr);
    bool loaded() const;
    CMPIInstanceMI *mi() const;

    // Operations. Without a loaded provider, or for a null slot in its
    // table, they return rc CMPI_RC_ERR_FAILED or CMPI_RC_ERR_NOT_SUPPORTED
    // without calling anything.
    Outcome enumerateInstanceNames(const Path &request, const Options &options = {});
    Outcome enumerateInstances(const Path &request, const PropertyList &properties = std::nullopt,
                               const Options &options = {});
    Outcome getInstance(const Path &request, const PropertyList &properties = std::nullopt,
                        const Options &options = {});
    // Passes `properties` to the provider exactly as given (NULL, empty,
    // odd entries), for fuzzing.
    Outcome getInstanceRaw(const Path &request, const char **properties,
                           const Options &options = {});
    // The instance argument is built on the request path and carries its keys.
    Outcome createInstance(const Path &request, const Options &options = {});
    // The client's instance holds `properties` in that order, after the path's
    // keys in sfcb (as its new instances do); `list` is the client's property
    // list. sfcb hands the list over as for getInstance (NULL for none or an
    // empty one); OpenPegasus checks its entries as CIM names and, when the
    // client sent none, passes the names of the instance's properties in the
    // order the instance holds them.
    Outcome modifyInstance(const Path &request, const NamedValues &properties = {},
                           const PropertyList &list = std::nullopt, const Options &options = {});
    Outcome deleteInstance(const Path &request, const Options &options = {});
    // OpenPegasus refuses a query itself (CMPI_RC_ERR_NOT_SUPPORTED) for a
    // provider registered as an instance provider only, without calling it.
    Outcome execQuery(const Path &request, const std::string &query, const std::string &lang,
                      const Options &options = {});
    Outcome cleanup(bool terminating, const Options &options = {});
    void unload(); // dlclose; the provider must have been cleaned up

    // The broker's class repository: true when `cls` is `ancestor` or
    // derives from it (case-insensitive).
    bool classPathIsA(const std::string &cls, const std::string &ancestor) const;
    const CMPIBroker *handle() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// "CMPI_RC_OK", "CMPI_RC_ERR_NOT_FOUND", ...; "CMPI_RC_<n>" for other codes.
std::string rc_name(CMPIrc rc);

} // namespace testbroker

#endif // KELVORA_TEST_BROKER_H
