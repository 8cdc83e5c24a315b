/*
 * Brings a database up to date by comparing the migrations listed in code with the names in a
 * history table and applying those not yet recorded. Each migration's `up` is followed by its
 * history row inside the same transaction. On PostgreSQL one transaction spans the whole run; on
 * SQLite each migration has its own, so earlier ones stay applied when a later one fails.
 */
#include "migrations.hpp"

#include <quelm/common/log.hpp>

#include <algorithm>
#include <chrono>

namespace quelm_controller::migration {

namespace {

constexpr std::string_view kTarget = "quelm_controller::migration";

// IF NOT EXISTS lets this run at every start. The primary key keeps a migration from being
// recorded twice.
StepResult create_history(Connection& c) {
    return run(c, "CREATE TABLE IF NOT EXISTS " + quote(kHistoryTable) +
                      " ( \"version\" varchar NOT NULL PRIMARY KEY, \"applied_at\" bigint NOT NULL )");
}

StepResult record(Connection& c, std::string_view name) {
    // Stored as whole seconds since the Unix epoch.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto inserted = c.execute("INSERT INTO " + quote(kHistoryTable) + " (\"version\", \"applied_at\") VALUES ($1, $2)",
                              {std::string(name), static_cast<long long>(now.count())});
    if (!inserted) return tl::unexpected(inserted.error());
    return {};
}

// `whole_run_in_transaction`: the caller holds one transaction over the run (PostgreSQL);
// otherwise each migration with its history row is a transaction of its own (SQLite).
StepResult apply_pending(Connection& c, bool whole_run_in_transaction) {
    if (auto r = create_history(c); !r) return r;
    auto recorded = c.query("SELECT \"version\" FROM " + quote(kHistoryTable));
    if (!recorded) return tl::unexpected(recorded.error());
    auto list = Migrator::migrations();
    std::vector<std::string> applied;
    for (auto row : *recorded) {
        auto name = row.get<std::string>("version");
        if (!name) return tl::unexpected(name.error());
        // This check finishes before any migration is applied, so a database with a history this
        // build does not know is refused rather than altered further.
        bool known = std::any_of(list.begin(), list.end(), [&](const auto& m) { return m->name() == *name; });
        if (!known)
            return tl::unexpected(DbError{db::ErrorKind::Migration,
                                          "Migration '" + *name + "' is recorded in the database but unknown to this controller", {}});
        applied.push_back(std::move(*name));
    }
    // The order comes from `list`, not from the history: with 1 and 3 recorded out of 1 to 4, 2
    // and 4 run, in that order. The pointers borrow from `list`, which must outlive the loop
    // below.
    std::vector<const MigrationTrait*> pending;
    for (const auto& m : list)
        if (std::find(applied.begin(), applied.end(), m->name()) == applied.end()) pending.push_back(m.get());

    namespace log = quelm_common::log;
    log::info(kTarget, "Applying all pending migrations");
    if (pending.empty()) log::info(kTarget, "No pending migrations");
    for (const auto* m : pending) {
        log::info(kTarget, "Applying migration '{}'", m->name());
        auto apply = [m](Connection& conn) -> StepResult {
            // A failed `up` returns before `record`, so the migration stays pending for the next
            // run.
            if (auto r = m->up(conn); !r) return r;
            return record(conn, m->name());
        };
        auto r = whole_run_in_transaction ? apply(c) : db::transaction(c, apply);
        if (!r) return r;
        log::info(kTarget, "Migration '{}' has been applied", m->name());
    }
    return {};
}

}  // namespace

// The position in this list is the execution order; nothing sorts by name. Later entries rely on
// earlier ones, such as the index migrations on their tables, so new ones belong at the end.
std::vector<std::unique_ptr<MigrationTrait>> Migrator::migrations() {
    std::vector<std::unique_ptr<MigrationTrait>> list;
    list.push_back(m20250730_000001_create_nodes_table::make());
    list.push_back(m20250730_000002_create_ves_table::make());
    list.push_back(m20250730_000003_create_vns_table::make());
    list.push_back(m20250730_000004_create_tasks_table::make());
    list.push_back(m20250730_000005_create_vetemplates_table::make());
    list.push_back(m20250730_000006_create_ct_templates_table::make());
    list.push_back(m20250730_000007_create_vn_templates_table::make());
    list.push_back(m20260102_000008_add_filtering_indexes::make());
    list.push_back(m20260105_000009_convert_task_types_to_enums::make());
    list.push_back(m20260123_000010_create_durable_tasks_tables::make());
    list.push_back(m20260305_000011_add_operation_type_suspend::make());
    list.push_back(m20260312_000012_add_operation_type_restart::make());
    list.push_back(m20261216_000013_add_list_sort_indexes::make());
    return list;
}

StepResult Migrator::up(Connection& c) {
    // The flag must match the transaction opened here: true keeps `apply_pending` from opening
    // another for each migration.
    if (c.is_postgres()) return db::transaction(c, [](Connection& conn) { return apply_pending(conn, true); });
    return apply_pending(c, false);
}

}  // namespace quelm_controller::migration
