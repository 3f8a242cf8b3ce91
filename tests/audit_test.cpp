// Who changed which GPU: one audit record per VF-change attempt, and the
// opt-in list of principals that may change VF counts.
#include "provider_fixture.h"

#include <syslog.h>

#include <cstdlib>
#include <optional>

using testbroker::Options;
using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;

namespace
{

// Names the variable that lists who may change VF counts. The cases below rely on three states:
// unset lets everyone change, a list lets the names on it change, and an empty value lets nobody.
const char *const kAllowedEnv = "KELVORA_VF_CHANGE_PRINCIPALS";
// Only the ModifyInstance test sets this. With it unset, ReadingIsNeitherRestrictedNorRecorded
// expects modifyInstance to answer CMPI_RC_ERR_NOT_SUPPORTED and to leave no record.
const char *const kModifyEnv = "KELVORA_MODIFY_VFNUM";
const std::string kGpu = "01:00.0";

// Builds the expected record with kGpu as its address, so a test on another address has to spell
// its line out.
std::string audit_line(const std::string &who, const std::string &requested,
                       const std::string &outcome, const std::string &operation = "GetInstance")
{
    return "kelvora_cim: " + operation + ": VF change by " + who + " on " + kGpu + " to " +
           requested + ": " + outcome;
}

// A request the driver refuses counts too: what matters is that the ioctl was issued, not that it
// succeeded.
bool request_9_reached_the_driver(const std::vector<Event> &events)
{
    for (const Event &event : events) {
        if (event.kind == Event::Ioctl && event.request == IOCTL_SET_GPU_CONF)
            return true;
    }
    return false;
}

// `shown` is the name expected in the record. An absent and an empty principal both appear as
// "unknown", and neither matches a list.
struct PrincipalCase {
    const char *name;
    std::optional<std::string> principal;
    const char *shown;
    bool listed;
};

struct VariableCase {
    const char *name;
    std::optional<std::string> value; // nullopt: unset
};

struct OutcomeCase {
    const char *name;
    std::string request;
    bool driver_refuses;
};

const PrincipalCase kPrincipals[] = {
    {"listed", "alice", "alice", true},
    {"unlisted", "mallory", "mallory", false},
    {"none", std::nullopt, "unknown", false},
    {"empty", "", "unknown", false},
};
// The blanks around the names in " alice , bob " are deliberate: alice must still be recognised,
// so entries have to be compared without their padding.
const VariableCase kVariables[] = {
    {"unset", std::nullopt},
    {"set", " alice , bob "},
    {"set empty", ""},
};
const OutcomeCase kOutcomes[] = {
    {"accepted", "4", false},
    {"driver refusal", "4", true},
    {"malformed", "4x", false},
};

struct Expected {
    CMPIrc rc;
    bool request_9;
    int priority;
    std::string outcome;
};

// The order of the checks is the precedence the provider must keep: a malformed count is reported
// before a forbidden principal, and a forbidden principal before a driver refusal. With the
// variable set, mallory asking for "4" while the driver would refuse gives ACCESS_DENIED and no
// request 9. The same principal asking for "4x" gives INVALID_PARAMETER.
Expected expected_for(const PrincipalCase &p, const VariableCase &v, const OutcomeCase &o)
{
    const bool allowed = !v.value || (!v.value->empty() && p.listed);
    if (o.request == "4x")
        return {CMPI_RC_ERR_INVALID_PARAMETER, false, LOG_WARNING, "not applied: not a VF count"};
    if (!allowed)
        return {CMPI_RC_ERR_ACCESS_DENIED, false, LOG_WARNING,
                "not applied: the principal may not change VF counts"};
    if (o.driver_refuses)
        return {CMPI_RC_ERR_FAILED, true, LOG_WARNING, "not applied: the driver refused it"};
    // The 2 comes from report_count in SetUp, not from the requested 4, so the record must quote
    // what the driver reports back.
    return {CMPI_RC_OK, true, LOG_NOTICE, "accepted, the driver reports 2 VFs"};
}

} // namespace

