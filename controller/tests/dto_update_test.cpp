/*
 * Checks how protobuf reports of a Ve or a Vn are turned into update records. Each test writes a
 * report in protobuf text format, parse builds the message, a from function maps it, and the
 * result is compared with expected fields or JSON. Together the cases pin down what absence means:
 * a missing list becomes nullopt, a missing string becomes "", and an enum number without a name
 * falls back to a fixed choice. The tests share no state and can run in any order.
 */
#include "dto/compute/update.hpp"
#include "quelm/common/proto/compute.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace {

using namespace quelm_controller::dto::compute;
using nlohmann::json;
namespace proto = quelm_common::proto;

// A syntax error or an unknown field name is reported with the text itself. EXPECT does not stop
// the test, so the caller then goes on with whatever was parsed.
template <typename M>
M parse(const std::string& text) {
    M message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

TEST(DtoUpdate, VeReport) {
    auto ve = parse<proto::Ve>(R"(
        uuid: "u1" name: "web" kind: VE_KIND_VM state: MOUNTED vcpus: 4 memory: 1024 is_template: true
        hostname: "" os_distro: "debian" os_type: "linux" vnc_ws_port: 5901
        disks { index: 0 serial: "s0" path: "/a" size: 18446744073709551615 connected: true bus: DISK_BUS_VIRTIO position: 2 }
        disks { index: 1 bus: 9 }
        cdroms { index: 0 path: "/iso" enabled: true }
        ifaces { index: 0 mode: IFACE_MODE_BRIDGED iface: "eth0" network: "n" mac: "m" ips: "10.0.0.2"
                 searchdomains: "x" gateway: "g" dhcp_v6: true promiscuous: true enabled: true }
        io_limit: 0 autostart: VE_AUTOSTART_ENABLED cpu_limit { } efi_boot: true)");
    // The report leaves some fields out on purpose. The description is expected as "" and not as
    // null, just like the hostname that was sent empty, while node_id stays nullopt.
    VeUpdate update = VeUpdate::from(ve);
    EXPECT_EQ(update.uuid, "u1");
    EXPECT_EQ(update.name, "web");
    EXPECT_EQ(update.kind, "VM");
    EXPECT_EQ(update.state, "MOUNTED");
    EXPECT_EQ(update.node_id, std::nullopt);
    EXPECT_EQ(update.vcpus, 4u);
    EXPECT_EQ(update.memory, 1024u);
    EXPECT_EQ(update.is_template, true);
    EXPECT_EQ(update.hostname, "");
    EXPECT_EQ(update.description, "");
    EXPECT_EQ(update.os_distro, "debian");
    // The size is the largest unsigned 64-bit value, so a detour through a signed or floating type
    // would show up here. The second disk carries only an index and bus number 9: the other keys
    // are still written, with defaults, and the bus reads UNKNOWN.
    EXPECT_EQ(update.disks, json::parse(R"([
        {"index":0,"serial":"s0","path":"/a","size":18446744073709551615,"connected":true,"enabled":false,
         "passthrough":false,"bus":"VIRTIO","position":2},
        {"index":1,"serial":"","path":"","size":0,"connected":false,"enabled":false,"passthrough":false,
         "bus":"UNKNOWN","position":0}])"));
    EXPECT_EQ(update.cdroms, json::parse(R"([{"index":0,"path":"/iso","connected":false,"enabled":true,
        "passthrough":false}])"));
    // Unlike the disk bus, the mode is written as its enum number. The empty nameservers list
    // stays an empty array inside the entry, although an empty top-level list becomes nullopt.
    EXPECT_EQ(update.ifaces, json::parse(R"([{"index":0,"mode":3,"iface":"eth0","network":"n","mac":"m",
        "ips":["10.0.0.2"],"nameservers":[],"searchdomains":["x"],"gateway":"g","dhcp_v4":false,"dhcp_v6":true,
        "mac_filter":false,"ip_filter":false,"promiscuous":true,"connected":false,"enabled":true}])"));
    ASSERT_TRUE(update.extra);
    // A cpu_limit that is present but empty counts as a limit of 0 MHZ, while the absent
    // mem_guarantee is null. Unset numbers differ too: iops_limit gives 0 but video_memory gives
    // null.
    EXPECT_EQ(update.extra->to_json(), json::parse(R"({"autostart":"ENABLED","cpu_limit":{"kind":"MHZ","value":0},
        "mem_guarantee":null,"cpu_hotplug":false,"mem_hotplug":false,"io_limit":0,"iops_limit":0,
        "video_memory":null,"startup_delay":null,"shutdown_timeout":null,"io_priority":null,"efi_boot":true,
        "description":""})"));
    EXPECT_EQ(VeUpdate::from(ve), update) << "the same report gives the same record";
}

