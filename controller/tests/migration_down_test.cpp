/*
 * Applies all migrations to a new database, takes them back from last to first, and compares the
 * schema text with the one read before the start. The work runs in one callback on one connection,
 * which returns "empty" on success and otherwise a text saying what was left or went wrong. Two
 * tasks inserted in between show what one of the down steps does to existing rows.
 */
#include "db_fixture.hpp"
#include "migration_catalogue.hpp"
#include "migrator.hpp"

namespace quelm_controller::migration {
namespace {

using db::Backend;
using db::Connection;

class MigrationDown : public ::testing::TestWithParam<Backend> {};

// Nothing in the program runs a down step, but each one must undo its up step: all of them
// in reverse order leave an empty database, and the restart rows go with migration 12's.
TEST_P(MigrationDown, RevertingEveryMigrationLeavesAnEmptyDatabase) {
    db::test::FreshDatabase fresh(GetParam());
    auto result = fresh.with([](Connection& c) -> tl::expected<std::string, db::DbError> {
        // Read before the up steps as the baseline, since the catalogue text of an empty Postgres
        // database is not an empty string.
        auto empty = test::catalogue(c);
        if (auto r = Migrator::up(c); !r) return tl::unexpected(r.error());
        const char* task_sql =
            "INSERT INTO durable_tasks (instance_uuid, task_name, task_data, operation_type, resource_type, created_at, updated_at) "
            "VALUES ($1, 'T', '{}', $2, 've', $3, $3)";
        auto now = db::Timestamp::now();
        // One task of the kind that migration 12 adds and one of an older kind, each with one
        // step, so that removing too much shows as well as removing too little.
        for (auto [id, op] : {std::pair{"00000000-0000-4000-8000-000000000001", "restart"},
                              std::pair{"00000000-0000-4000-8000-000000000002", "start"}}) {
            if (auto r = c.execute(task_sql, {id, op, now}); !r) return tl::unexpected(r.error());
            if (auto r = c.execute("INSERT INTO durable_task_steps (parent_instance_uuid, step_index) VALUES ($1, 0)", {id}); !r)
                return tl::unexpected(r.error());
        }
        auto list = Migrator::migrations();
        std::string after_12;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (auto r = (*it)->down(c); !r) return tl::unexpected(db::DbError{r.error().kind, std::string((*it)->name()) + ": " + r.error().message, {}});
            // The rows have to be read right after this down step, as the later ones remove the
            // tables.
            if ((*it)->name() == "m20260312_000012_add_operation_type_restart")
                after_12 = test::query_dump(c, "SELECT CAST(operation_type AS varchar) AS op, (SELECT COUNT(*) FROM durable_task_steps) AS steps FROM durable_tasks");
        }
        // The step count is a total repeated on each row. Postgres loses the restart task and its
        // step, leaving "start | 1"; SQLite keeps both tasks and both steps, so each of its two
        // lines ends in 2.
        std::string expected_after_12 = c.is_postgres() ? "start | 1\n" : "restart | 2\nstart | 2\n";
        if (after_12 != expected_after_12) return "after migration 12's down: " + after_12;
        // With the schema already gone, migration 1's down has to report an error.
        if (auto again = list.front()->down(c); again) return "a second down of migration 1 succeeded";
        auto left = test::catalogue(c);
        return left == empty ? std::string("empty") : left;
    });
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, "empty");
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationDown, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::migration
