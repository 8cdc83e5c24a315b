// What the pool's files share: the pool itself (its connections, their accounting, the
// threads that reap them and keep their deadlines) and the running of a body on a taken
// connection.
#pragma once

#include "db/backend.hpp"
#include "db/pool.hpp"
#include "db/pool_watch.hpp"
#include "db/pool_workers.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quelm_controller::db {

namespace pooling {
using Opener = std::function<tl::expected<std::unique_ptr<Connection>, DbError>(backend::Deadline)>;
}  // namespace pooling

class Database::Impl {
public:
    using Clock = pooling::Clock;
    using Workers = pooling::Workers;
    using Watch = pooling::Watch;

    Impl(Backend backend, PoolSettings settings, pooling::Opener opener, bool keep_forever);
    ~Impl();

    Clock::duration acquire_timeout() const { return settings_.acquire_timeout; }

    Backend backend() const { return backend_; }
    Workers& workers() { return workers_; }
    // A memory database: its statements never wait for a disk or a server, so they may run
    // on the caller's thread.
    bool runs_in_place() const { return keep_forever_; }

    struct Pooled {
        std::unique_ptr<Connection> connection;
        Clock::time_point created;
        Clock::time_point last_used;
        std::unique_ptr<Watch> watch = nullptr;  // made on the first statement awaited in place; ends first
    };

    // Takes a connection: an idle one that passes its test, else a new one while fewer than
    // the maximum are open, else waits for one to come back. Everything ends by the deadline,
    // which the caller's ask set: work that reaches a database thread late finds what is
    // free at once, or fails. Once `abandoned` is set (for work whose caller is going
    // away) it gives up instead, also while waiting: setting it is followed by `wake_waiters`.
    tl::expected<Pooled, DbError> acquire(Clock::time_point deadline, const std::atomic<bool>* abandoned = nullptr);

    static DbError acquire_timed_out() {
        return DbError{ErrorKind::Timeout, "pool timed out while waiting for an open connection", {}};
    }

    // A connection that can be had without waiting: an idle one, or a new one while fewer
    // than the maximum are open. Only for a memory database, whose opening does no I/O.
    std::optional<Pooled> try_acquire_now();

    // An idle connection that passes its test, or none; never opens one (an opening blocks).
    std::optional<Pooled> try_take_idle();

    // Closes a connection that must not be handed out again.
    void discard(Pooled p);

    void release(Pooled p);

    Stats stats();

    // Has every caller waiting in `acquire` look at its `abandoned` flag again.
    void wake_waiters();

private:
    // With the lock held: the connection is in a caller's hands from here on, where the
    // statement deadline watches it, until `returned`.
    Pooled lent(std::unique_lock<std::mutex>&, Pooled p);
    void returned(const Pooled& p);

    // With the lock held; tests outside it. Connections past their lifetime or failing the
    // test are closed on the way.
    std::optional<Pooled> take_idle(std::unique_lock<std::mutex>& lock);

    tl::expected<Pooled, DbError> open_connection(backend::Deadline deadline);

    // Called with the lock held; closes outside it.
    void close(std::unique_lock<std::mutex>& lock, Pooled p);

    void reap_loop();
    void watch_loop();

    static constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
    // A statement whose own waits end by its work deadline (SQLite's) fails by itself at it;
    // only one still under way a moment later is interrupted.
    static constexpr auto kDeadlineGrace = std::chrono::milliseconds(500);

    Backend backend_;
    PoolSettings settings_;
    pooling::Opener opener_;
    bool keep_forever_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable reaper_cv_;
    std::vector<Pooled> idle_;
    std::vector<Connection*> in_use_;
    std::uint32_t open_ = 0;
    std::uint64_t opened_ = 0;
    bool used_ = false;
    bool stopping_ = false;
    Workers workers_;
    std::thread reaper_;
    std::thread watchdog_;
};

namespace pooling {

using Body = std::function<void(Connection*, const DbError*)>;

using Until = std::optional<Clock::time_point>;

// Runs the body on a taken connection, under the caller's work deadline, and gives the
// connection back, also when it throws.
void run_on(Database::Impl& impl, Database::Impl::Pooled& p, const Body& body, Until until);

// Takes a connection by the deadline and runs the body on it, or gives the body the pool's error.
void acquire_and_run(Database::Impl& impl, const Body& body, Clock::time_point deadline, const std::atomic<bool>* abandoned,
                     Until until);

// The acquire deadline of work asked for now: the acquire time-out, within the work deadline.
Clock::time_point acquire_deadline(const Database::Impl& impl, Until until);

}  // namespace pooling

}  // namespace quelm_controller::db
