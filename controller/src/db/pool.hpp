// The process-wide database handle: a pool of connections to PostgreSQL or SQLite and the
// executor on which database work runs.
//
// Callers never block an I/O thread: `co_await db.run(fn)` moves to one of the pool's own
// threads (as many as the pool may open connections), takes one connection, calls
// `fn(Connection&)` there and resumes the caller on its executor with the result. `fn` gets
// exactly one connection; code inside it never asks the pool for a second one.
//
// `co_await db.query(sql, params)` runs one statement. On PostgreSQL it stays on the caller's
// thread when an idle connection is there to take: the statement is sent without blocking and
// the connection's socket is awaited on the caller's executor. Otherwise it takes the `run` route.
#pragma once

#include "config/model.hpp"
#include "db/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace quelm_controller::db {

struct PoolSettings {
    std::uint32_t max_connections = 1;
    std::uint32_t min_connections = 1;
    std::chrono::seconds acquire_timeout{30};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{3600};
    // A statement without its answer this long is interrupted and fails with a time-out, and
    // its connection is closed. A memory database's statements run on.
    std::chrono::seconds statement_timeout{30};
};

class Database {
public:
    class Impl;
    explicit Database(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    Backend backend() const;

    // A handle on the same pool whose database work shares one deadline, `limit` after its
    // first call: every wait (for a connection, for a lock on the file, for this process's
    // other writers) ends by it, and a statement still under way then is interrupted. What
    // passes it fails with the time-out or lock error that the wait's own limit gives.
    Database with_deadline(std::chrono::milliseconds limit) const;

    // The deadline of this handle's work, started by the first call that asks; none for a
    // plain handle.
    std::optional<std::chrono::steady_clock::time_point> work_deadline() const;

    // Runs `fn(Connection&)`, which returns tl::expected<T, DbError>, on a database thread.
    // A connection that cannot be had within the acquire time-out, counted from this call and
    // the wait for a database thread included, gives its error instead.
    template <typename F>
    boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F fn) const {
        using Result = std::invoke_result_t<F&, Connection&>;
        std::optional<Result> out;
        co_await run_erased([&](Connection* c, const DbError* e) { out.emplace(call<Result>(fn, c, e)); });
        co_return std::move(*out);
    }

    // Runs one statement and returns its rows, as `Connection::query` does; `sql` and `params`
    // must stay alive until it returns. Fails as `run` does when no connection can be had.
    boost::asio::awaitable<tl::expected<Rows, DbError>> query(std::string_view sql, std::span<const Value> params) const;

    // The same for a thread that may block (tests, tools): never call it on an I/O thread.
    template <typename F>
    std::invoke_result_t<F&, Connection&> run_blocking(F fn) const {
        using Result = std::invoke_result_t<F&, Connection&>;
        std::optional<Result> out;
        run_blocking_erased([&](Connection* c, const DbError* e) { out.emplace(call<Result>(fn, c, e)); });
        return std::move(*out);
    }

    struct Stats {
        std::uint32_t open = 0;  // connections open, idle or in use
        std::uint32_t idle = 0;
        std::uint64_t opened = 0;  // connections opened over the pool's life
    };
    Stats stats() const;

private:
    using Body = std::function<void(Connection*, const DbError*)>;
    boost::asio::awaitable<void> run_erased(Body body) const;
    void run_blocking_erased(const Body& body) const;

    template <typename Result, typename F>
    static Result call(F& fn, Connection* c, const DbError* e) {
        if (!c) return Result(tl::unexpected(*e));
        try {
            return fn(*c);
        } catch (const std::exception& ex) {
            return Result(tl::unexpected(DbError{ErrorKind::Statement, ex.what(), {}}));
        } catch (...) {
            return Result(tl::unexpected(DbError{ErrorKind::Statement, "unknown failure", {}}));
        }
    }

    struct WorkDeadline;
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<WorkDeadline> deadline_;
};

// Builds a pool over the given backend without opening a connection.
tl::expected<Database, DbError> make_database(const std::string& url, const PoolSettings& settings);

// A duration setting in seconds; beyond a century it is taken as a century, so deadlines
// counted from it never overflow.
std::chrono::seconds bounded_secs(std::uint64_t secs);

namespace pool {

// Turns the `database` settings into the pool, with its log lines up to the pool's making.
// Opens no connection: an unreachable server shows at the first use, which is where success
// is said (open_and_migrate).
tl::expected<Database, DbError> establish_connection_with_config(const config::DatabaseConfig& config);

}  // namespace pool

}  // namespace quelm_controller::db
