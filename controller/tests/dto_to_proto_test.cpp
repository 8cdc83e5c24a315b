/*
 * Checks that request records become the right protobuf messages. Most cases are table rows: row
 * converts a record, parses the expected text into a message of the same type, and keeps both as
 * debug text, so a mismatch prints readably. The loop at the end of the first test then compares
 * the pairs. The other tests pin the enumeration numbers, which a comparison by name would not
 * reveal, and the refusal of VN kinds that are not spelled exactly.
 */
#include "dto/compute/to_proto.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace quelm_controller::dto::compute;

// Both sides are finished strings, so a failed conversion or an unparsable expectation is carried
// as text and shows up in the final comparison instead of stopping the table.
struct Row {
    std::string name;
    std::string actual;    // debug text of the converted request
    std::string expected;  // debug text of the expected request
};

// Converts and renders a record; the expected side is protobuf text format of the same type.
template <typename Record>
Row row(std::string name, const Record& record, const std::string& expected_text) {
    auto converted = to_proto(record);
    // Returns before New() is called, so there is nothing to release on this path.
    if (!converted) return {name, "failed: " + converted.error(), expected_text};
    // New() without an arena gives an empty message of the same type that the caller owns. It is
    // deleted below, once its debug text and its bytes have been taken.
    auto expected = converted->New();
    std::string expected_out;
    // Parsing and printing again normalises the expected text, so rows may list fields in any
    // order and break lines freely. Only the order within a repeated field counts.
    if (!google::protobuf::TextFormat::ParseFromString(expected_text, expected))
        expected_out = "unparsable: " + expected_text;
    else
        expected_out = expected->DebugString();
    Row r{std::move(name), converted->DebugString(), expected_out};
    // Bytes too: presence of optional fields shows there as well as in the text.
    if (converted->SerializeAsString() != expected->SerializeAsString()) r.actual += " (bytes differ)";
    delete expected;
    return r;
}

// A change that names its target and alters nothing; callers set the members they need.
ChangeVe change_of(const std::string& uuid) {
    ChangeVe c;
    c.ve_uuid = uuid;
    return c;
}

