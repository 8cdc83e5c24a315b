// Update records built from node reports, for the repositories to store: a VE (or VE
// template) row, its extra settings, and a VN row.
#pragma once

#include "dto/compute/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace protocol {
class Ve;
class Vn;
}  // namespace protocol

namespace quelm_controller::dto::compute {

// The less common settings of a VE, stored as the JSON column `extra`.
struct VeExtra {
    std::optional<std::string> autostart;  // "UNKNOWN", "DISABLED", "ENABLED" or "AUTO"
    std::optional<VeCpuLimit> cpu_limit;
    std::optional<VeMemGuarantee> mem_guarantee;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_limit;
    std::optional<std::uint32_t> iops_limit;
    std::optional<std::uint64_t> video_memory;
    std::optional<std::uint32_t> startup_delay;
    std::optional<std::uint32_t> shutdown_timeout;
    std::optional<std::uint32_t> io_priority;
    std::optional<bool> efi_boot;
    std::optional<std::string> description;

    static VeExtra from(const protocol::Ve& ve);
    // All 13 members, none as null.
    nlohmann::json to_json() const;
    bool operator==(const VeExtra&) const = default;
};

// The values of one VE row; a member that holds none is left to the repository.
struct VeUpdate {
    std::optional<std::string> uuid;
    std::optional<std::string> name;
    std::optional<std::string> kind;   // "VM", "CT" or "UNKNOWN"
    std::optional<std::string> state;  // a VE state name
    std::optional<std::string> node_id;  // set by the caller
    std::optional<std::uint32_t> vcpus;
    std::optional<std::uint64_t> memory;
    std::optional<nlohmann::json> disks;   // array of disk objects; none without disks
    std::optional<nlohmann::json> cdroms;  // array; none without CD-ROM drives
    std::optional<nlohmann::json> ifaces;  // array; none without interfaces
    std::optional<bool> is_template;
    std::optional<std::string> hostname;
    std::optional<std::string> description;
    std::optional<std::string> os_distro;
    std::optional<VeExtra> extra;

    static VeUpdate from(const protocol::Ve& ve);
    bool operator==(const VeUpdate&) const = default;
};

// The values of one VN row.
struct VnUpdate {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> bound_mac;
    std::optional<std::string> iface;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    std::optional<std::string> ipv4_dhcp;
    std::optional<std::string> ipv6_dhcp;
    std::optional<std::string> ipv4_mask;
    std::optional<std::string> ipv6_mask;
    std::optional<std::string> node_id;  // set by the caller
    std::optional<std::int32_t> vlan_tag;  // the reported tag; none when it does not fit the column
    std::optional<bool> enabled;
    std::optional<bool> ipv4_dhcp_enabled;
    std::optional<bool> ipv6_dhcp_enabled;
    std::optional<bool> nat_enabled;

    static VnUpdate from(const protocol::Vn& vn);
    bool operator==(const VnUpdate&) const = default;
};

}  // namespace quelm_controller::dto::compute
