// The test broker against a stand-in provider (fake_provider.c), which
// reports any check it makes on the broker as a failed status with a message.
#include "test_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using testbroker::Broker;
using testbroker::Flavor;
using testbroker::Options;
using testbroker::Outcome;
using testbroker::Path;
using testbroker::PropertyList;
using testbroker::Value;

// Builds the keyless path an enumeration request uses. The class is a parameter so that the
// hierarchy test can send other classes; getInstance on this path is expected to end in
// CMPI_RC_ERR_NOT_FOUND, because nothing names a device.
Path request_path(const std::string &classname = "KELVORA_CIM")
{
    return Path{"kelvora/cimv2", classname, {}};
}

// Adds the one text key that identifies a device. Value::chars stores it as CMPI_string, the form
// in which paths come back from the broker, so the result can be compared directly with a returned
// path.
Path device_path(const std::string &id)
{
    Path p = request_path();
    p.keys.emplace_back("device_id", Value::chars(id));
    return p;
}

// Reduces paths to their device_id texts in the order given, so comparisons check order as well as
// content. A path without that key yields "?" and so shows up as a mismatch instead of a null
// dereference.
std::vector<std::string> device_ids(const std::vector<Path> &paths)
{
    std::vector<std::string> ids;
    for (const auto &p : paths)
        ids.push_back(p.key("device_id") ? p.key("device_id")->text : "?");
    return ids;
}

// Takes returned object paths first, then the paths of returned instances. One helper thus serves
// both kinds of enumeration: whichever list the operation left empty adds nothing.
std::vector<std::string> device_ids(const Outcome &o)
{
    std::vector<Path> paths = o.paths;
    for (const auto &inst : o.instances)
        paths.push_back(inst.path);
    return device_ids(paths);
}

// Keeps the stored order and spelling. Expectations built on it therefore also pin the order of
// the properties and the provider's own letter case, not the case the client used in its list.
std::vector<std::string> property_names(const testbroker::Instance &inst)
{
    std::vector<std::string> names;
    for (const auto &p : inst.properties)
        names.push_back(p.first);
    return names;
}

// The provider's verdict: OK, or the check it found failing.
::testing::AssertionResult provider_ok(const Outcome &o)
{
    // Only rc decides. A message carried along with CMPI_RC_OK does not fail the assertion, so
    // tests that care about it check has_msg themselves.
    if (o.ok())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << testbroker::rc_name(o.rc) << ": " << o.msg;
}

// Gives each test its own sfcb-flavoured broker with the FakeCIM provider loaded. Nothing calls
// cleanup at the end; the broker's destructor only unloads the module, so a test that wants
// cleanup must run it itself.
class BrokerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string error;
        // A fatal failure in SetUp makes googletest skip the test body, so the tests built on this
        // fixture can take a loaded provider for granted.
        ASSERT_TRUE(broker.load(FAKE_PROVIDER_MODULE, "FakeCIM", &error)) << error;
    }
    Broker broker;
};

// Walks load() through its ways to fail, in the order it meets them: the module cannot be opened,
// the factory symbol is absent, the factory gives no record, and the record has no function table.
TEST(BrokerLoad, RefusesModulesAndFactoriesThatCannotServe)
{
    struct Case {
        const char *module;
        const char *provider;
        // A part the error text must contain: the module's file name when opening fails, otherwise
        // the full factory name, so the message tells which step went wrong.
        const char *error_mentions;
    } cases[] = {
        {"/nonexistent/libnothing.so", "FakeCIM", "libnothing.so"},
        {FAKE_PROVIDER_MODULE, "Missing", "Missing_Create_InstanceMI"},
        {FAKE_PROVIDER_MODULE, "NullMI", "NullMI_Create_InstanceMI"},
        {FAKE_PROVIDER_MODULE, "NoTable", "NoTable_Create_InstanceMI"},
    };
    for (const auto &c : cases) {
        Broker broker;
        std::string error;
        EXPECT_FALSE(broker.load(c.module, c.provider, &error)) << c.provider;
        EXPECT_FALSE(broker.loaded());
        EXPECT_NE(error.find(c.error_mentions), std::string::npos) << error;
        // A failed load must leave the broker answering operations itself with CMPI_RC_ERR_FAILED,
        // just as if load had never been called.
        EXPECT_EQ(broker.enumerateInstanceNames(request_path()).rc, CMPI_RC_ERR_FAILED);
    }
}

// Runs a full life cycle on one broker: serve, clean up, refuse, load again, serve, clean up. The
// first cleanup passes terminating as false and the last passes true, so both values reach the
// provider.
TEST_F(BrokerTest, CleanupEndsServiceUntilTheFactoryRunsAgain)
{
    EXPECT_TRUE(provider_ok(broker.cleanup(false)));
    EXPECT_FALSE(broker.loaded());
    EXPECT_EQ(broker.enumerateInstanceNames(request_path()).rc, CMPI_RC_ERR_FAILED);

    // The module stays open after cleanup, so this load only runs the factory again. It must still
    // make loaded() true and give a provider that serves requests.
    ASSERT_TRUE(broker.load(FAKE_PROVIDER_MODULE, "FakeCIM"));
    // The names call checks that the factory's own objects are still alive.
    EXPECT_TRUE(provider_ok(broker.enumerateInstanceNames(request_path())));
    EXPECT_TRUE(provider_ok(broker.cleanup(true)));
}

TEST_F(BrokerTest, EnumeratesCopiedPaths)
{
    Outcome o = broker.enumerateInstanceNames(request_path());
    // Must be fatal: the lines below index o.paths[1], which is only there when the provider
    // delivered its paths.
    ASSERT_TRUE(provider_ok(o));
    // The provider overwrites its key buffer right after addKey.
    EXPECT_EQ(device_ids(o), (std::vector<std::string>{"00:00.0", "01:00.0", "02:00.0"}));
    EXPECT_EQ(o.paths[1].to_string(), "kelvora/cimv2:KELVORA_CIM.device_id=\"01:00.0\"");
    // The broker counts returnDone calls instead of just noting one, so a provider that signals
    // the end twice would be noticed here.
    EXPECT_EQ(o.done_count, 1);
    EXPECT_FALSE(o.has_msg);
}

