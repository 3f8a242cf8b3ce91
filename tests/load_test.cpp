// Loading the provider: record layout, discovery, the banner, the refused
// operations, queries and cleanup.
#include "provider_fixture.h"

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>

using testbroker::Outcome;
using vmgfxsim::DeviceConfig;
using vmgfxsim::Event;

// The driver fills these records as raw bytes, so each offset has to hold exactly. The sizes fit
// together: vfInfo starts at 90, and sixteen entries of 88 bytes end at 90 + 16 * 88 = 1498, the
// size of the whole record. vfCount at 78 and vfInfo at 90 are not multiples of four, so a changed
// packing would move them and fail here.
TEST(DriverRecordLayout, MatchesTheDriverByteForByte)
{
    EXPECT_EQ(sizeof(kelvora_vf_info_t), 88u);
    EXPECT_EQ(sizeof(kelvora_device_info_t), 1498u);
    EXPECT_EQ(sizeof(gpu_conf_t), 16u);
    EXPECT_EQ(offsetof(kelvora_device_info_t, pfBDF), 68u);
    EXPECT_EQ(offsetof(kelvora_device_info_t, vfCount), 78u);
    EXPECT_EQ(offsetof(kelvora_device_info_t, schedIntv), 82u);
    EXPECT_EQ(offsetof(kelvora_device_info_t, vfInfo), 90u);
    // Checks the stride as well as the field: 90 + 88 reaches the second entry, and funcID 64
    // bytes into it gives 242.
    EXPECT_EQ(offsetof(kelvora_device_info_t, vfInfo) + sizeof(kelvora_vf_info_t) +
                  offsetof(kelvora_vf_info_t, funcID),
              242u);
    EXPECT_EQ(offsetof(kelvora_vf_info_t, vfFBSize), 76u);
    EXPECT_EQ(offsetof(kelvora_vf_info_t, vfStatus), 84u);
}

// One discovery scenario: what each device file does, and what must follow.
struct DiscoveryCase {
    const char *name;
    // A device index with no pair here is left as the fixture set it up.
    std::vector<std::pair<int, DeviceConfig>> devices;
    std::vector<int> listed;     // device indexes, in list order
    // The load record is not part of this list; the test appends it, because it follows in every
    // case.
    std::vector<LoggedLine> log; // discovery's syslog lines, in order
    std::set<int> never_opened;  // device indexes
};

// The healthy device the two builders below start from, so each of them differs from it in a
// single fault.
DeviceConfig answering(const char *pf_bdf)
{
    DeviceConfig device;
    device.present = true;
    device.record = vmgfxsim::make_record(pf_bdf, 1);
    return device;
}

// The record behind the failing open is complete, so the open error alone must keep the device off
// the list.
DeviceConfig failing_open(int error)
{
    DeviceConfig device = answering("ff:00.0");
    device.open_errno = error;
    return device;
}

// Unlike failing_open, this device opens and then refuses the request for its record. Discovery
// treats the two differently: an open error skips one device, a refusal ends the probing.
DeviceConfig refusing_record()
{
    DeviceConfig device = answering("ee:00.0");
    device.refuse_get = true;
    return device;
}

// A refusal logs both lines, this one first and then kEnumFailed; the test compares the log in
// order.
const LoggedLine kRetrieveError{LOG_ERR, "Retrieve device_info error!"};
const LoggedLine kEnumFailed{LOG_ERR, "enum device failed"};

class Discovery : public ProviderTest, public ::testing::WithParamInterface<DiscoveryCase>
{
};

