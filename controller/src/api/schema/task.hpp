// The task record of the API and the records that carry it or answer about it.
#pragma once

#include "api/schema/list_meta.hpp"
#include "db/model/durable_task.hpp"

#include <quelm/common/datetime.hpp>
#include <quelm/common/serde/query.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelm_common::serde {
class JsonWriter;
}

namespace quelm_controller::api::schema {

using db::model::durable_task::OperationType;
using db::model::durable_task::ResourceType;
using db::model::durable_task::TaskStatus;

// One durable task as the API shows it.
struct TaskResponse {
    std::string task_id;
    OperationType operation_type = OperationType::create;
    ResourceType resource_type = ResourceType::ve;
    std::string resource_id;
    std::string node_id;
    TaskStatus status = TaskStatus::PENDING;
    std::int16_t progress = 0;
    std::optional<std::string> message;
    nlohmann::json parameters;
    db::Timestamp created_at;
    db::Timestamp updated_at;
    std::optional<db::Timestamp> completed_at;

    // Progress from the status; a finished task's message from its stored outcome, any other
    // task's from its message column. Never fails: an unreadable outcome only changes the
    // message (an unreadable "Ok" value is logged).
    static TaskResponse from(db::model::durable_task::Model row);
    // The records of `rows`, in their order.
    static std::vector<TaskResponse> from_all(std::vector<db::model::durable_task::Model> rows);
};

// The twelve members, written as an object of their own.
void serde_write(quelm_common::serde::JsonWriter& w, const TaskResponse& value);
// The twelve members, written into an object the caller has opened.
void write_members(quelm_common::serde::JsonWriter& w, const TaskResponse& value);
// The record as a generic value (its members then come out sorted by name).
nlohmann::json to_json_value(const TaskResponse& value);

struct TasksResponse {
    std::vector<TaskResponse> tasks;
    std::optional<ListMeta> meta;
};
void serde_write(quelm_common::serde::JsonWriter& w, const TasksResponse& value);

// The answer of the task cleanup: the cleanup task's own record, its members merged in.
struct TasksDeleteResponse {
    TaskResponse task;
};
void serde_write(quelm_common::serde::JsonWriter& w, const TasksDeleteResponse& value);

struct TaskNotFoundResponse {
    std::string error;
    std::string task_id;
};
void serde_write(quelm_common::serde::JsonWriter& w, const TaskNotFoundResponse& value);

// The query switch "with_tasks": false when absent; a value other than "true"/"false" or the
// key given twice fails.
struct WithTasksParam {
    bool with_tasks = false;

    static tl::expected<WithTasksParam, quelm_common::serde::QueryError> read(
        const quelm_common::serde::QueryPairs& pairs);
};

// The query of the task cleanup: the required cut-off, read as RFC 3339 with its offset kept.
struct TasksDeleteRequest {
    quelm_common::datetime::DateTime before;

    static tl::expected<TasksDeleteRequest, quelm_common::serde::QueryError> read(
        const quelm_common::serde::QueryPairs& pairs);
};

// The RFC 3339 text of the task record's times: UTC, "Z", 0/3/6/9 fraction digits.
std::string task_time_text(const db::Timestamp& value);

}  // namespace quelm_controller::api::schema
