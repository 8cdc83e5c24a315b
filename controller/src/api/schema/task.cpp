/*
 * Converts stored task rows into the API's task record, writes that record and reads the query
 * parameters of task requests. from() takes a row apart, derives progress from the status and
 * picks the message, which for COMPLETED and FAILED tasks comes out of the stored outcome instead
 * of the row's own message. The record is then written either as text or as a generic JSON value;
 * the two list the same members, which must be kept in step with each other and with the schema.
 * The remaining functions build that schema and its companions.
 */
#include "api/schema/task.hpp"

#include "api/openapi.hpp"

#include <quelm/common/datetime.hpp>
#include <quelm/common/log.hpp>
#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::api::schema {

namespace {

constexpr std::string_view kTarget = "quelm_controller::api::schema";
// This text reaches the answer as the task's message when the stored outcome has an unexpected
// shape; it is not just for the log.
constexpr std::string_view kUnreadableResult = "Failed to deserialize task result";

using nlohmann::json;
namespace md = db::model::durable_task;

// Progress is derived from the status alone: a running task shows 50 however far it has got, and
// FAILED gives 100 just as COMPLETED does. The return after the switch covers values outside the
// five enumerators; with no default label, compilers can warn when a new enumerator lacks a case.
std::int16_t progress_of(TaskStatus status) {
    switch (status) {
        case TaskStatus::PENDING: return 0;
        case TaskStatus::RUNNING: return 50;
        case TaskStatus::COMPLETED: return 100;
        case TaskStatus::FAILED: return 100;
        case TaskStatus::CANCELLED: return 0;
    }
    return 0;
}

// A one-member object {key: text}: the text, or null when the value has another shape.
const std::string* single_text_member(const json& value, std::string_view key) {
    if (!value.is_object() || value.size() != 1) return nullptr;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// The message of a finished task, read from its stored outcome {"Ok": value} or
// {"Err": failure}.
std::optional<std::string> outcome_message(const std::optional<json>& result, const std::string& task_id) {
    if (!result) return std::nullopt;
    if (!result->is_object() || result->size() != 1) return std::string(kUnreadableResult);
    // begin() may be dereferenced because the check above guarantees exactly one member.
    const auto member = result->begin();
    const std::string& key = member.key();
    const json& value = member.value();
    if (key == "Err") {
        // An aborted task is accepted in two forms, the text "Aborted" and the object {"Aborted":
        // null}. contains() has to come before the [] lookup, since [] on a const value requires
        // the key to exist.
        const bool aborted = (value.is_string() && value.get_ref<const std::string&>() == "Aborted") ||
                             (value.is_object() && value.size() == 1 && value.contains("Aborted") &&
                              value["Aborted"].is_null());
        if (aborted) return std::string("Aborted");
        if (const auto* text = single_text_member(value, "Error")) return *text;
        // For example, {"Err": {"InternalError": "disk full"}} gives "Internal error: disk full",
        // while the same text under "Error" comes out unprefixed.
        if (const auto* text = single_text_member(value, "InternalError")) return "Internal error: " + *text;
        return std::string(kUnreadableResult);
    }
    if (key != "Ok") return std::string(kUnreadableResult);
    if (value.is_object()) {
        auto message = value.find("message");
        if (message != value.end() && message->is_string()) return message->get<std::string>();
    }
    // Reached when the outcome is "Ok" but holds no text under "message"; unlike the unreadable
    // shapes above, this is logged and yields no message, so the answer carries null.
    quelm_common::log::error(kTarget, "Failed to deserialize task result for task {}", task_id);
    return std::nullopt;
}

}  // namespace

std::string task_time_text(const db::Timestamp& value) {
    return quelm_common::datetime::format_rfc3339(value.to_utc());
}

// Takes the rows by value and moves each into from(), keeping their order.
std::vector<TaskResponse> TaskResponse::from_all(std::vector<md::Model> rows) {
    std::vector<TaskResponse> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(from(std::move(row)));
    return out;
}

TaskResponse TaskResponse::from(md::Model row) {
    TaskResponse r;
    r.task_id = row.instance_uuid.to_string();
    r.operation_type = row.operation_type;
    r.resource_type = row.resource_type;
    // A missing resource or node becomes an empty text, so these two members are strings in the
    // JSON, never null.
    r.resource_id = std::move(row.resource_id).value_or(std::string());
    r.node_id = std::move(row.node_id).value_or(std::string());
    r.status = row.status;
    r.progress = progress_of(row.status);
    // A finished task's message is read from its outcome, with task_id already set for the log
    // line; row.message is then ignored. A cancelled task keeps the row's message.
    if (row.status == TaskStatus::COMPLETED || row.status == TaskStatus::FAILED)
        r.message = outcome_message(row.result, r.task_id);
    else
        r.message = std::move(row.message);
    r.parameters = std::move(row.task_data);
    r.created_at = row.created_at.to_utc();
    r.updated_at = row.updated_at.to_utc();
    if (row.completed_at) r.completed_at = row.completed_at->to_utc();
    return r;
}

// Writes the members without the enclosing braces, so a caller can place them in an object of its
// own; that object must already be open.
void write_members(quelm_common::serde::JsonWriter& w, const TaskResponse& v) {
    using quelm_common::serde::Key;
    w.member(Key("task_id"), v.task_id);
    w.member(Key("operation_type"), md::text(v.operation_type));
    w.member(Key("resource_type"), md::text(v.resource_type));
    w.member(Key("resource_id"), v.resource_id);
    w.member(Key("node_id"), v.node_id);
    w.member(Key("status"), md::text(v.status));
    w.member(Key("progress"), v.progress);
    w.member(Key("message"), v.message);
    w.member(Key("parameters"), v.parameters);
    w.member(Key("created_at"), task_time_text(v.created_at));
    w.member(Key("updated_at"), task_time_text(v.updated_at));
    // The time has to be turned into text first, so the optional is unpacked here; a key needs a
    // value after it, hence the explicit null.
    w.key(Key("completed_at"));
    if (v.completed_at) w.value(task_time_text(*v.completed_at));
    else w.null();
}

void serde_write(quelm_common::serde::JsonWriter& w, const TaskResponse& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
}

// Holds the same members as write_members; a json object sorts its keys, so their order differs
// from the written text.
json to_json_value(const TaskResponse& v) {
    return json{{"task_id", v.task_id},
                {"operation_type", md::text(v.operation_type)},
                {"resource_type", md::text(v.resource_type)},
                {"resource_id", v.resource_id},
                {"node_id", v.node_id},
                {"status", md::text(v.status)},
                {"progress", v.progress},
                {"message", v.message ? json(*v.message) : json(nullptr)},
                {"parameters", v.parameters},
                {"created_at", task_time_text(v.created_at)},
                {"updated_at", task_time_text(v.updated_at)},
                {"completed_at", v.completed_at ? json(task_time_text(*v.completed_at)) : json(nullptr)}};
}

void serde_write(quelm_common::serde::JsonWriter& w, const TasksResponse& v) {
    w.begin_object();
    w.member("tasks", v.tasks);
    w.member("meta", v.meta);
    w.end_object();
}

// The answer is the bare task record, with no wrapper around it.
void serde_write(quelm_common::serde::JsonWriter& w, const TasksDeleteResponse& v) { serde_write(w, v.task); }

void serde_write(quelm_common::serde::JsonWriter& w, const TaskNotFoundResponse& v) {
    w.begin_object();
    w.member("error", v.error);
    w.member("task_id", v.task_id);
    w.end_object();
}

// Reads `with_tasks` strictly: absent gives the default, "true" and "false" are accepted as
// spelled, and other texts, such as "1" or "True", are an error.
tl::expected<WithTasksParam, quelm_common::serde::QueryError> WithTasksParam::read(
    const quelm_common::serde::QueryPairs& pairs) {
    auto value = pairs.single("with_tasks");
    if (!value) return tl::unexpected(std::move(value.error()));
    WithTasksParam out;
    if (!*value) return out;
    if (**value == "true") out.with_tasks = true;
    else if (**value != "false")
        return tl::unexpected(
            quelm_common::serde::QueryError{"with_tasks", "provided string was not `true` or `false`"});
    return out;
}

// `before` is required and must occur once with an RFC 3339 time. A missing field is reported with
// an empty field name, the other two failures under "before".
tl::expected<TasksDeleteRequest, quelm_common::serde::QueryError> TasksDeleteRequest::read(
    const quelm_common::serde::QueryPairs& pairs) {
    using quelm_common::serde::QueryError;
    const auto* values = pairs.find("before");
    if (!values) return tl::unexpected(QueryError{"", "missing field `before`"});
    // Also guards front() below, which needs a non-empty list.
    if (values->size() != 1) return tl::unexpected(QueryError{"before", std::string(quelm_common::serde::unsupported_value)});
    auto before = quelm_common::datetime::parse_rfc3339(values->front());
    if (!before) return tl::unexpected(QueryError{"before", std::string(before.error().message())});
    return TasksDeleteRequest{*before};
}

}  // namespace quelm_controller::api::schema

