// One open database connection. A connection is used by one thread at a time: the pool hands
// it to one caller, which gives it back when done.
#pragma once

#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace quelm_controller::db {

// One statement run without blocking the thread, for a caller that waits on the connection's
// socket itself: `start` sends the statement; while the answer is `Read` or `Write`, wait
// until the socket is ready for that and call `step`; at `Nothing` the statement is over and
// `take` gives its rows or its error, exactly as `Connection::query` would. A statement left
// unfinished leaves the connection unusable.
class PendingStatement {
public:
    enum class Want { Nothing, Read, Write };

    // The socket to wait on.
    virtual int socket() const = 0;
    // `sql` and `params` are read until the statement is over.
    virtual Want start(std::string_view sql, std::span<const Value> params) = 0;
    virtual Want step() = 0;
    virtual tl::expected<Rows, DbError> take() = 0;

protected:
    ~PendingStatement() = default;
};

class Connection {
public:
    virtual ~Connection() = default;

    virtual Backend backend() const = 0;
    bool is_postgres() const { return backend() == Backend::Postgres; }

    // Runs one statement with bound parameters ($1, $2, ... on both backends) and returns its
    // rows. The statement is prepared once per connection and kept for later calls. A braced
    // list of values (`query(sql, {id})`) is bound from the caller's stack.
    tl::expected<Rows, DbError> query(std::string_view sql, std::span<const Value> params = {}) { return run_query(sql, params); }
    tl::expected<Rows, DbError> query(std::string_view sql, std::initializer_list<Value> params) {
        return run_query(sql, {params.begin(), params.size()});
    }

    // Runs one statement with bound parameters and returns the number of rows it changed.
    tl::expected<std::uint64_t, DbError> execute(std::string_view sql, std::span<const Value> params = {}) {
        return run_execute(sql, params);
    }
    tl::expected<std::uint64_t, DbError> execute(std::string_view sql, std::initializer_list<Value> params) {
        return run_execute(sql, {params.begin(), params.size()});
    }

    // Runs SQL text without parameters and without preparing it (schema changes, BEGIN/COMMIT).
    virtual tl::expected<void, DbError> execute_raw(std::string_view sql) = 0;

    // The non-blocking form of `query`, where the backend has one; else null.
    virtual PendingStatement* pending_statement() { return nullptr; }

    // A cheap check that the connection can still be used; called before each hand-out.
    virtual bool test() = 0;

    // False once the connection is known to be unusable (the server closed it).
    virtual bool healthy() const = 0;

    // Called when the connection goes back to the pool: ends a transaction left open.
    virtual void reset() = 0;

private:
    virtual tl::expected<Rows, DbError> run_query(std::string_view sql, std::span<const Value> params) = 0;
    virtual tl::expected<std::uint64_t, DbError> run_execute(std::string_view sql, std::span<const Value> params) = 0;
};

// Runs `body(connection)` inside a transaction: committed when it returns a value, rolled
// back when it returns an error or throws (the exception becomes an error).
template <typename F>
auto transaction(Connection& connection, F&& body) -> std::invoke_result_t<F, Connection&> {
    using Result = std::invoke_result_t<F, Connection&>;
    if (auto begun = connection.execute_raw("BEGIN"); !begun) return Result(tl::unexpected(begun.error()));
    std::optional<Result> result;
    try {
        result.emplace(body(connection));
    } catch (const std::exception& e) {
        result.emplace(tl::unexpected(DbError{ErrorKind::Statement, e.what(), {}}));
    } catch (...) {
        result.emplace(tl::unexpected(DbError{ErrorKind::Statement, "unknown failure inside a transaction", {}}));
    }
    if (!*result) {
        (void)connection.execute_raw("ROLLBACK");
        return std::move(*result);
    }
    if (auto committed = connection.execute_raw("COMMIT"); !committed) {
        (void)connection.execute_raw("ROLLBACK");
        return Result(tl::unexpected(committed.error()));
    }
    return std::move(*result);
}

}  // namespace quelm_controller::db
