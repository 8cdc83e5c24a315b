// The compute records: the controller's description of one operation a node is asked to
// carry out on a VE or a VN. Operation tasks hold one each and store it in their task data;
// to_proto.hpp turns them into node requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::dto::compute {

// Enumerations, in declaration order; text() gives the written form of each variant.
enum class VeKind { Vm, Ct };
enum class VeCpuLimitKind { MHZ, PERCENT };
enum class VeMemGuaranteeKind { AUTO, PERCENT };
enum class DiskMode { Image, Device };
// Has the same variants as DiskMode but is a type of its own, so a disk mode cannot be assigned to
// a cdrom by mistake.
enum class CdromMode { Image, Device };
enum class DiskBus { Ide, Sata, Scsi, Virtio, HostBlk, Usb };
// Bridged and Bridge are two separate variants with separate texts, values 0 and 3.
enum class IfaceMode { Bridged, Routed, Device, Bridge };
// The records hold this as an optional, so "no setting given" stays distinct from Disabled.
enum class VeAutostartKind { Enabled, Disabled, Auto };
enum class VeAutostopKind { Stop, Suspend };

// The views refer to string literals and stay valid for the whole run. The JSON reader and writer
// both use these texts, so changing one also changes which stored task data can be read.
std::string_view text(VeKind value);
std::string_view text(VeCpuLimitKind value);
std::string_view text(VeMemGuaranteeKind value);
std::string_view text(DiskMode value);
std::string_view text(CdromMode value);
std::string_view text(DiskBus value);
std::string_view text(IfaceMode value);
std::string_view text(VeAutostartKind value);
std::string_view text(VeAutostopKind value);

struct VeCpuLimit {
    VeCpuLimitKind kind = VeCpuLimitKind::MHZ;
    // Has no meaning without `kind`: 50 is half a processor's worth or 50 MHz depending on it, so
    // set both together.
    std::uint32_t value = 0;  // MHz or percent, as `kind` says
    // Compares member by member, as in the other records; an optional that holds none differs from
    // one that holds 0, false or an empty string.
    bool operator==(const VeCpuLimit&) const = default;
};

struct VeMemGuarantee {
    VeMemGuaranteeKind kind = VeMemGuaranteeKind::AUTO;
    // Nothing in the record ties this to `kind`; an AUTO guarantee still carries a number, 0 by
    // default.
    std::uint32_t value = 0;
    bool operator==(const VeMemGuarantee&) const = default;
};

// A disk listed inside CreateVe, which is why it names no VE; AddVeDisk is the counterpart for an
// existing one.
struct CreateVeDisk {
    DiskMode mode = DiskMode::Image;
    // None means no index was given, which is not the same as index 0: JSON shows null for the
    // first and 0 for the second.
    std::optional<std::uint32_t> index;
    std::optional<std::uint64_t> size;  // bytes
    std::optional<std::string> path;
    std::optional<DiskBus> bus;
    bool operator==(const CreateVeDisk&) const = default;
};

struct CreateVeCdrom {
    CdromMode mode = CdromMode::Image;
    std::optional<std::uint32_t> index;
    std::optional<std::string> path;
    bool operator==(const CreateVeCdrom&) const = default;
};

// Its settings from network_id to promiscuous are repeated in AddVeIface; a new one has to be
// added to both structs and to IFACE_MEMBERS in json.cpp.
struct CreateVeIface {
    IfaceMode mode = IfaceMode::Bridged;
    std::optional<std::uint32_t> index;
    std::optional<std::string> network_id;
    std::optional<std::string> mac;
    // Has three states: none is written as null, an empty list as [], and a filled list as its
    // strings.
    std::optional<std::vector<std::string>> ips;
    std::optional<std::vector<std::string>> nameservers;
    std::optional<std::vector<std::string>> searchdomains;
    std::optional<std::string> gateway;
    // None, false and true are three different answers here and in the flags below, so test for
    // presence before reading the value.
    std::optional<bool> dhcp_v4;
    std::optional<bool> dhcp_v6;
    std::optional<bool> mac_filter;
    std::optional<bool> ip_filter;
    std::optional<bool> promiscuous;
    bool operator==(const CreateVeIface&) const = default;
};

