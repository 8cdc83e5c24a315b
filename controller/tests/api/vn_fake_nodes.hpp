// What the VN and template endpoint tests share: fake node agents (the `quelm-fake-node`
// program over real gRPC) registered with the controller under test, the node's state events
// they push, and the task rows of the controller's store read and seeded directly.
#pragma once

#include "controller_process.hpp"

#include "api/schema/task.hpp"
#include "db/model/durable_task.hpp"
#include "db/repository/sql.hpp"

#include <quelm/common/uuid.hpp>
#include <quelm/testing/fake_node_control.hpp>
#include <quelm/testing/fake_node_process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelm_controller::test {

using nlohmann::json;
namespace md = db::model::durable_task;

using quelm_testing::eventually_asked;

class FakeNodeAgent {
public:
    // With `auto_complete_ms` >= 0 every operation completes that long after its call.
    explicit FakeNodeAgent(std::string id, int auto_complete_ms = -1) : id_(std::move(id)), process_(args(auto_complete_ms)) {}

    const std::string& id() const { return id_; }
    NodeEntry entry() const { return {id_, "node " + id_, "http://127.0.0.1:" + std::to_string(process_.grpc_port())}; }

    // Waits until the controller follows the node's event stream.
    bool wait_subscribed() const {
        return eventually_asked(
            [&] { return !control("GET", "/subscribers").value("subscribers", json::array()).empty(); },
            std::chrono::seconds(20));
    }

    // Sends one state event (protobuf JSON) to the subscribed controller.
    void push(const json& event) const {
        const auto delivered = control("POST", "/events", event.dump());
        EXPECT_GE(delivered.value("delivered", 0), 1) << delivered.dump();
    }

    // The calls of `method` the node received, oldest first.
    std::vector<json> calls(std::string_view method) const {
        std::vector<json> out;
        for (const auto& call : control("GET", "/calls").value("calls", json::array()))
            if (call.value("method", "") == method) out.push_back(call);
        return out;
    }

    json control(const std::string& method, const std::string& target, const std::string& body = {}) const {
        auto reply = quelm_testing::fake_node::control_request(process_.control_port(), method, target, body);
        if (!reply) {
            ADD_FAILURE() << "fake node control: " << reply.error();
            return json::object();
        }
        auto parsed = json::parse(reply->body, nullptr, false);
        return parsed.is_discarded() ? json::object() : parsed;
    }

private:
    std::vector<std::string> args(int auto_complete_ms) const {
        std::vector<std::string> out = {"--node-id", id_};
        if (auto_complete_ms >= 0) {
            out.push_back("--auto-complete-ms");
            out.push_back(std::to_string(auto_complete_ms));
        }
        return out;
    }

    std::string id_;
    quelm_testing::fake_node::Process process_;
};

// A controller options record that registers `nodes`.
inline ControllerOptions with_fake_nodes(const std::vector<const FakeNodeAgent*>& nodes, std::string extra_toml = {}) {
    ControllerOptions options;
    for (const auto* n : nodes) options.nodes.push_back(n->entry());
    options.extra_toml = std::move(extra_toml);
    return options;
}

// The stored task row, or nothing.
inline std::optional<md::Model> task_row(ControllerProcess& controller, const std::string& id) {
    auto uuid = quelm_common::uuid::parse(id);
    if (!uuid) return std::nullopt;
    auto read = controller.database().run_blocking([&](db::Connection& c) -> tl::expected<std::optional<md::Model>, db::DbError> {
        const std::string sql = "SELECT " + std::string(md::select_columns(c.backend())) +
                                " FROM durable_tasks WHERE instance_uuid = $1";
        auto rows = c.query(sql, {db::Value(*uuid)});
        if (!rows) return tl::unexpected(rows.error());
        if (rows->empty()) return std::optional<md::Model>{};
        auto m = md::Model::read((*rows)[0]);
        if (!m) return tl::unexpected(m.error());
        return std::optional<md::Model>(std::move(*m));
    });
    EXPECT_TRUE(read.has_value()) << read.error().display();
    return read ? std::move(*read) : std::nullopt;
}

// The task as GET /v1/tasks/{id} shows it, once it has left RUNNING (or as it is at the
// time-out, with a test failure).
inline api::schema::TaskResponse finished_task(ControllerProcess& controller, const std::string& id) {
    std::optional<md::Model> row;
    const bool done = eventually_asked([&] {
        row = task_row(controller, id);
        return row && row->status != md::TaskStatus::RUNNING && row->status != md::TaskStatus::PENDING;
    });
    EXPECT_TRUE(done) << "task " << id << " did not finish";
    if (!row) return {};
    return api::schema::TaskResponse::from(std::move(*row));
}

inline std::uint64_t task_count(ControllerProcess& controller) {
    auto counted = controller.database().run_blocking(
        [](db::Connection& c) { return db::repository::sql::count_rows(c, "durable_tasks", db::condition::Condition::all()); });
    EXPECT_TRUE(counted.has_value());
    return counted.value_or(0);
}

// A stored task in `status` on the resource, with a fresh id; what no node reports.
inline std::string seed_task(ControllerProcess& controller, const std::string& resource_id, const std::string& node_id,
                             md::ResourceType type, md::TaskStatus status) {
    const auto id = quelm_common::uuid::Uuid::new_v4();
    auto stored = controller.database().run_blocking([&](db::Connection& c) {
        const auto b = c.backend();
        const std::string sql =
            "INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, "
            "operation_type, resource_type, created_at, updated_at) VALUES ($1, 'SeededTask', '{}', " +
            db::repository::sql::enum_param(b, 2, "task_status") + ", $3, $4, " +
            db::repository::sql::enum_param(b, 5, "operation_type") + ", " +
            db::repository::sql::enum_param(b, 6, "resource_type") + ", $7, $7)";
        return c.execute(sql, {db::Value(id), db::Value(std::string(md::text(status))), db::Value(node_id),
                               db::Value(resource_id), db::Value("delete"), db::Value(std::string(md::text(type))),
                               db::Value(db::Timestamp::now())});
    });
    EXPECT_TRUE(stored.has_value()) << stored.error().display();
    return id.to_string();
}

}  // namespace quelm_controller::test
