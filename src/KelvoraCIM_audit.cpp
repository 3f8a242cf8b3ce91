// Who may change a GPU's VF count, and the audit record of every attempt.
#include "KelvoraCIM_audit.h"

#include "KelvoraCIM_log.h"
#include "KelvoraCIM_settings.h"
#include "KelvoraCIM_text.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvora
{

namespace
{

// Decides from the request's principal and an environment list whether a VF change may go ahead,
// and turns the attempt's outcome into one syslog line. The principal is read from the broker's
// context through the same CMPI text conversion that other code uses for property values. The
// permission check and the record are separate calls: a refusal here logs nothing, so the caller
// has to pass the outcome on to the audit function. Texts are borrowed from the broker's objects,
// not copied, and no state is kept between calls.
constexpr const char *kPrincipalEntry = "CMPIPrincipal";

// Whether [begin, end), without the white space around it, is `name`.
bool trimmed_equals(const char *begin, const char *end, const char *name)
{
    while (begin < end && is_space(*begin))
        ++begin;
    while (end > begin && is_space(end[-1]))
        --end;
    // Equal lengths are required before the bytes are compared, so "root" does not match
    // "rootless". A blank entry, as in "a, ,b", matches nobody.
    size_t len = static_cast<size_t>(end - begin);
    return len > 0 && strlen(name) == len && memcmp(begin, name, len) == 0;
}

// Walks the comma-separated list in place. With "root, admin" the entries tried are "root" and "
// admin", whose space is trimmed; the comparison is case-sensitive.
bool listed(const char *list, const char *principal)
{
    for (const char *begin = list;; ++begin) {
        const char *end = strchr(begin, ',');
        if (end == nullptr)
            end = begin + strlen(begin);
        if (trimmed_equals(begin, end, principal))
            return true;
        if (*end == '\0')
            return false;
        // Leaves begin on the comma; the loop's own increment then steps past it.
        begin = end;
    }
}

const char *outcome_words(ChangeOutcome outcome)
{
    switch (outcome) {
    case ChangeOutcome::Accepted:
        return "accepted";
    case ChangeOutcome::AcceptedRefreshFailed:
        return "accepted, but re-reading the GPU's record failed";
    case ChangeOutcome::NoKey:
        return "not applied: the request names no GPU";
    case ChangeOutcome::NoSuchGpu:
        return "not applied: no such GPU";
    case ChangeOutcome::NotACount:
        return "not applied: not a VF count";
    case ChangeOutcome::NotNamedFirst:
        return "not applied: the property list does not name vfnum first";
    case ChangeOutcome::NotAllowed:
        return "not applied: the principal may not change VF counts";
    case ChangeOutcome::BrokerFailed:
        return "not applied: the broker could not create the instance";
    case ChangeOutcome::NoDevice:
        return "not applied: the GPU's device file could not be opened";
    case ChangeOutcome::Refused:
        return "not applied: the driver refused it";
    }
    // Reached only by a value outside the enumeration. Having no default case lets the compiler
    // warn when a new outcome lacks its words.
    return "not applied";
}

} // namespace

const char *data_text(const CMPIData &data) noexcept
{
    // The state is tested before the union is read, since a null, missing or bad value need not
    // hold a usable pointer.
    if ((data.state & (CMPI_nullValue | CMPI_notFound | CMPI_badValue)) != 0)
        return nullptr;
    if (data.type == CMPI_chars)
        return data.value.chars;
    // The text still belongs to the CMPI string object, so it must not be freed or used after that
    // object is gone.
    if (data.type == CMPI_string && data.value.string != nullptr &&
        data.value.string->ft != nullptr)
        return data.value.string->ft->getCharPtr(data.value.string, nullptr);
    return nullptr;
}

const char *operation_name(VfOperation operation) noexcept
{
    return operation == VfOperation::ModifyInstance ? "ModifyInstance" : "GetInstance";
}

const char *request_principal(const CMPIContext *ctx) noexcept
{
    if (ctx == nullptr || ctx->ft == nullptr || ctx->ft->getEntry == nullptr)
        return nullptr;
    CMPIStatus rc = {CMPI_RC_OK, nullptr};
    const char *text = data_text(ctx->ft->getEntry(ctx, kPrincipalEntry, &rc));
    // An empty name becomes null, so it counts as no principal in both the permission check and
    // the record.
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

bool may_change_vf_count(const char *principal) noexcept
{
    SettingText allowed;
    read_setting(Setting::ChangePrincipals, &allowed);
    if (allowed.get() == nullptr)
        return true;
    return principal != nullptr && listed(allowed.get(), principal);
}

void audit_vf_change(VfOperation operation, const char *principal, const char *gpu,
                     const char *requested, ChangeOutcome outcome,
                     uint32_t reported_vf_count) noexcept
{
    // These objects own any escaped text, so they have to live until the record is written.
    LoggedText who(principal != nullptr ? principal : "unknown");
    LoggedText where(gpu != nullptr ? gpu : "unknown");
    LoggedText count(requested);
    // The longest text, with a count of 4294967295, takes 43 characters and the terminator.
    char accepted[64];
    const char *words = outcome_words(outcome);
    if (outcome == ChangeOutcome::Accepted) {
        snprintf(accepted, sizeof accepted, "accepted, the driver reports %u VFs",
                 static_cast<unsigned>(reported_vf_count));
        words = accepted;
    }
    log_record(took_effect(outcome) ? LOG_NOTICE : LOG_WARNING,
               "kelvora_cim: %s: VF change by %s on %s to %s: %s", operation_name(operation),
               who.c_str(), where.c_str(), count.c_str(), words);
}

} // namespace kelvora
