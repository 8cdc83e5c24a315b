// The VN and template records: conversions from stored rows, the writers' member orders and
// time forms, and the VN template bodies with their exact refusal texts.
#include <gtest/gtest.h>

#include "api/schema/ct_template.hpp"
#include "api/schema/template.hpp"
#include "api/schema/ve.hpp"
#include "api/schema/vn.hpp"
#include "api/schema/vn_template.hpp"
#include "dto/compute/vn_template.hpp"

#include <quelm/common/serde/record.hpp>

namespace quelm_controller::api::schema {
namespace {

using nlohmann::json;
namespace dt = quelm_common::datetime;

// The parse result is dereferenced without a check, so the text must be valid RFC 3339; pass only
// literals known to parse.
dt::DateTime time_at(std::string_view text) { return *dt::parse_rfc3339(text); }

// Only the VLAN tag varies; members not set here keep the model's defaults, which the exact texts
// below show as empty strings and an enabled network. Both times carry six fraction digits, so a
// writer that rounds or prints more than milliseconds is noticed.
db::model::vn::Model vn_row(std::int32_t vlan_tag) {
    db::model::vn::Model row;
    row.id = 7;
    row.name = "net1";
    row.node_id = "n1";
    row.vlan_tag = vlan_tag;
    row.created_at = time_at("2025-07-30T08:05:09.123987Z");
    row.updated_at = time_at("2025-07-30T08:05:09.999999Z");
    return row;
}

TEST(VnRecord, ClampsTheVlanTagAndCutsTimesToMilliseconds) {
    // The row holds a signed 32-bit tag and the record an unsigned 16-bit one. Values out of range
    // stop at the nearest end instead of wrapping: a plain cast would show -1 as 65535 and 70000
    // as 4464.
    const std::pair<std::int32_t, std::uint16_t> cases[] = {{-1, 0}, {0, 0}, {4094, 4094}, {65535, 65535}, {70000, 65535}};
    for (auto [stored, shown] : cases) EXPECT_EQ(VirtualNetwork::from(vn_row(stored)).vlan_tag, shown) << stored;
    const std::string text = to_json_text(VnWithTasks{VirtualNetwork::from(vn_row(1)), std::nullopt});
    // Rounding .999999 would carry into 08:05:10.000, so .999 shows that the digits are cut. The
    // closing brace in the searched text also proves that nothing follows updated_at when no tasks
    // are attached.
    EXPECT_NE(text.find(R"("created_at":"2025-07-30T08:05:09.123Z","updated_at":"2025-07-30T08:05:09.999Z"})"),
              std::string::npos)
        << text;
}

TEST(VnRecord, ListElementWritesTasksOnlyWhenAttachedAndTheReadSortsByName) {
    const auto vn = VirtualNetwork::from(vn_row(5));
    // Kept without the outer braces, so the same text serves the element with and without a
    // trailing tasks member.
    const std::string members =
        R"("name":"net1","description":"","node_id":"n1","bound_mac":"","iface":"","ipv4":"","ipv6":"",)"
        R"("ipv4_dhcp":"","ipv6_dhcp":"","ipv4_mask":"","ipv6_mask":"","vlan_tag":5,"enabled":true,)"
        R"("ipv4_dhcp_enabled":false,"ipv6_dhcp_enabled":false,"nat_enabled":false,)"
        R"("created_at":"2025-07-30T08:05:09.123Z","updated_at":"2025-07-30T08:05:09.999Z")";
    EXPECT_EQ(to_json_text(VnWithTasks{vn, std::nullopt}), "{" + members + "}");
    // An attached but empty list is still written as [], so a client can tell "no tasks" from
    // "tasks not included". The condition is the optional, not the list's size.
    EXPECT_EQ(to_json_text(VnWithTasks{vn, std::vector<TaskResponse>{}}), "{" + members + R"(,"tasks":[]})");
    // An unset meta is written as null here, while the template envelopes tested below leave the
    // member out.
    EXPECT_EQ(to_json_text(VnsResponse{}), R"({"vns":[],"meta":null})");

    VirtualNetworkResponse read;
    read.vn = vn;
    read.tasks = std::vector<TaskResponse>{};
    std::vector<std::string> keys;
    // This reading goes through a json value, whose objects keep their keys in ascending order, so
    // name no longer comes first and tasks lands between node_id and updated_at. The row's id of 7
    // appears in neither form.
    const json value = read.to_value();
    for (const auto& item : value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bound_mac", "created_at", "description", "enabled", "iface", "ipv4",
                                              "ipv4_dhcp", "ipv4_dhcp_enabled", "ipv4_mask", "ipv6", "ipv6_dhcp",
                                              "ipv6_dhcp_enabled", "ipv6_mask", "name", "nat_enabled", "node_id",
                                              "tasks", "updated_at", "vlan_tag"}));
}