// Runs one scenario through a single factory call, then compares the list, the log and the driver
// events with the table row.
TEST_P(Discovery, ListsTheAnsweringGpusInProbeOrder)
{
    const DiscoveryCase &c = GetParam();
    // The devices must be in place before load(), because the probing happens inside the factory
    // call.
    for (const auto &[index, device] : c.devices)
        host_.set(index, device);

    // The banner is the same in every scenario, even when a refusal cuts discovery short.
    EXPECT_EQ(load(), kBanner);

    std::vector<std::string> expected;
    for (int index : c.listed)
        expected.push_back(device_path(index));
    EXPECT_EQ(listed_paths(), expected);
    // node_cnt is held against the expected length separately from the paths, so a counter that
    // drifts from the list is caught.
    EXPECT_EQ(device_list()->node_cnt, c.listed.size());
    std::vector<LoggedLine> log = c.log;
    // The load record comes after discovery's own lines and counts the listed devices. In
    // StopsAtTheFirstRefusal the log is the two errors and then load_record(1).
    log.push_back(load_record(c.listed.size()));
    EXPECT_EQ(logged_lines(), log);

    std::vector<Event> events = driver_events();
    // An empty set checks nothing, so this matters only for the scenario that stops early.
    for (int index : c.never_opened)
        EXPECT_FALSE(vmgfxsim::opened(events, index)) << device_path(index);
    for (const Event &event : events) {
        if (event.kind == Event::Open) {
            // Close-on-exec keeps a device descriptor from passing to a program that the broker
            // process executes.
            EXPECT_EQ(event.flags, O_RDWR | O_CLOEXEC) << event.path;
        }
    }
    // Holds for the refusal too: the early exit must still close the device it had opened.
    EXPECT_TRUE(vmgfxsim::all_closed(events));
}

// StopsAtTheFirstRefusal shows the difference between absent and refusing. Index 0 is listed,
// index 1 has no file and is passed over, and index 2 refuses its record, so 3 to 7 are never
// opened although 3 and 7 would answer. The generator at the end turns each name into part of the
// test name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Hosts, Discovery,
    ::testing::Values(DiscoveryCase{"NoDeviceFile", {}, {}, {}, {}},
                      DiscoveryCase{"OnlyVmgfx33And36",
                                    {{1, answering("01:00.0")}, {4, answering("04:00.0")}},
                                    {1, 4},
                                    {},
                                    {}},
                      DiscoveryCase{"StopsAtTheFirstRefusal",
                                    {{0, answering("00:00.0")},
                                     {2, refusing_record()},
                                     {3, answering("03:00.0")},
                                     {7, answering("07:00.0")}},
                                    {0},
                                    {kRetrieveError, kEnumFailed},
                                    {3, 4, 5, 6, 7}},
                      DiscoveryCase{"OpenErrorsAreAbsentDevices",
                                    {{0, failing_open(EACCES)},
                                     {1, answering("01:00.0")},
                                     {2, failing_open(EBUSY)}},
                                    {1},
                                    {},
                                    {}},
                      DiscoveryCase{"AllEight",
                                    {{0, answering("a0")},
                                     {1, answering("a1")},
                                     {2, answering("a2")},
                                     {3, answering("a3")},
                                     {4, answering("a4")},
                                     {5, answering("a5")},
                                     {6, answering("a6")},
                                     {7, answering("a7")}},
                                    {0, 1, 2, 3, 4, 5, 6, 7},
                                    {},
                                    {}}),
    [](const ::testing::TestParamInfo<DiscoveryCase> &info) { return info.param.name; });

// Under a broker that drops the console (sfcbd -d), the load record is what
// tells an operator that the provider loaded and what it found.
TEST_F(ProviderTest, EveryFactoryCallWritesOneLoadRecordAndTheBannerStaysAsItWas)
{
    EXPECT_EQ(load(), kBanner);
    // Finding no GPU is still reported: one record with the count 0.
    EXPECT_EQ(logged_lines(), std::vector<LoggedLine>{load_record(0)});
    broker_.cleanup(true);

    add_gpu(1, "01:00.0");
    add_gpu(6, "06:00.0");
    // Drops the record of the first load, so the comparison below sees only the next two factory
    // calls.
    clear_logged_lines();
    EXPECT_EQ(load(), kBanner);
    EXPECT_EQ(load(), kBanner); // again without a cleanup: a second factory call
    EXPECT_EQ(logged_lines(), (std::vector<LoggedLine>{load_record(2), load_record(2)}));
    // The syslog connection is shared by the whole process, so opening or closing it in the
    // provider would change it for the broker as well.
    EXPECT_EQ(log_opened_or_closed(), 0);
}

