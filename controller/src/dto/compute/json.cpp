/*
 * Generates the JSON reader tables and writers of the compute records from one member list per
 * record, so the two directions cannot disagree on a key or on the order. A list macro takes
 * another macro X and applies it to each member: once to build the reader table, once to emit the
 * write calls. The server information types get writers only. Enumerations get a table built from
 * text(), which their writer also calls, so both directions use the same strings.
 */
#include "dto/compute/json.hpp"

namespace quelm_controller::dto::compute {

// Each record's members, in declaration order, feed both its reader table and its writer.
#define QUELM_READ_MEMBER(T, m, name) serde::field<&T::m>(name),
// Works only inside a function whose writer is called w and whose record is called v, as in
// QUELM_DEFINE_WRITER.
#define QUELM_WRITE_MEMBER(T, m, name) w.member(name, v.m);
// MEMBERS is the name of a list macro; handing it QUELM_WRITE_MEMBER lays down one member call per
// entry, so the list order is the order of the keys in the output. A struct member left out of its
// list still compiles, but is then neither written nor read.
#define QUELM_DEFINE_WRITER(T, MEMBERS)                     \
    void serde_write(serde::JsonWriter& w, const T& v) {    \
        w.begin_object();                                   \
        MEMBERS(QUELM_WRITE_MEMBER)                         \
        w.end_object();                                     \
    }
// The table is a function-local static: it is built on the first call, under the language's
// thread-safe initialisation, and callers share one reference. #T makes the type's name the
// record's name, and the comma that QUELM_READ_MEMBER leaves after the last field is allowed in a
// braced list. Only keys are passed on, not the default member values of records.hpp.
#define QUELM_DEFINE_RECORD(T, MEMBERS)                                         \
    const serde::Record<T>& serde_record(serde::tag<T>) {                       \
        static const serde::Record<T> record(#T, {MEMBERS(QUELM_READ_MEMBER)}); \
        return record;                                                          \
    }                                                                           \
    QUELM_DEFINE_WRITER(T, MEMBERS)

// With QUELM_WRITE_MEMBER as X this becomes w.member("kind", v.kind); w.member("value", v.value);
// so a limit of 50 percent is written as {"kind":"PERCENT","value":50}.
#define VE_CPU_LIMIT(X) X(VeCpuLimit, kind, "kind") X(VeCpuLimit, value, "value")
// The value is written whatever the kind is, so a default guarantee comes out as
// {"kind":"AUTO","value":0}.
#define VE_MEM_GUARANTEE(X) X(VeMemGuarantee, kind, "kind") X(VeMemGuarantee, value, "value")
// The order matters beyond looks, because the array form is read by position: size is third here
// but fourth in ADD_VE_DISK.
#define CREATE_VE_DISK(X)                                                                   \
    X(CreateVeDisk, mode, "mode") X(CreateVeDisk, index, "index") X(CreateVeDisk, size, "size") \
    X(CreateVeDisk, path, "path") X(CreateVeDisk, bus, "bus")
#define CREATE_VE_CDROM(X) X(CreateVeCdrom, mode, "mode") X(CreateVeCdrom, index, "index") X(CreateVeCdrom, path, "path")
// The eleven interface settings that CreateVeIface and AddVeIface have in common. T is a parameter
// because the reader takes a pointer to a member of the concrete struct, so both structs must
// declare each of these names.
#define IFACE_MEMBERS(X, T)                                                                       \
    X(T, network_id, "network_id") X(T, mac, "mac") X(T, ips, "ips") X(T, nameservers, "nameservers") \
    X(T, searchdomains, "searchdomains") X(T, gateway, "gateway") X(T, dhcp_v4, "dhcp_v4")            \
    X(T, dhcp_v6, "dhcp_v6") X(T, mac_filter, "mac_filter") X(T, ip_filter, "ip_filter")              \
    X(T, promiscuous, "promiscuous")
// The index comes before the shared settings here and after them in ADD_VE_IFACE, following each
// struct's declaration.
#define CREATE_VE_IFACE(X) X(CreateVeIface, mode, "mode") X(CreateVeIface, index, "index") IFACE_MEMBERS(X, CreateVeIface)
// Disks, cdroms, interfaces, the CPU limit and the memory guarantee are records with lists of
// their own, so their keys are set there and not here. The member template_ has its underscore
// because template is a C++ keyword; the key stays "template".
#define CREATE_VE(X)                                                                                      \
    X(CreateVe, uuid, "uuid") X(CreateVe, name, "name") X(CreateVe, kind, "kind") X(CreateVe, vcpus, "vcpus") \
    X(CreateVe, memory, "memory") X(CreateVe, description, "description") X(CreateVe, disks, "disks")        \
    X(CreateVe, cdroms, "cdroms") X(CreateVe, ifaces, "ifaces") X(CreateVe, cpu_limit, "cpu_limit")          \
    X(CreateVe, cpu_hotplug, "cpu_hotplug") X(CreateVe, mem_hotplug, "mem_hotplug")                          \
    X(CreateVe, io_priority, "io_priority") X(CreateVe, io_limit, "io_limit")                                \
    X(CreateVe, iops_limit, "iops_limit") X(CreateVe, hostname, "hostname") X(CreateVe, autostart, "autostart") \
    X(CreateVe, mem_guarantee, "mem_guarantee") X(CreateVe, start, "start") X(CreateVe, efi_boot, "efi_boot") \
    X(CreateVe, os_distro, "os_distro") X(CreateVe, template_, "template")                                   \
    X(CreateVe, os_template, "os_template") X(CreateVe, autostop, "autostop")                                \
    X(CreateVe, nested_virt, "nested_virt") X(CreateVe, boot_device_menu, "boot_device_menu")
// Not a subset of CREATE_VE that could be shared: the VE is named by "ve_uuid" instead of "uuid",
// io_priority stands later, and "template" holds a boolean here but a string there. Task data is
// stored under these keys, so renaming one leaves earlier data without a match.
#define CHANGE_VE(X)                                                                                        \
    X(ChangeVe, ve_uuid, "ve_uuid") X(ChangeVe, name, "name") X(ChangeVe, vcpus, "vcpus")                    \
    X(ChangeVe, memory, "memory") X(ChangeVe, cpu_limit, "cpu_limit") X(ChangeVe, cpu_hotplug, "cpu_hotplug") \
    X(ChangeVe, mem_hotplug, "mem_hotplug") X(ChangeVe, io_limit, "io_limit")                                 \
    X(ChangeVe, iops_limit, "iops_limit") X(ChangeVe, hostname, "hostname") X(ChangeVe, autostart, "autostart") \
    X(ChangeVe, mem_guarantee, "mem_guarantee") X(ChangeVe, efi_boot, "efi_boot")                             \
    X(ChangeVe, description, "description") X(ChangeVe, os_distro, "os_distro")                              \
    X(ChangeVe, autostop, "autostop") X(ChangeVe, io_priority, "io_priority")                                 \
    X(ChangeVe, nested_virt, "nested_virt") X(ChangeVe, boot_device_menu, "boot_device_menu")                 \
    X(ChangeVe, template_, "template")
// Port, name and path are optional and are written as null when they hold none; ve_uuid and host
// always carry text.
#define MIGRATE_VE(X)                                                                             \
    X(MigrateVe, ve_uuid, "ve_uuid") X(MigrateVe, host, "host") X(MigrateVe, port, "port")          \
    X(MigrateVe, name, "name") X(MigrateVe, path, "path")
// Holds the members of CREATE_VE_DISK plus the VE's identifier, but in another order, so an array
// written for one record does not fit the other.
#define ADD_VE_DISK(X)                                                                            \
    X(AddVeDisk, ve_uuid, "ve_uuid") X(AddVeDisk, mode, "mode") X(AddVeDisk, path, "path")          \
    X(AddVeDisk, size, "size") X(AddVeDisk, index, "index") X(AddVeDisk, bus, "bus")
// IFACE_MEMBERS expands in the middle of the list, which puts its eleven keys between "mode" and
// "index".
#define ADD_VE_IFACE(X) \
    X(AddVeIface, ve_uuid, "ve_uuid") X(AddVeIface, mode, "mode") IFACE_MEMBERS(X, AddVeIface) X(AddVeIface, index, "index")
// The index is a plain number in this record, so it is written as a number and never as null,
// unlike the index of an added disk.
#define REMOVE_VE_DISK(X) X(RemoveVeDisk, ve_uuid, "ve_uuid") X(RemoveVeDisk, index, "index")
#define REMOVE_VE_IFACE(X) X(RemoveVeIface, ve_uuid, "ve_uuid") X(RemoveVeIface, index, "index")
// An unset force is written as null, which keeps it apart from an explicit false.
#define STOP_VE(X) X(StopVe, uuid, "uuid") X(StopVe, force, "force")
// The lists from here to DELETE_VE produce the same JSON shape, {"uuid":"..."}. The text alone
// does not tell which operation it belongs to; a reader must already know the record type.
#define START_VE(X) X(StartVe, uuid, "uuid")
#define RESTART_VE(X) X(RestartVe, uuid, "uuid")
#define REBOOT_VE(X) X(RebootVe, uuid, "uuid")
#define SUSPEND_VE(X) X(SuspendVe, uuid, "uuid")
#define RESUME_VE(X) X(ResumeVe, uuid, "uuid")
#define PAUSE_VE(X) X(PauseVe, uuid, "uuid")
#define RESET_VE(X) X(ResetVe, uuid, "uuid")
#define DELETE_VE(X) X(DeleteVe, uuid, "uuid")
// No member is optional, so null is never written: unset texts appear as "" and an unset VLAN tag
// as 0.
#define CREATE_VN(X)                                                                                  \
    X(CreateVn, name, "name") X(CreateVn, kind, "kind") X(CreateVn, description, "description")         \
    X(CreateVn, bound_mac, "bound_mac") X(CreateVn, vlan_tag, "vlan_tag")
// Networks are addressed by name, not by a UUID as VEs are.
#define DELETE_VN(X) X(DeleteVn, name, "name")

// Each line defines the serde_record and serde_write overloads that json.hpp declares for that
// type. A new record needs its struct, its list, a declaration there and a line here.
QUELM_DEFINE_RECORD(VeCpuLimit, VE_CPU_LIMIT)
QUELM_DEFINE_RECORD(VeMemGuarantee, VE_MEM_GUARANTEE)
QUELM_DEFINE_RECORD(CreateVeDisk, CREATE_VE_DISK)
QUELM_DEFINE_RECORD(CreateVeCdrom, CREATE_VE_CDROM)
QUELM_DEFINE_RECORD(CreateVeIface, CREATE_VE_IFACE)
QUELM_DEFINE_RECORD(CreateVe, CREATE_VE)
QUELM_DEFINE_RECORD(ChangeVe, CHANGE_VE)
QUELM_DEFINE_RECORD(MigrateVe, MIGRATE_VE)
QUELM_DEFINE_RECORD(AddVeDisk, ADD_VE_DISK)
QUELM_DEFINE_RECORD(AddVeIface, ADD_VE_IFACE)
QUELM_DEFINE_RECORD(RemoveVeDisk, REMOVE_VE_DISK)
QUELM_DEFINE_RECORD(RemoveVeIface, REMOVE_VE_IFACE)
QUELM_DEFINE_RECORD(StopVe, STOP_VE)
QUELM_DEFINE_RECORD(StartVe, START_VE)
QUELM_DEFINE_RECORD(RestartVe, RESTART_VE)
QUELM_DEFINE_RECORD(RebootVe, REBOOT_VE)
QUELM_DEFINE_RECORD(SuspendVe, SUSPEND_VE)
QUELM_DEFINE_RECORD(ResumeVe, RESUME_VE)
QUELM_DEFINE_RECORD(PauseVe, PAUSE_VE)
QUELM_DEFINE_RECORD(ResetVe, RESET_VE)
QUELM_DEFINE_RECORD(DeleteVe, DELETE_VE)
QUELM_DEFINE_RECORD(CreateVn, CREATE_VN)
QUELM_DEFINE_RECORD(DeleteVn, DELETE_VN)

#define SERVER_DISK(X) X(ServerDisk, id, "id") X(ServerDisk, name, "name") X(ServerDisk, size, "size")
#define SERVER_CDROM(X) X(ServerCdrom, id, "id") X(ServerCdrom, name, "name")
#define SERVER_IFACE(X)                                                                          \
    X(ServerIface, id, "id") X(ServerIface, name, "name") X(ServerIface, mac, "mac") X(ServerIface, ips, "ips") \
    X(ServerIface, vlan_tag, "vlan_tag")
#define SERVER_PCI(X)                                                                             \
    X(ServerPci, id, "id") X(ServerPci, name, "name") X(ServerPci, state, "state") X(ServerPci, kind, "kind") \
    X(ServerPci, connected, "connected")
#define GUEST_OS_SUPPORT(X) \
    X(GuestOsSupport, os_type, "os_type") X(GuestOsSupport, os_distro, "os_distro") X(GuestOsSupport, support_type, "support_type")
#define SERVER_DEVICES(X)                                                                         \
    X(ServerDevices, disks, "disks") X(ServerDevices, cdroms, "cdroms") X(ServerDevices, ifaces, "ifaces") \
    X(ServerDevices, pcis, "pcis")
#define SERVER_INFO(X) X(ServerInfo, devices, "devices") X(ServerInfo, guest_oses, "guest_oses")
QUELM_DEFINE_WRITER(ServerDisk, SERVER_DISK)
QUELM_DEFINE_WRITER(ServerCdrom, SERVER_CDROM)
QUELM_DEFINE_WRITER(ServerIface, SERVER_IFACE)
QUELM_DEFINE_WRITER(ServerPci, SERVER_PCI)
QUELM_DEFINE_WRITER(GuestOsSupport, GUEST_OS_SUPPORT)
QUELM_DEFINE_WRITER(ServerDevices, SERVER_DEVICES)
QUELM_DEFINE_WRITER(ServerInfo, SERVER_INFO)

// Enumerations: variants in declaration order with the texts of records.cpp.
#define QUELM_DEFINE_ENUM(E, ...)                                        \
    const serde::UnitEnum<E>& serde_enum(serde::tag<E>) {                \
        static const serde::UnitEnum<E> table = [] {                     \
            using enum E;                                                \
            return serde::UnitEnum<E>{__VA_ARGS__};                      \
        }();                                                             \
        return table;                                                    \
    }                                                                    \
    void serde_write(serde::JsonWriter& w, E value) { w.value(text(value)); }
#define V(x) {text(x), x}
QUELM_DEFINE_ENUM(VeKind, V(Vm), V(Ct))
QUELM_DEFINE_ENUM(VeCpuLimitKind, V(MHZ), V(PERCENT))
QUELM_DEFINE_ENUM(VeMemGuaranteeKind, V(AUTO), V(PERCENT))
QUELM_DEFINE_ENUM(DiskMode, V(Image), V(Device))
QUELM_DEFINE_ENUM(CdromMode, V(Image), V(Device))
QUELM_DEFINE_ENUM(DiskBus, V(Ide), V(Sata), V(Scsi), V(Virtio), V(HostBlk), V(Usb))
QUELM_DEFINE_ENUM(IfaceMode, V(Bridged), V(Routed), V(Device), V(Bridge))
QUELM_DEFINE_ENUM(VeAutostartKind, V(Enabled), V(Disabled), V(Auto))
QUELM_DEFINE_ENUM(VeAutostopKind, V(Stop), V(Suspend))
#undef V

}  // namespace quelm_controller::dto::compute