TEST_F(BrokerTest, ClassPathIsAFollowsTheClassHierarchy)
{
    // Covers equality, direct and distant ancestors, differing letter case, the reversed relation,
    // siblings or parents that do not derive from the sensor class, and a class the repository
    // does not know.
    struct Case {
        const char *cls;
        const char *ancestor;
        bool is_a;
    } cases[] = {
        {"KELVORA_CIM", "CIM_Sensor", true},
        {"kelvora_cim", "cim_sensor", true},
        {"CIM_Sensor", "CIM_Sensor", true},
        {"CIM_NumericSensor", "CIM_Sensor", true},
        {"KELVORA_CIM", "CIM_ManagedElement", true},
        {"CIM_ComputerSystem", "CIM_EnabledLogicalElement", true},
        {"CIM_Processor", "CIM_LogicalDevice", true},
        {"CIM_LogicalDevice", "CIM_Sensor", false},
        {"CIM_Processor", "CIM_Sensor", false},
        {"CIM_ComputerSystem", "CIM_Sensor", false},
        {"CIM_Sensor", "KELVORA_CIM", false},
        {"Unknown_Class", "CIM_Sensor", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(broker.classPathIsA(c.cls, c.ancestor), c.is_a) << c.cls << " " << c.ancestor;
        // The provider asks only about CIM_Sensor, so other ancestors cannot be checked through
        // it. The comparison is case-sensitive, which means the row with "cim_sensor" is checked
        // on the broker directly and then skipped here.
        if (std::strcmp(c.ancestor, "CIM_Sensor") != 0)
            continue;
        // The same answer reaches the provider through classPathIsA.
        Outcome o = broker.enumerateInstanceNames(request_path(c.cls));
        // The request carries the class under test, so the provider's upcall asks about c.cls. A
        // "no" comes back as CMPI_RC_ERR_INVALID_CLASS: CIM_Processor, for example, must be
        // refused although it is a known class.
        EXPECT_EQ(o.rc, c.is_a ? CMPI_RC_OK : CMPI_RC_ERR_INVALID_CLASS) << c.cls << " " << o.msg;
    }
}

TEST_F(BrokerTest, PropertyFilterDropsUnlistedPropertiesButKeepsKeys)
{
    using Names = std::vector<std::string>;
    // Pairs a client's list with the property names that must remain. Listing "bogus", "vfnum",
    // "pf_bdf" leaves device_id, pf_bdf, vfnum: the unknown name has no effect, and the order is
    // that of the instance, not of the list.
    struct Case {
        PropertyList list;
        Names kept;
    } cases[] = {
        {std::nullopt, {"device_id", "pf_bdf", "vfnum"}},
        {Names{}, {"device_id", "pf_bdf", "vfnum"}}, // sfcb passes an empty list as NULL
        {Names{"vfnum"}, {"device_id", "vfnum"}},
        {Names{"PF_BDF"}, {"device_id", "pf_bdf"}},
        {Names{"DEVICE_ID"}, {"device_id"}},
        {Names{"bogus", "vfnum", "pf_bdf"}, {"device_id", "pf_bdf", "vfnum"}},
    };
    for (const auto &c : cases) {
        Outcome o = broker.enumerateInstances(request_path(), c.list);
        ASSERT_TRUE(provider_ok(o));
        // The loop below would pass without checking anything if no instance came back, so the
        // count is fixed first.
        ASSERT_EQ(o.instances.size(), 2u);
        for (const auto &inst : o.instances)
            EXPECT_EQ(property_names(inst), c.kept);
    }
    // Values are copies: the provider reuses its buffers after setProperty.
    Outcome all = broker.enumerateInstances(request_path());
    ASSERT_EQ(all.instances.size(), 2u);
    // Looks at the second instance on purpose: had the broker kept pointers to the provider's
    // buffers, values written for one instance could turn up in another.
    EXPECT_EQ(*all.instances[1].find("pf_bdf"), Value::chars("01:00.0"));
    EXPECT_EQ(*all.instances[1].find("vfnum"), Value::uint32(5));
    EXPECT_EQ(all.instances[1].path, device_path("01:00.0"));
}

TEST_F(BrokerTest, KeysOfEveryTypeRoundTripThroughTheProvider)
{
    // Uses one key per value kind, with numbers that expose a wrong width or sign: 1ull << 40 is
    // 1099511627776 and needs more than 32 bits, -70000 does not fit in 16 bits, and -5 would turn
    // into a huge number if read as unsigned.
    Path request = device_path("03:00.0");
    request.keys.emplace_back("index", Value::uint32(7));
    request.keys.emplace_back("offset", Value::sint64(-5));
    request.keys.emplace_back("size", Value::uint64(1ull << 40));
    request.keys.emplace_back("level", Value::sint32(-70000));
    request.keys.emplace_back("enabled", Value::boolean_value(true));

    // The two entries name no property. sfcb does not check them as CIM names, so they reach the
    // provider, whose filter then leaves only the key properties.
    Outcome o = broker.getInstance(request, PropertyList{{"4", "x"}});
    ASSERT_TRUE(provider_ok(o));
    ASSERT_EQ(o.instances.size(), 1u);
    const auto &inst = o.instances[0];
    EXPECT_EQ(inst.path, request);
    // Checks the keys as properties of the instance, which is separate from the path comparison
    // above: in sfcb a new instance starts with copies of its path's keys.
    for (const auto &key : request.keys) {
        ASSERT_NE(inst.find(key.first), nullptr) << key.first;
        EXPECT_EQ(*inst.find(key.first), key.second) << key.first;
    }
    // Only the filter's keys survive a list naming no property.
    EXPECT_EQ(inst.find("pf_bdf"), nullptr);
    // The contrast to the filtered call: without a list vfnum stays, and its value 7 is the
    // provider's report that it received NULL.
    EXPECT_EQ(broker.getInstance(device_path("03:00.0")).instances.at(0).find("vfnum")->uint, 7u);

    // A request without device_id must be turned down by the provider, not answered with an
    // instance that lacks a key.
    EXPECT_EQ(broker.getInstance(request_path()).rc, CMPI_RC_ERR_NOT_FOUND);
}

TEST_F(BrokerTest, RawPropertyListsReachTheProviderUnchanged)
{
    // The provider reports how many entries it saw as "vfnum" (7: no list).
    const char *empty[] = {nullptr};
    // The empty string counts as an entry and only the null pointer ends the list, so the provider
    // sees two. "vfnum" has to be one of them, or the filter would remove the very property that
    // carries the count.
    const char *two[] = {"vfnum", "", nullptr};
    struct Case {
        const char **list;
        std::optional<CMPIUint32> vfnum; // nullopt: filtered away
    } cases[] = {{nullptr, 7u}, {empty, std::nullopt}, {two, 2u}};
    for (const auto &c : cases) {
        Outcome o = broker.getInstanceRaw(device_path("01:00.0"), c.list);
        ASSERT_TRUE(provider_ok(o));
        const Value *vfnum = o.instances.at(0).find("vfnum");
        // Fatal so that the optional is dereferenced below only when it holds a number. For the
        // list with no entries both sides are false: the filter dropped vfnum, which proves the
        // list arrived as empty and not as NULL.
        ASSERT_EQ(vfnum != nullptr, c.vfnum.has_value());
        if (vfnum) {
            EXPECT_EQ(*vfnum, Value::uint32(*c.vfnum));
        }
    }
}

// Runs an operation with one fault switched on, compares status, surviving results and message,
// then repeats it with default options. The rows use three operations because a fault only shows
// where the provider makes the matching call.
TEST_F(BrokerTest, InjectedFaultsReachTheProviderAndLastOneRequest)
{
    using Op = std::function<Outcome(Broker &, const Options &)>;
    // Keeps the operation as a callable, so that one row can be run twice: with its fault and then
    // without.
    Op names = [](Broker &b, const Options &o) {
        return b.enumerateInstanceNames(request_path(), o);
    };
    Op instances = [](Broker &b, const Options &o) {
        return b.enumerateInstances(request_path(), std::nullopt, o);
    };
    // Needed for the key-text fault: the provider has to read a text key, and of the three
    // requests only this one carries a key.
    Op get = [](Broker &b, const Options &o) {
        return b.getInstance(device_path("01:00.0"), std::nullopt, o);
    };
    // Builds default Options and lets the row change one field, so every other switch keeps its
    // default and the fault under test is the only one active.
    auto with = [](auto setter) {
        Options o;
        setter(o);
        return o;
    };
    struct Case {
        const char *what;
        Op op;
        Options options;
        // The status and the results are checked together because a failed enumeration still
        // delivers what it could. With fail_new_object_path_at = 1 the second call fails, so
        // "00:00.0" and "02:00.0" are returned along with CMPI_RC_ERR_FAILED.
        CMPIrc rc;
        std::vector<std::string> ids;
        std::string msg;
    } cases[] = {
        {"second path",
         names,
         with([](Options &o) { o.fail_new_object_path_at = 1; }),
         CMPI_RC_ERR_FAILED,
         {"00:00.0", "02:00.0"},
         ""},
        {"first path",
         instances,
         with([](Options &o) { o.fail_new_object_path_at = 0; }),
         CMPI_RC_ERR_FAILED,
         {"01:00.0"},
         ""},
        {"first instance",
         instances,
         with([](Options &o) { o.fail_new_instance_at = 0; }),
         CMPI_RC_ERR_FAILED,
         {"01:00.0"},
         ""},
        {"null namespace",
         names,
         with([](Options &o) { o.null_namespace = true; }),
         CMPI_RC_ERR_INVALID_NAMESPACE,
         {},
         ""},
        {"namespace text",
         names,
         with([](Options &o) { o.namespace_without_text = true; }),
         CMPI_RC_ERR_INVALID_NAMESPACE,
         {},
         "namespace without text"},
        {"key text",
         get,
         with([](Options &o) { o.key_string_without_text = true; }),
         CMPI_RC_ERR_INVALID_PARAMETER,
         {},
         ""},
    };
    for (const auto &c : cases) {
        Outcome o = c.op(broker, c.options);
        EXPECT_EQ(o.rc, c.rc) << c.what << ": " << o.msg;
        EXPECT_EQ(device_ids(o), c.ids) << c.what;
        // An empty expected msg means that the status must carry no message at all, not merely an
        // empty one.
        EXPECT_EQ(o.has_msg, !c.msg.empty()) << c.what;
        EXPECT_EQ(o.msg, c.msg) << c.what;
        // Same broker, same operation, fresh options: the call counters and fault switches must
        // belong to the single request and not to the broker.
        EXPECT_TRUE(provider_ok(c.op(broker, Options{})))
            << c.what << " leaked into the next request";
    }
}

TEST_F(BrokerTest, RecordsFacilityCallsOnlyWhenAsked)
{
    Options tracing;
    tracing.record_calls = true;
    Outcome o = broker.enumerateInstances(request_path(), PropertyList{{"vfnum"}}, tracing);
    ASSERT_TRUE(provider_ok(o));
    // These two calls come once per request, before any instance is built. The key "unfiltered" is
    // how a request tells the provider to leave the property list alone; here it is absent, so the
    // filter calls below appear.
    std::vector<std::string> expected = {"classPathIsA KELVORA_CIM CIM_Sensor",
                                         "getKey unfiltered"};
    for (int i = 0; i < 2; ++i) {
        // The calls for one of the two instances. "setProperty pf_bdf" is expected although the
        // list names only vfnum: the trace records what the provider called, not whether the
        // filter let the value in.
        expected.insert(expected.end(),
                        {"newObjectPath kelvora/cimv2 KELVORA_CIM", "addKey device_id",
                         "newInstance", "setPropertyFilter vfnum device_id", "setProperty pf_bdf",
                         "setProperty vfnum", "returnInstance"});
    }
    expected.push_back("returnDone");
    EXPECT_EQ(o.calls, expected);

    // Shows that the default is off, and that tracing requested for one operation does not stay on
    // for the next.
    EXPECT_TRUE(broker.enumerateInstances(request_path()).calls.empty());
}

TEST_F(BrokerTest, OtherOperationsCarryMessagesDataAndReleases)
{
    Outcome created = broker.createInstance(device_path("01:00.0"));
    EXPECT_EQ(created.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(created.has_msg);
    // The text is read after the operation has ended, when the provider's string object is gone,
    // so it has to be a copy held by the Outcome.
    EXPECT_EQ(created.msg, "create refused");

    Outcome deleted = broker.deleteInstance(device_path("01:00.0"));
    ASSERT_TRUE(provider_ok(deleted));
    // Checks both order and type: the number must come back as CMPI_uint32, and the text as
    // CMPI_string whichever way the provider passed it.
    EXPECT_EQ(deleted.data, (std::vector<Value>{Value::uint32(42), Value::chars("gone")}));
    EXPECT_EQ(deleted.done_count, 1);

    // Every object cloned and released twice; ASan reports a double free.
    EXPECT_TRUE(provider_ok(broker.modifyInstance(device_path("01:00.0"))));
    EXPECT_TRUE(provider_ok(broker.execQuery(request_path(), "SELECT * FROM KELVORA_CIM", "WQL")));
}

// Uses the query language "context" to make the provider inspect its request context and send back
// what it found as data, so the test sees the context from the provider's side.
TEST_F(BrokerTest, TheContextHoldsThePrincipalOfItsRequest)
{
    // The provider answers with the entry count, then the entry's type and its
    // value from getEntry and from getEntryAt.
    const Value one = Value::uint32(1);
    // Writes a type code as the uint32 value in which the provider reports it.
    auto type = [](CMPIType t) { return Value::uint32(t); };
    struct Case {
        const char *what;
        std::optional<std::string> principal;
        CMPIType principal_type;
        // Travels as the query text: the name of the entry the provider should look up. It differs
        // from "CMPIPrincipal" only in the rows that expect the lookup to find nothing.
        const char *entry;
        // A found entry gives four values: the count, the type, and the value read by name and by
        // index. A failed lookup gives the count alone, so {one} means the entry exists but the
        // name asked for did not match it.
        std::vector<Value> data;
    } cases[] = {
        {"none", std::nullopt, CMPI_chars, "CMPIPrincipal", {Value::uint32(0)}},
        {"chars",
         "alice",
         CMPI_chars,
         "CMPIPrincipal",
         {one, type(CMPI_chars), Value::chars("alice"), Value::chars("alice")}},
        {"string object",
         "bob",
         CMPI_string,
         "CMPIPrincipal",
         {one, type(CMPI_string), Value::chars("bob"), Value::chars("bob")}},
        {"no text",
         "carol",
         CMPI_uint32,
         "CMPIPrincipal",
         {one, type(CMPI_uint32), Value::uint32(0), Value::uint32(0)}},
        {"no text, boolean",
         "dave",
         CMPI_boolean,
         "CMPIPrincipal",
         {one, type(CMPI_boolean), Value::boolean_value(false), Value::boolean_value(false)}},
        {"another entry", "alice", CMPI_chars, "CMPIInvocationFlags", {one}},
        {"names are case-sensitive", "alice", CMPI_chars, "cmpiprincipal", {one}},
    };
    for (const auto &c : cases) {
        Options options;
        options.principal = c.principal;
        options.principal_type = c.principal_type;
        Outcome o = broker.execQuery(request_path(), c.entry, "context", options);
        ASSERT_TRUE(provider_ok(o)) << c.what;
        EXPECT_EQ(o.data, c.data) << c.what;
    }
}

// Works on the broker's function tables directly, with no provider loaded, since the difference
// lies in newInstance itself.
TEST(BrokerFlavors, NewInstancesStartWithThePathKeysOnlyInSfcb)
{
    EXPECT_EQ(Broker().flavor(), Flavor::Sfcb);
    const struct {
        Flavor flavor;
        CMPICount properties;
    } cases[] = {{Flavor::Sfcb, 1}, {Flavor::Pegasus, 0}};
    for (const auto &c : cases) {
        Broker broker(c.flavor);
        EXPECT_EQ(broker.flavor(), c.flavor);
        const CMPIBroker *mb = broker.handle();
        CMPIObjectPath *op = mb->eft->newObjectPath(mb, "kelvora/cimv2", "KELVORA_CIM", nullptr);
        ASSERT_NE(op, nullptr);
        // For CMPI_chars the value argument is the character pointer itself, not a pointer to a
        // CMPIValue holding it, hence the cast of the literal.
        op->ft->addKey(op, "device_id", reinterpret_cast<const CMPIValue *>("01:00.0"), CMPI_chars);
        CMPIInstance *inst = mb->eft->newInstance(mb, op, nullptr);
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst->ft->getPropertyCount(inst, nullptr), c.properties)
            << testbroker::flavor_name(c.flavor);
        // The path is asked for again through the instance, because in OpenPegasus it is the only
        // place where the key can still be found: the property count there is 0 while the key
        // count stays 1.
        CMPIObjectPath *back = inst->ft->getObjectPath(inst, nullptr);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->ft->getKeyCount(back, nullptr), 1u) << "the path keeps its keys";
    }
}

