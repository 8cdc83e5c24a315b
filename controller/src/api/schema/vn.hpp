// The API's records of virtual networks: the VN as the API shows it (built from its row),
// the bodies around it, the creation request, and their OpenAPI components.
#pragma once

#include "api/schema/list_meta.hpp"
#include "api/schema/task.hpp"
#include "api/schema/ve_request.hpp"
#include "db/model/vn.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::db::repository::vn {
struct WithTasks;
}

namespace quelm_controller::api::schema {

// Never written as an object of its own: its members stand in the enclosing body's object.
struct VirtualNetwork {
    std::string name;
    std::string description;
    std::string node_id;
    std::string bound_mac;
    std::string iface;
    std::string ipv4;
    std::string ipv6;
    std::string ipv4_dhcp;
    std::string ipv6_dhcp;
    std::string ipv4_mask;
    std::string ipv6_mask;
    std::uint16_t vlan_tag = 0;
    bool enabled = false;
    bool ipv4_dhcp_enabled = false;
    bool ipv6_dhcp_enabled = false;
    bool nat_enabled = false;
    db::Timestamp created_at;  // written in UTC with milliseconds: "2025-07-30T08:05:09.123Z"
    db::Timestamp updated_at;

    // Never fails: the VLAN tag is clamped to 0..65535.
    static VirtualNetwork from(db::model::vn::Model row);
};

// One VN of a list with the tasks the endpoint attached; `tasks` is left out when none were
// attached and written as [] when the list is empty.
struct VnWithTasks {
    VirtualNetwork vn;
    std::optional<std::vector<TaskResponse>> tasks;
};

// The single VN read: the same members, written through a generic value (so in name order).
struct VirtualNetworkResponse : VnWithTasks {
    nlohmann::json to_value() const;
};

struct VnsResponse {
    std::vector<VnWithTasks> vns;
    std::optional<ListMeta> meta;  // written as null when absent
};

struct VnNotFoundResponse {
    std::string error;
    std::string node_id;
    std::string vn_id;
    nlohmann::json to_value() const;
};

// The body of a VN creation: texts taken as sent, absent and null optional members alike.
struct CreateVnRequest {
    std::string name;
    std::string kind;
    std::optional<std::string> description;
    std::optional<std::string> bound_mac;
    std::optional<std::uint16_t> vlan_tag;
};

const serde::Record<CreateVnRequest>& serde_record(serde::tag<CreateVnRequest>);

void serde_write(serde::JsonWriter& w, const VnWithTasks& value);
void serde_write(serde::JsonWriter& w, const VnsResponse& value);

// The VnsResponse text of a page written from its rows: each row's record is built, written
// and dropped in turn, so that the page's records are never all held at once.
std::string vns_page_text(std::vector<db::model::vn::Model> rows, const std::optional<ListMeta>& meta);
std::string vns_page_text(std::vector<db::repository::vn::WithTasks> rows, const std::optional<ListMeta>& meta);

// ---- OpenAPI components

nlohmann::json virtual_network_schema();
nlohmann::json vn_with_tasks_schema();
nlohmann::json virtual_network_response_schema();
// For VnWithTasks and VirtualNetworkResponse: VirtualNetwork, TaskResponse, then what
// TaskResponse refers to.
void vn_with_tasks_schemas(Components& out);
// ListMeta, then what it refers to (shared by the list envelopes).
void list_meta_schemas(Components& out);
nlohmann::json vns_response_schema();
// VnWithTasks, ListMeta, then what each of them refers to.
void vns_response_schemas(Components& out);
nlohmann::json vn_not_found_response_schema();
nlohmann::json create_vn_request_schema();

}  // namespace quelm_controller::api::schema