namespace quelm_controller::api::components {

using nlohmann::json;

namespace {
json described_ref(std::string_view name, std::string_view description) {
    json r = ref(name);
    r["description"] = description;
    return r;
}
}  // namespace

// "message" and "completed_at" are nullable and not in "required", though both writers put them
// out.
json task_response() {
    return json{
        {"type", "object"},
        {"required", json::array({"task_id", "operation_type", "resource_type", "resource_id", "node_id", "status",
                                  "progress", "parameters", "created_at", "updated_at"})},
        {"properties",
         {{"task_id", {{"type", "string"}, {"description", "Unique task identifier"}}},
          {"operation_type",
           described_ref("OperationType", "Type of operation (create, start, stop, delete, reboot)")},
          {"resource_type", described_ref("ResourceType", "Target resource type (vm, network, etc.)")},
          {"resource_id", {{"type", "string"}, {"description", "Target resource ID"}}},
          {"node_id", {{"type", "string"}, {"description", "Node ID where the operation is executed"}}},
          {"status", described_ref("TaskStatus", "Current task status")},
          {"progress", {{"type", "integer"}, {"format", "int32"}, {"description", "Operation progress (0-100)"}}},
          {"message",
           {{"type", json::array({"string", "null"})}, {"description", "Task result message or error details"}}},
          {"parameters", {{"description", "Task parameters"}}},
          {"created_at",
           {{"type", "string"}, {"format", "date-time"}, {"description", "Timestamp when task was created"}}},
          {"updated_at",
           {{"type", "string"}, {"format", "date-time"}, {"description", "Timestamp when task was last updated"}}},
          {"completed_at",
           {{"type", json::array({"string", "null"})},
            {"format", "date-time"},
            {"description", "Timestamp when task was completed (if applicable)"}}}}}};
}

json tasks_response() {
    return json{{"type", "object"},
                {"required", json::array({"tasks"})},
                {"properties",
                 {{"tasks", {{"type", "array"}, {"items", ref("TaskResponse")}, {"description", "List of tasks"}}},
                  {"meta",
                   {{"oneOf", json::array({{{"type", "null"}}, ref("ListMeta")})}, {"description", "List metadata"}}}}}};
}

json task_not_found_response() {
    return json{{"type", "object"},
                {"required", json::array({"error", "task_id"})},
                {"properties",
                 {{"error", {{"type", "string"}, {"description", "Error message"}}},
                  {"task_id", {{"type", "string"}, {"description", "The task ID that was not found"}}}}}};
}

// The allOf holds one reference, so the schema accepts what TaskResponse accepts.
json task_operation_schema() {
    return json{{"allOf", json::array({described_ref("TaskResponse", "Task information for the async operation")})}};
}

json tasks_delete_response() {
    return json{{"description", "Task to cleanup task list was started"},
                {"content", {{"application/json", {{"schema", task_operation_schema()}}}}}};
}

json with_tasks_param() {
    return json{{"name", "with_tasks"},
                {"in", "query"},
                {"description", "Include running tasks for this resource (defaults to false)"},
                {"required", false},
                {"schema", {{"type", "boolean"}}}};
}

// TaskResponse refers to the three enum components listed before it, so they are returned
// together; their schemas come from the database model's enums.
std::vector<Component> task_response_components() {
    namespace md = db::model::durable_task;
    return {{"OperationType", md::openapi_schema<md::OperationType>()},
            {"ResourceType", md::openapi_schema<md::ResourceType>()},
            {"TaskStatus", md::openapi_schema<md::TaskStatus>()},
            {"TaskResponse", task_response()}};
}

}  // namespace quelm_controller::api::components