// The records are built first and the expected messages follow in one table, so a value changed
// here needs the same change in the row for that record.
TEST(DtoToProto, Conversions) {
    CreateVe full;
    full.uuid = "";
    full.name = "vm1";
    full.kind = VeKind::Ct;
    full.vcpus = 2;
    full.memory = std::numeric_limits<std::uint64_t>::max();
    full.description = "d";
    // The two disks cover opposite cases. The first leaves index and bus unset, and neither field
    // may appear. The second has index 0, which must be sent as index: 0, while its unset size and
    // path stay absent.
    full.disks = {CreateVeDisk{DiskMode::Image, std::nullopt, 10, "/img", std::nullopt},
                  CreateVeDisk{DiskMode::Device, 0, std::nullopt, std::nullopt, DiskBus::HostBlk}};
    full.cdroms = {CreateVeCdrom{CdromMode::Device, 1, "/dev/sr0"}};
    CreateVeIface bridged;
    bridged.mode = IfaceMode::Bridged;
    // A list that is present but empty is sent the same as no list, because repeated fields have
    // no presence. The expected iface therefore holds its mode and nothing else.
    bridged.ips = std::vector<std::string>{};
    CreateVeIface routed;
    routed.mode = IfaceMode::Routed;
    routed.index = 0;
    routed.network_id = "net";
    routed.mac = "m";
    routed.ips = std::vector<std::string>{"10.0.0.2"};
    routed.nameservers = std::vector<std::string>{"1.1.1.1", "8.8.8.8"};
    routed.gateway = "10.0.0.1";
    routed.dhcp_v4 = false;
    routed.promiscuous = true;
    full.ifaces = {bridged, routed};
    full.cpu_limit = VeCpuLimit{VeCpuLimitKind::PERCENT, 50};
    // An explicit false or zero in an optional member is sent, here as cpu_hotplug: false and
    // below as io_priority: 0, so the receiver can tell it from an unset one.
    full.cpu_hotplug = false;
    full.io_priority = 0;
    full.io_limit = 7;
    full.hostname = "";
    full.autostart = VeAutostartKind::Enabled;
    // Here the zero does vanish: the expected guarantee shows its kind and no value.
    full.mem_guarantee = VeMemGuarantee{VeMemGuaranteeKind::AUTO, 0};
    // start belongs to the request itself, next to ve and not inside it.
    full.start = true;
    full.template_ = "t";
    full.os_template = "ubuntu";
    full.autostop = VeAutostopKind::Suspend;
    full.boot_device_menu = true;

    // With start left unset, the request still carries an explicit start: false. kind is not set
    // either and falls back to Vm, while vcpus and memory keep defaults that do not show in the
    // expected text.
    CreateVe minimal;
    minimal.name = "";
    minimal.autostart = VeAutostartKind::Disabled;
    CreateVe mhz_zero = minimal;
    mhz_zero.autostart = VeAutostartKind::Auto;
    // A limit of zero must not be mistaken for no limit: the cpu_limit message stays, with its
    // kind, although its value is not printed.
    mhz_zero.cpu_limit = VeCpuLimit{VeCpuLimitKind::MHZ, 0};

    ChangeVe change_all;
    change_all.ve_uuid = "u";
    change_all.name = "n";
    // vcpus is optional in a change, so 0 counts as a value and is sent as vcpus: 0.
    change_all.vcpus = 0;
    change_all.memory = 1;
    change_all.cpu_limit = VeCpuLimit{VeCpuLimitKind::MHZ, 1000};
    change_all.mem_hotplug = true;
    change_all.iops_limit = 3;
    change_all.autostart = VeAutostartKind::Enabled;
    change_all.mem_guarantee = VeMemGuarantee{VeMemGuaranteeKind::PERCENT, 80};
    change_all.efi_boot = false;
    change_all.os_distro = "debian";
    change_all.autostop = VeAutostopKind::Stop;
    change_all.nested_virt = false;
    change_all.template_ = true;

    AddVeIface add_iface;
    add_iface.ve_uuid = "u";
    add_iface.mode = IfaceMode::Bridge;
    add_iface.index = 3;
    add_iface.searchdomains = std::vector<std::string>{"example.org"};
    add_iface.ip_filter = true;
    add_iface.mac_filter = false;
    add_iface.dhcp_v6 = true;

    // How a zero is sent depends on the field. An unset port and port 0 both give a message
    // without port, while 2022 is sent. Size 0 of an added disk is sent as size: 0. Removing disk
    // 0 gives index { }: the number inside is not printed, but the index message is present. For
    // stop, unset and false stay distinct: no force field against force: false.
    const Row rows[] = {
        row("create, every kind of member", full,
            R"(ve { uuid: "" name: "vm1" kind: VE_KIND_CT vcpus: 2 memory: 18446744073709551615
                    disks { mode: DISK_MODE_IMAGE size: 10 path: "/img" }
                    disks { mode: DISK_MODE_DEVICE index: 0 bus: DISK_BUS_HOST_BLK }
                    cdroms { mode: CDROM_MODE_DEVICE index: 1 path: "/dev/sr0" }
                    ifaces { mode: IFACE_MODE_BRIDGED }
                    ifaces { mode: IFACE_MODE_ROUTED index: 0 network_id: "net" mac: "m" ips: "10.0.0.2"
                             nameservers: "1.1.1.1" nameservers: "8.8.8.8" gateway: "10.0.0.1" dhcp_v4: false
                             promiscuous: true }
                    cpu_limit { kind: CPU_LIMIT_KIND_PERCENT value: 50 } cpu_hotplug: false io_limit: 7
                    hostname: "" autostart: VE_AUTOSTART_ENABLED mem_guarantee { kind: MEM_GUARANTEE_KIND_AUTO }
                    description: "d" template: "t" os_template: "ubuntu" autostop: VE_AUTOSTOP_SUSPEND
                    io_priority: 0 boot_device_menu: true }
                start: true)"),
        row("create, nothing optional; start none sends false", minimal,
            R"(ve { kind: VE_KIND_VM autostart: VE_AUTOSTART_DISABLED } start: false)"),
        row("create, zero MHz limit", mhz_zero,
            R"(ve { kind: VE_KIND_VM autostart: VE_AUTOSTART_AUTO cpu_limit { kind: CPU_LIMIT_KIND_MHZ } }
               start: false)"),
        row("change, only the uuid", change_of("u"), R"(ve { uuid: "u" } change { })"),
        row("change, many members", change_all,
            R"(ve { uuid: "u" } change { name: "n" vcpus: 0 memory: 1
               cpu_limit { kind: CPU_LIMIT_KIND_MHZ value: 1000 } mem_hotplug: true iops_limit: 3
               autostart: VE_AUTOSTART_ENABLED mem_guarantee { kind: MEM_GUARANTEE_KIND_PERCENT value: 80 }
               efi_boot: false os_distro: "debian" autostop: VE_AUTOSTOP_STOP template: true nested_virt: false })"),
        row("migrate without a port", MigrateVe{"u", "h", std::nullopt, std::nullopt, std::nullopt},
            R"(ve { uuid: "u" } host: "h")"),
        row("migrate with port 0, a name and a path", MigrateVe{"u", "h", 0, "n", ""},
            R"(ve { uuid: "u" } host: "h" name: "n" path: "")"),
        row("migrate with a port", MigrateVe{"u", "h", 2022, std::nullopt, std::nullopt},
            R"(ve { uuid: "u" } host: "h" port: 2022)"),
        row("add disk", AddVeDisk{"u", DiskMode::Device, "/dev/sdb", 0, 1, DiskBus::Virtio},
            R"(ve { uuid: "u" } disk { mode: DISK_MODE_DEVICE index: 1 path: "/dev/sdb" size: 0 bus: DISK_BUS_VIRTIO })"),
        row("add disk, image without a bus", AddVeDisk{"u", DiskMode::Image, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
            R"(ve { uuid: "u" } disk { mode: DISK_MODE_IMAGE })"),
        row("add iface", add_iface,
            R"(ve { uuid: "u" } iface { mode: IFACE_MODE_BRIDGE index: 3 searchdomains: "example.org" dhcp_v6: true
               mac_filter: false ip_filter: true })"),
        row("remove disk 0", RemoveVeDisk{"u", 0}, R"(ve { uuid: "u" } index { })"),
        row("remove iface 4", RemoveVeIface{"u", 4}, R"(ve { uuid: "u" } index { index: 4 })"),
        row("stop without force", StopVe{"u", std::nullopt}, R"(ve { uuid: "u" })"),
        row("stop with force false", StopVe{"u", false}, R"(ve { uuid: "u" } force: false)"),
        row("start", StartVe{"a"}, R"(ve { uuid: "a" })"),
        row("restart", RestartVe{"b"}, R"(ve { uuid: "b" })"),
        row("reboot", RebootVe{"c"}, R"(ve { uuid: "c" })"),
        row("suspend", SuspendVe{"d"}, R"(ve { uuid: "d" })"),
        row("resume", ResumeVe{"e"}, R"(ve { uuid: "e" })"),
        row("pause", PauseVe{"f"}, R"(ve { uuid: "f" })"),
        row("reset", ResetVe{"g"}, R"(ve { uuid: "g" })"),
        row("delete", DeleteVe{""}, R"(ve { })"),
        row("create host-only VN", CreateVn{"n", "HOST_ONLY", "", "aa:bb", 65535},
            R"(vn { name: "n" kind: VN_KIND_HOST_ONLY bound_mac: "aa:bb" vlan_tag: 65535 })"),
        row("create bridged VN", CreateVn{"n", "BRIDGED", "d", "", 0},
            R"(vn { name: "n" kind: VN_KIND_BRIDGED description: "d" })"),
        row("delete VN", DeleteVn{"n"}, R"(vn { name: "n" })"),
    };
    // The row name is printed on a mismatch, and the remaining rows are still checked.
    for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.name;
}

