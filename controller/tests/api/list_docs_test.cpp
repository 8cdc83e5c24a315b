// OpenAPI fragments of the shared records and of every filter record's parameters.
#include <gtest/gtest.h>

#include "api/filter/documentation.hpp"
#include "api/openapi.hpp"
#include "api/schema/error.hpp"
#include "api/schema/list_meta.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/task_query.hpp"

#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::api {
namespace {

using nlohmann::json;
namespace doc = filter::documentation;

// Returns the serialized bytes of a value, so the expectations below can pin member order,
// escaping and the absence of spaces, which a comparison of parsed JSON would let pass.
template <typename T>
std::string write(const T& v) {
    std::string out;
    quelm_common::serde::JsonWriter w(out);
    w.value(v);
    return out;
}

// Both records are compared as raw text: changing the order in which members are written breaks
// these lines even though the JSON would mean the same.
TEST(SharedRecords, JsonFormsWriteEveryMember) {
    using schema::ListMeta;
    using schema::SortDirection;
    EXPECT_EQ(write(schema::ErrorMessage::new_("")), R"({"error":""})");
    EXPECT_EQ(write(schema::ErrorMessage::new_("VN template not found")), R"({"error":"VN template not found"})");
    // An absent count or cursor is written as null instead of being left out, and an empty sort is
    // [] and not null, so a client finds the same four keys in either case.
    EXPECT_EQ(write(ListMeta{50, std::nullopt, std::nullopt, {}}), R"({"limit":50,"count":null,"cursor":null,"sort":[]})");
    // 65535 is the largest value of an unsigned 16-bit number. The quote inside the first cursor
    // value must come out escaped, and the sort entries keep the order given.
    EXPECT_EQ(write(ListMeta{65535, 7, std::vector<std::string>{"a\"", "b"},
                             {{field::Field::name, SortDirection::desc}, {field::Field::os_distro, SortDirection::asc}}}),
              R"({"limit":65535,"count":7,"cursor":["a\"","b"],"sort":[{"field":"name","direction":"desc"},)"
              R"({"field":"os_distro","direction":"asc"}]})");
}

TEST(SharedRecords, FieldKeysReadExactly) {
    EXPECT_EQ(field::parse("connection_state"), field::Field::connection_state);
    EXPECT_EQ(field::parse("os_distro"), field::Field::os_distro);
    // Keys are matched byte for byte: other case, a leading space, a hyphen, camel case and the
    // empty string are each refused and not normalized.
    for (const char* bad : {"Name", " name", "node-id", "createdAt", ""}) {
        auto f = field::parse(bad);
        ASSERT_FALSE(f) << bad;
        // The error quotes the input unchanged and then lists the keys in declaration order, so
        // adding or moving a field means updating this text as well.
        EXPECT_EQ(f.error(), "unknown variant `" + std::string(bad) +
                                 "`, expected one of `name`, `kind`, `state`, `created_at`, `updated_at`, `id`, "
                                 "`uuid`, `task_id`, `node_id`, `vcpus`, `memory`, `status`, `connection_state`, "
                                 "`operation`, `resource_type`, `resource_id`, `os_distro`");
    }
    // Ties the key table to the enumeration: the key at index i must parse to the enumerator with
    // value i. Reordering one without the other fails here.
    for (std::size_t i = 0; i < field::kKeys.size(); ++i)
        EXPECT_EQ(field::parse(field::kKeys[i]), static_cast<field::Field>(i));
}

