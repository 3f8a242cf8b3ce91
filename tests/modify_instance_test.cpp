// ModifyInstance of vfnum: opt-in, asked for only by a property list that
// names vfnum first, and made through the same change path as GetInstance.
#include "provider_fixture.h"

#include <syslog.h>

#include <cstdlib>
#include <optional>

using testbroker::Flavor;
using testbroker::NamedValues;
using testbroker::Options;
using testbroker::Outcome;
using testbroker::PropertyList;
using testbroker::Value;
using vmgfxsim::DeviceConfig;

namespace
{

// Only the value "1" switches the feature on; kVariables has "yes" as a value that does not.
const char *const kModifyEnv = "KELVORA_MODIFY_VFNUM";
const std::string kGpu = "3b:00.0";
// The VF count the target GPU starts with. After a refused request an enumeration must still
// report it.
constexpr uint32_t kDriversCount = 2;

// The instance a client sends: the key, pf_bdf and, unless missing, vfnum.
NamedValues gpu_instance(const std::optional<Value> &vfnum)
{
    NamedValues properties{{"device_id", Value::chars(kGpu)}, {"pf_bdf", Value::chars(kGpu)}};
    if (vfnum)
        properties.emplace_back("vfnum", *vfnum);
    return properties;
}

// The tests call this after SetUp has loaded the provider, so the setting has to be picked up when
// a request comes in, not once at load. The variable belongs to the whole process, which is why
// TearDown removes it.
void set_modify(const std::optional<std::string> &value)
{
    if (value)
        setenv(kModifyEnv, value->c_str(), 1);
    else
        unsetenv(kModifyEnv);
}

struct VariableCase {
    const char *name;
    std::optional<std::string> value; // nullopt: unset
    bool enabled;
};

struct ListCase {
    const char *name;
    // nullopt means that no list was sent, which differs from a list with no names; kLists has
    // both.
    PropertyList list;
    bool names_vfnum_first;
};

struct VfNumCase {
    const char *name;
    std::optional<Value> value; // nullopt: the instance has no vfnum
    int32_t count;              // -1: not a VF count
};

const VariableCase kVariables[] = {
    {"unset", std::nullopt, false},
    {"one", "1", true},
    {"other", "yes", false},
};

// "VFNUM" counts as naming the property, so case is ignored, but position is not: the same two
// names with pf_bdf in front are refused.
const ListCase kLists[] = {
    {"null", std::nullopt, false},
    {"empty", std::vector<std::string>{}, false},
    {"vfnum", std::vector<std::string>{"vfnum"}, true},
    {"VFNUM_pf_bdf", std::vector<std::string>{"VFNUM", "pf_bdf"}, true},
    {"pf_bdf_vfnum", std::vector<std::string>{"pf_bdf", "vfnum"}, false},
    // What OpenPegasus passes on for `wbemcli mi ... vfnum=4`: the changed
    // property first, then every other property of the class.
    {"every_property",
     std::vector<std::string>{"vfnum", "device_id", "pf_bdf", "SystemCreationClassName",
                              "SystemName", "CreationClassName", "DeviceID", "Caption",
                              "Description", "ElementName", "EnabledState", "SensorType"},
     true},
};

// A count may come in any integer width and may be 0. 2147483648 is one more than an int32_t can
// hold, so it must be refused, not wrapped to a negative number. "missing" leaves the property
// out, while "null" sends it without a value.
const VfNumCase kVfNums[] = {
    {"uint32_4", Value::uint32(4), 4},
    {"sint64_4", Value::sint64(4), 4},
    {"uint16_0", Value::integer(CMPI_uint16, 0), 0},
    {"uint64_too_large", Value::uint64(2147483648u), -1},
    {"negative", Value::sint32(-1), -1},
    {"string_4", Value::chars("4"), -1},
    {"missing", std::nullopt, -1},
    {"null", Value{}, -1},
};

struct Expected {
    CMPIrc rc;
    // Whether the status carries a text. A refusal while the feature is off has none, so it looks
    // like the plain refusal of create and delete.
    bool has_msg;
    int32_t asked; // -1: no request 9
};

// The order of these tests is the order of precedence when several things are wrong. With the
// variable at "1", an empty list and the value -1, the answer is the list's: NOT_SUPPORTED with a
// message, not INVALID_PARAMETER.
Expected expected_for(const VariableCase &v, const ListCase &l, const VfNumCase &n)
{
    if (!v.enabled)
        return {CMPI_RC_ERR_NOT_SUPPORTED, false, -1};
    if (!l.names_vfnum_first)
        return {CMPI_RC_ERR_NOT_SUPPORTED, true, -1};
    if (n.count < 0)
        return {CMPI_RC_ERR_INVALID_PARAMETER, true, -1};
    return {CMPI_RC_OK, false, n.count};
}

} // namespace

