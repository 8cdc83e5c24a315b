/*
 * Checks the stored summary of a server's devices and guest systems: how it is built from a
 * protobuf report, turned into a JSON value or text, read back, and described as OpenAPI schemas.
 * kStored is the shared reference: the first test expects the conversion of a report to give it,
 * and the second alters copies of it to see which are still accepted. The schema test stands apart
 * and compares each component with a literal document.
 */
#include "dto/compute/json.hpp"
#include "dto/compute/server_info.hpp"
#include "quelm/common/proto/compute.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace {

using namespace quelm_controller::dto::compute;
using nlohmann::json;

// Two tests use this value, so a change here must be matched in the report text of the first. size
// is 2^64 - 1 and vlan_tag is 2^32 - 1, the largest that 64 and 32 unsigned bits hold, so a
// narrower or signed member would not survive the round trip.
const char* kStored = R"({
  "devices": {
    "disks": [{"id": "d0", "name": "sda", "size": 18446744073709551615}],
    "cdroms": [{"id": "c0", "name": "sr0"}],
    "ifaces": [{"id": "i0", "name": "eth0", "mac": "m", "ips": ["10.0.0.2", "fe80::1"], "vlan_tag": 4294967295}],
    "pcis": [{"id": "p0", "name": "gpu", "state": "free", "kind": "display", "connected": true}]
  },
  "guest_oses": [{"os_type": "linux", "os_distro": "debian", "support_type": "SUPPORTED"},
                 {"os_type": "win", "os_distro": "11", "support_type": "UNKNOWN"}]
})";

TEST(DtoServerInfo, FromReportAndJsonRoundTrip) {
    quelm_common::proto::Server server;
    // The report also carries os_name, hostname, cpu and memory figures; none of them are in
    // kStored, so the conversion must drop them. The second guest system gives its support type as
    // the bare number 3, which has to come out as "UNKNOWN". Fatal, since the comparisons below
    // mean nothing for a report that did not parse.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
        os_name: "x" hostname: "h" cpu_model: "c" ram_mb: 1 cpu_count: 2 cpu_speed: 3
        disks { id: "d0" name: "sda" size: 18446744073709551615 }
        cdroms { id: "c0" name: "sr0" }
        ifaces { id: "i0" name: "eth0" mac: "m" ips: "10.0.0.2" ips: "fe80::1" vlan_tag: 4294967295 }
        pcis { id: "p0" name: "gpu" state: "free" kind: "display" connected: true }
        guest_oses { os_type: "linux" os_distro: "debian" support_type: SUPPORT_TYPE_SUPPORTED }
        guest_oses { os_type: "win" os_distro: "11" support_type: 3 })",
                                                              &server));
    ServerInfo info = ServerInfo::from(server);
    // Compares values, not text: the order of object members does not matter, but the order of
    // list elements does.
    EXPECT_EQ(info.to_json(), json::parse(kStored));
    auto back = ServerInfo::from_json(info.to_json());
    // Must hold before back is dereferenced.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, info);

    // Written directly as text the members keep their declared order; as a value they are sorted.
    EXPECT_EQ(to_json_text(info),
              R"({"devices":{"disks":[{"id":"d0","name":"sda","size":18446744073709551615}],)"
              R"("cdroms":[{"id":"c0","name":"sr0"}],"ifaces":[{"id":"i0","name":"eth0","mac":"m",)"
              R"("ips":["10.0.0.2","fe80::1"],"vlan_tag":4294967295}],"pcis":[{"id":"p0","name":"gpu",)"
              R"("state":"free","kind":"display","connected":true}]},"guest_oses":[{"os_type":"linux",)"
              R"("os_distro":"debian","support_type":"SUPPORTED"},{"os_type":"win","os_distro":"11",)"
              R"("support_type":"UNKNOWN"}]})");
    // The first 22 characters reach just past the first member inside devices. nlohmann::json
    // sorts object members by key, so cdroms comes before disks although disks is declared first.
    EXPECT_EQ(info.to_json().dump().substr(0, 22), R"({"devices":{"cdroms":[)");

    // A report with nothing in it still gives all the lists, as empty arrays. Leaving them out
    // would make the value unreadable, since the next test shows that a missing pcis or guest_oses
    // is refused.
    ServerInfo empty = ServerInfo::from(quelm_common::proto::Server{});
    EXPECT_EQ(empty.to_json(), json::parse(R"({"devices":{"disks":[],"cdroms":[],"ifaces":[],"pcis":[]},
                                               "guest_oses":[]})"));
    EXPECT_EQ(ServerInfo::from_json(empty.to_json()), empty);
}

