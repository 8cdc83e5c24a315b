/*
 * Pins down the JSON form of the compute request records: the text a record is written as, what
 * the reader accepts, and the exact wording of its errors. The writing test sends records through
 * round_trip and so exercises the reader as well; the reading tests start from literal text and go
 * through read_ok or read_error. The helpers are templates over the record type. The last check
 * reads from an already parsed value instead of text.
 */
#include "dto/compute/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace quelm_controller::dto::compute;
namespace serde = quelm_common::serde;

// Gives the error text of a read that should fail. A read that succeeds comes back as the word
// "read", which matches no expected message, so the row fails without error() being called on a
// good result.
template <typename T>
std::string read_error(const std::string& text) {
    auto read = serde::from_json_text<T>(text);
    return read ? "read" : read.error().text();
}

// Reads text that should be accepted. A failure is recorded and a default-built T returned, so T
// needs a default constructor and later checks may run on that default record.
template <typename T>
T read_ok(const std::string& text) {
    auto read = serde::from_json_text<T>(text);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns T.
    EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().text());
    return read ? *read : T{};
}

// Writes, reads back and compares; returns the written text.
template <typename T>
std::string round_trip(const T& record) {
    std::string text = to_json_text(record);
    // If the text does not read, read_ok records its own failure, so a default record cannot pass
    // merely because it equals the fallback T{}.
    EXPECT_EQ(read_ok<T>(text), record) << text;
    return text;
}

// Holds just the members CreateVe insists on. The three lists may be empty but must be present, as
// the failure row for a missing `disks` shows.
const char* kMinimalCreate = R"({"name":"vm","kind":"Vm","vcpus":1,"memory":2,"disks":[],"cdroms":[],"ifaces":[]})";

// Whole texts are compared, so the order of members is part of what is fixed here: moving or
// adding a member in a record changes the expected string. Unset optional members are written as
// null, not left out.
TEST(DtoJson, WritingOrderAndNulls) {
    EXPECT_EQ(round_trip(read_ok<CreateVe>(kMinimalCreate)),
              R"({"uuid":null,"name":"vm","kind":"Vm","vcpus":1,"memory":2,"description":null,"disks":[],)"
              R"("cdroms":[],"ifaces":[],"cpu_limit":null,"cpu_hotplug":null,"mem_hotplug":null,)"
              R"("io_priority":null,"io_limit":null,"iops_limit":null,"hostname":null,"autostart":null,)"
              R"("mem_guarantee":null,"start":null,"efi_boot":null,"os_distro":null,"template":null,)"
              R"("os_template":null,"autostop":null,"nested_virt":null,"boot_device_menu":null})");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test
    // covering the first two members.
    EXPECT_EQ(round_trip(ChangeVe{}).rfind(R"({"ve_uuid":"","name":null,)", 0), 0u);

    AddVeIface add_iface;
    add_iface.ve_uuid = "u";
    add_iface.index = 2;
    // mode was not set and comes out as "Bridged", the default. index is written last here but
    // second in CreateVeIface below.
    EXPECT_EQ(round_trip(add_iface),
              R"({"ve_uuid":"u","mode":"Bridged","network_id":null,"mac":null,"ips":null,"nameservers":null,)"
              R"("searchdomains":null,"gateway":null,"dhcp_v4":null,"dhcp_v6":null,"mac_filter":null,)"
              R"("ip_filter":null,"promiscuous":null,"index":2})");
    CreateVeIface iface;
    iface.mode = IfaceMode::Bridge;
    iface.ips = std::vector<std::string>{"10.0.0.1"};
    EXPECT_EQ(round_trip(iface), R"({"mode":"Bridge","index":null,"network_id":null,"mac":null,"ips":["10.0.0.1"],)"
                                 R"("nameservers":null,"searchdomains":null,"gateway":null,"dhcp_v4":null,)"
                                 R"("dhcp_v6":null,"mac_filter":null,"ip_filter":null,"promiscuous":null})");
    EXPECT_EQ(round_trip(AddVeDisk{"u", DiskMode::Device, "/p", 5, 1, DiskBus::HostBlk}),
              R"({"ve_uuid":"u","mode":"Device","path":"/p","size":5,"index":1,"bus":"HostBlk"})");
    // The largest 64-bit size must come out digit for digit; a detour through a double would round
    // it to 18446744073709551616. The initialiser order is index, size, path here but path, size,
    // index in AddVeDisk above, so values cannot be copied across unchanged.
    EXPECT_EQ(round_trip(CreateVeDisk{DiskMode::Image, 0, std::numeric_limits<std::uint64_t>::max(), "/i", DiskBus::Usb}),
              R"({"mode":"Image","index":0,"size":18446744073709551615,"path":"/i","bus":"Usb"})");
    EXPECT_EQ(round_trip(VeCpuLimit{VeCpuLimitKind::MHZ, 1000}), R"({"kind":"MHZ","value":1000})");
    EXPECT_EQ(round_trip(CreateVn{"n", "BRIDGED", "", "m", 65535}),
              R"({"name":"n","kind":"BRIDGED","description":"","bound_mac":"m","vlan_tag":65535})");
    EXPECT_EQ(round_trip(StopVe{"u", std::nullopt}), R"({"uuid":"u","force":null})");
    // Index 0 is a real index and is written as 0, not as null.
    EXPECT_EQ(round_trip(RemoveVeIface{"u", 0}), R"({"ve_uuid":"u","index":0})");
    EXPECT_EQ(round_trip(MigrateVe{"u", "h", 22, "n", "p"}), R"({"ve_uuid":"u","host":"h","port":22,"name":"n","path":"p"})");
    EXPECT_EQ(round_trip(DeleteVn{"n"}), R"({"name":"n"})");
    EXPECT_EQ(round_trip(ResumeVe{"r"}), R"({"uuid":"r"})");

    // From here on just the equality after reading back is checked, and the returned text is
    // ignored. A start of false, for instance, must come back as false and not as unset.
    CreateVe full = read_ok<CreateVe>(kMinimalCreate);
    full.uuid = "";
    full.memory = std::numeric_limits<std::uint64_t>::max();
    full.disks = {CreateVeDisk{}};
    full.cdroms = {CreateVeCdrom{CdromMode::Device, 1, "/dev/sr0"}};
    full.ifaces = {iface};
    full.cpu_limit = VeCpuLimit{VeCpuLimitKind::PERCENT, 5};
    full.mem_guarantee = VeMemGuarantee{VeMemGuaranteeKind::AUTO, 0};
    full.autostart = VeAutostartKind::Auto;
    full.autostop = VeAutostopKind::Suspend;
    // The trailing underscore avoids the C++ keyword; the JSON member is plain `template`.
    full.template_ = "t";
    full.start = false;
    round_trip(full);
    ChangeVe change;
    change.ve_uuid = "u";
    change.template_ = true;
    change.autostart = VeAutostartKind::Disabled;
    change.mem_guarantee = VeMemGuarantee{VeMemGuaranteeKind::PERCENT, 50};
    round_trip(change);
}