TEST(BrokerFlavors, OnlyPegasusRefusesListEntriesThatAreNotCimNames)
{
    using Names = std::vector<std::string>;
    // The good rows include an unknown but well-formed name and an empty list. The bad ones cover
    // a leading digit, a hyphen, a leading space, an empty string, and a good name followed by a
    // bad one, which shows that a single bad entry refuses the whole list.
    const struct {
        Names list;
        bool cim_names;
    } cases[] = {
        {{"vfnum"}, true},   {{"_Pf_bdf9"}, true}, {{"no_such_property"}, true},
        {{}, true},          {{"4"}, false},       {{"vfnum", "4"}, false},
        {{""}, false},       {{"9lives"}, false},  {{"vf-num"}, false},
        {{" vfnum"}, false},
    };
    for (Flavor flavor : {Flavor::Sfcb, Flavor::Pegasus}) {
        Broker broker(flavor);
        ASSERT_TRUE(broker.load(FAKE_PROVIDER_MODULE, "FakeCIM"));
        Options tracing;
        tracing.record_calls = true;
        for (const auto &c : cases) {
            const bool refused = flavor == Flavor::Pegasus && !c.cim_names;
            // Both operations share the rule, so each row is sent through both and judged by the
            // same expectation.
            const Outcome outcomes[] = {
                broker.enumerateInstances(request_path(), c.list, tracing),
                broker.getInstance(device_path("01:00.0"), c.list, tracing),
            };
            for (const Outcome &o : outcomes) {
                const std::string what = std::string(testbroker::flavor_name(flavor)) + " [" +
                                         (c.list.empty() ? "" : c.list[0]) + ", ...]";
                EXPECT_EQ(o.rc, refused ? CMPI_RC_ERR_INVALID_PARAMETER : CMPI_RC_OK)
                    << what << ": " << o.msg;
                // Tracing is on, so an empty call record stands for "the provider never ran". This
                // tells a refusal by the broker apart from a provider that returned the same
                // status.
                EXPECT_EQ(o.calls.empty(), refused) << what << ": whether the provider was called";
            }
        }
    }
}

