// Discovery and enumeration with arbitrary driver behaviour on each of the
// eight device paths: absent or present, open failing, request 8 refused,
// and a record whose bytes (pfBDF without NUL included) come from the input.
// Every input loads the module afresh, enumerates names and instances (with
// and without a property list) and cleans up.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

#include "drv_operation.h"

using testbroker::Outcome;
using testbroker::PropertyList;
using vmgfxsim::DeviceConfig;

namespace
{

constexpr int kDevices = KELVORA_DEVICE_COUNT;
constexpr int kOpenErrors[] = {0, 0, EACCES, EBUSY};

// A patch of input bytes over a plausible record: a short input still
// reaches pfBDF and vfCount, a long one can replace all 1498 bytes.
kelvora_device_info_t record_from(FuzzedDataProvider &input, int index)
{
    kelvora_device_info_t record =
        vmgfxsim::make_record("0" + std::to_string(index) + ":00.0", index);
    auto *bytes = reinterpret_cast<uint8_t *>(&record);
    const size_t length = input.ConsumeIntegralInRange<size_t>(0, sizeof record);
    const std::vector<uint8_t> patch = input.ConsumeBytes<uint8_t>(length);
    const size_t offset = input.ConsumeIntegralInRange<size_t>(0, sizeof record - patch.size());
    if (!patch.empty())
        memcpy(bytes + offset, patch.data(), patch.size());
    return record;
}

DeviceConfig device_from(FuzzedDataProvider &input, int index)
{
    const auto behaviour = input.ConsumeIntegral<uint8_t>();
    DeviceConfig device;
    device.present = (behaviour & 3) != 0;
    device.open_errno = kOpenErrors[(behaviour >> 2) & 3];
    device.refuse_get = ((behaviour >> 4) & 3) == 3;
    device.record = record_from(input, index);
    return device;
}

std::string key_text(const kelvora_device_info_t &record)
{
    return std::string(record.pfBDF, strnlen(record.pfBDF, sizeof record.pfBDF));
}

// The records the module must serve, in probing order: every device that
// opens and answers, up to the first one that refuses to answer. Where two
// device files name one address, only the record read later is served (the
// discovery reads them in probing order), so no key is listed twice.
std::vector<kelvora_device_info_t> served_records(const std::vector<DeviceConfig> &devices)
{
    std::vector<kelvora_device_info_t> answered;
    for (const DeviceConfig &device : devices) {
        if (!device.present || device.open_errno != 0)
            continue;
        if (device.refuse_get)
            break;
        answered.push_back(device.record);
    }
    std::vector<kelvora_device_info_t> served;
    for (auto record = answered.begin(); record != answered.end(); ++record) {
        const std::string key = key_text(*record);
        const bool named_later =
            std::any_of(record + 1, answered.end(),
                        [&](const kelvora_device_info_t &later) { return key_text(later) == key; });
        if (!named_later)
            served.push_back(*record);
    }
    return served;
}

PropertyList property_list_from(FuzzedDataProvider &input)
{
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return std::vector<std::string>{"vfnum"};
    case 1:
        return std::vector<std::string>{"pf_bdf"};
    case 2:
        return std::vector<std::string>{};
    default:
        return std::vector<std::string>{input.ConsumeRandomLengthString(16)};
    }
}

void check_path(const testbroker::Path &path, const kelvora_device_info_t &record)
{
    FUZZ_REQUIRE(path.ns == fuzzsupport::kNamespace && path.classname == fuzzsupport::kClass);
    FUZZ_REQUIRE(path.keys.size() == 1);
    const testbroker::Value *id = path.key("device_id");
    FUZZ_REQUIRE(id != nullptr && id->is_text());
    FUZZ_REQUIRE(id->text.size() <= KELVORA_BDF_SIZE && id->text == key_text(record));
}

void check_names(const Outcome &outcome, const std::vector<kelvora_device_info_t> &served)
{
    FUZZ_REQUIRE(outcome.rc == CMPI_RC_OK && outcome.done_count == 1);
    FUZZ_REQUIRE(outcome.paths.size() <= kDevices && outcome.paths.size() == served.size());
    FUZZ_REQUIRE(outcome.instances.empty());
    for (size_t i = 0; i < served.size(); ++i)
        check_path(outcome.paths[i], served[i]);
}

// Without a list every property is there; with one, whatever survived the
// broker's filter still carries the record's value.
void check_instances(const Outcome &outcome, const std::vector<kelvora_device_info_t> &served,
                     bool filtered)
{
    FUZZ_REQUIRE(outcome.rc == CMPI_RC_OK && outcome.done_count == 1);
    FUZZ_REQUIRE(outcome.instances.size() == served.size() && outcome.paths.empty());
    for (size_t i = 0; i < served.size(); ++i) {
        const testbroker::Instance &inst = outcome.instances[i];
        check_path(inst.path, served[i]);
        const testbroker::Value *pf_bdf = inst.find("pf_bdf");
        const testbroker::Value *vfnum = inst.find("vfnum");
        FUZZ_REQUIRE(filtered || (pf_bdf != nullptr && vfnum != nullptr));
        FUZZ_REQUIRE(pf_bdf == nullptr || pf_bdf->text == key_text(served[i]));
        uint32_t vf_count = 0;
        memcpy(&vf_count, &served[i].vfCount, sizeof vf_count); // packed field
        FUZZ_REQUIRE(vfnum == nullptr || (vfnum->type == CMPI_uint32 && vfnum->uint == vf_count));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzsupport::simulated_host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Most mutations touch one device: only changed ones are written again.
    static DeviceConfig on_host[kDevices];
    FuzzedDataProvider input(data, size);
    vmgfxsim::Host &host = fuzzsupport::simulated_host();
    std::vector<DeviceConfig> devices;
    for (int index = 0; index < kDevices; ++index) {
        devices.push_back(device_from(input, index));
        if (devices.back() != on_host[index]) {
            host.set(index, devices.back());
            on_host[index] = devices.back();
        }
    }
    const PropertyList properties = property_list_from(input);
    const std::vector<kelvora_device_info_t> served = served_records(devices);

    testbroker::Broker &broker = fuzzsupport::broker();
    fuzzsupport::load_module();
    check_names(broker.enumerateInstanceNames(fuzzsupport::class_path()), served);
    check_instances(broker.enumerateInstances(fuzzsupport::class_path()), served, false);
    check_instances(broker.enumerateInstances(fuzzsupport::class_path(), properties), served, true);
    FUZZ_REQUIRE(broker.cleanup(true).rc == CMPI_RC_OK);

    FUZZ_REQUIRE(vmgfxsim::all_closed(host.events()));
    host.clear_events();
    return 0;
}
