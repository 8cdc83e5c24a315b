// Opening the database at start-up: the pool, then every pending schema migration.
#pragma once

#include "config/model.hpp"
#include "db/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace quelm_controller::db {

// Creates the pool from the `database` settings (with its log lines), logs "Database
// connection established", applies all pending migrations on the pool's first connection
// and logs "Database migrations completed". Any failure is returned: the pool's URL error,
// the first connection's error or the first failing migration's.
boost::asio::awaitable<tl::expected<Database, DbError>> open_and_migrate(const config::DatabaseConfig& config);

}  // namespace quelm_controller::db
