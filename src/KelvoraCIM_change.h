// A GPU's VF-count change, the one path that GetInstance and ModifyInstance
// share: what the request asks for, who may ask, the change itself in the
// GPU's turn, and the audit record of every attempt.
#ifndef KELVORA_CIM_CHANGE_H
#define KELVORA_CIM_CHANGE_H

#include "KelvoraCIM_audit.h"
#include "drv_operation_lists.h"

#include <cmpidt.h>
#include <cmpift.h>

#include <cstdint>

namespace kelvora
{

constexpr const char *kPropertyVfNum = "vfnum";

// With KELVORA_MODIFY_VFNUM exactly "1", ModifyInstance changes VF counts;
// read on every request, so a host can turn it off without a reload.
bool modify_changes_vf_count() noexcept;

// How the broker keeps the values of a client's instance. sfcb keeps each
// under the type the client sent, so that where the class says uint32 a
// string, array, date-time, reference or embedded instance sits as a pointer
// in the wrong place, and reading it crashes the provider's process inside
// the broker.
enum class ClientValues {
    ClassTyped,     // OpenPegasus: reading any property is safe
    MayBeMisplaced, // sfcb, and any broker not known: vfnum is tried on a
                    // clone before it is read
};

enum class VfRequestKind {
    None,    // a plain GetInstance: no change asked for, no audit record
    Change,  // count() VFs
    Refused, // asked in a way the provider refuses: refusal() says which
};

// What a request asks of a GPU's VF count, as read from the client.
class VfRequest
{
  public:
    // GetInstance: a first property-list entry that is a number asks for that
    // count; one that is a property name asks for nothing.
    static VfRequest from_property_list(const char **properties) noexcept;
    // ModifyInstance: the instance's "vfnum", and only when the property
    // list names "vfnum" first. That list is the client's statement of what
    // it modifies; an instance read back whole with GetInstance carries a
    // "vfnum" of 0, which must never become a change. A misplaced vfnum is
    // never read: it is not a count.
    static VfRequest from_modified_instance(const CMPIInstance *inst, const char **properties,
                                            ClientValues values) noexcept;

    VfRequestKind kind() const { return kind_; }
    int32_t count() const { return count_; }
    ChangeOutcome refusal() const { return refusal_; }
    // The requested count as the audit record shows it: the client's text,
    // or the number the instance held.
    const char *shown() const { return text_ != nullptr ? text_ : number_; }

  private:
    VfRequestKind kind_ = VfRequestKind::None;
    int32_t count_ = 0;
    ChangeOutcome refusal_ = ChangeOutcome::NotACount;
    const char *text_ = nullptr;
    char number_[24] = {}; // a 64-bit integer in decimal, sign included
};

struct ChangeResult {
    ChangeOutcome outcome;
    uint32_t reported_vf_count = 0;
};

// One attempt to change a GPU's VF count. It writes one audit record when it
// ends, whatever became of it; a plain GetInstance asks for nothing and gets
// no record.
class VfChange
{
  public:
    // `gpu` is the request's key text (null: none). The attempt refers to
    // `request`, which must outlive it. Defined here, so that a plain
    // GetInstance, which asks for nothing, costs its caller two tests.
    VfChange(VfOperation operation, const CMPIContext *ctx, const char *gpu,
             const VfRequest &request) noexcept
        : operation_(operation), request_(request), gpu_(gpu),
          principal_(request.kind() == VfRequestKind::None ? nullptr : request_principal(ctx))
    {
    }
    VfChange(VfOperation, const CMPIContext *, const char *, const VfRequest &&) = delete;
    ~VfChange()
    {
        if (request_.kind() != VfRequestKind::None)
            audit_vf_change(operation_, principal_, gpu_, request_.shown(), result_.outcome,
                            result_.reported_vf_count);
    }
    VfChange(const VfChange &) = delete;
    VfChange &operator=(const VfChange &) = delete;

    VfOperation operation() const { return operation_; }
    // What has become of the attempt so far.
    ChangeOutcome outcome() const { return result_.outcome; }

    // Ends the attempt with a refusal the caller found before the change (no
    // key, no such GPU, a request that is not a change); returns it.
    ChangeOutcome refuse(ChangeOutcome outcome) noexcept;

    // The rest of the path, in order: the rule on principals, `ready` (where
    // GetInstance builds its reply, so that a broker that cannot create it
    // changes nothing; false: BrokerFailed), then request 9 and the refresh
    // in the GPU's turn. `gpu` was found through `served`, which the change
    // leaves while it waits for the turn (see change_vf_count).
    template <typename Ready>
    ChangeOutcome apply(ListPin &served, const GpuView &gpu, Ready &&ready)
    {
        if (!permitted())
            return refuse(ChangeOutcome::NotAllowed);
        if (!ready())
            return refuse(ChangeOutcome::BrokerFailed);
        return submit(served, gpu);
    }

  private:
    bool permitted() const noexcept;
    ChangeOutcome submit(ListPin &served, const GpuView &gpu) noexcept;

    VfOperation operation_;
    const VfRequest &request_;
    const char *gpu_;
    const char *principal_;
    ChangeResult result_{ChangeOutcome::BrokerFailed};
};

} // namespace kelvora

#endif // KELVORA_CIM_CHANGE_H