// Eight characters fill the address field and leave no room for a NUL. Reading it as an ordinary C
// string would run on into the bytes that follow, so the provider has to stop at the field's
// length.
TEST_F(ProviderTest, ARecordFilledToTheLastAddressByteIsReadAsEightCharacters)
{
    DeviceConfig device;
    device.present = true;
    device.record = vmgfxsim::make_record("0123456789", 2); // cut to the 8-byte field
    host_.set(0, device);
    load();

    Outcome names = broker_.enumerateInstanceNames(class_path());
    ASSERT_EQ(names.paths.size(), 1u);
    EXPECT_EQ(names.paths[0].keys.at(0).second.text, "01234567");
    // The name handed out by the enumeration must also work as a key for GetInstance.
    EXPECT_EQ(broker_.getInstance(gpu_path("01234567")).rc, CMPI_RC_OK);
}

TEST_F(ProviderTest, RefusesCreateModifyAndDeleteForAnyPath)
{
    add_gpu(0, "01:00.0");
    load();
    clear_logged_lines();
    // An existing GPU, an unknown one and a path without a key: the refusal must not depend on
    // looking up the path.
    for (const testbroker::Path &path : {gpu_path("01:00.0"), gpu_path("nope"), class_path()}) {
        // The braced list makes all three calls before the first outcome is checked.
        for (const Outcome &outcome : {broker_.createInstance(path), broker_.modifyInstance(path),
                                       broker_.deleteInstance(path)}) {
            EXPECT_EQ(outcome.rc, CMPI_RC_ERR_NOT_SUPPORTED);
            EXPECT_FALSE(outcome.has_msg);
            EXPECT_TRUE(outcome.paths.empty() && outcome.instances.empty());
            EXPECT_EQ(outcome.done_count, 0);
        }
    }
    EXPECT_TRUE(logged_lines().empty());
}

// A query is answered "not supported" with nothing in the result: sfcb then
// evaluates it over EnumerateInstances, while an empty success would be a
// query that finds no GPU. OpenPegasus never calls the provider for it.
class Query : public ProviderTest, public ::testing::WithParamInterface<testbroker::Flavor>
{
  protected:
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam() can already
    // choose the broker here.
    Query() : ProviderTest(GetParam()) {}
};