// What the client's ModifyInstance hands the provider: the instance as given
// (after the path's keys in sfcb), or in OpenPegasus every class property
// without the one the class does not declare; and the list, which OpenPegasus
// makes from the names the client sent when it sent no list.
TEST(BrokerFlavors, ModifyInstanceHandsOverTheInstanceAndTheList)
{
    using Names = std::vector<std::string>;
    // vfnum comes before pf_bdf, the reverse of the order OpenPegasus hands over, so the result
    // shows whether the client's order or the class's was used. "undeclared" is there to be kept
    // by sfcb and dropped from the instance by OpenPegasus.
    const testbroker::NamedValues instance{{"vfnum", Value::uint32(4)},
                                           {"pf_bdf", Value::chars("01:00.0")},
                                           {"undeclared", Value::uint32(1)}};
    auto texts = [](const Names &names) {
        std::vector<Value> values;
        for (const std::string &name : names)
            values.push_back(Value::chars(name));
        return values;
    };
    // The provider's report of a list it received: the number of entries, then the names.
    // list_of({"vfnum"}) is 1, "vfnum", and an empty list is just 0.
    auto list_of = [&](const Names &names) {
        std::vector<Value> values{Value::uint32(static_cast<CMPIUint32>(names.size()))};
        for (const Value &v : texts(names))
            values.push_back(v);
        return values;
    };
    // A NULL list is reported as one value of type CMPI_null, which keeps it apart from the 0 of
    // an empty list.
    const std::vector<Value> null_list{Value{}};
    const Names sfcb_instance{"device_id", "vfnum", "pf_bdf", "undeclared"};
    const Names pegasus_instance{"device_id",           "pf_bdf",         "vfnum",
                                 "EnabledState",        "RequestedState", "EnabledDefault",
                                 "TransitioningToState"};
    const struct {
        Flavor flavor;
        PropertyList list;
        std::vector<Value> list_seen;
        Names instance_seen;
    } cases[] = {
        {Flavor::Sfcb, std::nullopt, null_list, sfcb_instance},
        {Flavor::Sfcb, Names{}, null_list, sfcb_instance},
        {Flavor::Sfcb, Names{"vfnum"}, list_of({"vfnum"}), sfcb_instance},
        {Flavor::Pegasus, std::nullopt, list_of({"vfnum", "pf_bdf", "undeclared"}),
         pegasus_instance},
        {Flavor::Pegasus, Names{}, list_of({}), pegasus_instance},
        {Flavor::Pegasus, Names{"VFNUM"}, list_of({"VFNUM"}), pegasus_instance},
    };
    for (const auto &c : cases) {
        Broker broker(c.flavor);
        ASSERT_TRUE(broker.load(FAKE_PROVIDER_MODULE, "FakeCIM"));
        Outcome o = broker.modifyInstance(device_path("01:00.0"), instance, c.list);
        ASSERT_TRUE(provider_ok(o)) << testbroker::flavor_name(c.flavor);
        // The expected data is the list report followed by the instance's property names. For sfcb
        // with the list "vfnum" that makes 1, "vfnum", "device_id", "vfnum", "pf_bdf",
        // "undeclared".
        std::vector<Value> seen = c.list_seen;
        for (const Value &v : texts(c.instance_seen))
            seen.push_back(v);
        EXPECT_EQ(o.data, seen) << testbroker::flavor_name(c.flavor);
    }
    Broker pegasus(Flavor::Pegasus);
    ASSERT_TRUE(pegasus.load(FAKE_PROVIDER_MODULE, "FakeCIM"));
    Options tracing;
    tracing.record_calls = true;
    // A bad entry must stop modifyInstance before the provider runs, as it does for the reading
    // operations. The empty trace is the proof.
    Outcome refused = pegasus.modifyInstance(device_path("01:00.0"), instance, Names{"4"}, tracing);
    EXPECT_EQ(refused.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(refused.calls.empty()) << "the provider must not be called";
}

// A client's vfnum of another CIM type: sfcb (and a broker of an unknown
// name) keeps it under the client's type, where reading one held by pointer
// crashes its provider process (the test broker aborts), and answers trial
// writes on a clone as measured; OpenPegasus hands it over as NULL under the
// class's uint32, as it does a NULL the client sent.
TEST(BrokerFlavors, ClientsTypesAreKeptByDroppedByOrMisplacedAsMeasured)
{
    using Names = std::vector<std::string>;
    testbroker::Instance embedded;
    embedded.path = device_path("01:00.0");
    constexpr CMPIrc ok = CMPI_RC_OK, mismatch = CMPI_RC_ERR_TYPE_MISMATCH;
    const struct {
        const char *name;
        Value vfnum;
        // Statuses of three writes made in turn on a clone. Starting from text: the number is
        // refused, "x" replaces text, the number is refused again. Starting from uint32: the
        // number fits, "x" replaces it, and now the number meets text and is refused. An embedded
        // instance is never replaced, so it accepts all three.
        std::vector<CMPIrc> sfcb_answers; // uint32, "x", uint32
        bool misplaced_on_sfcb;
    } cases[] = {
        {"string", Value::chars("4"), {mismatch, ok, mismatch}, true},
        {"string array", Value::string_array({"4"}), {mismatch, ok, mismatch}, true},
        {"uint32 array", Value::uint32_array({4}), {mismatch, ok, mismatch}, true},
        {"date-time",
         Value::date_time("20261219073000.000000+000"),
         {mismatch, ok, mismatch},
         true},
        {"reference", Value::reference_to(device_path("01:00.0")), {mismatch, ok, mismatch}, true},
        {"embedded instance", Value::embedded_instance(embedded), {ok, ok, ok}, true},
        {"uint32", Value::uint32(4), {ok, ok, mismatch}, false},
        {"sint64", Value::sint64(4), {ok, ok, mismatch}, false},
        {"boolean", Value::boolean_value(true), {ok, ok, mismatch}, false},
        {"real64", Value::real_number(testbroker::kTypeReal64, 4), {ok, ok, mismatch}, false},
        {"NULL", Value{}, {ok, ok, mismatch}, false},
    };
    for (Flavor flavor : {Flavor::Sfcb, Flavor::Pegasus, Flavor::Unknown}) {
        Broker broker(flavor);
        ASSERT_TRUE(broker.load(FAKE_PROVIDER_MODULE, "FakeCIM"));
        const bool pegasus = flavor == Flavor::Pegasus;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(testbroker::flavor_name(flavor)) + " " + c.name);
            const testbroker::NamedValues instance{{"vfnum", c.vfnum}};
            // The single list entry selects what the provider does: "trial" for the writes on a
            // clone, "read" further down for reading vfnum. Both are valid CIM names, so
            // OpenPegasus lets them through as well.
            Outcome trial = broker.modifyInstance(device_path("01:00.0"), instance, Names{"trial"});
            ASSERT_TRUE(provider_ok(trial));
            // The provider puts the broker's name in front of its answers, so each flavor's
            // identity is also checked during a real request.
            std::vector<Value> answers{Value::chars(testbroker::broker_identity(flavor).name)};
            for (CMPIrc rc : pegasus ? std::vector<CMPIrc>{ok, ok, ok} : c.sfcb_answers)
                answers.push_back(Value::uint32(rc));
            EXPECT_EQ(trial.data, answers);

            auto read = [&] {
                return broker.modifyInstance(device_path("01:00.0"), instance, Names{"read"});
            };
            if (!pegasus && c.misplaced_on_sfcb) {
                // The death test runs the read in a child process, so the abort ends only that
                // child. The text must appear on its error output, which rules out a death for
                // some other reason.
                EXPECT_DEATH(read(), "in sfcb this read crashes the provider's process");
            } else {
                Outcome o = read();
                ASSERT_TRUE(provider_ok(o));
                // sfcb's own NULL keeps no type (not measured there).
                const bool nulled = pegasus && c.vfnum.type != CMPI_uint32;
                // Two ways to a null result: OpenPegasus replaces a value of another type, or the
                // client sent NULL. A sint64 4 is thus read as uint32 and null in OpenPegasus, but
                // as sint64 with a good value in sfcb.
                const bool null = nulled || c.vfnum.type == CMPI_null;
                EXPECT_EQ(o.data, (std::vector<Value>{
                                      Value::uint32(nulled ? CMPI_uint32 : c.vfnum.type),
                                      Value::uint32(null ? CMPI_nullValue : CMPI_goodValue)}));
            }
        }
    }
}

