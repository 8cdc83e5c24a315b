/*
 * Converts parsed VE request bodies into compute records by moving strings and lists across and
 * interpreting the texts on the way. Texts are matched against small constant tables; a miss goes
 * through warn_unrecognised and ends in a fallback picked at the call site, so creating and adding
 * can read the same text differently. Optional scalars are copied as they are, while absent lists
 * of a creation body become empty ones. No mutable state is shared, so conversions do not depend
 * on each other.
 */
#include "api/schema/ve_convert.hpp"

#include "quelm/common/log.hpp"
#include "quelm/common/serde/writer.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace quelm_controller::api::schema {

namespace compute = dto::compute;
namespace log = quelm_common::log;

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::schema";

void warn_unrecognised(std::string_view what, std::string_view text, std::string_view value) {
    // Checking the level first spares the escaping and its string when warnings are off for this
    // target.
    if (!log::enabled(log::Level::Warn, kTarget)) return;
    std::string quoted;
    // The text comes from the request body, so it is logged in escaped form: a quote inside it
    // cannot be taken for its end.
    serde::append_escaped(quoted, text);  // in double quotes
    log::warn(kTarget, "Unrecognised {} {}, using {}", what, quoted, value);
}

// The value a known text names; `fallback` (with a WARN) for any other.
template <class E, std::size_t N>
E lookup(std::string_view what, std::string_view text, const std::array<std::pair<std::string_view, E>, N>& known,
         E fallback) {
    // The comparison is exact, case included: with the CPU limit table "MHZ" gives MHZ, while
    // "mhz" matches nothing and ends in the warning and the fallback.
    for (const auto& [name, value] : known)
        if (name == text) return value;
    warn_unrecognised(what, text, compute::text(fallback));
    return fallback;
}

// Whether `text` is one of the known texts; a WARN naming the fallback when it is not.
template <std::size_t N>
void check_known(std::string_view what, std::string_view text, const std::array<std::string_view, N>& known,
                 std::string_view fallback) {
    for (auto name : known)
        if (name == text) return;
    warn_unrecognised(what, text, fallback);
}

compute::VeKind kind_of(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, compute::VeKind>, 2> known{
        {{"VM", compute::VeKind::Vm}, {"CT", compute::VeKind::Ct}}};
    return lookup("VE kind", text, known, compute::VeKind::Ct);
}

// An absent limit stays absent without a warning. An unknown kind replaces only the kind: {"GHZ",
// 50} becomes PERCENT with the value still 50.
std::optional<compute::VeCpuLimit> cpu_limit_of(std::optional<VeCpuLimit> limit) {
    if (!limit) return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, compute::VeCpuLimitKind>, 2> known{
        {{"MHZ", compute::VeCpuLimitKind::MHZ}, {"PERCENT", compute::VeCpuLimitKind::PERCENT}}};
    return compute::VeCpuLimit{lookup("CPU limit kind", limit->kind, known, compute::VeCpuLimitKind::PERCENT),
                               limit->value};
}

// Same scheme as cpu_limit_of with AUTO as the fallback; the number is carried over even then, so
// {"MAX", 30} becomes AUTO with 30.
std::optional<compute::VeMemGuarantee> mem_guarantee_of(std::optional<VeMemGuarantee> guarantee) {
    if (!guarantee) return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, compute::VeMemGuaranteeKind>, 2> known{
        {{"PERCENT", compute::VeMemGuaranteeKind::PERCENT}, {"AUTO", compute::VeMemGuaranteeKind::AUTO}}};
    return compute::VeMemGuarantee{
        lookup("memory guarantee kind", guarantee->kind, known, compute::VeMemGuaranteeKind::AUTO), guarantee->value};
}

std::optional<compute::DiskBus> bus_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, compute::DiskBus>, 6> known{{
        {"IDE", compute::DiskBus::Ide},
        {"SATA", compute::DiskBus::Sata},
        {"SCSI", compute::DiskBus::Scsi},
        {"VIRTIO", compute::DiskBus::Virtio},
        {"HOST_BLK", compute::DiskBus::HostBlk},
        {"USB", compute::DiskBus::Usb},
    }};
    // lookup cannot serve here because its fallback has to be an enum value. An unknown bus gives
    // the same nullopt as an absent one; only the warning tells them apart.
    for (const auto& [name, value] : known)
        if (name == *text) return value;
    warn_unrecognised("disk bus", *text, "none");
    return std::nullopt;
}

