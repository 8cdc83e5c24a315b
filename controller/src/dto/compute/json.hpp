// The JSON forms of the compute records, as stored in task data: written with every member
// in declaration order (optional members as null), read with the toolkit's record rules
// (any member order, undeclared members skipped, a member given twice refused, the first
// missing required member reported, the array form of the members in declaration order).
#pragma once

#include "dto/compute/records.hpp"
#include "dto/compute/server_info.hpp"
#include "quelm/common/serde/record.hpp"
#include "quelm/common/serde/writer.hpp"

namespace quelm_controller::dto::compute {

namespace serde = quelm_common::serde;

#define QUELM_COMPUTE_JSON_ENUM(E)                     \
    const serde::UnitEnum<E>& serde_enum(serde::tag<E>); \
    void serde_write(serde::JsonWriter& w, E value);
QUELM_COMPUTE_JSON_ENUM(VeKind)
QUELM_COMPUTE_JSON_ENUM(VeCpuLimitKind)
QUELM_COMPUTE_JSON_ENUM(VeMemGuaranteeKind)
QUELM_COMPUTE_JSON_ENUM(DiskMode)
QUELM_COMPUTE_JSON_ENUM(CdromMode)
QUELM_COMPUTE_JSON_ENUM(DiskBus)
QUELM_COMPUTE_JSON_ENUM(IfaceMode)
QUELM_COMPUTE_JSON_ENUM(VeAutostartKind)
QUELM_COMPUTE_JSON_ENUM(VeAutostopKind)
#undef QUELM_COMPUTE_JSON_ENUM

#define QUELM_COMPUTE_JSON_RECORD(T)                           \
    const serde::Record<T>& serde_record(serde::tag<T>);       \
    void serde_write(serde::JsonWriter& w, const T& value);
QUELM_COMPUTE_JSON_RECORD(VeCpuLimit)
QUELM_COMPUTE_JSON_RECORD(VeMemGuarantee)
QUELM_COMPUTE_JSON_RECORD(CreateVeDisk)
QUELM_COMPUTE_JSON_RECORD(CreateVeCdrom)
QUELM_COMPUTE_JSON_RECORD(CreateVeIface)
QUELM_COMPUTE_JSON_RECORD(CreateVe)
QUELM_COMPUTE_JSON_RECORD(ChangeVe)
QUELM_COMPUTE_JSON_RECORD(MigrateVe)
QUELM_COMPUTE_JSON_RECORD(AddVeDisk)
QUELM_COMPUTE_JSON_RECORD(AddVeIface)
QUELM_COMPUTE_JSON_RECORD(RemoveVeDisk)
QUELM_COMPUTE_JSON_RECORD(RemoveVeIface)
QUELM_COMPUTE_JSON_RECORD(StopVe)
QUELM_COMPUTE_JSON_RECORD(StartVe)
QUELM_COMPUTE_JSON_RECORD(RestartVe)
QUELM_COMPUTE_JSON_RECORD(RebootVe)
QUELM_COMPUTE_JSON_RECORD(SuspendVe)
QUELM_COMPUTE_JSON_RECORD(ResumeVe)
QUELM_COMPUTE_JSON_RECORD(PauseVe)
QUELM_COMPUTE_JSON_RECORD(ResetVe)
QUELM_COMPUTE_JSON_RECORD(DeleteVe)
QUELM_COMPUTE_JSON_RECORD(CreateVn)
QUELM_COMPUTE_JSON_RECORD(DeleteVn)
#undef QUELM_COMPUTE_JSON_RECORD

// Server information written directly as text: members in declared order at every level.
void serde_write(serde::JsonWriter& w, const ServerDisk& value);
void serde_write(serde::JsonWriter& w, const ServerCdrom& value);
void serde_write(serde::JsonWriter& w, const ServerIface& value);
void serde_write(serde::JsonWriter& w, const ServerPci& value);
void serde_write(serde::JsonWriter& w, const GuestOsSupport& value);
void serde_write(serde::JsonWriter& w, const ServerDevices& value);
void serde_write(serde::JsonWriter& w, const ServerInfo& value);

// The compact JSON text of a record or enumeration.
template <typename T>
std::string to_json_text(const T& value) {
    std::string out;
    serde::JsonWriter writer(out);
    writer.value(value);
    return out;
}

}  // namespace quelm_controller::dto::compute