// The identity a provider sees is each real broker's own.
TEST(BrokerFlavors, EachNamesItselfAsTheRealBrokerDoes)
{
    const struct {
        Flavor flavor;
        const char *name;
        unsigned int version;
        unsigned int capabilities;
    } cases[] = {
        {Flavor::Sfcb, "RequestHandler", 0, 0x13F},
        {Flavor::Pegasus, "Pegasus", 200, 0x81FF},
        {Flavor::Unknown, "Kelvora test broker", 200, 0},
    };
    for (const auto &c : cases) {
        Broker broker(c.flavor);
        // The identity is available as soon as the broker is constructed; no module has to be
        // loaded to read it.
        const CMPIBrokerFT *ft = broker.handle()->bft;
        EXPECT_STREQ(ft->brokerName, c.name);
        EXPECT_EQ(ft->brokerVersion, c.version);
        EXPECT_EQ(ft->brokerCapabilities, c.capabilities);
    }
}

TEST(BrokerFlavors, OnlyPegasusRefusesQueriesItself)
{
    for (Flavor flavor : {Flavor::Sfcb, Flavor::Pegasus}) {
        Broker broker(flavor);
        ASSERT_TRUE(broker.load(FAKE_PROVIDER_MODULE, "FakeCIM"));
        // The provider answers this query with the context's entry count.
        Outcome o = broker.execQuery(request_path(), "CMPIPrincipal", "context");
        const bool pegasus = flavor == Flavor::Pegasus;
        EXPECT_EQ(o.rc, pegasus ? CMPI_RC_ERR_NOT_SUPPORTED : CMPI_RC_OK) << o.msg;
        // With no principal set, the provider still answers with one value, the entry count 0.
        // Data is therefore empty only if the broker answered by itself.
        EXPECT_EQ(o.data.empty(), pegasus) << "whether the provider was called";
    }
}

