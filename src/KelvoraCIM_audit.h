// Who may change a GPU's VF count, and the audit record of every attempt.
#ifndef KELVORA_CIM_AUDIT_H
#define KELVORA_CIM_AUDIT_H

#include <cmpidt.h>
#include <cmpift.h>

#include <cstdint>

namespace kelvora
{

// The user name the broker authenticated for this request (the context's
// CMPIPrincipal entry), or null when it gives none, an empty one or one that
// is not text.
const char *request_principal(const CMPIContext *ctx) noexcept;

// Whether `principal` (null: none) may change VF counts: with
// KELVORA_VF_CHANGE_PRINCIPALS set, only those it lists (comma-separated);
// unset, everyone.
bool may_change_vf_count(const char *principal) noexcept;

// The text a CMPI value holds (CMPI_chars or a string object), or null when
// it holds none.
const char *data_text(const CMPIData &data) noexcept;

// The operations that change VF counts, as the audit record names them.
enum class VfOperation { GetInstance, ModifyInstance };
const char *operation_name(VfOperation operation) noexcept;

enum class ChangeOutcome {
    Accepted,              // the driver took it and reported its new record
    AcceptedRefreshFailed, // the driver took it; re-reading the record failed
    NoKey,                 // the request path has no usable device_id
    NoSuchGpu,
    NotACount,     // what the client asked for is not a VF count
    NotNamedFirst, // ModifyInstance: the property list does not name vfnum first
    NotAllowed,    // the principal may not change VF counts
    BrokerFailed,  // the broker could not create the instance
    NoDevice,      // the GPU's device file could not be opened
    Refused,       // the driver refused the count
};

// Whether the driver took the change.
inline bool took_effect(ChangeOutcome outcome)
{
    return outcome == ChangeOutcome::Accepted || outcome == ChangeOutcome::AcceptedRefreshFailed;
}

// One syslog record per attempt: at LOG_NOTICE when the driver accepted the
// change, else at LOG_WARNING. `reported_vf_count` is the driver's count
// after an accepted change.
void audit_vf_change(VfOperation operation, const char *principal, const char *gpu,
                     const char *requested, ChangeOutcome outcome,
                     uint32_t reported_vf_count) noexcept;

} // namespace kelvora

#endif // KELVORA_CIM_AUDIT_H