TEST(DtoServerInfo, StoredValuesThatDoNotRead) {
    const json stored = json::parse(kStored);
    // The unaltered value must read, or the refused rows below would prove nothing.
    EXPECT_TRUE(ServerInfo::from_json(stored));
    // One edit of the stored value: change alters a copy in place, reads tells whether the result
    // should still be accepted, and name labels a mismatch.
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        bool reads;
    };
    // The first two rows are accepted. Assigning 5 stores a signed number, while parsing
    // non-negative digits stores an unsigned one, and both must read. The others are refused:
    // 4294967296 is one above the 32-bit limit, 2.0 is held as floating point though its value is
    // whole, and null is no substitute for a text.
    const Row rows[] = {
        {"extra members anywhere", [](json& v) { v["hostname"] = "h"; v["devices"]["pcis"][0]["x"] = 1; }, true},
        {"integer built as signed", [](json& v) { v["devices"]["disks"][0]["size"] = 5; }, true},
        {"missing pcis", [](json& v) { v["devices"].erase("pcis"); }, false},
        {"missing connected", [](json& v) { v["devices"]["pcis"][0].erase("connected"); }, false},
        {"missing guest_oses", [](json& v) { v.erase("guest_oses"); }, false},
        {"missing support_type", [](json& v) { v["guest_oses"][1].erase("support_type"); }, false},
        {"vlan_tag above 32 bits", [](json& v) { v["devices"]["ifaces"][0]["vlan_tag"] = 4294967296ull; }, false},
        {"negative size", [](json& v) { v["devices"]["disks"][0]["size"] = -1; }, false},
        {"fractional size", [](json& v) { v["devices"]["disks"][0]["size"] = 1.5; }, false},
        {"size as 2.0", [](json& v) { v["devices"]["disks"][0]["size"] = 2.0; }, false},
        {"null member", [](json& v) { v["devices"]["cdroms"][0]["name"] = nullptr; }, false},
        {"ips not texts", [](json& v) { v["devices"]["ifaces"][0]["ips"] = json::array({1}); }, false},
        {"connected as text", [](json& v) { v["devices"]["pcis"][0]["connected"] = "true"; }, false},
        {"devices as array", [](json& v) { v["devices"] = json::array(); }, false},
        {"whole value null", [](json& v) { v = nullptr; }, false},
    };
    for (const auto& row : rows) {
        // A fresh copy for each row keeps one edit from leaking into the next.
        json value = stored;
        row.change(value);
        EXPECT_EQ(ServerInfo::from_json(value).has_value(), row.reads) << row.name;
    }
}

TEST(DtoServerInfo, OpenApiComponents) {
    auto components = server_info_components();
    // One component for each of the seven record types, counting ServerInfo itself. The count
    // catches a missing one, and at() below throws for a name that is not expected.
    ASSERT_EQ(components.size(), 7u);
    // The order inside each `required` list matters, since JSON arrays compare in order, while the
    // order of properties does not. Unsigned numbers are described by a signed format plus a
    // minimum of 0.
    const json expected = json::parse(R"({
      "ServerInfo": {"type": "object", "required": ["devices", "guest_oses"], "properties": {
        "devices": {"$ref": "#/components/schemas/ServerDevices"},
        "guest_oses": {"type": "array", "items": {"$ref": "#/components/schemas/GuestOsSupport"}}}},
      "ServerDevices": {"type": "object", "required": ["disks", "cdroms", "ifaces", "pcis"], "properties": {
        "disks": {"type": "array", "items": {"$ref": "#/components/schemas/ServerDisk"}},
        "cdroms": {"type": "array", "items": {"$ref": "#/components/schemas/ServerCdrom"}},
        "ifaces": {"type": "array", "items": {"$ref": "#/components/schemas/ServerIface"}},
        "pcis": {"type": "array", "items": {"$ref": "#/components/schemas/ServerPci"}}}},
      "ServerDisk": {"type": "object", "required": ["id", "name", "size"], "properties": {
        "id": {"type": "string"}, "name": {"type": "string"},
        "size": {"type": "integer", "format": "int64", "minimum": 0}}},
      "ServerCdrom": {"type": "object", "required": ["id", "name"], "properties": {
        "id": {"type": "string"}, "name": {"type": "string"}}},
      "ServerIface": {"type": "object", "required": ["id", "name", "mac", "ips", "vlan_tag"], "properties": {
        "id": {"type": "string"}, "name": {"type": "string"}, "mac": {"type": "string"},
        "ips": {"type": "array", "items": {"type": "string"}},
        "vlan_tag": {"type": "integer", "format": "int32", "minimum": 0}}},
      "ServerPci": {"type": "object", "required": ["id", "name", "state", "kind", "connected"], "properties": {
        "id": {"type": "string"}, "name": {"type": "string"}, "state": {"type": "string"},
        "kind": {"type": "string"}, "connected": {"type": "boolean"}}},
      "GuestOsSupport": {"type": "object", "required": ["os_type", "os_distro", "support_type"], "properties": {
        "os_type": {"type": "string"}, "os_distro": {"type": "string"}, "support_type": {"type": "string"}}}
    })");
    for (const auto& [name, schema] : components) EXPECT_EQ(schema, expected.at(name)) << name;
    // Asking for a named component returns it together with those it refers to: ServerDevices and
    // its four item types make 5, and ServerPci, which refers to none, gives 1.
    EXPECT_EQ(server_info_components("ServerDevices").size(), 5u);
    EXPECT_EQ(server_info_components("ServerPci").size(), 1u);
    // The call for a single schema must agree with the entry of that name in the full set.
    EXPECT_EQ(server_info_schema("ServerCdrom"), expected["ServerCdrom"]);
}

}  // namespace
