// The two backends behind the pool. Internal to the database layer.
#pragma once

#include "db/connection.hpp"

#include <quelm/common/log.hpp>

#include <chrono>
#include <functional>
#include <string_view>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quelm_controller::db::backend {

using Deadline = std::chrono::steady_clock::time_point;

struct PostgresOptions {
    std::vector<std::pair<std::string, std::string>> params;  // libpq keywords and values
    std::string password;                                     // to keep it out of error texts
};

struct SqliteOptions {
    std::string filename;  // a path, or a "file:" URI when `uri` is set
    int flags = 0;         // SQLITE_OPEN_* flags
    std::string vfs;
    bool in_memory = false;
};

// Reads a PostgreSQL connection URI ("postgres://" or "postgresql://"); libpq decides what it accepts.
tl::expected<PostgresOptions, DbError> parse_postgres_url(const std::string& url);

// Reads "sqlite:" URLs: "sqlite::memory:", "sqlite://path", "sqlite:path", "sqlite:///abs/path",
// with the options mode (ro, rw, rwc, memory), cache (shared, private), immutable and vfs.
tl::expected<SqliteOptions, DbError> parse_sqlite_url(const std::string& url);

// Opens a connection; the whole opening, server hand-shake included, ends by `deadline`.
tl::expected<std::unique_ptr<Connection>, DbError> open_postgres(const PostgresOptions& options, Deadline deadline);
tl::expected<std::unique_ptr<Connection>, DbError> open_sqlite(const SqliteOptions& options);

// Hashing for statement caches keyed by SQL text, looked up without copying the text.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Replaces every occurrence of `secret` in `text` by "***".
std::string scrub(std::string text, const std::string& secret);

// Logs a statement at DEBUG (costs one comparison when DEBUG is off).
constexpr std::string_view kStatementTarget = "quelm_controller::db::connection";
void write_statement(std::string_view sql, std::size_t params);
inline void log_statement(std::string_view sql, std::size_t params) {
    if (quelm_common::log::enabled(quelm_common::log::Level::Debug, kStatementTarget)) write_statement(sql, params);
}

}  // namespace quelm_controller::db::backend
