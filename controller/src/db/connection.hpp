// One open database connection. A connection is used by one thread at a time: the pool hands
// it to one caller, which gives it back when done.
#pragma once

#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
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
    tl::expected<Rows, DbError> query(std::string_view sql, std::span<const Value> params = {}) {
        const Timing timing(*this);
        return timing.result(run_query(sql, params));
    }
    tl::expected<Rows, DbError> query(std::string_view sql, std::initializer_list<Value> params) {
        return query(sql, std::span<const Value>(params.begin(), params.size()));
    }

    // Runs one statement with bound parameters and returns the number of rows it changed.
    tl::expected<std::uint64_t, DbError> execute(std::string_view sql, std::span<const Value> params = {}) {
        const Timing timing(*this);
        return timing.result(run_execute(sql, params));
    }
    tl::expected<std::uint64_t, DbError> execute(std::string_view sql, std::initializer_list<Value> params) {
        return execute(sql, std::span<const Value>(params.begin(), params.size()));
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

    // The statement deadline, kept from another thread (the pool's): since when the statement
    // under way runs, if one does, and `interrupt`, which ends it. The interrupted statement
    // fails with a time-out, and the connection must not be used again. The caller of
    // `interrupt` keeps the connection open until it returns.
    std::optional<std::chrono::steady_clock::time_point> statement_began() const {
        const auto ticks = began_.load(std::memory_order_relaxed);
        if (ticks == 0) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    }
    void interrupt(std::chrono::seconds after) {
        after_secs_.store(after.count(), std::memory_order_relaxed);
        interrupted_.store(true, std::memory_order_release);
        cancel();
    }
    bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

    // The deadline of the caller's database work while it holds the connection, if it has one:
    // no wait of a statement (for a lock, for this process's other writers) lasts beyond it,
    // and a statement still under way then is interrupted as at the statement time-out. Set by
    // the pool around each hand-out.
    void set_work_deadline(std::optional<std::chrono::steady_clock::time_point> at) {
        work_deadline_.store(at ? at->time_since_epoch().count() : 0, std::memory_order_relaxed);
    }
    std::optional<std::chrono::steady_clock::time_point> work_deadline() const {
        const auto ticks = work_deadline_.load(std::memory_order_relaxed);
        if (ticks == 0) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    }

    // Marks a statement under way on a connection for as long as it lives (the outermost
    // one, when a statement runs others); `result` gives an interrupted statement's failure
    // as its time-out.
    class Timing {
    public:
        explicit Timing(Connection& c) : c_(c), outermost_(c.began_.load(std::memory_order_relaxed) == 0) {
            if (outermost_) c_.began_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
        ~Timing() {
            if (outermost_) c_.began_.store(0, std::memory_order_relaxed);
        }
        Timing(const Timing&) = delete;
        Timing& operator=(const Timing&) = delete;

        template <typename T>
        tl::expected<T, DbError> result(tl::expected<T, DbError> r) const {
            if (!r && c_.interrupted()) [[unlikely]]
                return tl::unexpected(c_.timed_out());
            return r;
        }

    private:
        Connection& c_;
        const bool outermost_;
    };

private:
    // Ends the statement under way from another thread, at once; the backend's statement then
    // fails. A connection that cannot do that lets its statements run on.
    virtual void cancel() {}

    DbError timed_out() const {
        return DbError{ErrorKind::Timeout,
                       "the statement had no answer within " + std::to_string(after_secs_.load(std::memory_order_relaxed)) +
                           " s and its connection was closed",
                       {}};
    }

    std::atomic<std::chrono::steady_clock::rep> began_{0};
    std::atomic<bool> interrupted_{false};
    std::atomic<std::chrono::steady_clock::rep> work_deadline_{0};
    std::atomic<std::int64_t> after_secs_{0};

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
