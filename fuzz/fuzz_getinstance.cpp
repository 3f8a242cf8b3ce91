// GetInstance with an arbitrary key text and an arbitrary property list
// (absent, empty, or up to kMaxEntries entries of any bytes) against a fixed
// host. Each reply is checked against what the key and the first entry ask
// for; counts are judged by strtoul, the syntax the module promises.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.h"

using testbroker::Outcome;

namespace
{

constexpr int kMaxEntries = 6;
constexpr size_t kMaxTextLength = 24;
// The simulator appends every driver call to its log; empty it now and then.
constexpr unsigned kInputsPerLogClear = 512;

struct Gpu {
    int index;
    const char *pf_bdf;
    bool refuses_change;
};

// An 8-character address fills the record's field without a NUL.
constexpr Gpu kGpus[] = {
    {0, "3b:00.0", false},
    {2, "af:00.0", true},
    {5, "12:34.56", false},
};

const Gpu *gpu_with_key(const std::string &key)
{
    for (const Gpu &gpu : kGpus) {
        if (key == gpu.pf_bdf)
            return &gpu;
    }
    return nullptr;
}

enum class FirstEntry { AsksNothing, Count, Refused };

struct Reading {
    FirstEntry kind = FirstEntry::AsksNothing;
    int32_t count = 0;
};

// A whole non-negative number by strtoul's base-0 rules, white space allowed
// around it, at most INT32_MAX.
std::optional<int32_t> whole_count(const char *text)
{
    const char *start = text;
    while (isspace(static_cast<unsigned char>(*start)))
        ++start;
    if (*start == '-') // strtoul would negate; a count is never negative
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 0);
    if (end == text || errno == ERANGE || value > INT32_MAX)
        return std::nullopt;
    while (isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end != '\0')
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// An ASCII letter or '_', or the first byte of a UTF-8 character from U+0080 on.
bool looks_like_property_name(const char *text)
{
    unsigned char c = static_cast<unsigned char>(text[0]);
    return c >= 0x80 || isalpha(c) || c == '_';
}

Reading read_first_entry(const char *const *properties)
{
    Reading reading;
    if (properties == nullptr || properties[0] == nullptr ||
        looks_like_property_name(properties[0]))
        return reading;
    std::optional<int32_t> count = whole_count(properties[0]);
    reading.kind = count ? FirstEntry::Count : FirstEntry::Refused;
    reading.count = count.value_or(0);
    return reading;
}

CMPIrc expected_rc(const Gpu *gpu, const Reading &reading)
{
    if (gpu == nullptr)
        return CMPI_RC_ERR_NOT_FOUND;
    if (reading.kind == FirstEntry::Refused)
        return CMPI_RC_ERR_INVALID_PARAMETER;
    if (reading.kind == FirstEntry::Count && gpu->refuses_change)
        return CMPI_RC_ERR_FAILED;
    return CMPI_RC_OK;
}

void check_reply(const Outcome &outcome, const std::string &key, const Reading &reading)
{
    const Gpu *gpu = gpu_with_key(key);
    FUZZ_REQUIRE(outcome.rc == CMPI_RC_OK || outcome.rc == CMPI_RC_ERR_FAILED ||
                 outcome.rc == CMPI_RC_ERR_INVALID_PARAMETER ||
                 outcome.rc == CMPI_RC_ERR_NOT_FOUND);
    FUZZ_REQUIRE(outcome.rc == expected_rc(gpu, reading));
    FUZZ_REQUIRE(outcome.paths.empty() && outcome.data.empty());
    if (outcome.rc != CMPI_RC_OK) {
        FUZZ_REQUIRE(outcome.instances.empty());
        FUZZ_REQUIRE(outcome.done_count == 0);
        return;
    }
    FUZZ_REQUIRE(outcome.instances.size() == 1);
    FUZZ_REQUIRE(outcome.done_count == 1);
    const testbroker::Instance &inst = outcome.instances[0];
    const testbroker::Value *id = inst.path.key("device_id");
    FUZZ_REQUIRE(id != nullptr && id->is_text() && id->text == key);
    const testbroker::Value *pf_bdf = inst.find("pf_bdf");
    FUZZ_REQUIRE(pf_bdf != nullptr && pf_bdf->is_text() && pf_bdf->text == key);
    const testbroker::Value *vfnum = inst.find("vfnum");
    const CMPIUint32 asked = reading.kind == FirstEntry::Count ? reading.count : 0;
    FUZZ_REQUIRE(vfnum != nullptr && vfnum->type == CMPI_uint32 && vfnum->uint == asked);
}

void set_up_host()
{
    vmgfxsim::Host &host = fuzzsupport::simulated_host();
    for (const Gpu &gpu : kGpus) {
        vmgfxsim::DeviceConfig device =
            vmgfxsim::present_device(vmgfxsim::make_record(gpu.pf_bdf, 1));
        device.refuse_set = gpu.refuses_change;
        host.set(gpu.index, device);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_up_host();
    fuzzsupport::load_module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static unsigned inputs = 0;
    FuzzedDataProvider input(data, size);
    // Embedded NULs stay in the strings; the broker hands the module C texts.
    const std::string key_bytes = input.ConsumeRandomLengthString(kMaxTextLength);
    const int entry_count = input.ConsumeIntegralInRange<int>(-1, kMaxEntries); // -1: no list
    std::vector<std::string> entries;
    for (int i = 0; i < entry_count; ++i)
        entries.push_back(input.ConsumeRandomLengthString(kMaxTextLength));

    std::vector<const char *> list;
    for (const std::string &entry : entries)
        list.push_back(entry.c_str());
    list.push_back(nullptr);
    const char **properties = entry_count < 0 ? nullptr : list.data();

    const Reading reading = read_first_entry(properties);
    Outcome outcome =
        fuzzsupport::broker().getInstanceRaw(fuzzsupport::gpu_path(key_bytes), properties);
    check_reply(outcome, std::string(key_bytes.c_str()), reading);

    if (++inputs % kInputsPerLogClear == 0)
        fuzzsupport::simulated_host().clear_events();
    return 0;
}
