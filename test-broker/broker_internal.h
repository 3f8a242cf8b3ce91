// Internals shared by the broker's source files: the objects it hands to a
// provider, the arenas that own them and the per-operation request state.
#ifndef KELVORA_TEST_BROKER_INTERNAL_H
#define KELVORA_TEST_BROKER_INTERNAL_H

#include "test_broker.h"

#include <cmpift.h>

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace testbroker
{
namespace detail
{

bool iequals(std::string_view a, std::string_view b);

// Something the broker created for the provider; freed with its arena.
struct Owned {
    Owned *next = nullptr;
    bool released = false; // release() only marks; the arena frees
    virtual ~Owned() = default;
};

// Owns objects until it is destroyed. A request's arena is used by one thread
// only; the broker-wide arena can be reached from several and locks.
class Arena
{
  public:
    explicit Arena(bool shared = false) : shared_(shared) {}
    ~Arena();
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    template <typename T, typename... Args> T *make(Args &&...args)
    {
        T *obj = new T(std::forward<Args>(args)...);
        adopt(obj);
        return obj;
    }

  private:
    void adopt(Owned *obj);

    bool shared_;
    std::mutex lock_;
    Owned *head_ = nullptr;
};

struct StringObj final : Owned {
    // A null text gives a string object whose hdl is null.
    explicit StringObj(const char *text);
    CMPIString cmpi;
    std::string text;
};

struct PathObj final : Owned {
    explicit PathObj(Path p);
    CMPIObjectPath cmpi;
    Path path;
};

// What a new instance holds before the provider sets anything: sfcb copies
// the path's keys into it, OpenPegasus starts it empty.
enum class InitialProperties { PathKeys, None };

// A class's property types, as far as the broker knows them.
using DeclaredTypes = std::vector<std::pair<std::string, CMPIType>>;
// The type `declared` gives the property `name`, or null.
const CMPIType *declared_type(const DeclaredTypes &declared, const std::string &name);

struct InstanceObj final : Owned {
    InstanceObj(const Path &p, InitialProperties initial);
    CMPIInstance cmpi;
    Instance inst;
    bool filtered = false;             // setPropertyFilter with a list
    std::vector<std::string> accepted; // its names plus the keys
    // sfcb: a client's instance (and its clones) keeps each value under the
    // type the client sent. Where `declared` says a type that is not held
    // by pointer, a value that is (a text, array, date-time, reference or
    // embedded instance) is misplaced: reading it crashes sfcb's provider
    // process, so this broker aborts the test instead.
    bool client_typed = false;
    // OpenPegasus: a NULL property reads under the type `declared` gives it.
    bool nulls_class_typed = false;
    DeclaredTypes declared;
};

// An array or date-time handed to the provider as the client sent it. A
// provider has no business reading one, so neither has a function table.
struct OpaqueObj final : Owned {
    explicit OpaqueObj(Value v);
    CMPIArray array;
    CMPIDateTime date_time;
    Value value;
};

// The operation in progress on this thread: where its objects go, its
// switches, its result. Its context (request_context) answers from its
// options.
struct Request {
    Arena *arena;
    const Options *options;
    Outcome *outcome;
    int new_object_paths = 0;
    int new_instances = 0;
};

// Set around every call into the provider.
extern thread_local Request *current_request;

class RequestScope
{
  public:
    explicit RequestScope(Request &r) : saved_(current_request) { current_request = &r; }
    ~RequestScope() { current_request = saved_; }
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

  private:
    Request *saved_;
};

// Where objects created now belong: the current request's arena, else
// `fallback` (the broker's own), else a process-wide one for calls made
// outside any operation through an object alone.
Arena &arena_for_new_objects(Arena *fallback = nullptr);

// Records a facility call when the current request asks for it; `describe`
// builds the text only then.
template <typename Describe> void trace(Describe &&describe)
{
    Request *r = current_request;
    if (r && r->options->record_calls)
        r->outcome->calls.push_back(describe());
}

// Object constructors and handle checks (null for a foreign, empty or
// released object).
StringObj *new_string(const char *text, Arena *fallback = nullptr);
PathObj *new_path(Path p, Arena *fallback = nullptr);
InstanceObj *new_instance(const Path &p, InitialProperties initial, Arena *fallback = nullptr);
// How a client's instance keeps its values: sfcb under the types the client
// sent; OpenPegasus under the class's, so that a NULL reads as NULL of the
// declared type.
enum class ClientTypes { AsSent, AsClass };
// An instance as a client sends it: `initial`, then `properties` set in
// order, kept as `types` says against `declared`.
InstanceObj *new_client_instance(const Path &p, InitialProperties initial,
                                 const NamedValues &properties, const DeclaredTypes &declared,
                                 ClientTypes types);
PathObj *path_of(const CMPIObjectPath *op);
InstanceObj *instance_of(const CMPIInstance *inst);
// The text of any string object: getCharPtr through its own table.
const char *text_of(const CMPIString *s);

// The provider's value (CMPIValue pointer + type) as a stored Value.
CMPIrc value_from_cmpi(const CMPIValue *value, CMPIType type, Value &out);

// The context handed to the provider with a request; valid while `r` is.
// Two pointers, no allocation: it lives on the stack of the call.
CMPIContext request_context(Request &r);
CMPIResultFT *result_ft();

inline void set_status(CMPIStatus *rc, CMPIrc code)
{
    if (rc) {
        rc->rc = code;
        rc->msg = nullptr;
    }
}
inline CMPIStatus status(CMPIrc code)
{
    return CMPIStatus{code, nullptr};
}

// Runs a slot body; no exception may cross into the provider's C code.
template <typename R, typename Body> R guarded(CMPIStatus *rc, R on_failure, Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        set_status(rc, CMPI_RC_ERR_FAILED);
        return on_failure;
    }
}
template <typename Body> CMPIStatus guarded_status(Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return status(CMPI_RC_ERR_FAILED);
    }
}

// A table slot that this broker does not offer: sets any status argument to
// CMPI_RC_ERR_NOT_SUPPORTED and returns that status, null, 0 or an empty
// CMPIData.
inline void mark_unsupported(CMPIStatus *rc)
{
    set_status(rc, CMPI_RC_ERR_NOT_SUPPORTED);
}
template <typename T> void mark_unsupported(const T &) {}

template <typename R> R unsupported_result()
{
    if constexpr (std::is_same_v<R, CMPIStatus>)
        return status(CMPI_RC_ERR_NOT_SUPPORTED);
    else if constexpr (std::is_same_v<R, CMPIData>)
        return CMPIData{CMPI_null, CMPI_nullValue | CMPI_notFound, {}};
    else
        return R{};
}

template <typename Slot> struct NotSupported;
template <typename R, typename... A> struct NotSupported<R (*)(A...)> {
    static R slot(A... args)
    {
        (mark_unsupported(args), ...);
        return unsupported_result<R>();
    }
};
template <typename R, typename... A> struct NotSupported<R (*)(A..., ...)> {
    static R slot(A... args, ...)
    {
        (mark_unsupported(args), ...);
        return unsupported_result<R>();
    }
};
#define TESTBROKER_UNSUPPORTED(table, member)                                                      \
    (::testbroker::detail::NotSupported<decltype(table::member)>::slot)

} // namespace detail
} // namespace testbroker

#endif // KELVORA_TEST_BROKER_INTERNAL_H
