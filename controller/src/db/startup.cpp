/*
 * Opens the pool and migrates the schema in one coroutine; each step that fails ends it with that
 * step's error, so a caller holds a Database only once the migrations have succeeded.
 */
#include "db/startup.hpp"

#include "migrator.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::db {

boost::asio::awaitable<tl::expected<Database, DbError>> open_and_migrate(const config::DatabaseConfig& config) {
    auto db = pool::establish_connection_with_config(config);
    if (!db) co_return tl::unexpected(db.error());
    // Success is said once the first connection is open: the migrations' own.
    auto migrated = co_await db->run([](Connection& c) {
        quelm_common::log::info("quelm_controller::db::pool", "Database connection pool established successfully");
        quelm_common::log::info("quelm_controller", "Database connection established");
        return migration::Migrator::up(c);
    });
    if (!migrated) co_return tl::unexpected(migrated.error());
    quelm_common::log::info("quelm_controller", "Database migrations completed");
    // Moves the Database out of the expected; `db` must not be used after this.
    co_return std::move(*db);
}

}  // namespace quelm_controller::db
