/*
 * Turns compute records into protobuf request messages, with one overload of to_proto per record
 * type. Enum values go through the number overloads, optional members through copy, and the VE
 * that a request concerns through ve_ref. The disk and iface templates build one element each and
 * serve both the creation of a VE and the later addition of a device, so the two paths send the
 * same fields. No state is kept between calls: each one fills a fresh message and returns it by
 * value.
 */
#include "dto/compute/to_proto.hpp"

namespace quelm_controller::dto::compute {
namespace {

// The number overloads written as a conditional test one enumerator and send every other value to
// the second constant, so here whatever is not Vm goes out as CT. A new enumerator would take that
// branch silently, so extend the mapping together with the enum.
proto::VeKind number(VeKind v) { return v == VeKind::Vm ? proto::VE_KIND_VM : proto::VE_KIND_CT; }
proto::CpuLimitKind number(VeCpuLimitKind v) {
    return v == VeCpuLimitKind::MHZ ? proto::CPU_LIMIT_KIND_MHZ : proto::CPU_LIMIT_KIND_PERCENT;
}
proto::MemGuaranteeKind number(VeMemGuaranteeKind v) {
    return v == VeMemGuaranteeKind::AUTO ? proto::MEM_GUARANTEE_KIND_AUTO : proto::MEM_GUARANTEE_KIND_PERCENT;
}
proto::VeAutostop number(VeAutostopKind v) {
    return v == VeAutostopKind::Stop ? proto::VE_AUTOSTOP_STOP : proto::VE_AUTOSTOP_SUSPEND;
}
// Maps by arithmetic, not by name: the enumerator with value 0 becomes protocol number 1, value 1
// becomes 2, and so on. This relies on both enums listing the buses in the same order, the
// protocol's one higher; inserting or moving a bus on one side alone would send a wrong one.
proto::DiskBus number(DiskBus v) { return static_cast<proto::DiskBus>(static_cast<int>(v) + 1); }
proto::DiskMode number(DiskMode v) { return v == DiskMode::Image ? proto::DISK_MODE_IMAGE : proto::DISK_MODE_DEVICE; }
proto::CdromMode number(CdromMode v) {
    return v == CdromMode::Image ? proto::CDROM_MODE_IMAGE : proto::CDROM_MODE_DEVICE;
}
proto::VeAutostart number(VeAutostartKind v) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // out a new one.
    switch (v) {
        case VeAutostartKind::Enabled: return proto::VE_AUTOSTART_ENABLED;
        case VeAutostartKind::Disabled: return proto::VE_AUTOSTART_DISABLED;
        case VeAutostartKind::Auto: return proto::VE_AUTOSTART_AUTO;
    }
    // Reached by a value outside the named enumerators, such as one cast from an integer. Without
    // this return the function would run off its end, which is undefined behaviour.
    return proto::VE_AUTOSTART_UNKNOWN;
}
proto::IfaceMode number(IfaceMode v) {
    switch (v) {
        case IfaceMode::Bridged: return proto::IFACE_MODE_BRIDGED;
        case IfaceMode::Routed: return proto::IFACE_MODE_ROUTED;
        case IfaceMode::Device: return proto::IFACE_MODE_DEVICE;
        case IfaceMode::Bridge: return proto::IFACE_MODE_BRIDGE;
    }
    // Same fallback as for autostart: a value that matches no case goes out as unspecified.
    return proto::IFACE_MODE_UNSPECIFIED;
}

// The text is passed on as given, with no check that it has the form of a UUID.
proto::VeRef ve_ref(const std::string& uuid) {
    proto::VeRef ref;
    ref.set_uuid(uuid);
    return ref;
}

// Callers pass the result of a mutable_ accessor, and in protobuf that call alone creates the
// submessage. It therefore sits inside a copy callback, so that a record without a limit leaves
// the field unset instead of present with zeros.
void fill(proto::VeCpuLimit& out, const VeCpuLimit& in) {
    out.set_kind(number(in.kind));
    out.set_value(in.value);
}

void fill(proto::VeMemGuarantee& out, const VeMemGuarantee& in) {
    out.set_kind(number(in.kind));
    out.set_value(in.value);
}

// Copies an optional member into its protocol field: none stays absent.
template <typename T, typename Set>
void copy(const std::optional<T>& value, Set set) {
    // Tests for presence, not for truth: an optional that holds false, 0 or an empty text still
    // reaches the setter. The setter runs before copy returns, so the lambdas may capture the
    // request by reference.
    if (value) set(*value);
}

// Disk is either an element of CreateVe::disks or a whole AddVeDisk record. One template fits both
// because they name the members read here alike; a member renamed in one has to be renamed in the
// other.
template <typename Disk>
proto::CreateVeDisk disk(const Disk& in) {
    proto::CreateVeDisk out;
    out.set_mode(number(in.mode));
    copy(in.index, [&](auto v) { out.set_index(v); });
    copy(in.path, [&](const auto& v) { out.set_path(v); });
    copy(in.size, [&](auto v) { out.set_size(v); });
    copy(in.bus, [&](auto v) { out.set_bus(number(v)); });
    return out;
}

proto::CreateVeCdrom cdrom(const CreateVeCdrom& in) {
    proto::CreateVeCdrom out;
    out.set_mode(number(in.mode));
    copy(in.index, [&](auto v) { out.set_index(v); });
    copy(in.path, [&](const auto& v) { out.set_path(v); });
    return out;
}

// Shared by CreateVeIface and AddVeIface under the same condition as disk. The VE reference of an
// AddVeIface is not handled here but by its to_proto.
template <typename Iface>
proto::CreateVeIface iface(const Iface& in) {
    proto::CreateVeIface out;
    out.set_mode(number(in.mode));
    copy(in.index, [&](auto v) { out.set_index(v); });
    copy(in.network_id, [&](const auto& v) { out.set_network_id(v); });
    copy(in.mac, [&](const auto& v) { out.set_mac(v); });
    // Repeated fields have no presence in protobuf, so an empty list and an absent one give the
    // same message. The same holds for the name servers and search domains.
    copy(in.ips, [&](const auto& v) { out.mutable_ips()->Assign(v.begin(), v.end()); });
    copy(in.nameservers, [&](const auto& v) { out.mutable_nameservers()->Assign(v.begin(), v.end()); });
    copy(in.searchdomains, [&](const auto& v) { out.mutable_searchdomains()->Assign(v.begin(), v.end()); });
    copy(in.gateway, [&](const auto& v) { out.set_gateway(v); });
    copy(in.dhcp_v4, [&](auto v) { out.set_dhcp_v4(v); });
    copy(in.dhcp_v6, [&](auto v) { out.set_dhcp_v6(v); });
    copy(in.mac_filter, [&](auto v) { out.set_mac_filter(v); });
    copy(in.ip_filter, [&](auto v) { out.set_ip_filter(v); });
    copy(in.promiscuous, [&](auto v) { out.set_promiscuous(v); });
    return out;
}

// Request cannot be deduced from the argument, so the caller names it, while Record is deduced.
// Fits records that hold the VE in `uuid`; one that uses `ve_uuid` does not compile here.
template <typename Request, typename Record>
ToProtoResult<Request> one_ve(const Record& record) {
    Request request;
    *request.mutable_ve() = ve_ref(record.uuid);
    return request;
}

// Counterpart of one_ve for records that hold the VE in `ve_uuid` and name a device by its index.
template <typename Request, typename Record>
ToProtoResult<Request> remove_at(const Record& record) {
    Request request;
    *request.mutable_ve() = ve_ref(record.ve_uuid);
    // The index sits in a submessage, and mutable_index() makes that present even for index 0,
    // where the number alone would equal the default.
    request.mutable_index()->set_index(record.index);
    return request;
}

}  // namespace

