// The VE endpoint suites' fixture: the built controller on one backend, with SQL seeding of
// VE and task rows and waits on what the controller stores.
#pragma once

#include "controller_process.hpp"

#include <quelm/common/uuid.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quelm_controller::test {

using quelm_testing::eventually_asked;

// Start options with `nodes` in the configuration file.
inline ControllerOptions with_nodes(std::vector<NodeEntry> nodes) {
    ControllerOptions options;
    options.nodes = std::move(nodes);
    return options;
}

// Shared helpers for suites that run once per backend. They are static and take the controller as
// an argument, so a test creates and starts its own and may use more than one.
class VeEndpoints : public ::testing::TestWithParam<db::Backend> {
protected:
    // SQL on the controller's store.
    static db::Rows sql(ControllerProcess& c, const std::string& text, const db::Params& params = {}) {
        // The lambda may capture by reference because run_blocking returns after the query has
        // finished.
        auto rows = c.database().run_blocking([&](db::Connection& conn) { return conn.query(text, params); });
        // A failed query marks the test as failed but does not end it. The caller gets an empty
        // result, so helpers built on this one have to handle having no row.
        EXPECT_TRUE(rows.has_value()) << text << ": " << rows.error().display();
        return rows ? std::move(*rows) : db::Rows{};
    }
    // Gives -1 when the query fails, which keeps a failure apart from the 0 of an empty table. The
    // table name is joined into the text because SQL cannot bind it as a parameter.
    static std::int64_t count(ControllerProcess& c, const std::string& table) {
        auto rows = sql(c, "SELECT COUNT(*) AS n FROM " + table);
        return rows.empty() ? -1 : rows[0].get<std::int64_t>("n").value_or(-1);
    }
    // An unknown task gives an empty string, so polling for a status simply goes on until the row
    // appears.
    static std::string task_status(ControllerProcess& c, const std::string& id) {
        auto rows = sql(c, "SELECT status FROM durable_tasks WHERE instance_uuid = $1", {db::Value(id)});
        return rows.empty() ? "" : rows[0].get<std::string>("status").value_or("");
    }
    // A task row of the resource that nothing runs.
    static std::string seed_task(ControllerProcess& c, const std::string& node, const std::string& resource,
                                 const std::string& status) {
        // A fresh id for each call lets a test seed several tasks for one resource. The status is
        // joined into the SQL text, so it must not contain a quote.
        const std::string id = quelm_common::uuid::Uuid::new_v4().to_string();
        sql(c,
            "INSERT INTO durable_tasks (instance_uuid, task_name, task_data, status, node_id, resource_id, "
            "operation_type, resource_type, created_at, updated_at) VALUES ($1, 'Seeded', '{}', '" +
                status + "', $2, $3, 'start', 've', $4, $4)",
            {db::Value(id), db::Value(node), db::Value(resource), db::Value(db::Timestamp::now())});
        return id;
    }
    static void seed_ve(ControllerProcess& c, const std::string& node, const std::string& uuid, const std::string& name,
                        int vcpus = 1) {
        // PostgreSQL does not accept a number for a boolean column, so is_template is written as
        // false there and as 0 on SQLite.
        const bool pg = c.backend() == db::Backend::Postgres;
        // The name is bound as $3 but also joined into the text for the hostname: "web" gives
        // 'h-web'. It must therefore not contain a quote.
        sql(c,
            "INSERT INTO ves (node_id, uuid, name, kind, state, vcpus, memory, disks, cdroms, ifaces, is_template, "
            "hostname, description, os_distro, extra, created_at, updated_at) VALUES ($1, $2, $3, 'VM', 'RUNNING', $4, "
            "1024, '[]', '[]', '[]', " +
                std::string(pg ? "false" : "0") + ", 'h-" + name + "', 'd', 'debian', '{}', $5, $5)",
            {db::Value(node), db::Value(uuid), db::Value(name), db::Value(vcpus), db::Value(db::Timestamp::now())});
    }
    // A node without a row counts as not connected, so this can be polled before the controller
    // has stored the node.
    static bool connected(ControllerProcess& c, const std::string& node) {
        auto rows = sql(c, "SELECT connection_state FROM nodes WHERE node_id = $1", {db::Value(node)});
        return !rows.empty() && rows[0].get<std::string>("connection_state").value_or("") == "CONNECTED";
    }
};

}  // namespace quelm_controller::test
