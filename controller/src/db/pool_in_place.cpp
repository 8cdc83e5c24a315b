/*
 * Runs a query inside the caller's coroutine when an idle PostgreSQL connection is at hand, and
 * through `run` otherwise. The statement's steps say whether the socket must become readable or
 * writable, and the coroutine suspends on its own executor until it does. The holder of the
 * connection settles at scope exit whether the pool gets it back, so `over` may be called only
 * when no statement is in flight.
 */
#include "db/pool_impl.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelm_controller::db {

namespace {

using pooling::Watch;

// A connection taken for a statement awaited in place. It goes back to the pool once the
// statement is over; a statement left in flight (an error while waiting, or the caller's
// frame destroyed with its io_context) closes the connection instead.
class InPlace {
public:
    InPlace(std::shared_ptr<Database::Impl> impl, Database::Impl::Pooled p) : impl_(std::move(impl)), p_(std::move(p)) {}
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;
    ~InPlace() {
        if (over_) impl_->release(std::move(p_));
        else impl_->discard(std::move(p_));
    }

    Database::Impl::Pooled& pooled() { return p_; }
    void over() { over_ = true; }

private:
    std::shared_ptr<Database::Impl> impl_;
    Database::Impl::Pooled p_;
    bool over_ = false;
};

using Want = PendingStatement::Want;

boost::asio::awaitable<tl::expected<Rows, DbError>> await_in_place(InPlace& taken, PendingStatement& statement,
                                                                   std::string_view sql, std::span<const Value> params) {
    auto& p = taken.pooled();
    if (!p.watch) p.watch = std::make_unique<Watch>();
    const auto executor = co_await boost::asio::this_coro::executor;
    const Connection::Timing timing(*p.connection);
    for (Want want = statement.start(sql, params); want != Want::Nothing; want = statement.step()) {
        auto descriptor = p.watch->on(executor, statement.socket());
        if (!descriptor) co_return tl::unexpected(std::move(descriptor.error()));
        boost::system::error_code ec;
        const auto wait = want == Want::Read ? Watch::Descriptor::wait_read : Watch::Descriptor::wait_write;
        co_await (*descriptor)->async_wait(wait, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // Returning without `over` discards the connection: the server's answer may still be on
        // its way, and a later statement would meet it.
        if (ec) co_return tl::unexpected(DbError{ErrorKind::Connection, "waiting for the server failed: " + ec.message(), {}});
    }
    // A statement the server refused ends here too: its steps stop with `Nothing`, and `take`
    // hands out the kept error.
    taken.over();
    co_return timing.result(statement.take());
}

}  // namespace

boost::asio::awaitable<tl::expected<Rows, DbError>> Database::query(std::string_view sql, std::span<const Value> params) const {
    if (impl_->backend() == Backend::Postgres) {
        if (auto p = impl_->try_take_idle()) {
            p->connection->set_work_deadline(work_deadline());
            PendingStatement* statement = p->connection->pending_statement();
            InPlace taken(impl_, std::move(*p));
            if (statement) co_return co_await await_in_place(taken, *statement, sql, params);
            // Nothing was sent, so the connection goes back to the pool before `run` is tried
            // below.
            taken.over();
        }
    }
    auto work = [&](Connection& c) { return c.query(sql, params); };
    co_return co_await run(work);
}

}  // namespace quelm_controller::db