TEST(BrokerFlavors, OnlyPegasusAppliesTheListToReturnedInstances)
{
    using Names = std::vector<std::string>;
    // This key makes the provider leave the list alone; its GetInstance sets
    // every key of the path as a property, then pf_bdf, then vfnum (the
    // number of list entries it saw, 7 for NULL).
    Path get_path = device_path("01:00.0");
    // Adds the switch as an ordinary key, so it also turns up among the properties that
    // GetInstance returns and in the returned path.
    get_path.keys.emplace_back("unfiltered", Value::boolean_value(true));
    Path enum_path = request_path();
    enum_path.keys.emplace_back("unfiltered", Value::boolean_value(true));
    const Names all_of_get = {"device_id", "unfiltered", "pf_bdf", "vfnum"};
    struct Case {
        Flavor flavor;
        bool get; // else EnumerateInstances
        PropertyList list;
        Names kept;
        // Checked only where vfnum remains and its number is known. It shows what the provider
        // received, while kept shows what the broker did afterwards: for OpenPegasus with "VFNUM"
        // the provider saw one entry and the broker then removed the rest.
        std::optional<CMPIUint32> vfnum;
    } cases[] = {
        {Flavor::Sfcb, true, Names{"vfnum"}, all_of_get, 1u},
        {Flavor::Sfcb, true, Names{}, all_of_get, 7u},
        {Flavor::Sfcb, false, Names{"vfnum"}, {"device_id", "pf_bdf", "vfnum"}, std::nullopt},
        {Flavor::Pegasus, true, std::nullopt, all_of_get, 7u},
        {Flavor::Pegasus, true, Names{}, {}, std::nullopt},
        {Flavor::Pegasus, true, Names{"VFNUM"}, {"vfnum"}, 1u},
        {Flavor::Pegasus,
         true,
         Names{"pf_bdf", "DEVICE_ID", "bogus"},
         {"device_id", "pf_bdf"},
         std::nullopt},
        {Flavor::Pegasus, false, std::nullopt, {"pf_bdf", "vfnum"}, std::nullopt},
        {Flavor::Pegasus, false, Names{"Vfnum"}, {"vfnum"}, std::nullopt},
    };
    for (const auto &c : cases) {
        Broker broker(c.flavor);
        ASSERT_TRUE(broker.load(FAKE_PROVIDER_MODULE, "FakeCIM"));
        const Outcome o = c.get ? broker.getInstance(get_path, c.list)
                                : broker.enumerateInstances(enum_path, c.list);
        const std::string what = std::string(testbroker::flavor_name(c.flavor)) +
                                 (c.get ? " get, " : " enumerate, ") +
                                 std::to_string(c.list ? c.list->size() : 0) + " entries";
        ASSERT_TRUE(provider_ok(o)) << what;
        // Stops before instances[0] is used, and keeps the loop below from passing on an empty
        // result.
        ASSERT_EQ(o.instances.size(), c.get ? 1u : 2u) << what;
        for (const auto &inst : o.instances)
            EXPECT_EQ(property_names(inst), c.kept) << what;
        if (c.get) {
            // The path must still hold both keys even where the list removed the properties of the
            // same name, as in the OpenPegasus row with an empty list.
            EXPECT_EQ(o.instances[0].path, get_path) << what << ": the path keeps its keys";
        }
        if (c.vfnum) {
            EXPECT_EQ(*o.instances[0].find("vfnum"), Value::uint32(*c.vfnum)) << what;
        }
    }

    // The raw call is for fuzzing: neither refused nor applied.
    Broker pegasus(Flavor::Pegasus);
    ASSERT_TRUE(pegasus.load(FAKE_PROVIDER_MODULE, "FakeCIM"));
    // "4" is not a CIM name, so getInstance would refuse it in this flavor. Getting all four
    // properties back shows that the raw call skips both the check and the trimming.
    const char *number[] = {"4", nullptr};
    const Outcome raw = pegasus.getInstanceRaw(get_path, number);
    ASSERT_TRUE(provider_ok(raw));
    EXPECT_EQ(property_names(raw.instances.at(0)), all_of_get);
}

