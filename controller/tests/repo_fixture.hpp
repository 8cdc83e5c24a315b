// A migrated database per backend and a recorder of the change events published meanwhile.
#pragma once

#include "db/event.hpp"
#include "db/repository/durable_task.hpp"
#include "db_async.hpp"
#include "db_fixture.hpp"
#include "migrator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::db::test {

class RepoTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        fresh_.emplace(GetParam());
        db_.emplace(fresh_->open(PoolSettings{.max_connections = 4, .min_connections = 1}));
        auto migrated = db_->run_blocking([](Connection& c) { return migration::Migrator::up(c); });
        ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
        events_.emplace(event::subscribe_to_db_events());
    }

    const Database& db() const { return *db_; }
    // The URL of the fresh database, for connections of a test's own.
    const std::string& database_url() const { return fresh_->url(); }

    // Runs one repository call to completion.
    template <typename T>
    T run(boost::asio::awaitable<T> work) {
        return run_coroutine(std::move(work));
    }

    // Every event published since the last call.
    std::vector<event::Event> events() {
        std::vector<event::Event> out;
        while (auto got = events_->try_recv()) {
            if (auto* e = std::get_if<event::Event>(&*got)) out.push_back(std::move(*e));
        }
        return out;
    }

    // Runs SQL on its own connection.
    Rows sql(const std::string& text, const Params& params = {}) {
        auto rows = db_->run_blocking([&](Connection& c) { return c.query(text, params); });
        EXPECT_TRUE(rows.has_value()) << rows.error().display();
        return rows ? std::move(*rows) : Rows{};
    }

    bool postgres() const { return GetParam() == Backend::Postgres; }

    // A RUNNING task stored on `resource` of `node`: the seed row of the pages with tasks.
    model::durable_task::Model started_task(std::optional<std::string> node, std::optional<std::string> resource,
                                            model::durable_task::OperationType op,
                                            model::durable_task::ResourceType type) {
        using repository::durable_task::DurableTaskRepository;
        using repository::durable_task::PreparedTask;
        tl::expected<PreparedTask, std::string> task = PreparedTask{Uuid::new_v4(), "T", nlohmann::json::object()};
        auto out = run(DurableTaskRepository::create_task(db(), task, std::move(node), std::move(resource), op, type));
        EXPECT_TRUE(out.has_value()) << out.error().display();
        if (!out || !std::holds_alternative<model::durable_task::Model>(*out)) {
            ADD_FAILURE() << "the task was not stored";
            return {};
        }
        return std::get<model::durable_task::Model>(*out);
    }

private:
    std::optional<FreshDatabase> fresh_;
    std::optional<Database> db_;
    std::optional<event::Receiver> events_;
};

#define QUELM_REPO_TEST_SUITE(Suite) \
    INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::ValuesIn(::quelm_controller::db::test::backends()), \
                             ::quelm_controller::db::test::backend_name)

}  // namespace quelm_controller::db::test