struct CreateVe {
    // Optional here only; the records that act on an existing VE hold its identifier as a plain
    // string.
    std::optional<std::string> uuid;
    std::string name;
    VeKind kind = VeKind::Vm;
    std::uint32_t vcpus = 0;
    // Needs 64 bits: 4 GiB is 4294967296 bytes, one more than a 32-bit number can hold.
    std::uint64_t memory = 0;  // bytes
    std::optional<std::string> description;
    // These lists have no "none" state; a VE without disks has an empty list, written as [].
    std::vector<CreateVeDisk> disks;
    std::vector<CreateVeCdrom> cdroms;
    std::vector<CreateVeIface> ifaces;
    std::optional<VeCpuLimit> cpu_limit;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_priority;
    // The 32-bit range tops out at 4294967295, just under 4 GiB per second.
    std::optional<std::uint32_t> io_limit;    // bytes per second
    std::optional<std::uint32_t> iops_limit;  // operations per second
    std::optional<std::string> hostname;
    std::optional<VeAutostartKind> autostart;
    std::optional<VeMemGuarantee> mem_guarantee;
    std::optional<bool> start;  // start the VE once created
    std::optional<bool> efi_boot;
    std::optional<std::string> os_distro;
    // The underscore avoids the C++ keyword; the JSON key has none.
    std::optional<std::string> template_;  // "template": VM template or configuration to create from
    std::optional<std::string> os_template;
    std::optional<VeAutostopKind> autostop;
    std::optional<bool> nested_virt;
    std::optional<bool> boot_device_menu;
    bool operator==(const CreateVe&) const = default;
};

// A change of an existing VE; a member that holds none leaves its setting unchanged.
struct ChangeVe {
    // Says which VE to change, so it is the one member that is not optional.
    std::string ve_uuid;
    std::optional<std::string> name;
    std::optional<std::uint32_t> vcpus;
    std::optional<std::uint64_t> memory;
    // Kind and value travel together, so a new number cannot be given without also stating its
    // unit.
    std::optional<VeCpuLimit> cpu_limit;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_limit;
    std::optional<std::uint32_t> iops_limit;
    std::optional<std::string> hostname;
    std::optional<VeAutostartKind> autostart;
    std::optional<VeMemGuarantee> mem_guarantee;
    std::optional<bool> efi_boot;
    // An empty string is a value and so counts as a change; only none leaves the description
    // alone.
    std::optional<std::string> description;
    std::optional<std::string> os_distro;
    std::optional<VeAutostopKind> autostop;
    std::optional<std::uint32_t> io_priority;
    std::optional<bool> nested_virt;
    std::optional<bool> boot_device_menu;
    // A flag, unlike the string of the same name in CreateVe, so the two cannot be copied across.
    std::optional<bool> template_;  // "template": turn the VE into a VE template
    bool operator==(const ChangeVe&) const = default;
};

struct MigrateVe {
    std::string ve_uuid;
    std::string host;
    std::optional<std::uint32_t> port;
    std::optional<std::string> name;
    std::optional<std::string> path;
    bool operator==(const MigrateVe&) const = default;
};

// CreateVeDisk's members plus the VE they apply to, declared in a different order that the JSON
// list follows.
struct AddVeDisk {
    std::string ve_uuid;
    DiskMode mode = DiskMode::Image;
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> index;
    std::optional<DiskBus> bus;
    bool operator==(const AddVeDisk&) const = default;
};

struct AddVeIface {
    std::string ve_uuid;
    IfaceMode mode = IfaceMode::Bridged;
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
    bool operator==(const AddVeIface&) const = default;
};

struct RemoveVeDisk {
    std::string ve_uuid;
    // Plain, not optional, because a removal has to point at one device; a record left at its
    // defaults points at index 0.
    std::uint32_t index = 0;
    bool operator==(const RemoveVeDisk&) const = default;
};

struct RemoveVeIface {
    std::string ve_uuid;
    std::uint32_t index = 0;
    bool operator==(const RemoveVeIface&) const = default;
};

struct StopVe {
    std::string uuid;
    // None leaves the choice unstated, apart from an explicit false.
    std::optional<bool> force;
    bool operator==(const StopVe&) const = default;
};

// The one-member VE records: distinct types of one shape.
#define QUELM_ONE_VE_RECORD(Name)                        \
    struct Name {                                        \
        std::string uuid;                                \
        bool operator==(const Name&) const = default;    \
    };
// Being separate types lets overloads pick the operation at compile time, although the contents
// are identical.
QUELM_ONE_VE_RECORD(StartVe)
QUELM_ONE_VE_RECORD(RestartVe)
QUELM_ONE_VE_RECORD(RebootVe)
QUELM_ONE_VE_RECORD(SuspendVe)
QUELM_ONE_VE_RECORD(ResumeVe)
QUELM_ONE_VE_RECORD(PauseVe)
QUELM_ONE_VE_RECORD(ResetVe)
QUELM_ONE_VE_RECORD(DeleteVe)  // a VE or a VE template
#undef QUELM_ONE_VE_RECORD

struct CreateVn {
    // Also the key by which DeleteVn finds the network.
    std::string name;
    std::string kind;  // "HOST_ONLY" or "BRIDGED"; checked when converted
    std::string description;
    std::string bound_mac;
    // 16 bits wide, so up to 65535; 0 is the value when nothing was set.
    std::uint16_t vlan_tag = 0;
    bool operator==(const CreateVn&) const = default;
};

struct DeleteVn {
    std::string name;
    bool operator==(const DeleteVn&) const = default;
};

}  // namespace quelm_controller::dto::compute
