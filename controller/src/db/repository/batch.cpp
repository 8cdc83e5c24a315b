#include "db/repository/batch.hpp"

#include <exception>
#include <string>

namespace quelm_controller::db::repository {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository";

// A connection that counts the statements that failed on the one it wraps.
class Watched final : public Connection {
public:
    explicit Watched(Connection& inner) : inner_(inner) {}

    Backend backend() const override { return inner_.backend(); }
    tl::expected<void, DbError> execute_raw(std::string_view sql) override { return noted(inner_.execute_raw(sql)); }
    bool test() override { return inner_.test(); }
    bool healthy() const override { return inner_.healthy(); }
    void reset() override { inner_.reset(); }

    std::uint64_t failures() const { return failures_; }

private:
    tl::expected<Rows, DbError> run_query(std::string_view sql, std::span<const Value> params) override {
        return noted(inner_.query(sql, params));
    }
    tl::expected<std::uint64_t, DbError> run_execute(std::string_view sql, std::span<const Value> params) override {
        return noted(inner_.execute(sql, params));
    }
    template <typename R>
    R noted(R result) {
        if (!result) ++failures_;
        return result;
    }

    Connection& inner_;
    std::uint64_t failures_ = 0;
};

// Stands in for the connection that the pool could not give: every statement fails with its error.
class Unavailable final : public Connection {
public:
    Unavailable(Backend backend, DbError error) : backend_(backend), error_(std::move(error)) {}

    Backend backend() const override { return backend_; }
    tl::expected<void, DbError> execute_raw(std::string_view) override { return tl::unexpected(error_); }
    bool test() override { return false; }
    bool healthy() const override { return false; }
    void reset() override {}

private:
    tl::expected<Rows, DbError> run_query(std::string_view, std::span<const Value>) override {
        return tl::unexpected(error_);
    }
    tl::expected<std::uint64_t, DbError> run_execute(std::string_view, std::span<const Value>) override {
        return tl::unexpected(error_);
    }

    Backend backend_;
    DbError error_;
};

// A SQLite transaction takes the write lock at once: one that reads first and writes later could
// not wait for it, and would fail as busy while another connection writes.
std::string_view begin_text(Backend backend) { return backend == Backend::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN"; }

struct Attempt {
    bool committed = false;
    std::size_t failed_at = 0;  // the step whose statement failed; the range's end when BEGIN or COMMIT did
};

// [begin, end) in one transaction; committed only when every statement succeeded.
Attempt in_transaction(Connection& connection, Outbox& outbox, std::size_t begin, std::size_t end, const Step& step) {
    if (!connection.execute_raw(begin_text(connection.backend()))) return {false, end};
    Watched watched(connection);
    Outbox reported;
    for (std::size_t i = begin; i < end; ++i) {
        const auto before = watched.failures();
        bool threw = false;
        try {
            step(watched, reported, i, Run::InBatch);
        } catch (...) {
            threw = true;
        }
        if (threw || watched.failures() != before) {
            (void)connection.execute_raw("ROLLBACK");
            return {false, i};
        }
    }
    if (!connection.execute_raw("COMMIT")) {
        (void)connection.execute_raw("ROLLBACK");  // SQLite keeps a transaction whose COMMIT failed
        return {false, end};
    }
    outbox.take(reported);
    return {true, end};
}

// One step without a transaction.
void alone(Connection& connection, Outbox& outbox, std::size_t i, const Step& step) {
    Outbox reported;
    try {
        step(connection, reported, i, Run::Alone);
    } catch (const std::exception& e) {
        reported.error(kTarget, "A step of a batch failed: {}", e.what());
    } catch (...) {
        reported.error(kTarget, "A step of a batch failed: unknown failure");
    }
    outbox.take(reported);
}

void apply_range(Connection& connection, Outbox& outbox, std::size_t begin, std::size_t end, const Step& step) {
    while (begin < end) {
        const Attempt attempt = in_transaction(connection, outbox, begin, end, step);
        if (attempt.committed) return;
        if (attempt.failed_at == end) {
            // No transaction to be had: every step on its own.
            for (std::size_t i = begin; i < end; ++i) alone(connection, outbox, i, step);
            return;
        }
        apply_range(connection, outbox, begin, attempt.failed_at, step);
        alone(connection, outbox, attempt.failed_at, step);
        begin = attempt.failed_at + 1;
    }
}

}  // namespace

void apply_in_order(Connection& connection, Outbox& outbox, std::size_t count, const Step& step) {
    apply_range(connection, outbox, 0, count, step);
}

boost::asio::awaitable<Outbox> apply_batch(const Database& db, std::size_t count, Step step) {
    Outbox outbox;
    if (count == 0) co_return outbox;
    bool connected = false;
    auto work = [&outbox, &connected, count, &step](Connection& connection) -> tl::expected<void, DbError> {
        connected = true;
        apply_in_order(connection, outbox, count, step);
        return {};
    };
    auto applied = co_await db.run(work);
    if (!applied && !connected) {
        Unavailable none(db.backend(), applied.error());
        for (std::size_t i = 0; i < count; ++i) alone(none, outbox, i, step);
    }
    co_return outbox;
}

}  // namespace quelm_controller::db::repository
