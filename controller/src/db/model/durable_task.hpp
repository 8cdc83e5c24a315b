// The three task enumerations (status, operation, resource) and the entities of the durable
// task tables.
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

#include <quelm/common/serde/record.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelm_controller::db::model::durable_task {

enum class TaskStatus { PENDING, RUNNING, COMPLETED, FAILED, CANCELLED };

enum class OperationType {
    add_disk,
    add_iface,
    change,
    create,
    delete_,
    migrate,
    pause,
    reboot,
    remove_disk,
    remove_iface,
    reset,
    restart,
    resume,
    start,
    suspend,
    stop,
};

enum class ResourceType { node, ve, ve_template, ct_template, vn, vn_template, task };

// Per enumeration: its name, its PostgreSQL type and its texts in declaration order.
template <typename E>
struct EnumInfo;

template <>
struct EnumInfo<TaskStatus> {
    static constexpr std::string_view name = "TaskStatus";
    static constexpr condition::SqlType sql_type = "task_status";
    static constexpr std::array<std::string_view, 5> texts = {"PENDING", "RUNNING", "COMPLETED", "FAILED",
                                                              "CANCELLED"};
};

template <>
struct EnumInfo<OperationType> {
    static constexpr std::string_view name = "OperationType";
    static constexpr condition::SqlType sql_type = "operation_type";
    static constexpr std::array<std::string_view, 16> texts = {
        "add_disk",    "add_iface",    "change", "create",  "delete", "migrate", "pause",   "reboot",
        "remove_disk", "remove_iface", "reset",  "restart", "resume", "start",   "suspend", "stop"};
};

template <>
struct EnumInfo<ResourceType> {
    static constexpr std::string_view name = "ResourceType";
    static constexpr condition::SqlType sql_type = "resource_type";
    static constexpr std::array<std::string_view, 7> texts = {"node", "ve",          "ve_template", "ct_template",
                                                              "vn",   "vn_template", "task"};
};

// The one text of a value: database value, JSON text and display text.
template <typename E>
constexpr std::string_view text(E value) {
    return EnumInfo<E>::texts[static_cast<std::size_t>(value)];
}

// The value of a stored text, compared exactly.
template <typename E>
tl::expected<E, DbError> from_db_text(std::string_view stored) {
    const auto& texts = EnumInfo<E>::texts;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == stored) return static_cast<E>(i);
    return tl::unexpected(DbError{ErrorKind::Decode,
                                  "unexpected value for " + std::string(EnumInfo<E>::name) + " enum: " +
                                      std::string(stored),
                                  {}});
}

// Reads an enumeration column (selected as text) of a row.
template <typename E>
tl::expected<E, DbError> read_enum(const Row& row, std::string_view column) {
    auto stored = row.get<std::string>(column);
    if (!stored) return tl::unexpected(stored.error());
    return from_db_text<E>(*stored);
}

// The SQL value a column of the enumeration is written or compared with: the bound text,
// cast to the enumeration type on PostgreSQL.
template <typename E>
condition::Operand db_operand(E value) {
    return condition::Operand::enumeration(Value(text(value)), EnumInfo<E>::sql_type);
}

// The OpenAPI component schema: a string with every text in declaration order.
template <typename E>
nlohmann::json openapi_schema() {
    nlohmann::json values = nlohmann::json::array();
    for (auto t : EnumInfo<E>::texts) values.push_back(t);
    return nlohmann::json{{"type", "string"}, {"enum", values}};
}

// The variant name of a resource type ("VeTemplate"), for debug renderings.
std::string_view debug_name(ResourceType value);

// JSON reading tables (exact texts; other texts fail with the reader's "unknown variant" text).
const quelm_common::serde::UnitEnum<TaskStatus>& serde_enum(quelm_common::serde::tag<TaskStatus>);
const quelm_common::serde::UnitEnum<OperationType>& serde_enum(quelm_common::serde::tag<OperationType>);
const quelm_common::serde::UnitEnum<ResourceType>& serde_enum(quelm_common::serde::tag<ResourceType>);

// JSON writing: the text as a string.
inline void to_json(nlohmann::json& j, TaskStatus v) { j = text(v); }
inline void to_json(nlohmann::json& j, OperationType v) { j = text(v); }
inline void to_json(nlohmann::json& j, ResourceType v) { j = text(v); }

// One row of `durable_tasks`.
struct Model {
    Uuid instance_uuid;
    std::string task_name;
    nlohmann::json task_data;
    TaskStatus status = TaskStatus::RUNNING;
    std::optional<nlohmann::json> result;
    std::optional<std::string> node_id;
    std::optional<std::string> resource_id;
    OperationType operation_type = OperationType::create;
    ResourceType resource_type = ResourceType::ve;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> completed_at;
    std::optional<std::string> message;

    static tl::expected<Model, DbError> read(const Row& row);
};

// The select list of `durable_tasks`, enumerations read as text on PostgreSQL.
std::string_view select_columns(Backend backend);

}  // namespace quelm_controller::db::model::durable_task

namespace quelm_controller::db::model::durable_task_step {

// One row of `durable_task_steps`.
struct Model {
    Uuid parent_instance_uuid;
    std::int64_t step_index = 0;
    std::optional<nlohmann::json> result;

    static tl::expected<Model, DbError> read(const Row& row);
};

}  // namespace quelm_controller::db::model::durable_task_step

namespace quelm_controller::db::model::durable_delegated_task {

// One row of `durable_delegated_tasks`.
struct Model {
    Uuid task_uuid;
    Uuid parent_instance_uuid;
    std::int64_t step_index = 0;
    nlohmann::json task_data;
    durable_task::TaskStatus status = durable_task::TaskStatus::PENDING;
    std::optional<nlohmann::json> result;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> completed_at;

    static tl::expected<Model, DbError> read(const Row& row);
};

std::string_view select_columns(Backend backend);

}  // namespace quelm_controller::db::model::durable_delegated_task