constexpr std::array<std::string_view, 2> kDeviceModes{"IMAGE", "DEVICE"};
// Used in two ways: iface_of needs only the texts, to decide on a warning, while to_add_ve_iface
// takes the mode itself from here.
constexpr std::array<std::pair<std::string_view, compute::IfaceMode>, 4> kIfaceModes{{
    {"BRIDGED", compute::IfaceMode::Bridged},
    {"ROUTED", compute::IfaceMode::Routed},
    {"DEVICE", compute::IfaceMode::Device},
    {"BRIDGE", compute::IfaceMode::Bridge},
}};

// A creation disk is a device only for "DEVICE"; an added disk is an image only for "IMAGE".
compute::DiskMode disk_mode_of(std::string_view text, compute::DiskMode fallback) {
    static constexpr std::array<std::pair<std::string_view, compute::DiskMode>, 2> known{
        {{"IMAGE", compute::DiskMode::Image}, {"DEVICE", compute::DiskMode::Device}}};
    return lookup("disk mode", text, known, fallback);
}

std::optional<compute::VeAutostartKind> autostart_of(std::optional<VeAutostartKind> kind) {
    if (!kind) return std::nullopt;
    switch (*kind) {
        case VeAutostartKind::ENABLED: return compute::VeAutostartKind::Enabled;
        case VeAutostartKind::DISABLED: return compute::VeAutostartKind::Disabled;
        // AUTO leaves the switch for the final return, so a value outside the three enumerators
        // would also end as Auto.
        case VeAutostartKind::AUTO: break;
    }
    return compute::VeAutostartKind::Auto;
}

std::optional<compute::VeAutostopKind> autostop_of(std::optional<VeAutostopKind> kind) {
    if (!kind) return std::nullopt;
    return *kind == VeAutostopKind::STOP ? compute::VeAutostopKind::Stop : compute::VeAutostopKind::Suspend;
}

compute::CreateVeDisk disk_of(CreateVeDisk disk) {
    // The initialiser is positional, so its order has to follow the members of the compute record;
    // the record in to_add_ve_disk has another order.
    return compute::CreateVeDisk{disk_mode_of(disk.mode, compute::DiskMode::Image), disk.index, disk.size,
                                 std::move(disk.path), bus_of(disk.bus)};
}

compute::CreateVeCdrom cdrom_of(CreateVeCdrom cdrom) {
    // The check affects only the log: "DEVICE" is a known text and passes in silence, yet the
    // record gets Image as for every other text.
    check_known("CD-ROM mode", cdrom.mode, kDeviceModes, compute::text(compute::CdromMode::Image));
    return compute::CreateVeCdrom{compute::CdromMode::Image, cdrom.index, std::move(cdrom.path)};
}

// The twelve members besides the mode, which both interface bodies carry unchanged.
template <class To, class From>
To with_iface_members(To to, From& from) {
    // Moves out of `from`, a reference to the caller's own body, so whatever depends on its
    // strings has to be worked out before this call. Members already set in `to`, such as the mode
    // or ve_uuid, pass through untouched.
    to.index = from.index;
    to.network_id = std::move(from.network_id);
    to.mac = std::move(from.mac);
    to.ips = std::move(from.ips);
    to.nameservers = std::move(from.nameservers);
    to.searchdomains = std::move(from.searchdomains);
    to.gateway = std::move(from.gateway);
    to.dhcp_v4 = from.dhcp_v4;
    to.dhcp_v6 = from.dhcp_v6;
    to.mac_filter = from.mac_filter;
    to.ip_filter = from.ip_filter;
    to.promiscuous = from.promiscuous;
    return to;
}

// A creation interface is bridged when it names a network; its mode text is only checked.
compute::CreateVeIface iface_of(CreateVeIface iface) {
    compute::CreateVeIface out;
    // Presence of the id alone decides: "ROUTED" with a network_id gives Bridged without a
    // warning, and "BRIDGED" without one gives Routed. It is set before the check because the
    // warning names the resulting mode.
    out.mode = iface.network_id ? compute::IfaceMode::Bridged : compute::IfaceMode::Routed;
    bool known = false;
    for (const auto& entry : kIfaceModes) known = known || entry.first == iface.mode;
    if (!known) warn_unrecognised("interface mode", iface.mode, compute::text(out.mode));
    return with_iface_members(std::move(out), iface);
}