ToProtoResult<proto::CreateVeIface> to_proto(const CreateVeIface& record) { return iface(record); }

ToProtoResult<proto::CreateVeRequest> to_proto(const CreateVe& r) {
    proto::CreateVeRequest request;
    // A reference into the request, not a copy, so filling ve fills the message that is returned.
    proto::CreateVe& ve = *request.mutable_ve();
    for (const auto& d : r.disks) *ve.add_disks() = disk(d);
    for (const auto& c : r.cdroms) *ve.add_cdroms() = cdrom(c);
    for (const auto& i : r.ifaces) {
        // Interfaces go through the public overload, whose result type allows a failure. Passing
        // the error on drops the partly filled request, so no caller gets half of one.
        auto converted = to_proto(i);
        if (!converted) return tl::unexpected(std::move(converted.error()));
        *ve.add_ifaces() = std::move(*converted);
    }
    // A record without a uuid sends none; no id is generated here.
    copy(r.uuid, [&](const auto& v) { ve.set_uuid(v); });
    ve.set_name(r.name);
    ve.set_kind(number(r.kind));
    ve.set_vcpus(r.vcpus);
    ve.set_memory(r.memory);
    copy(r.cpu_limit, [&](const auto& v) { fill(*ve.mutable_cpu_limit(), v); });
    copy(r.cpu_hotplug, [&](auto v) { ve.set_cpu_hotplug(v); });
    copy(r.mem_hotplug, [&](auto v) { ve.set_mem_hotplug(v); });
    copy(r.io_limit, [&](auto v) { ve.set_io_limit(v); });
    copy(r.iops_limit, [&](auto v) { ve.set_iops_limit(v); });
    copy(r.hostname, [&](const auto& v) { ve.set_hostname(v); });
    copy(r.autostart, [&](auto v) { ve.set_autostart(number(v)); });
    copy(r.mem_guarantee, [&](const auto& v) { fill(*ve.mutable_mem_guarantee(), v); });
    copy(r.description, [&](const auto& v) { ve.set_description(v); });
    copy(r.efi_boot, [&](auto v) { ve.set_efi_boot(v); });
    copy(r.os_distro, [&](const auto& v) { ve.set_os_distro(v); });
    copy(r.template_, [&](const auto& v) { ve.set_template_(v); });
    copy(r.os_template, [&](const auto& v) { ve.set_os_template(v); });
    copy(r.autostop, [&](auto v) { ve.set_autostop(number(v)); });
    copy(r.io_priority, [&](auto v) { ve.set_io_priority(v); });
    copy(r.nested_virt, [&](auto v) { ve.set_nested_virt(v); });
    copy(r.boot_device_menu, [&](auto v) { ve.set_boot_device_menu(v); });
    // The start flag belongs to the request, not to the VE inside it, and is written in every
    // case: none and false both go out as false.
    request.set_start(r.start.value_or(false));
    return request;
}