// The rows above name enumeration values on the expected side, so both sides would move together
// if the schema were renumbered. This test fixes the wire numbers themselves, which cannot be
// found by counting: Image is 2 and Device is 1.
TEST(DtoToProto, EnumerationNumbers) {
    // The four {} leave path, size, index and bus unset, so the mode is all that varies.
    auto disk_mode = [](DiskMode m) { return to_proto(AddVeDisk{"u", m, {}, {}, {}, {}})->disk().mode(); };
    EXPECT_EQ(disk_mode(DiskMode::Image), 2);
    EXPECT_EQ(disk_mode(DiskMode::Device), 1);
    // Buses are numbered from 1 in the order listed, so Ide is 1 and Usb is 6. The macro evaluates
    // its arguments once, so bus++ advances by one per bus.
    int bus = 1;
    for (DiskBus b : {DiskBus::Ide, DiskBus::Sata, DiskBus::Scsi, DiskBus::Virtio, DiskBus::HostBlk, DiskBus::Usb})
        EXPECT_EQ(to_proto(AddVeDisk{"u", DiskMode::Image, {}, {}, {}, b})->disk().bus(), bus++);
    const std::pair<IfaceMode, int> modes[] = {
        {IfaceMode::Bridged, 3}, {IfaceMode::Routed, 2}, {IfaceMode::Device, 4}, {IfaceMode::Bridge, 5}};
    // Converts the iface record on its own, not inside a create request, so the conversion of the
    // nested record is reached directly.
    for (auto [mode, n] : modes) {
        CreateVeIface iface;
        iface.mode = mode;
        EXPECT_EQ(to_proto(iface)->mode(), n);
    }
    const std::pair<VeAutostartKind, int> starts[] = {
        {VeAutostartKind::Enabled, 2}, {VeAutostartKind::Disabled, 1}, {VeAutostartKind::Auto, 3}};
    // autostart is looked up in the change part of the request, beside ve, and a fresh change is
    // built for each kind.
    for (auto [kind, n] : starts) {
        ChangeVe c = change_of("u");
        c.autostart = kind;
        EXPECT_EQ(to_proto(c)->change().autostart(), n);
    }
}

// The kind of a VN is plain text in the record, not an enumeration, so the JSON reader has no list
// of variants to hold it against and the check falls to the conversion. A difference in case or a
// stray space is enough for refusal, as with "bridged" and "BRIDGED ".
TEST(DtoToProto, VnKindMustMatchExactly) {
    for (std::string kind : {"bridged", "BRIDGED ", " HOST_ONLY", "Bridged", "", "VLAN"}) {
        auto converted = to_proto(CreateVn{"n", kind, "", "", 1});
        // Fatal, since error() on the next line has a meaning only after a failure.
        ASSERT_FALSE(converted) << kind;
        // The message repeats the kind unaltered, so for "BRIDGED " it ends in that same space.
        // Trimming the text or changing its case before reporting it would fail here.
        EXPECT_EQ(converted.error(), "Invalid VN kind: " + kind);
    }
}

}  // namespace
