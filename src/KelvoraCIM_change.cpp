// A GPU's VF-count change, the one path that GetInstance and ModifyInstance
// share.
#include "KelvoraCIM_change.h"

#include "KelvoraCIM_settings.h"
#include "KelvoraCIM_text.h"
#include "drv_operation_lists.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvora
{

namespace
{

// --- GetInstance: a count as the first property-list entry -----------------

// A CIM name may also begin with any character from U+0080 on, whose UTF-8
// form starts with a byte of 0x80 or above.
bool starts_like_property_name(const char *text)
{
    const unsigned char c = static_cast<unsigned char>(text[0]);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

int digit_value(char c, unsigned base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// A whole non-negative integer in strtoul's base-0 syntax (decimal, 0x hex,
// leading-0 octal, optional '+', white space around it) that fits in the
// driver's signed 32-bit count. Width-independent, so every build agrees.
bool parse_vf_count(const char *text, int32_t *count)
{
    const char *p = text;
    while (kelvora::is_space(*p))
        ++p;
    if (*p == '+')
        ++p;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const char *digits = p;
    int64_t value = 0;
    for (int digit; (digit = digit_value(*p, base)) >= 0; ++p) {
        value = value * base + digit;
        if (value > INT32_MAX)
            return false;
    }
    if (p == digits)
        return false;
    while (kelvora::is_space(*p))
        ++p;
    if (*p != '\0')
        return false;
    *count = static_cast<int32_t>(value);
    return true;
}

// --- ModifyInstance: the instance's vfnum, named first in the list ----------

// CIM names compare case-insensitively; ASCII only, whatever the locale.
bool names_equal(const char *a, const char *b)
{
    for (; *a != '\0' && lower_ascii(*a) == lower_ascii(*b); ++a, ++b) {
    }
    return *a == '\0' && *b == '\0';
}

bool names_vfnum_first(const char **properties)
{
    return properties != nullptr && properties[0] != nullptr &&
           names_equal(properties[0], kPropertyVfNum);
}

CMPIData instance_property(const CMPIInstance *inst, const char *name)
{
    if (inst == nullptr || inst->ft == nullptr || inst->ft->getProperty == nullptr)
        return CMPIData{CMPI_null, CMPI_nullValue | CMPI_notFound, {}};
    CMPIStatus rc = {CMPI_RC_OK, nullptr};
    return inst->ft->getProperty(inst, name, &rc);
}

// sfcb's trial writes on a clone of the instance tell a misplaced vfnum from
// a sound one without reading it: a uint32 written over a string, array,
// date-time or reference is a type mismatch; an embedded instance takes every
// write, where a sound value, once a text replaced it, refuses a uint32.
enum class VfNumStorage { Sound, Misplaced, Untried };

CMPIrc write_vfnum(CMPIInstance *inst, const CMPIValue *value, CMPIType type)
{
    return inst->ft->setProperty(inst, kPropertyVfNum, value, type).rc;
}

// The trial writes, on a clone the caller releases.
VfNumStorage trial_writes(CMPIInstance *trial)
{
    if (trial->ft->setProperty == nullptr)
        return VfNumStorage::Untried;
    const CMPIUint32 count = 0;
    const auto *as_count = reinterpret_cast<const CMPIValue *>(&count);
    if (write_vfnum(trial, as_count, CMPI_uint32) != CMPI_RC_OK)
        return VfNumStorage::Misplaced;
    // For CMPI_chars the value is the text pointer itself.
    write_vfnum(trial, reinterpret_cast<const CMPIValue *>("x"), CMPI_chars);
    return write_vfnum(trial, as_count, CMPI_uint32) == CMPI_RC_ERR_TYPE_MISMATCH
               ? VfNumStorage::Sound
               : VfNumStorage::Misplaced;
}

VfNumStorage tried_on_clone(const CMPIInstance *inst)
{
    if (inst == nullptr || inst->ft == nullptr || inst->ft->clone == nullptr)
        return VfNumStorage::Untried;
    CMPIStatus rc = {CMPI_RC_OK, nullptr};
    CMPIInstance *trial = inst->ft->clone(inst, &rc);
    if (trial == nullptr || trial->ft == nullptr)
        return VfNumStorage::Untried;
    const VfNumStorage storage = trial_writes(trial);
    if (trial->ft->release != nullptr)
        trial->ft->release(trial);
    return storage;
}

// How the audit record shows a vfnum that is not an integer.
const char *shown_non_integer(const CMPIData &vfnum)
{
    if (data_text(vfnum) != nullptr)
        return data_text(vfnum);
    return (vfnum.state & (CMPI_nullValue | CMPI_notFound)) != 0 ? "(none)" : "(not a number)";
}

VfNumStorage vfnum_storage(const CMPIInstance *inst, ClientValues values)
{
    return values == ClientValues::MayBeMisplaced ? tried_on_clone(inst) : VfNumStorage::Sound;
}

// A value of any CMPI integer type: clients and brokers may hand the number
// over in another width or signedness than the class's uint32.
struct Integer {
    bool negative;
    uint64_t magnitude;
};

bool integer_of(const CMPIData &data, Integer *integer)
{
    if ((data.state & (CMPI_nullValue | CMPI_notFound | CMPI_badValue)) != 0)
        return false;
    int64_t sint = 0;
    switch (data.type) {
    case CMPI_uint8:
        *integer = {false, data.value.uint8};
        return true;
    case CMPI_uint16:
        *integer = {false, data.value.uint16};
        return true;
    case CMPI_uint32:
        *integer = {false, data.value.uint32};
        return true;
    case CMPI_uint64:
        *integer = {false, data.value.uint64};
        return true;
    case CMPI_sint8:
        sint = data.value.sint8;
        break;
    case CMPI_sint16:
        sint = data.value.sint16;
        break;
    case CMPI_sint32:
        sint = data.value.sint32;
        break;
    case CMPI_sint64:
        sint = data.value.sint64;
        break;
    default:
        return false;
    }
    // Negated in unsigned arithmetic, so INT64_MIN has a magnitude too.
    *integer = {sint < 0, sint < 0 ? 0 - static_cast<uint64_t>(sint) : static_cast<uint64_t>(sint)};
    return true;
}

// --- The change -------------------------------------------------------------

// Submits the change in the GPU's turn and, when the driver took it, re-reads
// the record; a failed re-read leaves the previous record in place.
ChangeResult apply_vf_count(ListPin &served, const GpuView &gpu, int32_t count)
{
    ChangeResult result{ChangeOutcome::Accepted};
    switch (change_vf_count(served, gpu, count, &result.reported_vf_count)) {
    case DeviceChange::Accepted:
        break;
    case DeviceChange::AcceptedRefreshFailed:
        result.outcome = ChangeOutcome::AcceptedRefreshFailed;
        break;
    case DeviceChange::NoDevice:
        result.outcome = ChangeOutcome::NoDevice;
        break;
    case DeviceChange::Refused:
        result.outcome = ChangeOutcome::Refused;
        break;
    case DeviceChange::Gone:
        result.outcome = ChangeOutcome::NoSuchGpu;
        break;
    }
    return result;
}

} // namespace

bool modify_changes_vf_count() noexcept
{
    SettingText value;
    read_setting(Setting::ModifyVfNum, &value);
    return value.get() != nullptr && strcmp(value.get(), "1") == 0;
}

// A management client routinely sends property names in the list; only a
// first entry that is a number asks for a change.
VfRequest VfRequest::from_property_list(const char **properties) noexcept
{
    VfRequest request;
    if (properties == nullptr || properties[0] == nullptr ||
        starts_like_property_name(properties[0]))
        return request;
    request.text_ = properties[0];
    request.kind_ = parse_vf_count(properties[0], &request.count_) ? VfRequestKind::Change
                                                                   : VfRequestKind::Refused;
    return request;
}

// The instance's "vfnum" is read whatever the list says, so that the audit
// record shows what the client sent; a misplaced one is never read. A broker
// that could not clone the instance for the trial writes leaves it unread too.
VfRequest VfRequest::from_modified_instance(const CMPIInstance *inst, const char **properties,
                                            ClientValues values) noexcept
{
    VfRequest request;
    request.kind_ = VfRequestKind::Refused;
    const VfNumStorage storage = vfnum_storage(inst, values);
    Integer integer{false, 0};
    bool is_integer = false;
    if (storage == VfNumStorage::Sound) {
        const CMPIData vfnum = instance_property(inst, kPropertyVfNum);
        is_integer = integer_of(vfnum, &integer);
        if (is_integer)
            snprintf(request.number_, sizeof request.number_, "%s%" PRIu64,
                     integer.negative ? "-" : "", integer.magnitude);
        else
            request.text_ = shown_non_integer(vfnum);
    } else {
        request.text_ = storage == VfNumStorage::Misplaced ? "(not a number)" : "(not read)";
    }
    if (!names_vfnum_first(properties)) {
        request.refusal_ = ChangeOutcome::NotNamedFirst;
    } else if (storage == VfNumStorage::Untried) {
        request.refusal_ = ChangeOutcome::BrokerFailed;
    } else if (is_integer && !integer.negative && integer.magnitude <= INT32_MAX) {
        request.kind_ = VfRequestKind::Change;
        request.count_ = static_cast<int32_t>(integer.magnitude);
    }
    return request;
}

ChangeOutcome VfChange::refuse(ChangeOutcome outcome) noexcept
{
    result_ = {outcome};
    return outcome;
}

bool VfChange::permitted() const noexcept
{
    return may_change_vf_count(principal_);
}

ChangeOutcome VfChange::submit(ListPin &served, const GpuView &gpu) noexcept
{
    result_ = apply_vf_count(served, gpu, request_.count());
    return result_.outcome;
}

} // namespace kelvora
