// The API's record of one VE or VE template, built from its database row, with the extra
// settings read back from the row's `extra` JSON; and its OpenAPI components.
#pragma once

#include "api/schema/list_meta.hpp"
#include "api/schema/task.hpp"
#include "api/schema/ve_request.hpp"
#include "db/model/ve.hpp"
#include "db/model/ve_template.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quelm_controller::db::repository::ve {
struct WithTasks;
}

namespace quelm_controller::api::schema {

// The extra settings as the API shows them. Their member set differs from what the
// repositories store (dto::compute::VeExtra): stored members it lacks are dropped, and
// its own members the store lacks come out null.
struct VeExtra {
    std::optional<std::string> autostart;
    std::optional<std::string> autostop;
    std::optional<VeCpuLimit> cpu_limit;
    std::optional<VeMemGuarantee> mem_guarantee;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_priority;
    std::optional<std::uint32_t> io_limit;
    std::optional<std::uint32_t> iops_limit;
    std::optional<bool> efi_boot;
    std::optional<std::string> description;
    std::optional<bool> nested_virt;
    std::optional<bool> boot_device_menu;
};

const serde::Record<VeExtra>& serde_record(serde::tag<VeExtra>);

// Never written as an object of its own: its members stand in the enclosing body's object.
struct VirtualEnvironment {
    std::string uuid;
    std::string name;
    std::string kind;
    std::string state;
    std::uint32_t vcpus = 0;
    std::uint64_t memory = 0;
    std::string node_id;
    serde::RawJson disks;
    serde::RawJson cdroms;
    serde::RawJson ifaces;
    bool is_template = false;
    std::string hostname;
    std::string description;
    std::string os_distro;
    VeExtra extra;
    db::Timestamp created_at;  // written in UTC with milliseconds: "2025-07-30T09:05:07.040Z"
    db::Timestamp updated_at;

    // Never fail: an unreadable `extra` gives all extra settings absent, negative sizes 0.
    // `is_template` is false for a VE row whatever its column holds, true for a template row.
    static VirtualEnvironment from(db::model::ve::Model row);
    static VirtualEnvironment from(db::model::ve_template::Model row);
};

// Writes the 29 members (the row's "description" 13th, the extra's 25th) into the object
// the caller has opened.
void write_members(serde::JsonWriter& w, const VirtualEnvironment& ve);
void write_members(serde::JsonWriter& w, const VeExtra& extra);

// ---- bodies around the VE record

// One VE (or VE template) with the tasks the endpoint attached; `tasks` is left out when
// none were attached and written as [] when the list is empty.
struct VeWithTasks {
    VirtualEnvironment ve;
    std::optional<std::vector<TaskResponse>> tasks;
};
// The single VE read: the same members and text as VeWithTasks, documented apart.
struct VirtualEnvironmentResponse : VeWithTasks {};

struct VesResponse {
    std::vector<VeWithTasks> ves;
    std::optional<ListMeta> meta;  // written as null when absent
};

struct VeTemplatesResponse {
    std::vector<VeWithTasks> templates;
    std::optional<ListMeta> meta;
};

// The answer of every operation that changes a VE: exactly the started task's record.
struct VmOperationResponse {
    TaskResponse task;
};

void serde_write(serde::JsonWriter& w, const VeWithTasks& value);
void serde_write(serde::JsonWriter& w, const VesResponse& value);
void serde_write(serde::JsonWriter& w, const VeTemplatesResponse& value);
void serde_write(serde::JsonWriter& w, const VmOperationResponse& value);

// The VesResponse text of a page written from its rows: each row's record is built, written
// and dropped in turn, so that the page's records are never all held at once.
std::string ves_page_text(std::vector<db::model::ve::Model> rows, const std::optional<ListMeta>& meta);
std::string ves_page_text(std::vector<db::repository::ve::WithTasks> rows, const std::optional<ListMeta>& meta);

// The meta of a page from its last row (null for an empty page).
template <class Model>
using PageMeta = std::function<std::optional<ListMeta>(const Model* last)>;

// The VesResponse text of the rows of a select of the VE columns, written from the result
// as each row is read; the first row that does not read gives its error (Model::read's).
tl::expected<std::string, db::DbError> ves_page_text(const db::Rows& rows, const PageMeta<db::model::ve::Model>& meta);

// The compact JSON text of a body.
template <typename T>
std::string to_json_text(const T& value) {
    std::string out;
    serde::JsonWriter w(out);
    w.value(value);
    return out;
}

// ---- OpenAPI components

nlohmann::json ve_extra_schema();
nlohmann::json virtual_environment_schema();
// "VeExtra", then what VeExtra refers to.
void virtual_environment_schemas(Components& out);
nlohmann::json ve_with_tasks_schema();
nlohmann::json virtual_environment_response_schema();
// For VeWithTasks and VirtualEnvironmentResponse: VirtualEnvironment, TaskResponse, then
// what each of them refers to.
void ve_with_tasks_schemas(Components& out);
nlohmann::json ves_response_schema();
nlohmann::json ve_templates_response_schema();
// For both lists: VeWithTasks, ListMeta, then what each of them refers to.
void ve_list_schemas(Components& out);
nlohmann::json ve_not_found_response_schema();
nlohmann::json vm_operation_response_schema();
// TaskResponse, then what it refers to.
void vm_operation_response_schemas(Components& out);

}  // namespace quelm_controller::api::schema