// Reads a table's function slots, from `first` to its end, as pointers.
template <typename Table> std::size_t null_slots(const Table *table, std::size_t first)
{
    // Counts null slots by stepping through the table one pointer at a time. This holds only if
    // everything from `first` on is a function pointer, so callers pass the offset of the first
    // one and leave out the data fields ahead of it.
    std::size_t nulls = 0;
    for (std::size_t at = first; at + sizeof(void *) <= sizeof(Table); at += sizeof(void *)) {
        void *slot;
        // Copies the bytes instead of casting, so that slots of different function types can be
        // read alike without accessing them through a wrong type.
        std::memcpy(&slot, reinterpret_cast<const char *>(table) + at, sizeof slot);
        nulls += slot == nullptr;
    }
    return nulls;
}

// A provider may call any slot without testing it for null, so the broker has to fill even those
// it does not support and answer with a status from them.
TEST_F(BrokerTest, EverySlotIsFilledAndUnsupportedOnesSaySo)
{
    const CMPIBroker *mb = broker.handle();
    EXPECT_EQ(null_slots(mb->bft, offsetof(CMPIBrokerFT, prepareAttachThread)), 0u);
    EXPECT_EQ(null_slots(mb->eft, offsetof(CMPIBrokerEncFT, newInstance)), 0u);

    CMPIStatus st{CMPI_RC_OK, nullptr};
    CMPIObjectPath *op = mb->eft->newObjectPath(mb, "kelvora/cimv2", "KELVORA_CIM", &st);
    ASSERT_NE(op, nullptr);
    CMPIInstance *inst = mb->eft->newInstance(mb, op, &st);
    ASSERT_NE(inst, nullptr);
    CMPIString *s = mb->eft->newString(mb, "text", &st);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(static_cast<const char *>(s->hdl), "text");
    EXPECT_EQ(null_slots(op->ft, offsetof(CMPIObjectPathFT, release)), 0u);
    EXPECT_EQ(null_slots(inst->ft, offsetof(CMPIInstanceFT, release)), 0u);
    EXPECT_EQ(null_slots(s->ft, offsetof(CMPIStringFT, release)), 0u);

    // Resets the status before each call, so an error seen afterwards must come from that call and
    // not from the one before.
    st = {CMPI_RC_OK, nullptr};
    EXPECT_EQ(mb->eft->newArray(mb, 2, CMPI_uint32, &st), nullptr);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    st = {CMPI_RC_OK, nullptr};
    EXPECT_EQ(mb->eft->getMessage(mb, "id", "default", &st, 0), nullptr);
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(mb->bft->deliverIndication(mb, nullptr, "ns", inst).rc, CMPI_RC_ERR_NOT_SUPPORTED);
    // This function returns data rather than a pointer and is given no status here, so the null
    // type is the only sign that there is no answer.
    EXPECT_EQ(op->ft->getClassQualifier(op, "q", nullptr).type, CMPI_null);
}