TEST(DtoJson, ReadingRules) {
    // Members in any order, undeclared members skipped whatever they hold, null as none.
    auto change = read_ok<ChangeVe>(R"({"start":{"a":[1]},"is_template":null,"x":[],"ve_uuid":"u","name":null})");
    // ve_uuid comes after `start`, whose value is a nested object, so the reader has to skip that
    // whole value and pick up again at the next member.
    EXPECT_EQ(change.ve_uuid, "u");
    ChangeVe only_uuid;
    only_uuid.ve_uuid = "u";
    // Equality with a record holding just the uuid shows that `start`, `is_template` and `x` left
    // no trace and that a null name stayed unset.
    EXPECT_EQ(change, only_uuid);
    EXPECT_EQ(read_ok<StopVe>(R"({"uuid":"u","force":null})"), (StopVe{"u", std::nullopt}));
    EXPECT_EQ(read_ok<RemoveVeDisk>(R"({"ve_uuid":"u","index":0})").index, 0u);
    EXPECT_EQ(read_ok<CreateVn>(R"({"name":"","kind":"","description":"","bound_mac":"","vlan_tag":65535})").vlan_tag,
              65535);
    // The same JSON name has a different type in each record: a boolean for ChangeVe, a text for
    // CreateVe. The failure rows below try each with the other's type.
    EXPECT_EQ(read_ok<ChangeVe>(R"({"ve_uuid":"u","template":true})").template_, true);
    EXPECT_EQ(read_ok<CreateVe>(R"({"template":"t","name":"vm","kind":"Ct","vcpus":1,"memory":2,"disks":[],"cdroms":[],"ifaces":[]})")
                  .template_,
              "t");
    EXPECT_EQ(read_ok<VeMemGuarantee>(R"({"kind":"PERCENT","value":1})").kind, VeMemGuaranteeKind::PERCENT);
    // A record can also be given as an array, with values matched to members by position: "MHZ" is
    // kind and 1000 is value. Reordering the members would change the meaning of such input.
    EXPECT_EQ(read_ok<VeCpuLimit>(R"(["MHZ",1000])"), read_ok<VeCpuLimit>(R"({"kind":"MHZ","value":1000})"));
    EXPECT_EQ(read_ok<StopVe>(R"(["u",true])"), (StopVe{"u", true}));
}