TEST(DtoUpdate, VeWithoutListsAndOddNumbers) {
    // Enum numbers without a name still parse, so a sender with newer values does not break the
    // mapping; they end up as UNKNOWN.
    VeUpdate empty = VeUpdate::from(parse<proto::Ve>(R"(kind: 3 state: 20 autostart: 4)"));
    EXPECT_EQ(empty.disks, std::nullopt);
    EXPECT_EQ(empty.cdroms, std::nullopt);
    EXPECT_EQ(empty.ifaces, std::nullopt);
    EXPECT_EQ(empty.kind, "UNKNOWN");
    EXPECT_EQ(empty.state, "UNKNOWN");
    EXPECT_EQ(empty.extra->autostart, "UNKNOWN");
    EXPECT_EQ(empty.extra->cpu_limit, std::nullopt);
    EXPECT_EQ(empty.extra->to_json()["cpu_limit"], nullptr);

    struct Row {
        const char* report;
        std::optional<VeCpuLimit> cpu;
        std::optional<VeMemGuarantee> mem;
    };
    // An unnamed kind falls back to MHZ for a CPU limit and to AUTO for a memory guarantee, and
    // the value is kept: kind 7 with value 1 gives 1 MHZ.
    const Row rows[] = {
        {"cpu_limit { kind: 0 value: 0 }", VeCpuLimit{VeCpuLimitKind::MHZ, 0}, std::nullopt},
        {"cpu_limit { kind: 2 value: 50 }", VeCpuLimit{VeCpuLimitKind::PERCENT, 50}, std::nullopt},
        {"cpu_limit { kind: 7 value: 1 }", VeCpuLimit{VeCpuLimitKind::MHZ, 1}, std::nullopt},
        {"mem_guarantee { kind: 2 value: 80 }", std::nullopt, VeMemGuarantee{VeMemGuaranteeKind::PERCENT, 80}},
        {"mem_guarantee { kind: -1 value: 3 }", std::nullopt, VeMemGuarantee{VeMemGuaranteeKind::AUTO, 3}},
    };
    for (const auto& row : rows) {
        VeExtra extra = VeExtra::from(parse<proto::Ve>(row.report));
        EXPECT_EQ(extra.cpu_limit, row.cpu) << row.report;
        EXPECT_EQ(extra.mem_guarantee, row.mem) << row.report;
    }
    VeExtra percent = VeExtra::from(parse<proto::Ve>("mem_guarantee { kind: 2 value: 80 }"));
    EXPECT_EQ(percent.to_json()["mem_guarantee"], json::parse(R"({"kind":"PERCENT","value":80})"));
}

TEST(DtoUpdate, VnReport) {
    auto vn = parse<proto::Vn>(R"(name: "lan" kind: VN_KIND_BRIDGED description: "d" bound_mac: "b" iface: "br0"
        ipv4: "10.0.0.1" ipv6: "" ipv4_dhcp: "x" ipv6_dhcp: "y" ipv4_mask: "24" ipv6_mask: "64" vlan_tag: 4094
        enabled: true nat_enabled: true)");
    VnUpdate update = VnUpdate::from(vn);
    // Comparing whole records also covers fields not set here, which must keep their defaults. The
    // two dhcp_enabled flags stay false although ipv4_dhcp and ipv6_dhcp hold text, so they are
    // not derived from it.
    VnUpdate expected;
    expected.name = "lan";
    expected.description = "d";
    expected.bound_mac = "b";
    expected.iface = "br0";
    expected.ipv4 = "10.0.0.1";
    expected.ipv6 = "";
    expected.ipv4_dhcp = "x";
    expected.ipv6_dhcp = "y";
    expected.ipv4_mask = "24";
    expected.ipv6_mask = "64";
    expected.vlan_tag = 4094;
    expected.enabled = true;
    expected.ipv4_dhcp_enabled = false;
    expected.ipv6_dhcp_enabled = false;
    expected.nat_enabled = true;
    EXPECT_EQ(update, expected);

    // The reported tag is carried while it fits the signed 32-bit column.
    EXPECT_EQ(VnUpdate::from(parse<proto::Vn>("vlan_tag: 2147483647")).vlan_tag, 2147483647);
    // One past the signed maximum gives no tag at all, neither a wrapped negative number nor a
    // clamped one. A report without a tag gives 0, so the two cases stay distinct.
    EXPECT_EQ(VnUpdate::from(parse<proto::Vn>("vlan_tag: 2147483648")).vlan_tag, std::nullopt);
    EXPECT_EQ(VnUpdate::from(parse<proto::Vn>("")).vlan_tag, 0);
}

}  // namespace