class Audit : public ProviderTest
{
  protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        add_gpu(0, kGpu, 1);
        change_gpu(0, [](DeviceConfig &d) { d.report_count = 2; });
        load();
        // Clearing after load() leaves only what the test itself causes, which lets tests compare
        // the whole log and expect an empty event list.
        clear_logged_lines();
        host_.clear_events();
    }

    void TearDown() override
    {
        // The environment belongs to the whole process, so a variable left set would change the
        // rule for tests that run later.
        unsetenv(kAllowedEnv);
        unsetenv(kModifyEnv);
        ProviderTest::TearDown();
    }

    static void set_variable(const std::optional<std::string> &value)
    {
        if (value)
            setenv(kAllowedEnv, value->c_str(), 1);
        else
            unsetenv(kAllowedEnv);
    }

    // A nullopt principal stands for a request that carries none. The type can be varied to check
    // which CMPI types are accepted as a name.
    Outcome get(const PropertyList &properties, const std::optional<std::string> &principal,
                CMPIType type = CMPI_chars)
    {
        Options options;
        options.principal = principal;
        options.principal_type = type;
        return broker_.getInstance(gpu_path(kGpu), properties, options);
    }
};

// Runs all 36 combinations of 3 variable states, 4 principals and 3 outcomes against expected_for.
TEST_F(Audit, EveryAttemptIsRecordedAndOnlyListedPrincipalsMayChange)
{
    for (const VariableCase &v : kVariables) {
        for (const PrincipalCase &p : kPrincipals) {
            for (const OutcomeCase &o : kOutcomes) {
                const std::string context = std::string(v.name) + " / " + p.name + " / " + o.name;
                set_variable(v.value);
                // The simulated device keeps its configuration between rounds, so the refusal of
                // an earlier round has to be undone first.
                change_gpu(0, [](DeviceConfig &d) { d.refuse_set = false; });
                if (o.driver_refuses)
                    change_gpu(0, [](DeviceConfig &d) { d.refuse_set = true; });
                clear_logged_lines();
                host_.clear_events();

                Outcome outcome = get(PropertyList{{o.request}}, p.principal);
                const Expected want = expected_for(p, v, o);
                EXPECT_EQ(outcome.rc, want.rc) << context;
                EXPECT_EQ(request_9_reached_the_driver(driver_events()), want.request_9) << context;
                // Comparing the whole list proves that exactly one record was written, so a
                // missing or doubled record fails as well as a wrong one.
                EXPECT_EQ(logged_lines(),
                          (std::vector<LoggedLine>{
                              {want.priority, audit_line(p.shown, o.request, want.outcome)}}))
                    << context;
                if (want.rc == CMPI_RC_ERR_ACCESS_DENIED) {
                    // The client's message is worded differently from the log record, so both
                    // texts are pinned separately.
                    EXPECT_EQ(outcome.msg, "this principal may not change VF counts") << context;
                }
            }
        }
    }
}

// The principal holds a newline followed by the start of a plausible record, then a terminal
// escape sequence and 1000 more characters. It must come out as one bounded line.
TEST_F(Audit, APrincipalCannotForgeRecords)
{
    FdCapture err(STDERR_FILENO);
    const std::string hostile =
        "eve\nkelvora_cim: GetInstance: VF change by root\x1b[2J" + std::string(1000, 'e');
    EXPECT_EQ(get(PropertyList{{"3"}}, hostile).rc, CMPI_RC_OK);
    // The limit applies to the escaped text. "\x0a" and "\x1b" take four characters each, which
    // makes the part before the run of e's 57 long. That leaves 256 - 57 = 199 of them before the
    // "..." that marks the cut.
    const std::string shown = "eve\\x0akelvora_cim: GetInstance: VF change by root\\x1b[2J" +
                              std::string(256 - 57, 'e') + "...";
    EXPECT_EQ(logged_lines(),
              (std::vector<LoggedLine>{
                  {LOG_NOTICE, audit_line(shown, "3", "accepted, the driver reports 2 VFs")}}));
}

