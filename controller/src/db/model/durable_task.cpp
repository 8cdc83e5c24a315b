/*
 * Reads rows of the three durable task tables into their models and provides the select lists and
 * JSON enumeration tables that go with them. The enumeration tables are generated from the
 * EnumInfo texts, so database text and JSON text come from one source. A select list renders
 * enumerations as text, and the matching Model::read converts that text back through read_enum.
 * Each read looks columns up by name and returns the first error it meets.
 */
#include "db/model/durable_task.hpp"

namespace quelm_controller::db::model::durable_task {

namespace serde = quelm_common::serde;

namespace {

template <typename E, std::size_t... I>
serde::UnitEnum<E> unit_enum(std::index_sequence<I...>) {
    return serde::UnitEnum<E>{{EnumInfo<E>::texts[I], static_cast<E>(I)}...};
}

template <typename E>
const serde::UnitEnum<E>& table() {
    // One table per enumeration, built on first use and kept, so serde_enum can hand out
    // references to it.
    static const serde::UnitEnum<E> t = unit_enum<E>(std::make_index_sequence<EnumInfo<E>::texts.size()>{});
    return t;
}

// Reads a column of T, passing its failure on.
#define QUELM_READ(out, type, column)                          \
    do {                                                       \
        auto v = row.get<type>(column);                        \
        if (!v) return tl::unexpected(std::move(v.error()));   \
        out = std::move(*v);                                   \
    } while (false)

// Like QUELM_READ, this expects a variable called row in scope and returns from the enclosing
// function on failure. Macros ignore namespaces, so both also serve the step and delegated task
// readers below. read_enum is looked up where the macro is used, which is why the delegated task
// namespace brings it in with a using declaration.
#define QUELM_READ_ENUM(out, type, column)                     \
    do {                                                       \
        auto v = read_enum<type>(row, column);                 \
        if (!v) return tl::unexpected(std::move(v.error()));   \
        out = *v;                                              \
    } while (false)

}  // namespace

std::string_view debug_name(ResourceType value) {
    // Indexed by the enumerator's number, so the order must follow ResourceType: ve_template is 2
    // and gives "VeTemplate". A new enumerator needs an entry here as well as in EnumInfo, or the
    // lookup runs past the end.
    static constexpr std::array<std::string_view, 7> names = {"Node", "Ve",         "VeTemplate", "CtTemplate",
                                                              "Vn",   "VnTemplate", "Task"};
    return names[static_cast<std::size_t>(value)];
}

// The tag argument carries no data; its type selects the overload, and with it the table.
const serde::UnitEnum<TaskStatus>& serde_enum(serde::tag<TaskStatus>) { return table<TaskStatus>(); }
const serde::UnitEnum<OperationType>& serde_enum(serde::tag<OperationType>) { return table<OperationType>(); }
const serde::UnitEnum<ResourceType>& serde_enum(serde::tag<ResourceType>) { return table<ResourceType>(); }

std::string_view select_columns(Backend backend) {
    // The aliases keep the plain column names after the cast, so Model::read finds "status",
    // "operation_type" and "resource_type" under the same names on either backend.
    if (backend == Backend::Postgres)
        return "instance_uuid, task_name, task_data, CAST(status AS TEXT) AS status, result, node_id, resource_id, "
               "CAST(operation_type AS TEXT) AS operation_type, CAST(resource_type AS TEXT) AS resource_type, "
               "created_at, updated_at, completed_at, message";
    return "instance_uuid, task_name, task_data, status, result, node_id, resource_id, operation_type, "
           "resource_type, created_at, updated_at, completed_at, message";
}

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    QUELM_READ(m.instance_uuid, Uuid, "instance_uuid");
    QUELM_READ(m.task_name, std::string, "task_name");
    QUELM_READ(m.task_data, nlohmann::json, "task_data");
    // Replaces the member's default RUNNING; a text outside EnumInfo's list fails the whole row
    // with a Decode error.
    QUELM_READ_ENUM(m.status, TaskStatus, "status");
    QUELM_READ(m.result, std::optional<nlohmann::json>, "result");
    QUELM_READ(m.node_id, std::optional<std::string>, "node_id");
    QUELM_READ(m.resource_id, std::optional<std::string>, "resource_id");
    QUELM_READ_ENUM(m.operation_type, OperationType, "operation_type");
    QUELM_READ_ENUM(m.resource_type, ResourceType, "resource_type");
    QUELM_READ(m.created_at, Timestamp, "created_at");
    QUELM_READ(m.updated_at, Timestamp, "updated_at");
    QUELM_READ(m.completed_at, std::optional<Timestamp>, "completed_at");
    QUELM_READ(m.message, std::optional<std::string>, "message");
    return m;
}

}  // namespace quelm_controller::db::model::durable_task

namespace quelm_controller::db::model::durable_task_step {

// Steps have no enumeration column, so this table needs no select list that depends on the
// backend.
tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    QUELM_READ(m.parent_instance_uuid, Uuid, "parent_instance_uuid");
    QUELM_READ(m.step_index, std::int64_t, "step_index");
    QUELM_READ(m.result, std::optional<nlohmann::json>, "result");
    return m;
}

}  // namespace quelm_controller::db::model::durable_task_step

namespace quelm_controller::db::model::durable_delegated_task {

using durable_task::read_enum;
using durable_task::TaskStatus;

// Only status is an enumeration here, so it is the one column cast on PostgreSQL.
std::string_view select_columns(Backend backend) {
    if (backend == Backend::Postgres)
        return "task_uuid, parent_instance_uuid, step_index, task_data, CAST(status AS TEXT) AS status, result, "
               "created_at, updated_at, completed_at";
    return "task_uuid, parent_instance_uuid, step_index, task_data, status, result, created_at, updated_at, "
           "completed_at";
}

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    QUELM_READ(m.task_uuid, Uuid, "task_uuid");
    QUELM_READ(m.parent_instance_uuid, Uuid, "parent_instance_uuid");
    QUELM_READ(m.step_index, std::int64_t, "step_index");
    QUELM_READ(m.task_data, nlohmann::json, "task_data");
    // Uses the same TaskStatus texts as durable_tasks, so a change to them affects both tables.
    QUELM_READ_ENUM(m.status, TaskStatus, "status");
    QUELM_READ(m.result, std::optional<nlohmann::json>, "result");
    QUELM_READ(m.created_at, Timestamp, "created_at");
    QUELM_READ(m.updated_at, Timestamp, "updated_at");
    QUELM_READ(m.completed_at, std::optional<Timestamp>, "completed_at");
    return m;
}

}  // namespace quelm_controller::db::model::durable_delegated_task
