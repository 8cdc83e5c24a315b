// The controller's own connections to a SQLite file never lock each other out: its writers take
// turns (a transaction keeps its turn until it ends) and its readers take none.
#include "db/repository/durable_task.hpp"
#include "db/repository/durable_task_storage.hpp"

#include "db_async.hpp"
#include "db_fixture.hpp"
#include "migrator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quelm_controller::db::test {
namespace {

namespace rd = repository::durable_task;
using nlohmann::json;

class SqliteWriters : public ::testing::Test {
protected:
    SqliteWriters() : fresh_(Backend::Sqlite) {}

    void SetUp() override {
        auto migrated = db().run_blocking([](Connection& c) { return migration::Migrator::up(c); });
        ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
    }

    const Database& db() const { return db_; }
    const FreshDatabase& fresh() const { return fresh_; }

    Uuid task_row() {
        rd::PreparedTask prepared{Uuid::new_v4(), "T", json{{"type", "T"}, {"value", json::object()}}};
        const Uuid id = prepared.instance_uuid;
        auto made = run_coroutine(rd::DurableTaskRepository::create_task(db_, prepared, "n1", std::nullopt,
                                                                         rd::OperationType::start, rd::ResourceType::ve));
        EXPECT_TRUE(made.has_value()) << made.error().display();
        return id;
    }

    std::int64_t count(const std::string& sql) {
        auto rows = db_.run_blocking([&](Connection& c) { return c.query(sql); });
        EXPECT_TRUE(rows.has_value()) << rows.error().display();
        return rows && !rows->empty() ? (*rows)[0].get<std::int64_t>("n").value_or(-1) : -1;
    }

private:
    FreshDatabase fresh_;
    Database db_ = fresh_.open(PoolSettings{.max_connections = 8, .min_connections = 1});
};

// Many callers at once, each writing through the repositories (a step's result in its own
// transaction, a new task) and through a transaction that reads before it writes (begun with a
// plain BEGIN), with readers beside them: no caller is refused.
TEST_F(SqliteWriters, ConcurrentWriteTransactionsAndReadersAreNeverRefused) {
    constexpr int kCallers = 16;
    constexpr int kRounds = 6;
    std::vector<Uuid> tasks;
    for (int i = 0; i < kCallers; ++i) tasks.push_back(task_row());
    rd::DbPersistentStorage storage(db());

    std::vector<std::string> refused;
    auto caller = [&](Uuid task) -> boost::asio::awaitable<void> {
        for (int round = 0; round < kRounds; ++round) {
            auto step = static_cast<std::uint64_t>(round);
            json result{{"round", round}};
            std::optional<Uuid> delegated;
            auto stored = co_await storage.set_step_result(task, step, result, delegated);
            if (!stored) refused.push_back("step result: " + stored.error().message());

            auto read_then_write = [task](Connection& c) -> tl::expected<void, DbError> {
                if (auto begun = c.execute_raw("BEGIN"); !begun) return begun;
                auto steps = c.query("SELECT COUNT(*) AS n FROM durable_task_steps WHERE parent_instance_uuid = $1", {Value(task)});
                if (!steps) return tl::unexpected(std::move(steps.error()));
                const auto n = (*steps)[0].get<std::int64_t>("n").value_or(0);
                auto noted = c.execute("UPDATE durable_tasks SET result = $1 WHERE instance_uuid = $2",
                                       {Value(std::to_string(n)), Value(task)});
                if (!noted) return tl::unexpected(std::move(noted.error()));
                return c.execute_raw("COMMIT");
            };
            auto written = co_await db().run(read_then_write);
            if (!written) refused.push_back("read, then write: " + written.error().display());

            rd::PreparedTask prepared{Uuid::new_v4(), "T", json{{"type", "T"}, {"value", json::object()}}};
            std::optional<std::string> node = "n2";
            std::optional<std::string> resource;
            auto made = co_await rd::DurableTaskRepository::create_task(db(), prepared, node, resource,
                                                                        rd::OperationType::start, rd::ResourceType::ve);
            if (!made) refused.push_back("new task: " + made.error().display());

            auto listed = co_await rd::DurableTaskRepository::get_non_completed_task_ids(db());
            if (!listed) refused.push_back("read: " + listed.error().display());
        }
    };
    boost::asio::io_context io;
    for (const Uuid& task : tasks) boost::asio::co_spawn(io, caller(task), boost::asio::detached);
    io.run();

    EXPECT_EQ(refused, std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM durable_task_steps"), kCallers * kRounds);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM durable_tasks WHERE node_id = 'n2'"), kCallers * kRounds);
}

