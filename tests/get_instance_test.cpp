// GetInstance by key, and the VF-count change carried in its property list.
#include "provider_fixture.h"

#include <fcntl.h>

#include <climits>

using testbroker::Options;
using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;

namespace
{

// SetUp adds this GPU with index 3 and a VF count of 2; enumerations list it second.
const std::string kGpu = "3b:00.0";

// Builds the expected argument of request 9: the count in the first four bytes in host order,
// zeros after it. On a little-endian host 8 gives 8, 0, 0, 0 and then zeros up to
// sizeof(gpu_conf_t).
std::vector<uint8_t> conf_bytes(int32_t num)
{
    std::vector<uint8_t> bytes(sizeof(gpu_conf_t), 0);
    memcpy(bytes.data(), &num, sizeof num);
    return bytes;
}

// The requests that reached the driver, as (request, argument) pairs.
std::vector<unsigned long> request_numbers(const std::vector<Event> &events)
{
    std::vector<unsigned long> numbers;
    for (const Event &event : events) {
        if (event.kind == Event::Ioctl)
            numbers.push_back(event.request);
    }
    return numbers;
}

} // namespace

// Two GPUs with different counts, 1 and 2, and a gap between indexes 0 and 3, so a reply or
// request meant for the wrong GPU shows up in the checks.
class GetInstance : public ProviderTest
{
  protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        add_gpu(0, "00:02.0", 1);
        add_gpu(3, kGpu, 2);
        load();
        // Loading probes the devices; dropping those events lets a test expect an empty or exact
        // event list from its own call alone.
        host_.clear_events();
    }

    // Without an argument no property list is sent at all (nullopt), which is a different request
    // from a list with no entries.
    Outcome get(const PropertyList &properties = std::nullopt, const Options &faults = {})
    {
        return broker_.getInstance(gpu_path(kGpu), properties, faults);
    }

    CMPIUint32 enumerated_vf_count()
    {
        Outcome all = broker_.enumerateInstances(class_path());
        EXPECT_EQ(all.instances.size(), 2u);
        // EXPECT_EQ above does not stop the helper, so at() throws rather than reading past the
        // end if the second instance is absent.
        return all.instances.at(1).find("vfnum")->uint;
    }
};

TEST_F(GetInstance, AListedKeyGivesItsInstanceWithoutAskingTheDriver)
{
    FdCapture err(STDERR_FILENO);
    Outcome outcome = get();
    EXPECT_EQ(outcome.rc, CMPI_RC_OK);
    EXPECT_FALSE(outcome.has_msg);
    EXPECT_EQ(outcome.done_count, 1);
    ASSERT_EQ(outcome.instances.size(), 1u);
    const testbroker::Instance &inst = outcome.instances[0];
    EXPECT_EQ(inst.path.ns, kNamespace);
    EXPECT_EQ(inst.path.classname, kClass);
    EXPECT_EQ(inst.path.keys.at(0).second.text, kGpu);
    EXPECT_EQ(inst.find("pf_bdf")->text, kGpu);
    EXPECT_EQ(inst.find("vfnum")->type, CMPI_uint32);
    // No count was applied by this call, so the reply says 0 although the record read at load
    // holds 2.
    EXPECT_EQ(inst.find("vfnum")->uint, 0u);
    EXPECT_TRUE(driver_events().empty());
    EXPECT_EQ(err.text(), ""); // no debugger hook here
}

TEST_F(GetInstance, AnUnknownKeyIsNotFound)
{
    FdCapture err(STDERR_FILENO);
    // The entry asks for a count of 4, so the empty event list below also shows that the key is
    // looked up before any change is sent.
    Outcome outcome = broker_.getInstance(gpu_path("3b:00.1"), PropertyList{{"4"}});
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_FALSE(outcome.has_msg);
    EXPECT_TRUE(outcome.instances.empty());
    EXPECT_EQ(outcome.done_count, 0);
    EXPECT_EQ(err.text(), "kelvora_cim: GetInstance: device_id:  3b:00.1 not found!\n");
    EXPECT_TRUE(driver_events().empty());
}

TEST_F(GetInstance, ARequestPathWithoutAUsableKeyIsAnInvalidParameter)
{
    testbroker::Path no_key = class_path();
    testbroker::Path numeric_key = class_path();
    numeric_key.keys.emplace_back("device_id", testbroker::Value::uint32(7));
    testbroker::Path other_key = class_path();
    other_key.keys.emplace_back("DeviceID", testbroker::Value::chars(kGpu));
    // Here the key has the right name and type, but the broker hands over a string without text.
    Options textless;
    textless.key_string_without_text = true;
    for (const auto &[path, faults] :
         {std::pair{no_key, Options{}}, std::pair{numeric_key, Options{}},
          std::pair{other_key, Options{}}, std::pair{gpu_path(kGpu), textless}}) {
        Outcome outcome = broker_.getInstance(path, std::nullopt, faults);
        EXPECT_EQ(outcome.rc, CMPI_RC_ERR_INVALID_PARAMETER) << path.to_string();
        EXPECT_TRUE(outcome.instances.empty());
        EXPECT_EQ(outcome.done_count, 0);
    }
    EXPECT_TRUE(driver_events().empty());
}

