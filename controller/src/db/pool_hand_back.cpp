#include "db/pool_impl.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quelm_controller::db {

namespace {

using pooling::Body;
using pooling::Clock;
using pooling::Until;
using pooling::Workers;
using pooling::acquire_and_run;
using pooling::acquire_deadline;
using pooling::run_on;

// The statements handed to database threads from one execution context whose completions
// are still to be handed back, counted by pool.
struct HandBackRegistry {
    std::mutex mutex;
    std::condition_variable drained;
    // Set when the context ends: its statements still to take a connection give up.
    std::atomic<bool> ending{false};
    std::vector<std::pair<Database::Impl*, std::size_t>> in_flight;

    // On one of the context's threads, which run nothing once it is ending.
    void enter(Database::Impl* pool) {
        std::lock_guard lock(mutex);
        auto it = find(pool);
        if (it == in_flight.end()) in_flight.emplace_back(pool, 1);
        else ++it->second;
    }

    // Once the completion is queued on the context: until then the context cannot end.
    void leave(Database::Impl* pool) {
        std::lock_guard lock(mutex);
        auto it = find(pool);
        if (--it->second == 0) {
            *it = in_flight.back();
            in_flight.pop_back();
        }
        if (in_flight.empty() && ending) drained.notify_all();
    }

private:
    std::vector<std::pair<Database::Impl*, std::size_t>>::iterator find(Database::Impl* pool) {
        return std::find_if(in_flight.begin(), in_flight.end(), [pool](const auto& e) { return e.first == pool; });
    }
};

// Holds an execution context's end until the statements its callers handed to database
// threads have handed their completions back: the context's scheduler then destroys those
// completions (and with them the awaiting frames, which the bodies used) with the rest of
// its queue. The context shuts this service down before its scheduler, added first.
class HandBackService : public boost::asio::execution_context::service {
public:
    using key_type = HandBackService;
    static inline boost::asio::execution_context::id id;
    explicit HandBackService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), registry(std::make_shared<HandBackRegistry>()) {}

    // Blocks the thread that destroys the context until the bodies still running are over.
    // Those still to take a connection give up at once, also one waiting for a connection
    // that only this context's end would give back.
    void shutdown() override {
        std::unique_lock lock(registry->mutex);
        registry->ending = true;
        // A pool with an entry is alive: its statement's frame, not yet handed back, holds it.
        for (const auto& entry : registry->in_flight) entry.first->wake_waiters();
        registry->drained.wait(lock, [this] { return registry->in_flight.empty(); });
    }

    const std::shared_ptr<HandBackRegistry> registry;
};
// Everything of a caller's that a statement handed to a database thread carries: the
// completion handler, which owns the caller's frame, and the caller's executor, tracked so
// that its context does not run out of work while the statement is away.
template <typename Handler>
struct Caller {
    Handler handler;
    boost::asio::any_io_executor resume;
    std::exception_ptr failure;
};

// Where a database thread hands a completion back: the scheduler of the caller's context,
// which queues what is posted and never destroys it on the posting thread. The caller's own
// executor is not such a place when it is a strand: once the context has shut its strands
// down, which it does before it waits for the statements in flight when the strand service
// came after the first of them, a post to a strand destroys the completion at once, on the
// posting thread, and with it the caller's frame and maybe the last reference to the pool,
// whose end joins that very thread. From the scheduler the completion moves on to the
// caller's executor on one of the context's threads.
template <typename Scheduler>
std::optional<boost::asio::any_io_executor> scheduler_in(const boost::asio::any_io_executor& resume) {
    if (auto* plain = resume.target<Scheduler>()) return boost::asio::any_io_executor(*plain);
    if (auto* strand = resume.target<boost::asio::strand<Scheduler>>()) return boost::asio::any_io_executor(strand->get_inner_executor());
    return std::nullopt;
}

boost::asio::any_io_executor scheduler_of(const boost::asio::any_io_executor& resume) {
    if (auto* strand = resume.target<boost::asio::strand<boost::asio::any_io_executor>>()) return scheduler_of(strand->get_inner_executor());
    if (auto io = scheduler_in<boost::asio::io_context::executor_type>(resume)) return *io;
    if (auto threads = scheduler_in<boost::asio::thread_pool::executor_type>(resume)) return *threads;
    return boost::asio::prefer(resume, boost::asio::execution::outstanding_work.untracked);  // an executor of another kind
}

// A statement on its way through a database thread. Its caller's part goes back whole in one
// post, the last thing done with it here: the job keeps nothing of the caller's context to
// destroy once the hand-back has let the context end.
template <typename Handler>
class Handed final : public Workers::Job {
public:
    Handed(Database::Impl* pool, const Body& body, Until until, std::shared_ptr<HandBackRegistry> registry,
           Handler handler)
        : Job(acquire_deadline(*pool, until)), pool_(pool), body_(&body), until_(until), registry_(std::move(registry)) {
        auto resume = boost::asio::get_associated_executor(handler);
        scheduler_ = scheduler_of(resume);
        caller_.reset(new Caller<Handler>{std::move(handler), boost::asio::prefer(resume, boost::asio::execution::outstanding_work.tracked), {}});
    }

    void run() override {
        try {
            acquire_and_run(*pool_, *body_, deadline(), &registry_->ending, until_);
        } catch (...) {
            caller_->failure = std::current_exception();
        }
        hand_back();
    }

    void expire() override {
        const DbError timed_out = Database::Impl::acquire_timed_out();
        try {
            (*body_)(nullptr, &timed_out);
        } catch (...) {
            caller_->failure = std::current_exception();
        }
        hand_back();
    }

private:
    void hand_back() {
        {
            const boost::asio::any_io_executor scheduler = std::move(scheduler_);
            boost::asio::post(scheduler, [caller = std::move(caller_)]() mutable {
                boost::asio::dispatch(caller->resume, [handler = std::move(caller->handler), failure = caller->failure]() mutable {
                    std::move(handler)(failure);
                });
            });
        }
        // From here on the frame, and the pool with it, may be gone: `pool_` is only a key.
        const std::shared_ptr<HandBackRegistry> registry = std::move(registry_);
        registry->leave(pool_);
    }

    Database::Impl* pool_;
    const Body* body_;
    Until until_;
    std::shared_ptr<HandBackRegistry> registry_;
    boost::asio::any_io_executor scheduler_;
    std::unique_ptr<Caller<Handler>> caller_;
};

}  // namespace

// The body runs on a database thread; the caller resumes on its own executor. The caller's
// frame keeps the pool alive: the last reference must never be dropped on one of the pool's
// own threads, which the pool joins when it ends, so nothing that may destroy the frame is
// left on them (see Handed). The job refers to that frame, and the frame lives until its
// completion has been handed back: the caller's context, should it end meanwhile, waits for
// that (see HandBackService).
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
        auto resume_on = boost::asio::get_associated_executor(handler);
        auto& context = boost::asio::query(resume_on, boost::asio::execution::context);
        std::shared_ptr<HandBackRegistry> registry = boost::asio::use_service<HandBackService>(context).registry;
        Database::Impl* pool = self.impl_.get();
        registry->enter(pool);
        pool->workers().submit(
            std::make_unique<Handed<decltype(handler)>>(pool, body, until, std::move(registry), std::move(handler)));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(initiate,
                                                                                                          boost::asio::use_awaitable);
}

}  // namespace quelm_controller::db