// Shared setup for the ModifyInstance tests: two GPUs, a loaded provider, and an event record and
// log that start empty.
class ModifyInstanceTest : public ProviderTest
{
  protected:
    explicit ModifyInstanceTest(Flavor flavor = Flavor::Sfcb) : ProviderTest(flavor) {}

    void SetUp() override
    {
        ProviderTest::SetUp();
        // A second GPU listed before the target, so a change sent to the first node instead of the
        // one named by the key does not pass unseen.
        add_gpu(0, "00:02.0", 1);
        add_gpu(3, kGpu, kDriversCount);
        // Must follow both add_gpu calls, since discovery runs here. The two clears after it
        // remove what discovery recorded, so tests can count events and lines from zero.
        load();
        host_.clear_events();
        clear_logged_lines();
    }

    void TearDown() override
    {
        // Otherwise the setting would reach later tests in the same process.
        unsetenv(kModifyEnv);
        ProviderTest::TearDown();
    }

    Outcome modify(const NamedValues &instance, const PropertyList &list,
                   const testbroker::Path &path = gpu_path(kGpu), const Options &options = {})
    {
        return broker_.modifyInstance(path, instance, list, options);
    }

    // Reads the count back through EnumerateInstances, because GetInstance reports vfnum as 0. The
    // target sits on device 3 but is the second GPU in probe order, hence index 1; at() throws if
    // the list is shorter.
    CMPIUint32 enumerated_vf_count()
    {
        Outcome all = broker_.enumerateInstances(class_path());
        EXPECT_EQ(all.instances.size(), 2u);
        return all.instances.at(1).find("vfnum")->uint;
    }
};

class ModifyRules
    : public ModifyInstanceTest,
      public ::testing::WithParamInterface<std::tuple<VariableCase, ListCase, VfNumCase>>
{
};

// Each combination is judged by its answer, the count the driver was asked for, the audit record
// and the count read back. A refusal must therefore also leave no trace at the driver.
TEST_P(ModifyRules, ChangeOnlyWhenEnabledNamedFirstAndACount)
{
    const auto &[variable, list, vfnum] = GetParam();
    set_modify(variable.value);
    const Expected want = expected_for(variable, list, vfnum);

    Outcome outcome = modify(gpu_instance(vfnum.value), list.list);
    EXPECT_EQ(outcome.rc, want.rc);
    EXPECT_EQ(outcome.has_msg, want.has_msg);
    EXPECT_TRUE(outcome.instances.empty() && outcome.paths.empty());
    // Success is signalled to the broker exactly once, a refusal not at all.
    EXPECT_EQ(outcome.done_count, want.rc == CMPI_RC_OK ? 1 : 0);
    // An asked count of 0 is a real request and expects a list holding 0; only -1 stands for no
    // request.
    EXPECT_EQ(asked_vf_counts(driver_events()),
              want.asked < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{want.asked});
    // One audit record for every ModifyInstance while enabled, none otherwise.
    std::vector<LoggedLine> lines = logged_lines();
    // Has to be an ASSERT, because lines[0] is read next.
    ASSERT_EQ(lines.size(), variable.enabled ? 1u : 0u);
    if (variable.enabled) {
        EXPECT_EQ(lines[0].priority, want.rc == CMPI_RC_OK ? LOG_NOTICE : LOG_WARNING);
    }
    // The cast is reached only for counts of 0 and up, so the marker -1 is never turned into a
    // large unsigned number.
    EXPECT_EQ(enumerated_vf_count(), want.asked < 0 ? kDriversCount : uint32_t(want.asked));
}

// 3 settings, 6 lists and 8 values make 144 tests, of which 9 succeed: one setting, three lists
// and three values. A name is joined from its rows, as in one_vfnum_uint32_4, so row names must
// stay unique and free of blanks and dashes.
INSTANTIATE_TEST_SUITE_P(Table, ModifyRules,
                         ::testing::Combine(::testing::ValuesIn(kVariables),
                                            ::testing::ValuesIn(kLists),
                                            ::testing::ValuesIn(kVfNums)),
                         [](const ::testing::TestParamInfo<ModifyRules::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_" +
                                    std::get<2>(info.param).name;
                         });