// Request 9 sets the count and request 8 reads the record back, each on its own open and close of
// the device file. The later enumeration reports 4 because that second read replaced the stored
// record.
TEST_F(GetInstance, ANumberAsksTheDriverAndTheRecordIsReadAgain)
{
    Outcome outcome = get(PropertyList{{"4", "ignored"}});
    EXPECT_EQ(outcome.rc, CMPI_RC_OK);
    ASSERT_EQ(outcome.instances.size(), 1u);
    EXPECT_EQ(outcome.instances[0].find("vfnum")->uint, 4u);
    EXPECT_EQ(outcome.instances[0].find("pf_bdf")->text, kGpu); // all properties returned

    std::vector<Event> events = driver_events();
    ASSERT_EQ(events.size(), 6u);
    const std::string path = device_path(3);
    const Event::Kind kinds[] = {Event::Open, Event::Ioctl, Event::Close,
                                 Event::Open, Event::Ioctl, Event::Close};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, kinds[i]) << i;
        EXPECT_EQ(events[i].path, path) << i;
    }
    EXPECT_EQ(events[0].flags, O_RDWR | O_CLOEXEC);
    EXPECT_EQ(events[1].request, 9u);
    EXPECT_EQ(events[1].arg,
              (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(events[4].request, 8u);
    EXPECT_EQ(enumerated_vf_count(), 4u);
}

TEST_F(GetInstance, TheReplyReportsTheAppliedCountAndEnumerationsTheDriversCount)
{
    // The driver accepts 4 but its record then says 2: the reply echoes the applied 4, while
    // enumerations use the record read back.
    change_gpu(3, [](DeviceConfig &d) { d.report_count = 2; });
    EXPECT_EQ(get(PropertyList{{"4"}}).instances.at(0).find("vfnum")->uint, 4u);
    EXPECT_EQ(enumerated_vf_count(), 2u);
}

// What the first property-list entry asks of the driver.
struct EntryCase {
    const char *entry;
    CMPIrc rc;
    int32_t sent; // -1: no request 9
};

class FirstEntry : public GetInstance, public ::testing::WithParamInterface<EntryCase>
{
};

TEST_P(FirstEntry, IsAPropertyNameAWholeCountOrRefused)
{
    const EntryCase &c = GetParam();
    Outcome outcome = get(PropertyList{{c.entry}});
    EXPECT_EQ(outcome.rc, c.rc) << '"' << c.entry << '"';
    std::vector<Event> events = driver_events();
    if (c.rc != CMPI_RC_OK) {
        EXPECT_TRUE(outcome.instances.empty());
        EXPECT_EQ(outcome.done_count, 0);
        EXPECT_TRUE(outcome.has_msg);
        EXPECT_TRUE(events.empty());
        return;
    }
    ASSERT_EQ(outcome.instances.size(), 1u);
    CMPIUint32 reported = outcome.instances[0].find("vfnum")->uint;
    if (c.sent < 0) {
        EXPECT_EQ(reported, 0u);
        EXPECT_TRUE(events.empty());
        return;
    }
    EXPECT_EQ(reported, static_cast<CMPIUint32>(c.sent));
    // Two requests found means at least two events, so events[1] is in range; it is the set
    // request, as events[0] is the open.
    ASSERT_EQ(request_numbers(events), (std::vector<unsigned long>{9, 8}));
    EXPECT_EQ(events[1].arg, conf_bytes(c.sent));
}

// strtoul alone would let several of these through. It stops at the 8 in "08" and at the x in
// "0x", returning 0 with a tail left over, and it accepts "-1" by wrapping it round. "2147483648"
// is one past INT32_MAX, and "4294967296" would turn into 0 if cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Entries, FirstEntry,
    ::testing::Values(
        // counts in strtoul's base-0 syntax
        EntryCase{"4", CMPI_RC_OK, 4}, EntryCase{"0x10", CMPI_RC_OK, 16},
        EntryCase{"0X1f", CMPI_RC_OK, 31}, EntryCase{"010", CMPI_RC_OK, 8},
        EntryCase{" 7", CMPI_RC_OK, 7}, EntryCase{"7\t\n", CMPI_RC_OK, 7},
        EntryCase{"+5", CMPI_RC_OK, 5}, EntryCase{"0", CMPI_RC_OK, 0},
        EntryCase{"00", CMPI_RC_OK, 0}, EntryCase{"2147483647", CMPI_RC_OK, INT32_MAX},
        EntryCase{"0x7fffffff", CMPI_RC_OK, INT32_MAX},
        // property names ask for nothing
        EntryCase{"vfnum", CMPI_RC_OK, -1}, EntryCase{"pf_bdf", CMPI_RC_OK, -1},
        EntryCase{"_private", CMPI_RC_OK, -1}, EntryCase{"Device9", CMPI_RC_OK, -1},
        // a CIM name may begin with a character from U+0080 on
        EntryCase{"\xc3\xa9tat", CMPI_RC_OK, -1}, EntryCase{"\xc2\x80", CMPI_RC_OK, -1},
        EntryCase{"\xef\xbf\xaf", CMPI_RC_OK, -1},
        // anything else is refused before the driver sees it
        EntryCase{"-1", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"-0", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"99999999999", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"2147483648", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"4294967296", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"4abc", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"0x", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"08", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"4 4", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"++4", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{"  ", CMPI_RC_ERR_INVALID_PARAMETER, -1},
        EntryCase{" vfnum", CMPI_RC_ERR_INVALID_PARAMETER, -1}),
    [](const ::testing::TestParamInfo<EntryCase> &info) {
        // The index keeps names unique, which GoogleTest requires: in the C locale the two spaces
        // and "\xc2\x80" would both become "__". For "0x10", the second value, the name is
        // "1_0x10".
        std::string name = std::to_string(info.index) + "_";
        // isalnum is undefined for negative values other than EOF, which bytes from 0x80 on can be
        // where char is signed, hence the cast.
        for (const char *c = info.param.entry; *c != '\0'; ++c)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(GetInstance, AnEmptyPropertyListAsksForNothing)
{
    Outcome outcome = get(PropertyList{std::vector<std::string>{}});
    EXPECT_EQ(outcome.rc, CMPI_RC_OK);
    EXPECT_EQ(outcome.instances.at(0).find("vfnum")->uint, 0u);
    EXPECT_TRUE(driver_events().empty());
}

TEST_F(GetInstance, ARefusedChangeIsAFailureAndLeavesTheRecord)
{
    struct Case {
        const char *name;
        void (*fault)(DeviceConfig &);
    };
    const Case cases[] = {
        {"driver refuses", [](DeviceConfig &d) { d.refuse_set = true; }},
        {"file can't be opened", [](DeviceConfig &d) { d.open_errno = EACCES; }},
        {"file gone", [](DeviceConfig &d) { d.present = false; }},
    };
    for (const Case &c : cases) {
        // Each case starts from the saved healthy settings, put back below before the enumeration,
        // so the faults don't add up.
        DeviceConfig saved = host_.get(3);
        change_gpu(3, c.fault);
        host_.clear_events();
        Outcome outcome = get(PropertyList{{"4"}});
        EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED) << c.name;
        EXPECT_TRUE(outcome.has_msg) << c.name;
        EXPECT_TRUE(outcome.instances.empty()) << c.name;
        EXPECT_EQ(outcome.done_count, 0) << c.name;
        // No request at all passes too, as when the device file can't be opened; after a refused
        // set, request 9 is the only one allowed.
        for (unsigned long request : request_numbers(driver_events()))
            EXPECT_EQ(request, 9u) << c.name; // never a refresh
        host_.set(3, saved);
        EXPECT_EQ(enumerated_vf_count(), 2u) << c.name;
    }
}

TEST_F(GetInstance, AFailedRefreshKeepsThePreviousRecord)
{
    change_gpu(3, [](DeviceConfig &d) { d.refuse_get = true; });
    Outcome outcome = get(PropertyList{{"6"}});
    // The set has taken effect by the time the read is refused, so the call still succeeds and
    // replies with 6, while enumerations stay at the old record's 2.
    EXPECT_EQ(outcome.rc, CMPI_RC_OK);
    EXPECT_EQ(outcome.instances.at(0).find("vfnum")->uint, 6u);
    EXPECT_EQ(request_numbers(driver_events()), (std::vector<unsigned long>{9, 8}));

    Outcome all = broker_.enumerateInstances(class_path());
    ASSERT_EQ(all.instances.size(), 2u);
    EXPECT_EQ(all.instances[1].find("pf_bdf")->text, kGpu); // not the driver's garbage
    EXPECT_EQ(all.instances[1].find("vfnum")->uint, 2u);
}

TEST_F(GetInstance, AnObjectTheBrokerCannotCreateFailsBeforeAnyChange)
{
    // Each fault set breaks one kind of creation, the path or the instance. Both have to be built
    // before request 9 goes out, or a call answered with a failure would have changed the GPU.
    Options no_path;
    no_path.fail_new_object_path_at = 0;
    Options no_instance;
    no_instance.fail_new_instance_at = 0;
    for (const Options &faults : {no_path, no_instance}) {
        Outcome outcome = get(PropertyList{{"4"}}, faults);
        EXPECT_EQ(outcome.rc, CMPI_RC_ERR_FAILED);
        EXPECT_TRUE(outcome.instances.empty());
        EXPECT_EQ(outcome.done_count, 0);
    }
    EXPECT_TRUE(driver_events().empty());
}