template <class To, class From, class Convert>
std::vector<To> list_of(std::optional<std::vector<From>> items, Convert convert) {
    // An absent list and an empty one both give an empty vector, so the record cannot tell them
    // apart. Otherwise the order is kept and each element is moved into the converter.
    std::vector<To> out;
    if (!items) return out;
    out.reserve(items->size());
    for (auto& item : *items) out.push_back(convert(std::move(item)));
    return out;
}

}  // namespace

compute::CreateVe to_create_ve(CreateVeRequest r) {
    compute::CreateVe ve;
    ve.uuid = std::move(r.uuid);
    ve.name = std::move(r.name);
    ve.kind = kind_of(r.kind);
    ve.vcpus = r.vcpus;
    ve.memory = r.memory;
    ve.description = std::move(r.description);
    ve.disks = list_of<compute::CreateVeDisk>(std::move(r.disks), disk_of);
    ve.cdroms = list_of<compute::CreateVeCdrom>(std::move(r.cdroms), cdrom_of);
    ve.ifaces = list_of<compute::CreateVeIface>(std::move(r.ifaces), iface_of);
    ve.cpu_limit = cpu_limit_of(std::move(r.cpu_limit));
    ve.cpu_hotplug = r.cpu_hotplug;
    ve.mem_hotplug = r.mem_hotplug;
    ve.io_priority = r.io_priority;
    ve.io_limit = r.io_limit;
    ve.iops_limit = r.iops_limit;
    ve.hostname = std::move(r.hostname);
    ve.autostart = autostart_of(r.autostart);
    ve.mem_guarantee = mem_guarantee_of(std::move(r.mem_guarantee));
    ve.start = r.start;
    ve.efi_boot = r.efi_boot;
    ve.os_distro = std::move(r.os_distro);
    ve.template_ = std::move(r.template_);
    ve.os_template = std::move(r.os_template);
    ve.autostop = autostop_of(r.autostop);
    ve.nested_virt = r.nested_virt;
    ve.boot_device_menu = r.boot_device_menu;
    return ve;
}

compute::ChangeVe to_change_ve(std::string ve_uuid, ChangeVeRequest r) {
    compute::ChangeVe change;
    change.ve_uuid = std::move(ve_uuid);
    change.name = std::move(r.name);
    change.vcpus = r.vcpus;
    change.memory = r.memory;
    change.cpu_limit = cpu_limit_of(std::move(r.cpu_limit));
    change.cpu_hotplug = r.cpu_hotplug;
    change.mem_hotplug = r.mem_hotplug;
    change.io_limit = r.io_limit;
    change.iops_limit = r.iops_limit;
    change.hostname = std::move(r.hostname);
    change.autostart = autostart_of(r.autostart);
    change.mem_guarantee = mem_guarantee_of(std::move(r.mem_guarantee));
    change.efi_boot = r.efi_boot;
    change.description = std::move(r.description);
    change.os_distro = std::move(r.os_distro);
    change.autostop = autostop_of(r.autostop);
    change.io_priority = r.io_priority;
    change.nested_virt = r.nested_virt;
    change.boot_device_menu = r.boot_device_menu;
    change.template_ = r.template_;
    return change;
}

compute::AddVeDisk to_add_ve_disk(std::string ve_uuid, AddVeDiskRequest r) {
    // Falls back to Device where disk_of falls back to Image, so an unknown mode such as "RAW" has
    // a different outcome in each body.
    return compute::AddVeDisk{std::move(ve_uuid), disk_mode_of(r.mode, compute::DiskMode::Device), std::move(r.path),
                              r.size, r.index, bus_of(r.bus)};
}

compute::AddVeIface to_add_ve_iface(std::string ve_uuid, AddVeIfaceRequest r) {
    compute::AddVeIface out;
    out.ve_uuid = std::move(ve_uuid);
    // Here the text does decide and network_id has no say: "BRIDGED" without a network stays
    // Bridged, which iface_of would turn into Routed.
    out.mode = lookup("interface mode", r.mode, kIfaceModes, compute::IfaceMode::Routed);
    return with_iface_members(std::move(out), r);
}

}  // namespace quelm_controller::api::schema
