// Stored task rows for the endpoint tests: a row in any status, on any resource, created at
// any time, written straight into the controller's database.
#pragma once

#include "../db_async.hpp"
#include "db/pool.hpp"
#include "db/repository/durable_task.hpp"
#include "db/repository/sql.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quelm_controller::api::test {

namespace md = db::model::durable_task;

struct TaskRow {
    md::TaskStatus status = md::TaskStatus::COMPLETED;
    std::string resource_id = "r";
    md::ResourceType resource_type = md::ResourceType::ve;
    md::OperationType operation_type = md::OperationType::start;
    std::optional<std::string> node_id;
    db::Timestamp created_at = db::Timestamp::now();
};

// Stores the row (a finished one with the outcome {"Ok": {"message": "done"}}) and returns
// its id in lower-case text.
inline std::string store_task(const db::Database& db, const TaskRow& row) {
    namespace repo = db::repository::durable_task;
    const auto id = quelm_common::uuid::Uuid::new_v4();
    repo::PreparedTask prepared{id, "SeededTask", nlohmann::json{{"type", "SeededTask"}, {"value", nlohmann::json::object()}}};
    auto created = db::test::run_coroutine(repo::DurableTaskRepository::create_task(
        db, prepared, row.node_id, row.resource_id, row.operation_type, row.resource_type));
    EXPECT_TRUE(created.has_value() && std::holds_alternative<md::Model>(*created)) << "seeding " << row.resource_id;
    const bool finished = row.status == md::TaskStatus::COMPLETED || row.status == md::TaskStatus::FAILED;
    auto updated = db.run_blocking([&](db::Connection& c) {
        const std::string text = "UPDATE durable_tasks SET status = " +
                                 db::repository::sql::enum_param(c.backend(), 1, "task_status") +
                                 ", created_at = $2, result = $3 WHERE instance_uuid = $4";
        return c.execute(text, {db::Value(std::string(md::text(row.status))), db::Value(row.created_at),
                                finished ? db::Value(std::string(R"({"Ok": {"message": "done"}})")) : db::Value(),
                                db::Value(id)});
    });
    EXPECT_TRUE(updated.has_value()) << updated.error().display();
    return id.to_string();
}

}  // namespace quelm_controller::api::test