TEST_F(ModifyInstanceTest, TheKeyIsCheckedFirstAsInGetInstance)
{
    set_modify("1");
    testbroker::Path no_key = class_path();
    // Has to exist before the first request, so that the text compared below covers both of them.
    FdCapture err(STDERR_FILENO);
    Outcome outcome = modify(gpu_instance(Value::uint32(4)), PropertyList{{"vfnum"}}, no_key);
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(outcome.has_msg);

    // Before the list and the value: neither would pass.
    outcome = modify(gpu_instance(std::nullopt), std::nullopt, gpu_path("3b:00.1"));
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_FALSE(outcome.has_msg);
    // Only the unknown GPU writes to stderr; the request without a key adds nothing to the
    // captured text.
    EXPECT_EQ(err.text(), "kelvora_cim: ModifyInstance: device_id:  3b:00.1 not found!\n");

    EXPECT_EQ(outcome.done_count, 0);
    EXPECT_TRUE(driver_events().empty());
    // One audit record for each of the two refused requests, although neither got as far as the
    // driver.
    EXPECT_EQ(logged_lines().size(), 2u);
}

TEST_F(ModifyInstanceTest, ARefusedChangeIsAFailureAndLeavesTheGpu)
{
    set_modify("1");
    // Two ways to fail: the device opens but refuses the change, or it cannot be opened. The unary
    // plus turns each lambda into a function pointer, which gives the braced list a single element
    // type.
    for (void (*fault)(DeviceConfig &) : {+[](DeviceConfig &d) { d.refuse_set = true; },
                                          +[](DeviceConfig &d) { d.open_errno = EACCES; }}) {
        // Kept so that the device can be put back before the enumeration and each round tests its
        // own fault alone.
        DeviceConfig saved = host_.get(3);
        change_gpu(3, fault);
        Outcome outcome = modify(gpu_instance(Value::uint32(4)), PropertyList{{"vfnum"}});
        EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED);
        EXPECT_TRUE(outcome.has_msg);
        EXPECT_EQ(outcome.done_count, 0);
        host_.set(3, saved);
        EXPECT_EQ(enumerated_vf_count(), kDriversCount);
    }
}

TEST_F(ModifyInstanceTest, TheMessageSaysHowToAsk)
{
    set_modify("1");
    // The value is a valid count and only the list is absent, so the message has to be about the
    // list.
    Outcome outcome = modify(gpu_instance(Value::uint32(4)), std::nullopt);
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(outcome.msg, "to change a GPU's VF count, name \"vfnum\" first in the property list");
}