TEST(SharedRecords, ComponentSchemas) {
    // Parsed JSON objects compare without regard to member order, so only names and values count
    // here, unlike in the text comparisons above.
    EXPECT_EQ(components::error_message(), json::parse(R"J({"type":"object","description":"Generic error message payload",
        "required":["error"],"properties":{"error":{"type":"string","description":"Error description"}}})J"));
    EXPECT_EQ(components::sort_direction(),
              json::parse(R"J({"type":"string","enum":["asc","desc"],"description":"Sort direction"})J"));
    // The direction is a reference to the shared component with a description beside it, not a
    // copy of the enum.
    EXPECT_EQ(components::sort_field()["properties"]["direction"],
              json::parse(R"J({"$ref":"#/components/schemas/SortDirection","description":"Sort direction"})J"));
    // Array order does count: the first, fourth and last entries are spot-checked against the
    // declaration order of the field keys, and the size catches an added or dropped one.
    auto keys = components::field()["enum"];
    EXPECT_EQ(keys.size(), 17u);
    EXPECT_EQ(keys[0], "name");
    EXPECT_EQ(keys[3], "created_at");
    EXPECT_EQ(keys[16], "os_distro");
    EXPECT_EQ(components::list_meta()["properties"]["sort"]["description"], "Sort configuratio   n used for this query");
}

// Builds the JSON expected for one optional query parameter. The example gets the prefix "eq:", so
// "add_disk" becomes "eq:add_disk". json::array is spelled out so that the single string stays a
// one-element array.
json param(const char* name, std::string description, std::string example) {
    return json{{"name", name}, {"in", "query"}, {"description", std::move(description)}, {"required", false},
                {"schema", {{"type", "string"}, {"examples", json::array({"eq:" + example})}}}};
}

// Each record's parameters must appear in the order of its members, since JSON arrays compare by
// position.
TEST(FilterDocumentation, ParametersOfEveryRecord) {
    const std::string string_text =
        "Filter field in format '[op:]value1[,value2]'. Possible ops: eq, contains, in. Default op is eq";
    const std::string enum_text =
        "Filter field in format '[op:]value1[,value2]'. Possible ops: eq, in. Default op is eq. Possible values: ";
    const std::string comparable_text =
        "Filter field in format '[op:]value'. Possible ops: eq, lt, le, gt, ge. Default op is eq";
    // The lengths guard the expected texts themselves: a slip while editing one of the three
    // constants shows up here, before the parameter comparisons.
    EXPECT_EQ(string_text.size(), 95u);
    EXPECT_EQ(enum_text.size(), 104u);
    EXPECT_EQ(comparable_text.size(), 87u);
    // Two kinds of free text: str is for members that also accept contains, text for members that
    // take only eq and in but have no fixed list of values, so "[any string]" stands where the
    // list would be.
    const auto str = [&](const char* n) { return param(n, string_text, "[any string]"); };
    const auto text = [&](const char* n) { return param(n, enum_text + "[any string]", "[any string]"); };

    // For a member with a fixed list, the example is the first listed value: operation_type shows
    // "eq:add_disk" and status "eq:PENDING". The date member uses the comparison operators and
    // takes a single value.
    EXPECT_EQ(doc::filter_params<schema::TaskResponseQuery>(),
              json::array({param("operation_type",
                                 enum_text + "add_disk, add_iface, change, create, delete, migrate, pause, reboot, "
                                             "remove_disk, remove_iface, reset, restart, resume, start, suspend, stop",
                                 "add_disk"),
                           param("resource_type", enum_text + "node, ve, ve_template, ct_template, vn, vn_template, task",
                                 "node"),
                           text("resource_id"), text("node_id"),
                           param("status", enum_text + "PENDING, RUNNING, COMPLETED, FAILED, CANCELLED", "PENDING"),
                           param("created_at", comparable_text, "+262142-12-31T23:59:59.999999999+00:00")}));
    EXPECT_EQ(doc::filter_params<schema::NodeStatusQuery>(),
              json::array({str("name"), param("connection_state",
                                              enum_text + "DISCONNECTED, CONNECTED, CONNECTING, ERROR", "DISCONNECTED")}));
    // kind and state are documented as open text here, unlike connection_state of the node record,
    // so no list of values is expected for them.
    EXPECT_EQ(doc::filter_params<schema::VirtualEnvironmentQuery>(),
              json::array({str("name"), text("kind"), text("state"), text("node_id"), str("os_distro")}));
    EXPECT_EQ(doc::filter_params<schema::VirtualNetworkQuery>(), json::array({str("name"), text("node_id")}));
    // These three records have name as their sole filter, so one expected array serves for the
    // three.
    for (auto params : {doc::filter_params<schema::NodeVirtualNetworkQuery>(), doc::filter_params<schema::CtTemplateQuery>(),
                        doc::filter_params<schema::VnTemplateQuery>()})
        EXPECT_EQ(params, json::array({str("name")}));
    EXPECT_EQ(doc::filter_params<schema::TemplateQuery>(), json::array({str("name"), str("os_distro"), text("kind")}));
}

}  // namespace
}  // namespace quelm_controller::api
