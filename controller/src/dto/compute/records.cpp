/*
 * Supplies the written form of each enumeration variant by using the variant's numeric value as an
 * index into a table of names.
 */
#include "dto/compute/records.hpp"

#include <array>

namespace quelm_controller::dto::compute {
namespace {

// N is deduced from the table, and the index is not checked, so the value must be a declared
// variant and the table must follow the enum's order.
template <typename E, std::size_t N>
std::string_view from_table(const std::array<std::string_view, N>& table, E value) {
    // The table is a temporary, but the returned view points at a string literal, which outlives
    // it.
    return table[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view text(VeKind v) { return from_table(std::array<std::string_view, 2>{"Vm", "Ct"}, v); }
std::string_view text(VeCpuLimitKind v) { return from_table(std::array<std::string_view, 2>{"MHZ", "PERCENT"}, v); }
std::string_view text(VeMemGuaranteeKind v) {
    return from_table(std::array<std::string_view, 2>{"AUTO", "PERCENT"}, v);
}
std::string_view text(DiskMode v) { return from_table(std::array<std::string_view, 2>{"Image", "Device"}, v); }
std::string_view text(CdromMode v) { return from_table(std::array<std::string_view, 2>{"Image", "Device"}, v); }
std::string_view text(DiskBus v) {
    // DiskBus::Virtio has the value 3 and so selects the fourth entry, "Virtio".
    return from_table(std::array<std::string_view, 6>{"Ide", "Sata", "Scsi", "Virtio", "HostBlk", "Usb"}, v);
}
std::string_view text(IfaceMode v) {
    return from_table(std::array<std::string_view, 4>{"Bridged", "Routed", "Device", "Bridge"}, v);
}
std::string_view text(VeAutostartKind v) {
    return from_table(std::array<std::string_view, 3>{"Enabled", "Disabled", "Auto"}, v);
}
std::string_view text(VeAutostopKind v) { return from_table(std::array<std::string_view, 2>{"Stop", "Suspend"}, v); }

}  // namespace quelm_controller::dto::compute