TEST(VnTemplateRecord, WritesConfigSortedAndTimesWithTheFewestFractionDigits) {
    VnTemplate t;
    t.id = *quelm_common::uuid::parse("6f1c2a4e-0b8d-4c55-9a57-3f0a5e2c9d11");
    t.name = "lan-a";
    // The keys are given out of order on both levels; object_t is a sorted map, so the text comes
    // out as a before b and c before d.
    t.config = json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}})").get<json::object_t>();
    // Each pair is the stored text and the shown one. Offsets are converted to UTC, so
    // 10:05:09.123+02:00 becomes 08:05:09.123Z, and the fraction takes 0, 3, 6 or 9 digits as
    // needed. Unlike the VN record, nothing is cut to milliseconds.
    const std::pair<std::string_view, std::string_view> times[] = {
        {"2025-07-30T08:05:09Z", "2025-07-30T08:05:09Z"},
        {"2025-07-30T10:05:09.123+02:00", "2025-07-30T08:05:09.123Z"},
        {"2025-07-30T08:05:09.123456Z", "2025-07-30T08:05:09.123456Z"},
        {"2025-07-30T08:05:09.123456789Z", "2025-07-30T08:05:09.123456789Z"},
    };
    for (auto [stored, shown] : times) {
        t.created_at = t.updated_at = time_at(stored);
        EXPECT_EQ(schema::to_json_text(t), R"({"id":"6f1c2a4e-0b8d-4c55-9a57-3f0a5e2c9d11","name":"lan-a","description":"",)"
                                   R"("config":{"a":{"c":3,"d":2},"b":1},"created_at":")" +
                                       std::string(shown) + R"(","updated_at":")" + std::string(shown) + R"("})");
    }
    EXPECT_EQ(to_json_text(VnTemplatesResponse{}), R"({"vn_templates":[]})");
}

// A body row: the text and either the reading's error text or, when empty, success.
struct Row {
    std::string body;
    // Matched as a substring of the reading's error, so a row may leave out a leading part such as
    // "name: ".
    std::string error;
};

// The ASSERT inside returns from this function only. Callers wrap the call in
// ASSERT_NO_FATAL_FAILURE so that their own test stops as well.
template <class T>
void expect_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto read = quelm_common::serde::from_json_text<T>(row.body);
        if (row.error.empty()) {
            // The streamed error() is evaluated only when the expectation fails, so it is not read
            // from a successful result.
            EXPECT_TRUE(read.has_value()) << read.error().text();
        } else {
            // This has to be an ASSERT: the next line reads error(), which is not valid on a
            // result that holds a value.
            ASSERT_FALSE(read.has_value());
            EXPECT_NE(read.error().text().find(row.error), std::string::npos) << read.error().text();
        }
    }
}