TEST_F(ModifyInstanceTest, CreateAndDeleteStayRefused)
{
    // The variable opens ModifyInstance alone. Create and delete stay refused, without an audit
    // record or a driver call.
    set_modify("1");
    EXPECT_EQ(broker_.createInstance(gpu_path(kGpu)).rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(broker_.deleteInstance(gpu_path(kGpu)).rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(logged_lines().empty());
    EXPECT_TRUE(driver_events().empty());
}

// What real clients send, as each broker hands it to the provider: only a
// client whose list names vfnum first changes a VF count, and an instance
// read back with GetInstance (vfnum 0) never does.
struct ClientCase {
    const char *name;
    NamedValues instance;
    PropertyList list;
    // The two brokers need separate answers because they hand over a request without a list
    // differently: sfcb leaves the list out, while OpenPegasus supplies one.
    bool changes_on_sfcb;
    bool changes_on_pegasus;
};

// In the rows without a list, the OpenPegasus answer follows the property the instance holds
// first. With vfnum in front the count changes; with pf_bdf or device_id in front it does not,
// even though vfnum comes later. The order of properties in a row therefore matters.
const ClientCase kClients[] = {
    // wbemcli mi ... vfnum=4: the instance it read, the changed property first
    {"wbemcli_vfnum",
     {{"vfnum", Value::uint32(4)},
      {"device_id", Value::chars(kGpu)},
      {"pf_bdf", Value::chars(kGpu)},
      {"EnabledState", Value::integer(CMPI_uint16, 5)}},
     std::nullopt,
     false,
     true},
    // wbemcli mi ... pf_bdf=x: vfnum as that GetInstance reported it
    {"wbemcli_pf_bdf",
     {{"pf_bdf", Value::chars("x")},
      {"device_id", Value::chars(kGpu)},
      {"vfnum", Value::uint32(0)}},
     std::nullopt,
     false,
     false},
    // pywbem ModifyInstance(inst, PropertyList=['vfnum'])
    {"pywbem_list",
     {{"device_id", Value::chars(kGpu)}, {"vfnum", Value::uint32(4)}},
     std::vector<std::string>{"vfnum"},
     true,
     true},
    // pywbemcli instance modify KELVORA_CIM --key device_id=... -p vfnum=4
    {"pywbemcli", {{"vfnum", Value::uint32(4)}}, std::nullopt, false, true},
    // a whole instance read back with GetInstance, sent with no list
    {"read_back",
     {{"device_id", Value::chars(kGpu)},
      {"pf_bdf", Value::chars(kGpu)},
      {"vfnum", Value::uint32(0)},
      {"Caption", Value{}}},
     std::nullopt,
     false,
     false},
};

class Clients : public ModifyInstanceTest,
                public ::testing::WithParamInterface<std::tuple<Flavor, ClientCase>>
{
  protected:
    Clients() : ModifyInstanceTest(std::get<0>(GetParam())) {}
};

TEST_P(Clients, OnlyAListNamingVfnumFirstChangesTheCount)
{
    const auto &[flavor, client] = GetParam();
    set_modify("1");
    const bool changes =
        flavor == Flavor::Pegasus ? client.changes_on_pegasus : client.changes_on_sfcb;
    Outcome outcome = modify(client.instance, client.list);
    EXPECT_EQ(outcome.rc, changes ? CMPI_RC_OK : CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(asked_vf_counts(driver_events()),
              changes ? std::vector<int32_t>{4} : std::vector<int32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Brokers, Clients,
                         ::testing::Combine(::testing::Values(Flavor::Sfcb, Flavor::Pegasus,
                                                              Flavor::Unknown),
                                            ::testing::ValuesIn(kClients)),
                         [](const ::testing::TestParamInfo<Clients::ParamType> &info) {
                             return std::string(testbroker::flavor_name(std::get<0>(info.param))) +
                                    "_" + std::get<1>(info.param).name;
                         });

// Whatever CIM type a client sends vfnum as, the provider answers and stays
// up. sfcb keeps the client's type: a text, array, date-time, reference or
// embedded instance sits where the class's uint32 belongs, and reading it
// would crash the provider's process; the test broker aborts on such a read,
// so the sfcb cases show the provider never makes one, and so do those of a
// broker whose name the provider does not know. OpenPegasus hands a vfnum of
// any type but the class's uint32 over as present and NULL, as it does a NULL
// the client sent: the provider refuses it as not a count, the record
// showing "(none)".
struct TypedVfNumCase {
    const char *name;
    Value value;
    bool misplaced_on_sfcb; // held by pointer where the class says uint32
    bool is_integer;        // the VF count 4, where the broker keeps the type
    const char *shown_when_read;
};

// Carries a valid vfnum of its own. That inner 4 must not be taken for the count asked for.
testbroker::Instance embedded_gpu()
{
    testbroker::Instance inst;
    inst.path = gpu_path(kGpu);
    inst.properties = {{"vfnum", Value::uint32(4)}};
    return inst;
}

const TypedVfNumCase kTypedVfNums[] = {
    {"string", Value::chars("4"), true, false, "4"},
    {"string_array", Value::string_array({"4"}), true, false, "(not a number)"},
    {"uint32_array", Value::uint32_array({4}), true, false, "(not a number)"},
    {"date_time", Value::date_time("20261219073000.000000+000"), true, false, "(not a number)"},
    {"reference", Value::reference_to(gpu_path(kGpu)), true, false, "(not a number)"},
    {"embedded_instance", Value::embedded_instance(embedded_gpu()), true, false, "(not a number)"},
    {"uint8", Value::integer(CMPI_uint8, 4), false, true, "4"},
    {"uint16", Value::integer(CMPI_uint16, 4), false, true, "4"},
    {"uint32", Value::integer(CMPI_uint32, 4), false, true, "4"},
    {"uint64", Value::integer(CMPI_uint64, 4), false, true, "4"},
    {"sint8", Value::integer(CMPI_sint8, 4), false, true, "4"},
    {"sint16", Value::integer(CMPI_sint16, 4), false, true, "4"},
    {"sint32", Value::integer(CMPI_sint32, 4), false, true, "4"},
    {"sint64", Value::integer(CMPI_sint64, 4), false, true, "4"},
    {"boolean", Value::boolean_value(true), false, false, "(not a number)"},
    {"real32", Value::real_number(testbroker::kTypeReal32, 4), false, false, "(not a number)"},
    {"real64", Value::real_number(testbroker::kTypeReal64, 4), false, false, "(not a number)"},
    {"char16", Value::char16('4'), false, false, "(not a number)"},
    {"null", Value{}, false, false, "(none)"},
};

class TypedVfNums : public ModifyInstanceTest,
                    public ::testing::WithParamInterface<std::tuple<Flavor, TypedVfNumCase>>
{
  protected:
    TypedVfNums() : ModifyInstanceTest(std::get<0>(GetParam())) {}
};

TEST_P(TypedVfNums, AreRefusedUnlessACountAndTheProviderAnswersTheNextRequest)
{
    const auto &[flavor, c] = GetParam();
    set_modify("1");
    const bool pegasus = flavor == Flavor::Pegasus;
    const bool delivered = !pegasus || c.value.type == CMPI_uint32; // else NULL
    const bool is_count = delivered && c.is_integer;
    Outcome outcome = modify(gpu_instance(c.value), PropertyList{{"vfnum"}});
    EXPECT_EQ(outcome.rc, is_count ? CMPI_RC_OK : CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(asked_vf_counts(driver_events()),
              is_count ? std::vector<int32_t>{4} : std::vector<int32_t>{});
    std::string shown = c.shown_when_read;
    if (!delivered)
        shown = "(none)";
    else if (!pegasus && c.misplaced_on_sfcb)
        shown = "(not a number)";
    const std::string result =
        is_count ? "accepted, the driver reports 4 VFs" : "not applied: not a VF count";
    EXPECT_EQ(logged_lines(),
              (std::vector<LoggedLine>{{is_count ? LOG_NOTICE : LOG_WARNING,
                                        "kelvora_cim: ModifyInstance: VF change by unknown on " +
                                            kGpu + " to " + shown + ": " + result}}));

    EXPECT_EQ(broker_.getInstance(gpu_path(kGpu)).rc, CMPI_RC_OK);
    EXPECT_EQ(enumerated_vf_count(), is_count ? 4u : kDriversCount);
}

INSTANTIATE_TEST_SUITE_P(Brokers, TypedVfNums,
                         ::testing::Combine(::testing::Values(Flavor::Sfcb, Flavor::Pegasus,
                                                              Flavor::Unknown),
                                            ::testing::ValuesIn(kTypedVfNums)),
                         [](const ::testing::TestParamInfo<TypedVfNums::ParamType> &info) {
                             return std::string(testbroker::flavor_name(std::get<0>(info.param))) +
                                    "_" + std::get<1>(info.param).name;
                         });

// Without the clone the trial writes need, vfnum stays unread: the change is
// refused as a broker failure, with its one audit record.
TEST_F(ModifyInstanceTest, UnderSfcbAnInstanceThatCannotBeClonedIsNotRead)
{
    set_modify("1");
    Options failing;
    failing.fail_instance_clone = true;
    // Needed for the loop below, which goes through the broker calls the provider made.
    failing.record_calls = true;
    Outcome outcome =
        modify(gpu_instance(Value::uint32(4)), PropertyList{{"vfnum"}}, gpu_path(kGpu), failing);
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(outcome.msg, "the broker could not create a CIM object");
    // rfind with position 0 returns 0 only when the call starts with "getProperty", so this fails
    // on any read of a property.
    for (const std::string &call : outcome.calls)
        EXPECT_NE(call.rfind("getProperty", 0), 0u) << call;
    EXPECT_TRUE(driver_events().empty());
    // "(not read)" is distinct from "(not a number)": here the provider never learned what the
    // client sent, so it cannot judge the value.
    EXPECT_EQ(logged_lines(),
              (std::vector<LoggedLine>{
                  {LOG_WARNING, "kelvora_cim: ModifyInstance: VF change by unknown on " + kGpu +
                                    " to (not read): not applied: the broker could not create "
                                    "the instance"}}));
}