// Name, vcpus and memory are optional here, unlike in CreateVe, so the message carries just the
// members given. A record with memory 4096 and nothing else yields the VE reference and memory
// 4096, with the other fields unset.
ToProtoResult<proto::ChangeVeRequest> to_proto(const ChangeVe& r) {
    proto::ChangeVeRequest request;
    *request.mutable_ve() = ve_ref(r.ve_uuid);
    // Created even when the record changes nothing; the request then carries an empty change
    // message.
    proto::ChangeVe& change = *request.mutable_change();
    copy(r.name, [&](const auto& v) { change.set_name(v); });
    copy(r.vcpus, [&](auto v) { change.set_vcpus(v); });
    copy(r.memory, [&](auto v) { change.set_memory(v); });
    copy(r.cpu_limit, [&](const auto& v) { fill(*change.mutable_cpu_limit(), v); });
    copy(r.cpu_hotplug, [&](auto v) { change.set_cpu_hotplug(v); });
    copy(r.mem_hotplug, [&](auto v) { change.set_mem_hotplug(v); });
    copy(r.io_limit, [&](auto v) { change.set_io_limit(v); });
    copy(r.iops_limit, [&](auto v) { change.set_iops_limit(v); });
    copy(r.hostname, [&](const auto& v) { change.set_hostname(v); });
    copy(r.autostart, [&](auto v) { change.set_autostart(number(v)); });
    copy(r.mem_guarantee, [&](const auto& v) { fill(*change.mutable_mem_guarantee(), v); });
    copy(r.efi_boot, [&](auto v) { change.set_efi_boot(v); });
    copy(r.description, [&](const auto& v) { change.set_description(v); });
    copy(r.os_distro, [&](const auto& v) { change.set_os_distro(v); });
    copy(r.autostop, [&](auto v) { change.set_autostop(number(v)); });
    copy(r.io_priority, [&](auto v) { change.set_io_priority(v); });
    copy(r.nested_virt, [&](auto v) { change.set_nested_virt(v); });
    copy(r.boot_device_menu, [&](auto v) { change.set_boot_device_menu(v); });
    copy(r.template_, [&](auto v) { change.set_template_(v); });
    return request;
}

