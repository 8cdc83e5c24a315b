// The API's record of one VE or VE template, built from its database row, with the extra
// settings read back from the row's `extra` JSON; and its OpenAPI components.
#pragma once

#include "api/schema/ve_request.hpp"
#include "db/model/ve.hpp"
#include "db/model/ve_template.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quelm_controller::api::schema {

// The extra settings as the API shows them. Their member set differs from what the
// repositories store (dto::compute::VeExtra): stored members it lacks are dropped, and
// its own members the store lacks come out null.
struct VeExtra {
    std::optional<std::string> autostart;
    std::optional<std::string> autostop;
    std::optional<VeCpuLimit> cpu_limit;
    std::optional<VeMemGuarantee> mem_guarantee;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_priority;
    std::optional<std::uint32_t> io_limit;
    std::optional<std::uint32_t> iops_limit;
    std::optional<bool> efi_boot;
    std::optional<std::string> description;
    std::optional<bool> nested_virt;
    std::optional<bool> boot_device_menu;
};

const serde::Record<VeExtra>& serde_record(serde::tag<VeExtra>);

// Never written as an object of its own: its members stand in the enclosing body's object.
struct VirtualEnvironment {
    std::string uuid;
    std::string name;
    std::string kind;
    std::string state;
    std::uint32_t vcpus = 0;
    std::uint64_t memory = 0;
    std::string node_id;
    nlohmann::json disks;
    nlohmann::json cdroms;
    nlohmann::json ifaces;
    bool is_template = false;
    std::string hostname;
    std::string description;
    std::string os_distro;
    VeExtra extra;
    std::string created_at;  // "2025-07-30T09:05:07.040Z"
    std::string updated_at;

    // Never fail: an unreadable `extra` gives all extra settings absent, negative sizes 0.
    // `is_template` is false for a VE row whatever its column holds, true for a template row.
    static VirtualEnvironment from(db::model::ve::Model row);
    static VirtualEnvironment from(db::model::ve_template::Model row);
};

// Writes the 29 members (the row's "description" 13th, the extra's 25th) into the object
// the caller has opened.
void write_members(serde::JsonWriter& w, const VirtualEnvironment& ve);
void write_members(serde::JsonWriter& w, const VeExtra& extra);

nlohmann::json ve_extra_schema();
nlohmann::json virtual_environment_schema();
// "VeExtra", then what VeExtra refers to.
void virtual_environment_schemas(Components& out);

}  // namespace quelm_controller::api::schema