// A writer's turn ends with its transaction, however the transaction ends, and a reader never
// waits for it. Each case runs on a connection of one pool; then a connection of a second pool on
// the same file writes (it would wait out the busy time-out and fail, were the turn kept), while
// the first pool's connection is still held when `held` is set.
TEST_F(SqliteWriters, TheTurnEndsWithTheTransactionAndReadersTakeNone) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> run;
        bool held;  // the second write runs while the first connection is still taken
    };
    auto ok = [](const auto& r) { EXPECT_TRUE(r.has_value()) << r.error().display(); };
    const std::vector<Case> cases{
        {"committed", [&](Connection& c) {
             ok(c.execute_raw("BEGIN IMMEDIATE"));
             ok(c.execute("INSERT INTO durable_task_steps (parent_instance_uuid, step_index, result) "
                          "SELECT instance_uuid, 100, '{}' FROM durable_tasks LIMIT 1"));
             ok(c.execute_raw("COMMIT"));
         }, true},
        {"rolled back", [&](Connection& c) {
             ok(c.execute_raw("BEGIN"));
             ok(c.execute("DELETE FROM durable_task_steps"));
             ok(c.execute_raw("ROLLBACK"));
         }, true},
        {"a write that failed", [&](Connection& c) {
             EXPECT_FALSE(c.execute("INSERT INTO durable_tasks (instance_uuid) VALUES (NULL)").has_value());
         }, true},
        {"raw SQL that failed", [&](Connection& c) { EXPECT_FALSE(c.execute_raw("UPDATE no_such_table SET x = 1").has_value()); },
         true},
        {"left open when the connection went back", [&](Connection& c) {
             ok(c.execute_raw("BEGIN IMMEDIATE"));
             ok(c.execute("DELETE FROM durable_task_steps"));
         }, false},
    };
    const Uuid task = task_row();
    const Database other = fresh().open(PoolSettings{.max_connections = 1, .min_connections = 0});
    auto second_write = [&] {
        return other.run_blocking([&](Connection& c) {
            return c.execute("UPDATE durable_tasks SET result = 'second' WHERE instance_uuid = $1", {Value(task)});
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)db().run_blocking([&](Connection& first) -> tl::expected<void, DbError> {
            c.run(first);
            if (c.held) ok(second_write());
            return {};
        });
        if (!c.held) ok(second_write());
    }

    // A reader beside an open write transaction reads what was committed before it.
    (void)db().run_blocking([&](Connection& writer) -> tl::expected<void, DbError> {
        ok(writer.execute_raw("BEGIN IMMEDIATE"));
        ok(writer.execute("UPDATE durable_tasks SET result = 'uncommitted' WHERE instance_uuid = $1", {Value(task)}));
        auto read = other.run_blocking([&](Connection& reader) {
            return reader.query("SELECT result FROM durable_tasks WHERE instance_uuid = $1", {Value(task)});
        });
        EXPECT_TRUE(read.has_value()) << read.error().display();
        if (read && !read->empty()) {
            EXPECT_EQ((*read)[0].get<std::string>("result").value_or(""), "second");
        }
        ok(writer.execute_raw("COMMIT"));
        return {};
    });
}

}  // namespace
}  // namespace quelm_controller::db::test