TEST(VnTemplateRecord, CreateBodyTrimsTheNameAndDefaultsTheRest) {
    // The unknown member vlan is ignored rather than refused.
    auto read = quelm_common::serde::from_json_text<CreateVnTemplateRequest>(R"({"name": "  lan-a  ", "vlan": 5})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->name.text, "lan-a");
    EXPECT_EQ(read->description, "");
    EXPECT_TRUE(read->config.empty());

    // The bytes E3 80 80 are U+3000, the ideographic space, so trimming covers Unicode white space
    // and not just ASCII; inner spaces stay allowed. A missing description or config gets its
    // default, but an explicit null is refused. A body may also be an array of members in order:
    // trailing ones may be missing, yet [] fails because name is required.
    ASSERT_NO_FATAL_FAILURE(expect_rows<CreateVnTemplateRequest>({
        {R"({"name": ""})", "name: VN template name cannot be empty"},
        {R"({"name": "   "})", "VN template name cannot be empty"},
        {R"({"name": "\t\n"})", "VN template name cannot be empty"},
        {"{\"name\": \"\xE3\x80\x80\"}", "VN template name cannot be empty"},
        {R"({"name": "lan a"})", ""},
        {R"({"description": "x"})", "missing field `name`"},
        {R"({"name": null})", "invalid type: null, expected a string"},
        {R"({"name": "a", "description": null})", "invalid type: null, expected a string"},
        {R"({"name": "a", "config": null})", "invalid type: null, expected a map"},
        {R"({"name": "a", "config": [1]})", "invalid type: sequence, expected a map"},
        {R"({"name": "a", "description": "x", "description": "x"})", "duplicate field `description`"},
        {"null", "invalid type: null, expected struct CreateVnTemplateRequest"},
        {R"(["t1"])", ""},
        {"[]", "invalid length 0, expected struct CreateVnTemplateRequest with 3 elements"},
    }));
    auto name_only = quelm_common::serde::from_json_text<CreateVnTemplateRequest>(R"(["t1"])");
    ASSERT_TRUE(name_only.has_value());
    EXPECT_EQ(name_only->name.text, "t1");
}

TEST(VnTemplateRecord, UpdateBodyTakesNullAsAbsent) {
    // Null counts as absent here, which the create body refuses. The array form is stricter than
    // for create: all three elements must be there, so ["t1", null] fails with length 2 although
    // the missing one could have been null.
    ASSERT_NO_FATAL_FAILURE(expect_rows<UpdateVnTemplateRequest>({
        {"{}", ""},
        {R"({"description": null, "config": null, "name": null})", ""},
        {R"({"name": "  "})", "VN template name cannot be empty"},
        {R"(["t1", null])", "invalid length 2, expected struct UpdateVnTemplateRequest with 3 elements"},
        {R"(["t1", null, null])", ""},
    }));
    auto read = quelm_common::serde::from_json_text<UpdateVnTemplateRequest>(R"({"description": "  text  ", "config": {}})");
    ASSERT_TRUE(read.has_value());
    // The absent name stays unset, while the empty config stays a present, empty map. Code that
    // applies the update can therefore tell "leave it" from "clear it".
    const auto update = to_vn_template_update(*read);
    EXPECT_FALSE(update.name);
    EXPECT_EQ(update.description, "text");
    ASSERT_TRUE(update.config);
    EXPECT_TRUE(update.config->empty());

    // A description of nothing but white space becomes empty and is accepted, whereas such a name
    // is refused.
    auto create = quelm_common::serde::from_json_text<CreateVnTemplateRequest>(R"({"name": "n", "description": " \t "})");
    ASSERT_TRUE(create.has_value());
    EXPECT_EQ(to_vn_template_create(*create).description, "");
}

TEST(TemplateRecords, ContainerAndUnifiedEnvelopesLeaveAbsentMetaOut) {
    db::model::ct_template::Model row;
    row.name = "centos-7";
    row.node_id = "n1";
    row.arch = "ARCH_64";
    row.created_at = time_at("2025-07-30T08:05:09Z");
    row.updated_at = time_at("2025-07-30T08:05:09.999999999Z");
    // Container template times always have three fraction digits: a whole second gets .000, and
    // .999999999 is cut to .999 without a carry.
    CtTemplatesResponse cts{{CtTemplate::from(row)}, std::nullopt};
    EXPECT_EQ(to_json_text(cts), R"({"templates":[{"name":"centos-7","node_id":"n1","description":"","os_type":"",)"
                                 R"("os_distro":"","arch":"ARCH_64","is_cached":false,)"
                                 R"("created_at":"2025-07-30T08:05:09.000Z","updated_at":"2025-07-30T08:05:09.999Z"}]})");

    Template t;
    t.name = "ubuntu";
    t.kind = "VM_VE_TEMPLATE";
    // The object is given with node_id first and written with id first, because json objects sort
    // their keys.
    t.objects = json::parse(R"([{"node_id": "n1", "id": "u1"}])");
    EXPECT_EQ(to_json_text(TemplatesResponse{{t}, std::nullopt}),
              R"({"templates":[{"name":"ubuntu","description":"","os_distro":"","kind":"VM_VE_TEMPLATE",)"
              R"("objects":[{"id":"u1","node_id":"n1"}]}]})");
    // Only the envelope's own meta member is left out when absent. Inside a present meta, the
    // unset count and cursor are written as null.
    ListMeta meta{1, std::nullopt, std::nullopt, {}};
    EXPECT_EQ(to_json_text(TemplatesResponse{{}, meta}),
              R"({"templates":[],"meta":{"limit":1,"count":null,"cursor":null,"sort":[]}})");
}

}  // namespace
}  // namespace quelm_controller::api::schema
