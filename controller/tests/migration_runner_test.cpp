/*
 * Checks what a controller start does to its database: a new one, one already up to date, one with
 * an unknown history name and one where a migration fails. Each test makes its own FreshDatabase,
 * usually calls start() on it, and reads the outcome back as text, often comparing it with a
 * snapshot taken before. Two tests look further out, one at the built program's exit status and
 * streams, the other at the captured log. The suite runs for each backend that
 * db::test::backends() gives.
 */
#include "db/startup.hpp"
#include "db_async.hpp"
#include "db_fixture.hpp"
#include "migration_catalogue.hpp"
#include "migrator.hpp"

#include <quelm/common/log.hpp>
#include <quelm/testing/support.hpp>

#include <fstream>
#include <sstream>

namespace quelm_controller::migration {
namespace {

using db::Backend;
using db::Connection;
using db::test::FreshDatabase;

// The expected catalogue text for one backend. A file that can't be opened gives an empty string,
// so it shows up as a mismatch in the comparison and not as an error here.
std::string golden(Backend b) {
    std::ifstream in(std::string(QUELM_SOURCE_DIR) + "/controller/tests/migration_golden_" +
                     (b == Backend::Postgres ? "postgres" : "sqlite") + ".txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The migrations in the order they are applied. Tests use the whole list for the history and the
// log, and the first four entries by position for a run that stops at migration 5, so a new
// migration must be added at the end.
const char* const kNames[] = {
    "m20250730_000001_create_nodes_table",       "m20250730_000002_create_ves_table",
    "m20250730_000003_create_vns_table",         "m20250730_000004_create_tasks_table",
    "m20250730_000005_create_vetemplates_table", "m20250730_000006_create_ct_templates_table",
    "m20250730_000007_create_vn_templates_table", "m20260102_000008_add_filtering_indexes",
    "m20260105_000009_convert_task_types_to_enums", "m20260123_000010_create_durable_tasks_tables",
    "m20260305_000011_add_operation_type_suspend", "m20260312_000012_add_operation_type_restart",
    "m20261216_000013_add_list_sort_indexes",
};

// Opens and migrates the database through db::open_and_migrate and waits for the result. A failure
// to connect and a failed migration come back through the same error value.
tl::expected<db::Database, db::DbError> start(const FreshDatabase& fresh) {
    config::DatabaseConfig cfg;
    cfg.url = fresh.url();
    cfg.acquire_timeout_secs = 10;
    return db::test::run_coroutine(db::open_and_migrate(cfg));
}

// Catalogue and history rows with their times, read on one connection.
std::string snapshot(const db::Database& db) {
    // The applied_at times are part of the text, so a history row written again would be noticed
    // even if the schema and the names stayed the same.
    auto s = db.run_blocking([](Connection& c) -> tl::expected<std::string, db::DbError> {
        return test::catalogue(c) + test::query_dump(c, "SELECT version, applied_at FROM seaql_migrations ORDER BY version");
    });
    return s ? *s : s.error().display();
}

class MigrationRunner : public ::testing::TestWithParam<Backend> {};

// The second start runs on the database that the first one filled, while the first handle is still
// open.
TEST_P(MigrationRunner, FirstStartBuildsTheWholeSchemaAndASecondChangesNothing) {
    FreshDatabase fresh(GetParam());
    auto db = start(fresh);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    auto first = db->run_blocking([](Connection& c) -> tl::expected<std::pair<std::string, std::string>, db::DbError> {
        return std::pair{test::catalogue(c), test::history(c)};
    });
    ASSERT_TRUE(first.has_value());
    // This ties the schema to the stored text, so a migration that changes the catalogue needs a
    // matching change in the golden file of that backend.
    EXPECT_EQ(first->first, golden(GetParam()));
    std::string names;
    for (const char* n : kNames) names += std::string(n) + "\n";
    EXPECT_EQ(first->second, names);  // list order equals name order here

    // Taken after the first start and compared after the second. It must match to the last
    // applied_at value, which shows that nothing was applied or recorded again.
    auto before = snapshot(*db);
    auto again = start(fresh);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(snapshot(*again), before);
}

TEST_P(MigrationRunner, UnknownHistoryNameStopsBeforeAnyChange) {
    FreshDatabase fresh(GetParam());
    {
        // Only the first migration applied, plus a name this program does not know.
        auto db = fresh.open();
        auto r = db.run_blocking([](Connection& c) -> tl::expected<void, db::DbError> {
            auto list = Migrator::migrations();
            // Calling up directly applies this one migration and leaves the other twelve pending.
            // If the start applied any of them before it checked the names, the catalogue would
            // differ from the snapshot.
            if (auto up = list[0]->up(c); !up) return up;
            // A migration's own up step does not make the history table, so it is created here
            // with the two columns that the snapshot reads.
            if (auto t = c.execute_raw("CREATE TABLE seaql_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL)"); !t)
                return t;
            auto ins = c.execute("INSERT INTO seaql_migrations (version, applied_at) VALUES ($1, 1), ($2, 2)",
                                 {kNames[0], "m20990101_000099_from_the_future"});
            if (!ins) return tl::unexpected(ins.error());
            return {};
        });
        db::test::must(r);
    }
    // Taken once the setup handle's block has ended, so it holds migration 1's schema and both
    // history rows just as the start will find them.
    auto before = snapshot(fresh.open());
    auto db = start(fresh);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().display(),
              "Migration 'm20990101_000099_from_the_future' is recorded in the database but unknown to this controller");
    EXPECT_EQ(snapshot(fresh.open()), before);
}

// The built controller on a database whose history names a migration it does not have: the
// start ends with status 1 and the error, before the listener, and the database is untouched.
TEST_P(MigrationRunner, BuiltControllerExitsWith1OnAnUnknownHistoryName) {
    FreshDatabase fresh(GetParam());
    {
        // A full start comes first, so nothing is pending and the added name is the only thing
        // that can stop the program.
        auto db = start(fresh);
        ASSERT_TRUE(db.has_value()) << db.error().display();
        auto added = db->run_blocking([](Connection& c) {
            return c.execute("INSERT INTO seaql_migrations (version, applied_at) VALUES ($1, 7)", {"m20990101_000099_from_the_future"});
        });
        ASSERT_TRUE(added.has_value()) << added.error().display();
    }
    auto before = snapshot(fresh.open());

    quelm_testing::TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the file is
    // completely written before the program reads it.
    std::ofstream(dir.path() / "quelm.toml") << "[database]\nurl = \"" << fresh.url() << "\"\n";
    quelm_testing::RunOptions options;
    // Asks for log output at info level, so that the search for "listening" below has a log to
    // look through.
    options.env["QUELM_LOG"] = "info";
    // Port 0 lets the system choose a free port, so the test can't fail because a fixed one is in
    // use.
    auto result = quelm_testing::run_program(quelm_testing::built_program("controller/quelm-controller"),
                                             {"--config", (dir.path() / "quelm.toml").string(), "--tcp-address", "127.0.0.1",
                                              "--tcp-port", "0"},
                                             options);
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    // The error stream is compared as a whole, so a log line or second message written there would
    // fail the test too.
    EXPECT_EQ(result.err,
              "Error: \"Migration 'm20990101_000099_from_the_future' is recorded in the database but unknown to this controller\"\n");
    EXPECT_EQ(result.out.find("listening"), std::string::npos) << result.out;
    EXPECT_EQ(snapshot(fresh.open()), before);
}

TEST_P(MigrationRunner, FailingMigrationLeavesNoTrace) {
    FreshDatabase fresh(GetParam());
    // Postgres: a type that migration 1 creates already exists, so the very first statement fails
    // and the one transaction of the run leaves nothing. SQLite: an index name that migration 5
    // needs is taken, so migration 5 fails after creating its table; migrations 1-4 stay.
    bool pg = GetParam() == Backend::Postgres;
    // Index names in SQLite are unique across the whole database and not per table, so an index on
    // an unrelated table is enough to block migration 5.
    db::test::must(fresh.with([&](Connection& c) {
        return c.execute_raw(pg ? "CREATE TYPE connection_state AS ENUM ('X')"
                                : "CREATE TABLE other (x integer); CREATE INDEX idx_ve_templates_node_id ON other (x)");
    }));
    auto db = start(fresh);
    ASSERT_FALSE(db.has_value());
    // Both lists go into one string with "--" between them: the tables first, then the recorded
    // versions or the error from reading them.
    auto state = fresh.with([&](Connection& c) -> tl::expected<std::string, db::DbError> {
        std::string tables = test::query_dump(
            c, pg ? "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY 1"
                  : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY 1");
        return tables + "--\n" + test::query_dump(c, "SELECT version FROM seaql_migrations ORDER BY version");
    });
    ASSERT_TRUE(state.has_value());
    // Nothing stands before the "--" because no table is left. The history table was rolled back
    // along with the rest, so reading it gives the error text.
    if (pg) {
        EXPECT_EQ(*state, "--\n<Execution Error: relation \"seaql_migrations\" does not exist>\n");
    } else {
        // The table that migration 5 created is missing from the list, so its part was undone
        // alone while migrations 1 to 4 kept their tables and history rows. "other" is the test's
        // own table.
        EXPECT_EQ(*state, "nodes\nother\nseaql_migrations\ntasks\nves\nvns\n--\n" + std::string(kNames[0]) + "\n" + kNames[1] +
                              "\n" + kNames[2] + "\n" + kNames[3] + "\n");
    }
}

TEST_P(MigrationRunner, EnumerationColumnsAreCheckedOnPostgresOnly) {
    FreshDatabase fresh(GetParam());
    ASSERT_TRUE(start(fresh).has_value());
    auto r = fresh.with([](Connection& c) {
        // $1 fills three columns and $4 both times, so four values are enough and BOGUS is the
        // only one that can be refused.
        return c.execute(
            "INSERT INTO nodes (node_id, name, url, enabled, connection_state, created_at, updated_at) "
            "VALUES ($1, $1, $1, $2, $3, $4, $4)",
            {"n1", true, "BOGUS", db::Timestamp{}});
    });
    // SQLite stores the unknown state as plain text. Code that writes such a column therefore
    // can't count on the database to refuse a wrong value on both backends.
    if (GetParam() == Backend::Postgres) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "invalid input value for enum connection_state: \"BOGUS\"");
    } else {
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }
}

TEST_P(MigrationRunner, DeletingADurableTaskCascadesToItsStepsAndSubTasks) {
    FreshDatabase fresh(GetParam());
    ASSERT_TRUE(start(fresh).has_value());
    const char* task = "6f1c1f8e-2b1a-4c55-9a38-0d1b7e3e4a10";
    auto counts = fresh.with([&](Connection& c) -> tl::expected<std::string, db::DbError> {
        auto now = db::Timestamp::from_unix(1700000000);
        // The task goes in first, since its step refers to it and a step without a task is
        // refused. The task has one step and one delegated task, so each cascade has a row to
        // remove.
        for (auto [sql, params] : std::vector<std::pair<std::string, db::Params>>{
                 {"INSERT INTO durable_tasks (instance_uuid, task_name, task_data, operation_type, resource_type, created_at, "
                  "updated_at) VALUES ($1, 'T', $2, 'start', 've', $3, $3)",
                  {task, "{}", now}},
                 {"INSERT INTO durable_task_steps (parent_instance_uuid, step_index, result) VALUES ($1, 0, NULL)", {task}},
                 {"INSERT INTO durable_delegated_tasks (task_uuid, parent_instance_uuid, step_index, task_data, created_at, "
                  "updated_at) VALUES ($1, $2, 0, $3, $4, $4)",
                  {"0e9c5b55-7c1f-4e0b-8f0e-3f7b9a6d2c11", task, "{}", now}}}) {
            if (auto r = c.execute(sql, params); !r) return tl::unexpected(r.error());
        }
        // A step of a task that does not exist is refused.
        auto orphan = c.execute("INSERT INTO durable_task_steps (parent_instance_uuid, step_index) VALUES ($1, 1)",
                                {"11111111-2222-4333-8444-555555555555"});
        // Only a foreign key error counts as the right refusal. An insert that succeeds or fails
        // for another reason returns this text, which then fails the final comparison.
        if (orphan || orphan.error().kind != db::ErrorKind::ForeignKey) return "orphan step accepted";
        // The insert gave no status, so the value read here is the one the schema fills in.
        auto status = c.query("SELECT status FROM durable_tasks");
        if (!status) return tl::unexpected(status.error());
        std::string out = *(*status)[0].get<std::string>("status");
        // Only the task row is deleted by name; its dependent rows have to go through the foreign
        // keys.
        if (auto d = c.execute("DELETE FROM durable_tasks WHERE instance_uuid = $1", {task}); !d) return tl::unexpected(d.error());
        // The sum covers both dependent tables: 1 + 1 = 2 before the delete and 0 after it. With
        // the status in front, the result is "PENDING 0" and a line end.
        return out + " " + test::query_dump(c, "SELECT (SELECT COUNT(*) FROM durable_task_steps) + (SELECT COUNT(*) FROM durable_delegated_tasks) AS n");
    });
    ASSERT_TRUE(counts.has_value()) << counts.error().display();
    EXPECT_EQ(*counts, "PENDING 0\n");
}

TEST_P(MigrationRunner, LogsEachMigrationThenNothingPendingOnTheNextStart) {
    FreshDatabase fresh(GetParam());
    quelm_common::log::init("info");
    ::testing::internal::CaptureStdout();
    // The first start has all migrations to apply, the second none. Both write into the same
    // capture, so their order can be checked too.
    ASSERT_TRUE(start(fresh).has_value());
    ASSERT_TRUE(start(fresh).has_value());
    std::string out = ::testing::internal::GetCapturedStdout();
    quelm_common::log::init("");
    // Only the fixed start of the first message is given, because the address after it differs
    // between databases.
    std::vector<std::string> expected = {"Establishing database connection pool to: ", "Database connection pool established successfully",
                                         "Database connection established", "Applying all pending migrations"};
    // Two messages for each of the 13 migrations, one before and one after, so a migration must be
    // reported as applied before the next one begins.
    for (const char* n : kNames) {
        expected.push_back(std::string("Applying migration '") + n + "'");
        expected.push_back(std::string("Migration '") + n + "' has been applied");
    }
    for (const char* line : {"Database migrations completed", "Establishing database connection pool to: ",
                             "Database connection pool established successfully", "Database connection established",
                             "Applying all pending migrations", "No pending migrations", "Database migrations completed"})
        expected.push_back(line);
    // Each search begins where the last match ended. Other output may stand in between, but a text
    // listed twice must appear twice: the second "Applying all pending migrations" has to follow
    // the first "Database migrations completed".
    std::size_t at = 0;
    for (const auto& text : expected) {
        auto found = out.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << text << "\n" << out;
        at = found + text.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationRunner, ::testing::ValuesIn(db::test::backends()), db::test::backend_name);

}  // namespace
}  // namespace quelm_controller::migration
