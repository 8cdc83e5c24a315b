#include "db/pool_impl.hpp"

#include <quelm/common/hand_back.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace quelm_controller::db {

namespace {

using pooling::Body;
using pooling::Until;
using pooling::Workers;
using pooling::acquire_and_run;
using pooling::acquire_deadline;
using pooling::run_on;

// A statement on its way through a database thread. The body uses its caller's frame (lent):
// the caller's context, should it end meanwhile, waits for the hand-back, and a statement still
// to take a connection then gives up at once, also one waiting for a connection that only this
// context's end would give back.
template <typename Handler>
class Handed final : public Workers::Job {
public:
    Handed(Database::Impl* pool, const Body& body, Until until, Handler handler)
        : Job(acquire_deadline(*pool, until)),
          pool_(pool),
          body_(&body),
          until_(until),
          // The caller's frame, not yet handed back, keeps the pool alive.
          done_(std::move(handler), [pool] { pool->wake_waiters(); }) {}

    void run() override {
        std::exception_ptr failure;
        try {
            acquire_and_run(*pool_, *body_, deadline(), &done_.ended(), until_);
        } catch (...) {
            failure = std::current_exception();
        }
        done_(failure);
    }

    void expire() override {
        const DbError timed_out = Database::Impl::acquire_timed_out();
        std::exception_ptr failure;
        try {
            (*body_)(nullptr, &timed_out);
        } catch (...) {
            failure = std::current_exception();
        }
        done_(failure);
    }

private:
    Database::Impl* pool_;
    const Body* body_;
    Until until_;
    quelm_common::hand_back::Lent<Handler, std::exception_ptr> done_;
};

}  // namespace

// The body runs on a database thread; the caller resumes on its own executor. The caller's
// frame keeps the pool alive: the last reference must never be dropped on one of the pool's
// own threads, which the pool joins when it ends, so nothing that may destroy the frame is
// left on them: the hand-back takes all of the caller's to the caller's context.
//
// A memory database needs no hop: when a connection is free at once, the body runs here.
boost::asio::awaitable<void> Database::run_erased(Body body) const {
    const Until until = work_deadline();
    if (impl_->runs_in_place()) {
        if (auto p = impl_->try_acquire_now()) {
            run_on(*impl_, *p, body, until);
            co_return;
        }
    }
    const Database self = *this;
    auto initiate = [&self, &body, until](auto handler) {
        Database::Impl* pool = self.impl_.get();
        pool->workers().submit(std::make_unique<Handed<decltype(handler)>>(pool, body, until, std::move(handler)));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(initiate,
                                                                                                          boost::asio::use_awaitable);
}

}  // namespace quelm_controller::db
