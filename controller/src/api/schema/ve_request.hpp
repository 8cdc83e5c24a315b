// The request bodies of the VE operations, as the API reads them: record tables for the
// common readers, the OpenAPI component schemas, and (ve_convert.hpp) their conversion
// into the compute records the VE tasks store.
//
// Free texts (the VE kind, device modes, the disk bus, the limit kinds) are read as they
// come; only the conversion gives them a meaning. The autostart and autostop texts are
// the only ones the readers check.
#pragma once

#include "quelm/common/serde/record.hpp"
#include "quelm/common/serde/writer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quelm_controller::api {
struct Component;
}

namespace quelm_controller::api::schema {

namespace serde = quelm_common::serde;
using Components = std::vector<Component>;

// ---- element records of the creation and change bodies

// A CPU limit: `kind` "MHZ" or "PERCENT" by convention, any text accepted.
struct VeCpuLimit {
    std::string kind;
    std::uint32_t value = 0;
    bool operator==(const VeCpuLimit&) const = default;
};

// A memory guarantee: `kind` "PERCENT" or "AUTO" by convention, any text accepted.
struct VeMemGuarantee {
    std::string kind;
    std::uint32_t value = 0;
    bool operator==(const VeMemGuarantee&) const = default;
};

enum class VeAutostartKind { ENABLED, DISABLED, AUTO };
enum class VeAutostopKind { STOP, SUSPEND };

struct CreateVeDisk {
    std::string mode;
    std::optional<std::uint32_t> index;
    std::optional<std::uint64_t> size;
    std::optional<std::string> path;
    std::optional<std::string> bus;
};

struct CreateVeCdrom {
    std::string mode;
    std::optional<std::uint32_t> index;
    std::optional<std::string> path;
};

// One interface of a creation body; the member order is the order of the array form.
struct CreateVeIface {
    std::string mode;
    std::optional<std::uint32_t> index;
    std::optional<std::string> network_id;
    std::optional<std::string> mac;
    std::optional<std::vector<std::string>> ips;
    std::optional<std::string> gateway;
    std::optional<std::vector<std::string>> nameservers;
    std::optional<std::vector<std::string>> searchdomains;
    std::optional<bool> dhcp_v4;
    std::optional<bool> dhcp_v6;
    std::optional<bool> mac_filter;
    std::optional<bool> ip_filter;
    std::optional<bool> promiscuous;
};

// ---- operation bodies

struct CreateVeRequest {
    std::optional<std::string> uuid;
    std::string name;
    std::string kind;
    std::optional<bool> is_template;
    std::optional<std::vector<CreateVeDisk>> disks;
    std::optional<std::vector<CreateVeCdrom>> cdroms;
    std::optional<std::vector<CreateVeIface>> ifaces;
    std::optional<std::string> template_;  // "template"
    std::optional<std::string> os_template;
    std::uint32_t vcpus = 0;
    std::uint64_t memory = 0;
    std::optional<VeCpuLimit> cpu_limit;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_priority;
    std::optional<std::uint32_t> io_limit;
    std::optional<std::uint32_t> iops_limit;
    std::optional<std::string> hostname;
    std::optional<VeAutostartKind> autostart;
    std::optional<VeAutostopKind> autostop;
    std::optional<VeMemGuarantee> mem_guarantee;
    std::optional<bool> start;
    std::optional<bool> efi_boot;
    std::optional<std::string> description;
    std::optional<std::string> os_distro;
    std::optional<bool> nested_virt;
    std::optional<bool> boot_device_menu;
    // Every other member of the body (never a member of its own on the wire).
    std::map<std::string, nlohmann::json> additional_members;
};

struct ChangeVeRequest {
    std::optional<std::string> name;
    std::optional<std::uint32_t> vcpus;
    std::optional<std::uint64_t> memory;
    std::optional<VeCpuLimit> cpu_limit;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_priority;
    std::optional<std::uint32_t> io_limit;
    std::optional<std::uint32_t> iops_limit;
    std::optional<std::string> hostname;
    std::optional<VeAutostartKind> autostart;
    std::optional<VeAutostopKind> autostop;
    std::optional<VeMemGuarantee> mem_guarantee;
    std::optional<bool> efi_boot;
    std::optional<bool> nested_virt;
    std::optional<bool> boot_device_menu;
    std::optional<std::string> description;
    std::optional<std::string> os_distro;
    std::optional<bool> template_;  // "template": turn the VE into a VE template
};

struct AddVeDiskRequest {
    std::string mode;
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> index;
    std::optional<std::string> bus;
};

// The add-interface body: the members of CreateVeIface in an order of its own.
struct AddVeIfaceRequest {
    std::string mode;
    std::optional<std::string> network_id;
    std::optional<std::string> mac;
    std::optional<std::vector<std::string>> ips;
    std::optional<std::vector<std::string>> nameservers;
    std::optional<std::vector<std::string>> searchdomains;
    std::optional<std::string> gateway;
    std::optional<bool> dhcp_v4;
    std::optional<bool> dhcp_v6;
    std::optional<bool> mac_filter;
    std::optional<bool> ip_filter;
    std::optional<bool> promiscuous;
    std::optional<std::uint32_t> index;
};

struct StopVeRequest {
    std::optional<bool> force;
};

struct MigrateVeRequest {
    std::string target_node_id;
    std::optional<std::string> name;
    std::optional<std::string> path;
};

// The bodies of operations without parameters: any object (its members dropped) or the
// empty array. Each is a type of its own so that its refusals name it.
struct MemberlessBody {};
#define QUELM_MEMBERLESS_BODY(Name)                          \
    struct Name : MemberlessBody {                           \
        static constexpr std::string_view record_name = #Name; \
    };
QUELM_MEMBERLESS_BODY(StartVeRequest)
QUELM_MEMBERLESS_BODY(RebootVeRequest)
QUELM_MEMBERLESS_BODY(RestartVeRequest)
QUELM_MEMBERLESS_BODY(PauseVeRequest)
QUELM_MEMBERLESS_BODY(ResumeVeRequest)
QUELM_MEMBERLESS_BODY(SuspendVeRequest)
QUELM_MEMBERLESS_BODY(ResetVeRequest)
QUELM_MEMBERLESS_BODY(DeleteVeRequest)
QUELM_MEMBERLESS_BODY(RemoveVeDiskRequest)
QUELM_MEMBERLESS_BODY(RemoveVeIfaceRequest)
QUELM_MEMBERLESS_BODY(DeleteVnRequest)
#undef QUELM_MEMBERLESS_BODY

// ---- readers

#define QUELM_API_RECORD(T) const serde::Record<T>& serde_record(serde::tag<T>);
QUELM_API_RECORD(VeCpuLimit)
QUELM_API_RECORD(VeMemGuarantee)
QUELM_API_RECORD(CreateVeDisk)
QUELM_API_RECORD(CreateVeCdrom)
QUELM_API_RECORD(CreateVeIface)
QUELM_API_RECORD(CreateVeRequest)
QUELM_API_RECORD(ChangeVeRequest)
QUELM_API_RECORD(AddVeDiskRequest)
QUELM_API_RECORD(AddVeIfaceRequest)
QUELM_API_RECORD(StopVeRequest)
QUELM_API_RECORD(MigrateVeRequest)
#undef QUELM_API_RECORD

const serde::UnitEnum<VeAutostartKind>& serde_enum(serde::tag<VeAutostartKind>);
const serde::UnitEnum<VeAutostopKind>& serde_enum(serde::tag<VeAutostopKind>);

template <class T>
    requires std::is_base_of_v<MemberlessBody, T>
const serde::Record<T>& serde_record(serde::tag<T>) {
    static const serde::Record<T> record(T::record_name, {});
    return record;
}

// The writer of both limit records: {"kind": text, "value": integer}.
void serde_write(serde::JsonWriter& w, const VeCpuLimit& value);
void serde_write(serde::JsonWriter& w, const VeMemGuarantee& value);

// ---- OpenAPI component schemas; `*_schemas` append the components a schema refers to.

nlohmann::json ve_cpu_limit_schema();
nlohmann::json ve_mem_guarantee_schema();
nlohmann::json ve_autostart_kind_schema();
nlohmann::json ve_autostop_kind_schema();
nlohmann::json create_ve_disk_schema();
nlohmann::json create_ve_cdrom_schema();
nlohmann::json create_ve_iface_schema();
nlohmann::json add_ve_iface_request_schema();
nlohmann::json create_ve_request_schema();
void create_ve_request_schemas(Components& out);
nlohmann::json change_ve_request_schema();
void change_ve_request_schemas(Components& out);
nlohmann::json add_ve_disk_request_schema();
nlohmann::json stop_ve_request_schema();
nlohmann::json migrate_ve_request_schema();
// The one schema of every member-less body, registered under each body's own name.
nlohmann::json memberless_body_schema();

}  // namespace quelm_controller::api::schema