ToProtoResult<proto::MigrateVeRequest> to_proto(const MigrateVe& r) {
    proto::MigrateVeRequest request;
    *request.mutable_ve() = ve_ref(r.ve_uuid);
    request.set_host(r.host);
    // An absent port is sent as 0, whereas an absent name or path leaves its field unset.
    request.set_port(r.port.value_or(0));
    copy(r.name, [&](const auto& v) { request.set_name(v); });
    copy(r.path, [&](const auto& v) { request.set_path(v); });
    return request;
}

// The whole record is handed to disk, which does not read ve_uuid, so the VE reference has to be
// set here.
ToProtoResult<proto::AddVeDiskRequest> to_proto(const AddVeDisk& r) {
    proto::AddVeDiskRequest request;
    *request.mutable_ve() = ve_ref(r.ve_uuid);
    *request.mutable_disk() = disk(r);
    return request;
}

ToProtoResult<proto::AddVeIfaceRequest> to_proto(const AddVeIface& r) {
    proto::AddVeIfaceRequest request;
    *request.mutable_ve() = ve_ref(r.ve_uuid);
    *request.mutable_iface() = iface(r);
    return request;
}

ToProtoResult<proto::RemoveVeDiskRequest> to_proto(const RemoveVeDisk& r) {
    return remove_at<proto::RemoveVeDiskRequest>(r);
}
ToProtoResult<proto::RemoveVeIfaceRequest> to_proto(const RemoveVeIface& r) {
    return remove_at<proto::RemoveVeIfaceRequest>(r);
}

// Not built with one_ve, since the optional force flag has to be added.
ToProtoResult<proto::StopVeRequest> to_proto(const StopVe& r) {
    proto::StopVeRequest request;
    *request.mutable_ve() = ve_ref(r.uuid);
    copy(r.force, [&](auto v) { request.set_force(v); });
    return request;
}

// The eight operations from here to DeleteVe need nothing but the VE reference.
ToProtoResult<proto::StartVeRequest> to_proto(const StartVe& r) { return one_ve<proto::StartVeRequest>(r); }
ToProtoResult<proto::RestartVeRequest> to_proto(const RestartVe& r) { return one_ve<proto::RestartVeRequest>(r); }
ToProtoResult<proto::RebootVeRequest> to_proto(const RebootVe& r) { return one_ve<proto::RebootVeRequest>(r); }
ToProtoResult<proto::SuspendVeRequest> to_proto(const SuspendVe& r) { return one_ve<proto::SuspendVeRequest>(r); }
ToProtoResult<proto::ResumeVeRequest> to_proto(const ResumeVe& r) { return one_ve<proto::ResumeVeRequest>(r); }
ToProtoResult<proto::PauseVeRequest> to_proto(const PauseVe& r) { return one_ve<proto::PauseVeRequest>(r); }
ToProtoResult<proto::ResetVeRequest> to_proto(const ResetVe& r) { return one_ve<proto::ResetVeRequest>(r); }
ToProtoResult<proto::DeleteVeRequest> to_proto(const DeleteVe& r) { return one_ve<proto::DeleteVeRequest>(r); }

// The kind arrives as text and is checked before the request is built. The match is exact and
// case-sensitive: "BRIDGED" becomes VN_KIND_BRIDGED, while "bridged" returns the failure text
// "Invalid VN kind: bridged".
ToProtoResult<proto::CreateVnRequest> to_proto(const CreateVn& r) {
    proto::VnKind kind;
    if (r.kind == "HOST_ONLY")
        kind = proto::VN_KIND_HOST_ONLY;
    else if (r.kind == "BRIDGED")
        kind = proto::VN_KIND_BRIDGED;
    else
        return tl::unexpected("Invalid VN kind: " + r.kind);
    proto::CreateVnRequest request;
    proto::CreateVn& vn = *request.mutable_vn();
    // These members are plain values, so an empty description or a tag of 0 is passed to the
    // setter too.
    vn.set_name(r.name);
    vn.set_kind(kind);
    vn.set_description(r.description);
    vn.set_bound_mac(r.bound_mac);
    vn.set_vlan_tag(r.vlan_tag);
    return request;
}

ToProtoResult<proto::DeleteVnRequest> to_proto(const DeleteVn& r) {
    proto::DeleteVnRequest request;
    // A VN is addressed by its name, not by a UUID as VEs are.
    request.mutable_vn()->set_name(r.name);
    return request;
}

}  // namespace quelm_controller::dto::compute