TEST(DtoJson, ReadingFailures) {
    const std::string create_without_disks =
        R"({"name":"vm","kind":"Vm","vcpus":1,"memory":2,"cdroms":[],"ifaces":[]})";
    struct Row {
        std::string actual;
        std::string expected;
    };
    // Columns count from 1 and point at the last character of the part at fault. A missing member
    // is noticed at the closing brace: the first text is 70 characters long, hence column 70. A
    // bad value is noticed at its end: in {"kind":"VM"} the closing quote of "VM" is character 12.
    // A repeated key fails at the key itself, column 18, even with an equal value. In the second
    // row both name and memory are absent, and name alone is reported.
    const Row rows[] = {
        {read_error<CreateVe>(create_without_disks), "missing field `disks` at line 1 column 70"},
        {read_error<CreateVe>(R"({"kind":"Vm","vcpus":1,"disks":[],"cdroms":[],"ifaces":[]})"),
         "missing field `name` at line 1 column 58"},
        {read_error<CreateVe>(R"({"kind":"VM"})"),
         "kind: unknown variant `VM`, expected `Vm` or `Ct` at line 1 column 12"},
        {read_error<ChangeVe>(R"({"autostart":"ENABLED"})"),
         "autostart: unknown variant `ENABLED`, expected one of `Enabled`, `Disabled`, `Auto` at line 1 column 22"},
        {read_error<CreateVeDisk>(R"({"mode":"IMAGE"})"),
         "mode: unknown variant `IMAGE`, expected `Image` or `Device` at line 1 column 15"},
        {read_error<CreateVeDisk>(R"({"mode":"Image","bus":"HOST_BLK"})"),
         "bus: unknown variant `HOST_BLK`, expected one of `Ide`, `Sata`, `Scsi`, `Virtio`, `HostBlk`, `Usb` at "
         "line 1 column 32"},
        {read_error<CreateVeIface>(R"({"mode":"BRIDGED"})"),
         "mode: unknown variant `BRIDGED`, expected one of `Bridged`, `Routed`, `Device`, `Bridge` at line 1 column 17"},
        {read_error<VeCpuLimit>(R"({"kind":"Percent","value":1})"),
         "kind: unknown variant `Percent`, expected `MHZ` or `PERCENT` at line 1 column 17"},
        {read_error<VeMemGuarantee>(R"({"kind":"Percent","value":1})"),
         "kind: unknown variant `Percent`, expected `AUTO` or `PERCENT` at line 1 column 17"},
        {read_error<CreateVe>(R"({"template":true})"),
         "template: invalid type: boolean `true`, expected a string at line 1 column 16"},
        {read_error<ChangeVe>(R"({"template":"t"})"),
         "template: invalid type: string \"t\", expected a boolean at line 1 column 15"},
        {read_error<CreateVn>(R"({"vlan_tag":65536})"),
         "vlan_tag: invalid value: integer `65536`, expected u16 at line 1 column 17"},
        {read_error<CreateVn>(R"({"vlan_tag":-1})"),
         "vlan_tag: invalid value: integer `-1`, expected u16 at line 1 column 14"},
        {read_error<CreateVn>(R"({"vlan_tag":1.5})"),
         "vlan_tag: invalid type: floating point `1.5`, expected u16 at line 1 column 15"},
        {read_error<RemoveVeDisk>(R"({"ve_uuid":"u"})"), "missing field `index` at line 1 column 15"},
        {read_error<StartVe>(R"({"uuid":"a","uuid":"a"})"), "duplicate field `uuid` at line 1 column 18"},
        {read_error<VeCpuLimit>(R"(["MHZ"])"),
         "invalid length 1, expected struct VeCpuLimit with 2 elements at line 1 column 7"},
        {read_error<StartVe>("[]"), "invalid length 0, expected struct StartVe with 1 element at line 1 column 2"},
        {read_error<CreateVe>("5"), "invalid type: integer `5`, expected struct CreateVe at line 1 column 1"},
        {read_error<CreateVe>(R"({"disks":[{"mode":"Image","size":-1}]})"),
         "disks[0].size: invalid value: integer `-1`, expected u64 at line 1 column 35"},
        {read_error<DeleteVe>("{"), "EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected);

    // From a stored value tree: the same rules, with the path and no position.
    auto tree = serde::from_json_value<RemoveVeIface>(nlohmann::json{{"ve_uuid", "u"}});
    // Fatal, because the next line asks for the error, which exists only if the read failed.
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text(), "missing field `index`");
}

}  // namespace
