/*
 * Turns virtual-network rows into the JSON bodies of the API and describes those bodies for the
 * OpenAPI document. A row becomes a record in VirtualNetwork::from, and write_members then streams
 * the record into an object that its caller has already opened. Pages built straight from rows
 * hand record_of and text_size_hint to shared page helpers, while the single read parses the same
 * written text back into a generic value. The schema functions spell the member names out again by
 * hand, so a new member has to be added to the conversion, the writer and the schema together.
 */
#include "api/schema/vn.hpp"

#include "api/openapi.hpp"
#include "api/schema/page_text.hpp"
#include "api/schema/property.hpp"
#include "api/schema/ve.hpp"
#include "db/repository/vn.hpp"

#include <quelm/common/datetime.hpp>

#include <algorithm>

namespace quelm_controller::api::schema {

using nlohmann::json;
using serde::Key;

// Takes the row by value so that its texts can be moved into the record instead of copied.
VirtualNetwork VirtualNetwork::from(db::model::vn::Model row) {
    VirtualNetwork vn;
    vn.name = std::move(row.name);
    vn.description = std::move(row.description);
    vn.node_id = std::move(row.node_id);
    vn.bound_mac = std::move(row.bound_mac);
    vn.iface = std::move(row.iface);
    vn.ipv4 = std::move(row.ipv4);
    vn.ipv6 = std::move(row.ipv6);
    vn.ipv4_dhcp = std::move(row.ipv4_dhcp);
    vn.ipv6_dhcp = std::move(row.ipv6_dhcp);
    vn.ipv4_mask = std::move(row.ipv4_mask);
    vn.ipv6_mask = std::move(row.ipv6_mask);
    // Clamping comes before the narrowing cast because the cast alone would wrap: 65536 would turn
    // into 0 and -1 into 65535, whereas here they become 65535 and 0.
    vn.vlan_tag = static_cast<std::uint16_t>(std::clamp<std::int32_t>(row.vlan_tag, 0, 65535));
    vn.enabled = row.enabled;
    vn.ipv4_dhcp_enabled = row.ipv4_dhcp_enabled;
    vn.ipv6_dhcp_enabled = row.ipv6_dhcp_enabled;
    vn.nat_enabled = row.nat_enabled;
    vn.created_at = row.created_at;
    vn.updated_at = row.updated_at;
    return vn;
}

namespace {

// Opens and closes no object, so the caller must have one open. The order of the calls is the
// order of the members in the streamed output.
void write_members(serde::JsonWriter& w, const VirtualNetwork& vn) {
    w.member(Key("name"), vn.name);
    w.member(Key("description"), vn.description);
    w.member(Key("node_id"), vn.node_id);
    w.member(Key("bound_mac"), vn.bound_mac);
    w.member(Key("iface"), vn.iface);
    w.member(Key("ipv4"), vn.ipv4);
    w.member(Key("ipv6"), vn.ipv6);
    w.member(Key("ipv4_dhcp"), vn.ipv4_dhcp);
    w.member(Key("ipv6_dhcp"), vn.ipv6_dhcp);
    w.member(Key("ipv4_mask"), vn.ipv4_mask);
    w.member(Key("ipv6_mask"), vn.ipv6_mask);
    w.member(Key("vlan_tag"), vn.vlan_tag);
    w.member(Key("enabled"), vn.enabled);
    w.member(Key("ipv4_dhcp_enabled"), vn.ipv4_dhcp_enabled);
    w.member(Key("ipv6_dhcp_enabled"), vn.ipv6_dhcp_enabled);
    w.member(Key("nat_enabled"), vn.nat_enabled);
    // The view points into a temporary that lives until the end of the full statement, so it is
    // valid for this call but must not be kept in a variable.
    w.member(Key("created_at"), quelm_common::datetime::millis_utc_text(vn.created_at).view());
    w.member(Key("updated_at"), quelm_common::datetime::millis_utc_text(vn.updated_at).view());
}

// About the length of a row's record: its member names, numbers, flags and timestamps come
// to about 330 bytes, then its texts.
std::size_t text_size_hint(const db::model::vn::Model& vn) {
    // Leaves about 30 bytes to spare over the estimate above.
    constexpr std::size_t kFixed = 360;
    // The texts are counted as stored, so characters that JSON has to escape make the real output
    // longer than the hint. A row with the name "lan" and all other texts empty gives 360 + 3 =
    // 363.
    return kFixed + vn.name.size() + vn.description.size() + vn.node_id.size() + vn.bound_mac.size() +
           vn.iface.size() + vn.ipv4.size() + vn.ipv6.size() + vn.ipv4_dhcp.size() + vn.ipv6_dhcp.size() +
           vn.ipv4_mask.size() + vn.ipv6_mask.size();
}

// Leaves the row's texts moved from, so text_size_hint has to see a row before this does.
VirtualNetwork record_of(db::model::vn::Model&& row) { return VirtualNetwork::from(std::move(row)); }

}  // namespace

// Opens the object that write_members relies on, so the VN's members and `tasks` stand side by
// side with no enclosing "vn" key. This is the flat shape that with_tasks_schema describes.
void serde_write(serde::JsonWriter& w, const VnWithTasks& value) {
    w.begin_object();
    write_members(w, value.vn);
    if (value.tasks) w.member(Key("tasks"), *value.tasks);
    w.end_object();
}

void serde_write(serde::JsonWriter& w, const VnsResponse& value) {
    write_page(w, "vns", value.vns, value.meta, [&](const VnWithTasks& item) { w.value(item); });
}

// Owns the rows because record_of empties each one as its record is built.
std::string vns_page_text(std::vector<db::model::vn::Model> rows, const std::optional<ListMeta>& meta) {
    return rows_page_text<VnWithTasks>("vns", rows, meta, text_size_hint, record_of);
}

// The member pointer tells the helper where the plain row sits inside each element, which lets the
// same size hint and conversion serve both overloads.
std::string vns_page_text(std::vector<db::repository::vn::WithTasks> rows, const std::optional<ListMeta>& meta) {
    return rows_with_tasks_page_text<VnWithTasks>("vns", rows, meta, &db::repository::vn::WithTasks::vn,
                                                  text_size_hint, record_of);
}

// Copies the VN into a body without tasks and adds the tasks afterwards as generic values. Sorting
// by name puts `bound_mac` first here, although write_members writes it fourth.
json VirtualNetworkResponse::to_value() const {
    // Through the ordered writer, then parsed: the generic value keeps its members by name.
    json value = json::parse(to_json_text(VnWithTasks{vn, std::nullopt}));
    // An absent list leaves the key out, while an empty one still reaches the assignment and gives
    // [].
    if (tasks) {
        json list = json::array();
        for (const auto& task : *tasks) list.push_back(to_json_value(task));
        value["tasks"] = std::move(list);
    }
    return value;
}

// Each inner pair begins with a string, which is what makes nlohmann build an object here rather
// than an array of arrays.
json VnNotFoundResponse::to_value() const { return json{{"error", error}, {"node_id", node_id}, {"vn_id", vn_id}}; }

// The record is a function-local static: it is built once on first use, and later calls return a
// reference to the same one.
const serde::Record<CreateVnRequest>& serde_record(serde::tag<CreateVnRequest>) {
    using T = CreateVnRequest;
// Uses one token both as the member pointer and as the JSON key, so renaming a struct member also
// renames the key that clients must send.
#define F(m) serde::field<&T::m>(#m)
    static const serde::Record<T> record("CreateVnRequest",
                                         {F(name), F(kind), F(description), F(bound_mac), F(vlan_tag)});
#undef F
    return record;
}

namespace p = property;

// The second list names the required members. It holds all 18 properties because write_members
// writes each of them unconditionally, even when a text is empty.
json virtual_network_schema() {
    return p::object(
        {
            {"name", p::of_type("string", false, "Virtual network name")},
            {"description", p::of_type("string", false, "Network description")},
            {"node_id", p::of_type("string", false, "Node ID where this VN belongs")},
            {"bound_mac", p::of_type("string", false, "Bound MAC address")},
            {"iface", p::of_type("string", false, "Interface name")},
            {"ipv4", p::of_type("string", false, "IPv4 address")},
            {"ipv6", p::of_type("string", false, "IPv6 address")},
            {"ipv4_dhcp", p::of_type("string", false, "IPv4 DHCP range")},
            {"ipv6_dhcp", p::of_type("string", false, "IPv6 DHCP range")},
            {"ipv4_mask", p::of_type("string", false, "IPv4 subnet mask")},
            {"ipv6_mask", p::of_type("string", false, "IPv6 subnet mask")},
            {"vlan_tag", p::unsigned_integer("int32", false, "VLAN tag")},
            {"enabled", p::of_type("boolean", false, "Whether the network is enabled")},
            {"ipv4_dhcp_enabled", p::of_type("boolean", false, "Whether IPv4 DHCP is enabled")},
            {"ipv6_dhcp_enabled", p::of_type("boolean", false, "Whether IPv6 DHCP is enabled")},
            {"nat_enabled", p::of_type("boolean", false, "Whether NAT is enabled")},
            {"created_at", p::of_type("string", false, "Timestamp when record was created (RFC 3339 format)")},
            {"updated_at", p::of_type("string", false, "Timestamp when record was last updated (RFC 3339 format)")},
        },
        {"name", "description", "node_id", "bound_mac", "iface", "ipv4", "ipv6", "ipv4_dhcp", "ipv6_dhcp", "ipv4_mask",
         "ipv6_mask", "vlan_tag", "enabled", "ipv4_dhcp_enabled", "ipv6_dhcp_enabled", "nat_enabled", "created_at",
         "updated_at"});
}

namespace {

// Both parts of the allOf apply to the same flat object. The part with `tasks` lists nothing as
// required, since the writer leaves that key out when no tasks were attached.
json with_tasks_schema(std::string_view tasks_description) {
    return json{{"allOf", json::array({p::ref("VirtualNetwork", "Flattened VirtualNetwork fields"),
                                       p::object({{"tasks", p::list_of("TaskResponse", true, tasks_description)}})})}};
}

}  // namespace

json vn_with_tasks_schema() {
    json schema = with_tasks_schema("Running task associated with this VN (zero or one)");
    // Set beside allOf, so it describes the combined object and not one of its parts.
    schema["description"] = "Virtual Network with optional tasks for list responses";
    return schema;
}

json virtual_network_response_schema() { return with_tasks_schema("Running tasks associated with this VN"); }

void vn_with_tasks_schemas(Components& out) {
    out.push_back({"VirtualNetwork", virtual_network_schema()});
    vm_operation_response_schemas(out);
}

// Only `vns` is required; `meta` may be null.
json vns_response_schema() {
    return p::object({{"vns", p::list_of("VnWithTasks", false, "List of virtual networks on the node")},
                      {"meta", p::nullable_ref("ListMeta", "List metadata")}},
                     {"vns"});
}

// ListMeta has to stay first: vns_response_schemas takes the front element as ListMeta and places
// the others later.
void list_meta_schemas(Components& out) {
    out.push_back({"ListMeta", components::list_meta()});
    out.push_back({"SortField", components::sort_field()});
    out.push_back({"Field", components::field()});
    out.push_back({"SortDirection", components::sort_direction()});
}

// Splits the list-meta components around the VN ones. The result runs VnWithTasks, ListMeta,
// VirtualNetwork, the task components, then SortField, Field and SortDirection.
void vns_response_schemas(Components& out) {
    out.push_back({"VnWithTasks", vn_with_tasks_schema()});
    Components meta;
    list_meta_schemas(meta);
    out.push_back(std::move(meta.front()));
    vn_with_tasks_schemas(out);
    // Starts at 1 because element 0 was already moved out above.
    for (std::size_t i = 1; i < meta.size(); ++i) out.push_back(std::move(meta[i]));
}

json vn_not_found_response_schema() {
    return p::object({{"error", p::of_type("string", false, "Error message")},
                      {"node_id", p::of_type("string", false, "The node ID")},
                      {"vn_id", p::of_type("string", false, "The VN UUID that was not found")}},
                     {"error", "node_id", "vn_id"});
}

// The three nullable properties match the optional members of CreateVnRequest, and the two
// required ones match its plain strings.
json create_vn_request_schema() {
    return p::object({{"name", p::of_type("string")},
                      {"kind", p::of_type("string", false, "Network kind/type (e.g., \"HOST_ONLY\", \"BRIDGED\")")},
                      {"description", p::of_type("string", true)},
                      {"bound_mac", p::of_type("string", true)},
                      {"vlan_tag", p::unsigned_integer("int32", true)}},
                     {"name", "kind"});
}

}  // namespace quelm_controller::api::schema