TEST_F(Audit, APrincipalIsReadAsTextOnly)
{
    setenv(kAllowedEnv, "alice", 1);
    EXPECT_EQ(get(PropertyList{{"3"}}, "alice", CMPI_string).rc, CMPI_RC_OK);
    // The value is the same listed name, but under a numeric type it must count as no principal at
    // all: denied, and recorded as "unknown".
    EXPECT_EQ(get(PropertyList{{"3"}}, "alice", CMPI_uint32).rc, CMPI_RC_ERR_ACCESS_DENIED);
    std::vector<LoggedLine> lines = logged_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, audit_line("alice", "3", "accepted, the driver reports 2 VFs"));
    EXPECT_EQ(lines[1].text,
              audit_line("unknown", "3", "not applied: the principal may not change VF counts"));
}

TEST_F(Audit, ReadingIsNeitherRestrictedNorRecorded)
{
    setenv(kAllowedEnv, "", 1); // nobody may change
    FdCapture err(STDERR_FILENO);
    EXPECT_EQ(get(std::nullopt, "mallory").rc, CMPI_RC_OK);
    EXPECT_EQ(get(PropertyList{{"vfnum"}}, std::nullopt).rc, CMPI_RC_OK);
    // A first entry that starts with a non-ASCII letter is still a property name, unlike "4x",
    // which is treated as a malformed count and recorded.
    EXPECT_EQ(get(PropertyList{{"\xc3\xa9tat", "pf_bdf"}}, "mallory").rc, CMPI_RC_OK); // "état"
    EXPECT_EQ(broker_.enumerateInstances(class_path()).instances.size(), 1u);
    EXPECT_EQ(broker_.enumerateInstanceNames(class_path()).paths.size(), 1u);
    EXPECT_EQ(broker_.modifyInstance(gpu_path(kGpu)).rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(logged_lines().empty());
    EXPECT_TRUE(driver_events().empty());
}

TEST_F(Audit, AnAttemptOnAnUnknownGpuIsRecorded)
{
    FdCapture err(STDERR_FILENO);
    Options options;
    options.principal = "alice";
    // The address in the record comes from the request, since no GPU matches it.
    EXPECT_EQ(broker_.getInstance(gpu_path("09:00.0"), PropertyList{{"4"}}, options).rc,
              CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(logged_lines(),
              (std::vector<LoggedLine>{
                  {LOG_WARNING, "kelvora_cim: GetInstance: VF change by alice on 09:00.0 to 4: "
                                "not applied: no such GPU"}}));
}

// ModifyInstance writes the same record under its own name, and the same rule
// on principals holds before anything reaches the driver.
TEST_F(Audit, AModifyInstanceIsRecordedAndOnlyListedPrincipalsMayChange)
{
    setenv(kModifyEnv, "1", 1);
    setenv(kAllowedEnv, "alice", 1);
    const testbroker::NamedValues instance{{"vfnum", testbroker::Value::uint32(4)}};
    // The third case has a permitted principal but a list that does not start with vfnum. It is
    // refused before the driver is reached and still leaves a record.
    struct Case {
        const char *principal;
        PropertyList list;
        CMPIrc rc;
        bool request_9;
    } const cases[] = {
        {"alice", PropertyList{{"vfnum"}}, CMPI_RC_OK, true},
        {"mallory", PropertyList{{"vfnum"}}, CMPI_RC_ERR_ACCESS_DENIED, false},
        {"alice", PropertyList{{"pf_bdf"}}, CMPI_RC_ERR_NOT_SUPPORTED, false},
    };
    for (const Case &c : cases) {
        // Only the events are cleared per round. The log keeps growing, so the final comparison
        // also checks the order of the three records.
        host_.clear_events();
        Options options;
        options.principal = c.principal;
        EXPECT_EQ(broker_.modifyInstance(gpu_path(kGpu), instance, c.list, options).rc, c.rc)
            << c.principal;
        EXPECT_EQ(request_9_reached_the_driver(driver_events()), c.request_9) << c.principal;
    }
    const std::string modify = "ModifyInstance";
    EXPECT_EQ(
        logged_lines(),
        (std::vector<LoggedLine>{
            {LOG_NOTICE, audit_line("alice", "4", "accepted, the driver reports 2 VFs", modify)},
            {LOG_WARNING,
             audit_line("mallory", "4", "not applied: the principal may not change VF counts",
                        modify)},
            {LOG_WARNING,
             audit_line("alice", "4", "not applied: the property list does not name vfnum first",
                        modify)}}));
}