TEST_P(Query, IsNotSupportedAndReturnsNothing)
{
    add_gpu(0, "01:00.0");
    load();
    clear_logged_lines();
    Outcome outcome = broker_.execQuery(class_path(), "SELECT * FROM KELVORA_CIM", "WQL");
    EXPECT_EQ(outcome.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(outcome.has_msg);
    EXPECT_TRUE(outcome.paths.empty() && outcome.instances.empty() && outcome.data.empty());
    EXPECT_EQ(outcome.done_count, 0);
    std::vector<LoggedLine> expected;
    // Only the sfcb flavour reaches the provider, which then logs one line ending in 36
    // exclamation marks. Under Pegasus an empty log shows that the provider was not called.
    if (GetParam() == testbroker::Flavor::Sfcb)
        expected.push_back({LOG_INFO, "exit exec query" + std::string(36, '!')});
    EXPECT_EQ(logged_lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Brokers, Query,
                         ::testing::Values(testbroker::Flavor::Sfcb, testbroker::Flavor::Pegasus),
                         [](const ::testing::TestParamInfo<testbroker::Flavor> &info) {
                             return std::string(testbroker::flavor_name(info.param));
                         });

TEST_F(ProviderTest, CleanupReleasesTheListWhateverTerminatingSays)
{
    add_gpu(0, "01:00.0");
    add_gpu(5, "05:00.0");
    // Each value of terminating comes round twice, so a load after either kind of cleanup is
    // covered. A list that survived a cleanup would show up as a count above 2 or as a non-null
    // pointer.
    for (bool terminating : {false, true, false, true}) {
        load();
        ASSERT_EQ(device_list()->node_cnt, 2u);
        Outcome outcome = broker_.cleanup(terminating);
        EXPECT_EQ(outcome.rc, CMPI_RC_OK);
        EXPECT_FALSE(outcome.has_msg);
        EXPECT_EQ(device_list(), nullptr);
    }
}

TEST_F(ProviderTest, ALoadWithoutCleanupReplacesTheList)
{
    add_gpu(0, "01:00.0");
    load();
    add_gpu(3, "03:00.0");
    load(); // the old list must be released, not leaked (the sanitizer build checks)
    // Device 0 was found by both loads but must appear once; appending to the old list would name
    // it twice.
    EXPECT_EQ(listed_paths(), (std::vector<std::string>{device_path(0), device_path(3)}));
}

// Compares each table entry with the exported symbol of the same operation, so two swapped entries
// of matching type, which the compiler would accept, fail here.
TEST_F(ProviderTest, FactoryHandsOutTheFixedTable)
{
    load();
    CMPIInstanceMI *mi = broker_.mi();
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(mi->hdl, nullptr);
    EXPECT_EQ(mi->ft->ftVersion, 200);
    EXPECT_EQ(mi->ft->miVersion, 200);
    EXPECT_STREQ(mi->ft->miName, "instanceKelvoraCIM");
    EXPECT_EQ(reinterpret_cast<void *>(mi->ft->cleanup), exported("KelvoraCIMCleanup"));
    EXPECT_EQ(reinterpret_cast<void *>(mi->ft->enumerateInstanceNames),
              exported("KelvoraCIMEnumInstanceNames"));
    EXPECT_EQ(reinterpret_cast<void *>(mi->ft->enumerateInstances),
              exported("KelvoraCIMEnumInstances"));
    EXPECT_EQ(reinterpret_cast<void *>(mi->ft->getInstance), exported("KelvoraCIMGetInstance"));
    EXPECT_EQ(reinterpret_cast<void *>(mi->ft->createInstance),
              exported("KelvoraCIMCreateInstance"));
    EXPECT_EQ(reinterpret_cast<void *>(mi->ft->modifyInstance),
              exported("KelvoraCIMModifyInstance"));
    EXPECT_EQ(reinterpret_cast<void *>(mi->ft->deleteInstance),
              exported("KelvoraCIMDeleteInstance"));
    EXPECT_EQ(reinterpret_cast<void *>(mi->ft->execQuery), exported("KelvoraCIMExecQuery"));
}

// Calls the exported device functions directly to pin their return values: 0 for success, and
// separate codes for a refusal and an absent device where the caller needs to tell them apart.
TEST_F(ProviderTest, DeviceCallsReportTheirThreeOutcomes)
{
    using Retrieve = int (*)(kelvora_device_info_t *, const char *);
    using Submit = int (*)(kelvora_cim_dev_node_t *, int);
    using Update = int (*)(kelvora_cim_dev_node_t *);
    using Find = kelvora_cim_dev_node_t *(*)(kelvora_cim_dev_list_t *, const char *);
    add_gpu(0, "01:00.0", 1);
    add_gpu(1, "01:00.0", 2); // same address: lookup finds the first discovered
    host_.set(2, refusing_record());
    load();
    // The symbols arrive untyped, so the aliases above must match the provider's own signatures;
    // the compiler cannot check these casts.
    auto retrieve = reinterpret_cast<Retrieve>(exported("retrieve_device_info"));
    auto submit = reinterpret_cast<Submit>(exported("submit_vfnum_change"));
    auto update = reinterpret_cast<Update>(exported("update_node"));
    auto find = reinterpret_cast<Find>(exported("find_node_by_pf_bdf"));

    kelvora_device_info_t info;
    EXPECT_EQ(retrieve(&info, device_path(0).c_str()), 0);
    // Device 2 opens but refuses its record, giving -1; device 3 has no file at all, giving 1.
    EXPECT_EQ(retrieve(&info, device_path(2).c_str()), -1);
    EXPECT_EQ(retrieve(&info, device_path(3).c_str()), 1);

    kelvora_cim_dev_node_t *first = find(device_list(), "01:00.0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->dev_path, device_path(0));
    // A trailing blank and a shortened address both miss: the comparison covers the whole text.
    EXPECT_EQ(find(device_list(), "01:00.0 "), nullptr);
    EXPECT_EQ(find(device_list(), "01:00"), nullptr);

    // Leaves only the events of the next submit, so the request can be picked by its position.
    host_.clear_events();
    EXPECT_EQ(submit(first, 3), 0);
    std::vector<Event> events = driver_events();
    ASSERT_EQ(events.size(), 3u);
    // The request sits in the middle of the three events. Its argument is 16 bytes, the size of
    // gpu_conf_t, with the count 3 little-endian at the front and zeros after it.
    EXPECT_EQ(events[1].request, 9u);
    EXPECT_EQ(events[1].arg,
              (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    host_.remove(0); // the device file has gone
    kelvora_device_info_t before = first->dev_info;
    // An absent device gives -1 from submit but 1 from update, so callers cannot read the two
    // results alike.
    EXPECT_EQ(submit(first, 3), -1);
    EXPECT_EQ(update(first), 1);
    // A failed update must leave the node's last good record as it was, byte for byte.
    EXPECT_EQ(memcmp(&before, &first->dev_info, sizeof before), 0);
}

// The address uses hex letters so that case can differ; a key has to be spelled as the driver
// wrote it.
TEST_F(ProviderTest, FindIsCaseSensitive)
{
    add_gpu(0, "0a:00.f");
    load();
    EXPECT_EQ(broker_.getInstance(gpu_path("0A:00.F")).rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(broker_.getInstance(gpu_path("0a:00.f")).rc, CMPI_RC_OK);
}

// A key names a GPU only as the whole text of its address field: up to the
// field's first NUL, whatever bytes the driver left after it.
TEST_F(ProviderTest, GetInstanceFindsAGpuByItsWholeAddressOnly)
{
    add_gpu(0, "01:00.0");
    DeviceConfig device;
    device.present = true;
    device.record = vmgfxsim::make_record("02:00", 0);
    memcpy(device.record.pfBDF + 6, "xy", 2); // after the NUL at byte 5
    host_.set(1, device);
    device.record = vmgfxsim::make_record("0003:00.", 0); // all 8 bytes, no NUL
    host_.set(2, device);
    device.record = vmgfxsim::make_record("0c", 0);
    host_.set(3, device);
    load();

    const struct {
        const char *key;
        CMPIrc rc;
    } cases[] = {
        {"01:00.0", CMPI_RC_OK},
        {"01:00.", CMPI_RC_ERR_NOT_FOUND},
        {"01:00.0 ", CMPI_RC_ERR_NOT_FOUND},
        {"01:00.00", CMPI_RC_ERR_NOT_FOUND},
        {"", CMPI_RC_ERR_NOT_FOUND},
        {"02:00", CMPI_RC_OK},
        {"02:00xy", CMPI_RC_ERR_NOT_FOUND},
        {"02:00\x01", CMPI_RC_ERR_NOT_FOUND},
        {"0003:00.", CMPI_RC_OK},
        {"0003:00", CMPI_RC_ERR_NOT_FOUND},
        {"0003:00.0", CMPI_RC_ERR_NOT_FOUND},
        {"0c", CMPI_RC_OK},
        {"0", CMPI_RC_ERR_NOT_FOUND},
        {"0c:", CMPI_RC_ERR_NOT_FOUND},
    };
    for (const auto &c : cases) {
        Outcome outcome = broker_.getInstance(gpu_path(c.key));
        EXPECT_EQ(outcome.rc, c.rc) << c.key;
        if (c.rc == CMPI_RC_OK) {
            ASSERT_EQ(outcome.instances.size(), 1u) << c.key;
            EXPECT_EQ(outcome.instances[0].find("pf_bdf")->text, c.key);
        }
    }
}