// Runs 8 times 200 requests, 1600 in all, against one shared broker. Faults, traces and principals
// differ between requests running at the same time, so state kept in the broker instead of the
// operation would show up as a wrong result.
TEST_F(BrokerTest, ManyThreadsRunOperationsAtOnce)
{
    constexpr int threads = 8;
    constexpr int rounds = 200;
    // Shared by all workers, hence atomic. The workers only count failures, and the verdict is
    // given once after they have been joined.
    std::atomic<int> wrong{0};
    Options faulty;
    // The second newInstance of an operation fails, so exactly the first device must remain. A
    // counter shared between threads would hit some other instance or another thread's request.
    faulty.fail_new_instance_at = 1;
    faulty.record_calls = true;
    auto worker = [&](int t) {
        for (int i = 0; i < rounds; ++i) {
            bool ok = true;
            // Adding the thread number shifts the sequence, so threads in the same round tend to
            // run different operations. Over 200 rounds a thread runs each of the five 40 times.
            switch ((t + i) % 5) {
            case 0:
                ok = device_ids(broker.enumerateInstanceNames(request_path())).size() == 3;
                break;
            case 1:
                ok = broker.enumerateInstances(request_path(), PropertyList{{"vfnum"}})
                         .instances.size() == 2;
                break;
            case 2: {
                Outcome o = broker.enumerateInstances(request_path(), std::nullopt, faulty);
                ok = o.rc == CMPI_RC_ERR_FAILED &&
                     device_ids(o) == std::vector<std::string>{"00:00.0"};
                break;
            }
            case 3:
                ok = provider_ok(broker.getInstance(device_path(std::to_string(t))));
                break;
            default: {
                // Each request's context answers with its own principal.
                Options own;
                own.principal = "user" + std::to_string(t);
                // One thread comes here every fifth round, so i changes between odd and even from
                // one visit to the next and both ways of passing the text are used.
                own.principal_type = i % 2 ? CMPI_string : CMPI_chars;
                Outcome o = broker.execQuery(request_path(), "CMPIPrincipal", "context", own);
                // The size is tested first because data[2] exists only when the entry was found.
                // Index 2 is the value from getEntry, after the count and the type.
                ok = provider_ok(o) && o.data.size() == 4 &&
                     o.data[2] == Value::chars(*own.principal);
            }
            }
            wrong += ok ? 0 : 1;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker, t);
    // Joining comes before the count is read and before the fixture destroys the broker, since
    // unloading must not overlap running operations.
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Fixes the text forms that messages and tools rely on: paths, values, status names and flavor
// names, compared as whole strings.
TEST(BrokerText, PathsValuesAndStatusNames)
{
    Path path = device_path("01:00.0");
    path.keys.emplace_back("vfnum", Value::uint32(4));
    // The key's text is a"b\c. Its quote and its backslash each gain a backslash in the output,
    // while the number before it is written without quotes.
    path.keys.emplace_back("odd", Value::chars("a\"b\\c"));
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {device_path("01:00.0").to_string(), R"(kelvora/cimv2:KELVORA_CIM.device_id="01:00.0")"},
        {path.to_string(),
         R"(kelvora/cimv2:KELVORA_CIM.device_id="01:00.0",vfnum=4,odd="a\"b\\c")"},
        {request_path().to_string(), "kelvora/cimv2:KELVORA_CIM"},
        {Value::sint32(-3).to_string(), "-3"},
        {Value::boolean_value(false).to_string(), "FALSE"},
        {Value().to_string(), "NULL"},
        {testbroker::rc_name(CMPI_RC_OK), "CMPI_RC_OK"},
        {testbroker::rc_name(CMPI_RC_ERR_NOT_FOUND), "CMPI_RC_ERR_NOT_FOUND"},
        {testbroker::rc_name(static_cast<CMPIrc>(42)), "CMPI_RC_42"},
        {testbroker::flavor_name(Flavor::Sfcb), "sfcb"},
        {testbroker::flavor_name(Flavor::Pegasus), "pegasus"},
        {testbroker::flavor_name(Flavor::Unknown), "unknown"},
    };
    // Code 42 has no name of its own among the rows and must come out as "CMPI_RC_42", so an
    // unexpected status can still be read in a failure message.
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected);
}

} // namespace
