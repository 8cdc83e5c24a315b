#include "db/startup.hpp"

#include "migrator.hpp"

#include <quelm/common/log.hpp>

namespace quelm_controller::db {

boost::asio::awaitable<tl::expected<Database, DbError>> open_and_migrate(const config::DatabaseConfig& config) {
    constexpr std::string_view target = "quelm_controller";
    auto db = pool::establish_connection_with_config(config);
    if (!db) co_return tl::unexpected(db.error());
    quelm_common::log::info(target, "Database connection established");
    auto migrated = co_await db->run([](Connection& c) { return migration::Migrator::up(c); });
    if (!migrated) co_return tl::unexpected(migrated.error());
    quelm_common::log::info(target, "Database migrations completed");
    co_return std::move(*db);
}

}  // namespace quelm_controller::db
