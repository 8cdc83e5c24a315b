/*
 * Turns protobuf reports about VEs and VNs into update records with optional members.
 * VeUpdate::from writes the three device lists as JSON through list_json, with one writer function
 * per device type, copies the plain members and nests the less common settings through
 * VeExtra::from; VeExtra::to_json gives those their stored form. Plain members are copied whether
 * or not the report set them, so protobuf defaults such as 0 or an empty text arrive as values,
 * not as none.
 */
#include "dto/compute/update.hpp"

#include "quelm/common/log.hpp"
#include "quelm/common/proto/compute.hpp"

#include <limits>

namespace quelm_controller::dto::compute {
namespace {

namespace proto = quelm_common::proto;
using nlohmann::json;

constexpr std::string_view kTarget = "quelm_controller::dto::compute";

// An empty list gives [] and not null. The parentheses matter: with braces, nlohmann::json could
// wrap the vector in a further array.
json strings(const google::protobuf::RepeatedPtrField<std::string>& list) {
    return json(std::vector<std::string>(list.begin(), list.end()));
}

// Nested pairs of text and value make nlohmann::json build an object; a single entry of another
// shape would turn the whole result into an array. The bus is a number here until VeUpdate::from
// replaces it.
json disk_json(const proto::VeDisk& d) {
    return {{"index", d.index()},         {"serial", d.serial()},       {"path", d.path()},
            {"size", d.size()},           {"connected", d.connected()}, {"enabled", d.enabled()},
            {"passthrough", d.passthrough()}, {"bus", static_cast<std::int32_t>(d.bus())},
            {"position", d.position()}};
}

json cdrom_json(const proto::VeCdrom& c) {
    return {{"index", c.index()},     {"path", c.path()},           {"connected", c.connected()},
            {"enabled", c.enabled()}, {"passthrough", c.passthrough()}};
}

json iface_json(const proto::VeIface& i) {
    // The mode stays a number in the stored form, unlike the bus of a disk.
    return {{"index", i.index()},
            {"mode", static_cast<std::int32_t>(i.mode())},
            {"iface", i.iface()},
            {"network", i.network()},
            {"mac", i.mac()},
            {"ips", strings(i.ips())},
            {"nameservers", strings(i.nameservers())},
            {"searchdomains", strings(i.searchdomains())},
            {"gateway", i.gateway()},
            {"dhcp_v4", i.dhcp_v4()},
            {"dhcp_v6", i.dhcp_v6()},
            {"mac_filter", i.mac_filter()},
            {"ip_filter", i.ip_filter()},
            {"promiscuous", i.promiscuous()},
            {"connected", i.connected()},
            {"enabled", i.enabled()}};
}

// The list as a JSON array, or none when it is empty or cannot be written.
template <typename Item, typename Write>
std::optional<json> list_json(const google::protobuf::RepeatedPtrField<Item>& items, Write write,
                              std::string_view what) {
    // Callers cannot tell an empty list from a failed one, as both give none; the failure alone
    // leaves a warning in the log.
    if (items.empty()) return std::nullopt;
    // The try block surrounds the whole loop, so one item that throws drops the complete list,
    // while the caller goes on with its other members.
    try {
        json out = json::array();
        for (const auto& item : items) out.push_back(write(item));
        return out;
    } catch (const std::exception& e) {
        quelm_common::log::warn(kTarget, "Failed to serialize VE {}: {}", what, e.what());
        return std::nullopt;
    }
}

template <typename T>
json or_null(const std::optional<T>& value) {
    // Both branches are spelled as json to give the conditional a single type.
    return value ? json(*value) : json(nullptr);
}

json limit_json(std::string_view kind, std::uint32_t value) { return {{"kind", kind}, {"value", value}}; }

}  // namespace

VeExtra VeExtra::from(const proto::Ve& ve) {
    VeExtra extra;
    extra.autostart = std::string(proto::ve_autostart_text(ve.autostart()));
    // The has_ test separates a limit that was not reported from one that holds zeros. Any kind
    // other than PERCENT, an unspecified one included, is read as MHZ.
    if (ve.has_cpu_limit())
        extra.cpu_limit = VeCpuLimit{ve.cpu_limit().kind() == proto::CPU_LIMIT_KIND_PERCENT ? VeCpuLimitKind::PERCENT
                                                                                          : VeCpuLimitKind::MHZ,
                                     ve.cpu_limit().value()};
    // Same rule as for the CPU limit, with AUTO taking the kinds other than PERCENT.
    if (ve.has_mem_guarantee())
        extra.mem_guarantee =
            VeMemGuarantee{ve.mem_guarantee().kind() == proto::MEM_GUARANTEE_KIND_PERCENT ? VeMemGuaranteeKind::PERCENT
                                                                                         : VeMemGuaranteeKind::AUTO,
                           ve.mem_guarantee().value()};
    // video_memory, startup_delay, shutdown_timeout and io_priority are not read from the report,
    // so they stay none and to_json writes them as null.
    extra.cpu_hotplug = ve.cpu_hotplug();
    extra.mem_hotplug = ve.mem_hotplug();
    extra.io_limit = ve.io_limit();
    extra.iops_limit = ve.iops_limit();
    extra.efi_boot = ve.efi_boot();
    extra.description = ve.description();
    return extra;
}

// The kinds of both limits are stored as text, so the stored form does not depend on enum numbers.
json VeExtra::to_json() const {
    return {{"autostart", or_null(autostart)},
            {"cpu_limit", cpu_limit ? limit_json(text(cpu_limit->kind), cpu_limit->value) : json(nullptr)},
            {"mem_guarantee",
             mem_guarantee ? limit_json(text(mem_guarantee->kind), mem_guarantee->value) : json(nullptr)},
            {"cpu_hotplug", or_null(cpu_hotplug)},
            {"mem_hotplug", or_null(mem_hotplug)},
            {"io_limit", or_null(io_limit)},
            {"iops_limit", or_null(iops_limit)},
            {"video_memory", or_null(video_memory)},
            {"startup_delay", or_null(startup_delay)},
            {"shutdown_timeout", or_null(shutdown_timeout)},
            {"io_priority", or_null(io_priority)},
            {"efi_boot", or_null(efi_boot)},
            {"description", or_null(description)}};
}

VeUpdate VeUpdate::from(const proto::Ve& ve) {
    VeUpdate update;
    update.disks = list_json(ve.disks(), disk_json, "disks");
    if (update.disks) {
        // The bus goes out as the reported number; the stored form holds its text.
        std::size_t n = std::min(update.disks->size(), static_cast<std::size_t>(ve.disks_size()));
        // list_json appends one element per disk in report order, so element i belongs to
        // ve.disks(i). Taking the smaller of the two sizes keeps both lookups in range.
        for (std::size_t i = 0; i < n; ++i) {
            json& element = (*update.disks)[i];
            // Assigning through operator[] would add a missing key and would throw on a number or
            // a text, hence the test first.
            if (element.is_object() && element.contains("bus"))
                element["bus"] = proto::disk_bus_text(ve.disks(static_cast<int>(i)).bus());
        }
    }
    update.cdroms = list_json(ve.cdroms(), cdrom_json, "cdroms");
    update.ifaces = list_json(ve.ifaces(), iface_json, "ifaces");
    update.uuid = ve.uuid();
    update.name = ve.name();
    update.kind = std::string(proto::ve_kind_text(ve.kind()));
    update.state = std::string(proto::ve_state_text(ve.state()));
    update.vcpus = ve.vcpus();
    update.memory = ve.memory();
    update.is_template = ve.is_template();
    update.hostname = ve.hostname();
    update.description = ve.description();
    update.os_distro = ve.os_distro();
    // The description is kept twice, as a member above and inside extra.
    update.extra = VeExtra::from(ve);
    return update;
}

VnUpdate VnUpdate::from(const proto::Vn& vn) {
    VnUpdate update;
    update.name = vn.name();
    update.description = vn.description();
    update.bound_mac = vn.bound_mac();
    update.iface = vn.iface();
    update.ipv4 = vn.ipv4();
    update.ipv6 = vn.ipv6();
    update.ipv4_dhcp = vn.ipv4_dhcp();
    update.ipv6_dhcp = vn.ipv6_dhcp();
    update.ipv4_mask = vn.ipv4_mask();
    update.ipv6_mask = vn.ipv6_mask();
    // The comparison is made unsigned, before the cast, so a large tag cannot turn negative:
    // 2147483647 is kept, 2147483648 leaves vlan_tag at none. A tag of 0 is stored as 0, not as
    // none.
    if (vn.vlan_tag() <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        update.vlan_tag = static_cast<std::int32_t>(vn.vlan_tag());
    update.enabled = vn.enabled();
    update.ipv4_dhcp_enabled = vn.ipv4_dhcp_enabled();
    update.ipv6_dhcp_enabled = vn.ipv6_dhcp_enabled();
    update.nat_enabled = vn.nat_enabled();
    return update;
}

}  // namespace quelm_controller::dto::compute
