/*
 * Builds a bounded pool of PostgreSQL or SQLite connections and lends each to one borrower at a
 * time. A connection passes from acquire through run_on to release, while one thread retires idle
 * connections and tops up the minimum, and another interrupts overlong statements. The lists and
 * counters are guarded by mutex_, which is let go while a connection is opened, tested or closed,
 * so state seen before such a step may have changed after it. open_ rises before an opening
 * starts, so it also counts connections still being made.
 */
#include "db/pool_impl.hpp"

#include "db/url.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/url.hpp>

#include <algorithm>

namespace quelm_controller::db {

namespace {
constexpr std::string_view kTarget = "quelm_controller::db::pool";
using Clock = std::chrono::steady_clock;
}  // namespace

std::chrono::seconds bounded_secs(std::uint64_t secs) {
    // The cap is 3,153,600,000 s. In nanoseconds that is about 3.15e18, which fits a signed 64-bit
    // count (about 9.22e18).
    return std::chrono::seconds(std::min<std::uint64_t>(secs, 100ull * 365 * 24 * 3600));
}

Database::Impl::Impl(Backend backend, PoolSettings settings, pooling::Opener opener, bool keep_forever)
    : backend_(backend),
      settings_(settings),
      opener_(std::move(opener)),
      keep_forever_(keep_forever),
      workers_(std::max<std::uint32_t>(1, settings.max_connections)) {
    // workers_ applies the same floor to the raw argument, because it is initialised before this
    // body runs. A maximum of 0 with a minimum of 5 becomes 1 and 1.
    settings_.max_connections = std::max<std::uint32_t>(1, settings_.max_connections);
    settings_.min_connections = std::min(settings_.min_connections, settings_.max_connections);
    // Started last, since both loops read the adjusted settings and the members set up before
    // them.
    reaper_ = std::thread([this] { reap_loop(); });
    watchdog_ = std::thread([this] { watch_loop(); });
}

Database::Impl::~Impl() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    reaper_cv_.notify_all();
    reaper_.join();
    // The watchdog must end before workers_ is joined, because its loop takes expired jobs from
    // workers_.
    watchdog_.join();
    workers_.join();
    idle_.clear();
}

tl::expected<Database::Impl::Pooled, DbError> Database::Impl::acquire(Clock::time_point deadline, const std::atomic<bool>* abandoned) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (abandoned && abandoned->load())
            return tl::unexpected(DbError{ErrorKind::Connection, "the caller's execution context is ending", {}});
        if (auto p = take_idle(lock)) return lent(lock, std::move(*p));
        if (open_ < settings_.max_connections) {
            // The slot is claimed before the lock is let go. With a maximum of 4 and 3 open, the
            // first caller raises open_ to 4 and a second one waits instead of opening a fifth.
            ++open_;
            used_ = true;
            lock.unlock();
            auto opened = open_connection(deadline);
            lock.lock();
            if (!opened) {
                // A failed opening gives its slot back and wakes one waiter, which can then try to
                // open a connection itself.
                --open_;
                cv_.notify_one();
                return tl::unexpected(std::move(opened.error()));
            }
            return lent(lock, std::move(*opened));
        }
        // A time-out alone does not fail the call: if a connection or a slot came free at the last
        // moment, the loop goes round once more and tries it.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= settings_.max_connections)
            return tl::unexpected(acquire_timed_out());
    }
}

std::optional<Database::Impl::Pooled> Database::Impl::try_acquire_now() {
    std::unique_lock lock(mutex_);
    if (auto p = take_idle(lock)) return lent(lock, std::move(*p));
    if (open_ >= settings_.max_connections) return std::nullopt;
    ++open_;
    used_ = true;
    lock.unlock();
    // No caller's deadline reaches this path, so the opening gets a fresh acquire time-out.
    auto opened = open_connection(Clock::now() + settings_.acquire_timeout);
    lock.lock();
    if (opened) return lent(lock, std::move(*opened));
    --open_;
    cv_.notify_one();
    return std::nullopt;  // the waiting path reports the failure
}

std::optional<Database::Impl::Pooled> Database::Impl::try_take_idle() {
    std::unique_lock lock(mutex_);
    auto p = take_idle(lock);
    if (!p) return p;
    return lent(lock, std::move(*p));
}

void Database::Impl::discard(Pooled p) {
    std::unique_lock lock(mutex_);
    // Must come before close: in_use_ holds raw pointers, and watch_loop would otherwise reach a
    // destroyed connection.
    returned(p);
    close(lock, std::move(p));
    cv_.notify_one();
}

void Database::Impl::release(Pooled p) {
    // Done before taking the lock, while the connection is still in in_use_ and so still watched.
    // An interrupted one is about to be closed and needs no reset.
    if (!p.connection->interrupted()) p.connection->reset();
    std::unique_lock lock(mutex_);
    returned(p);
    p.last_used = Clock::now();
    bool aged = !keep_forever_ && p.last_used - p.created >= settings_.max_lifetime;
    // interrupted() is asked again because the watchdog may have struck during the reset; once
    // returned() has run under the lock, it no longer sees this connection.
    if (!p.connection->healthy() || p.connection->interrupted() || aged || stopping_) {
        close(lock, std::move(p));
    } else {
        idle_.push_back(std::move(p));
    }
    // Either outcome helps one waiter: an idle connection to take or a free slot to open one in.
    cv_.notify_one();
}

Database::Stats Database::Impl::stats() {
    std::lock_guard lock(mutex_);
    return {open_, static_cast<std::uint32_t>(idle_.size()), opened_};
}

void Database::Impl::wake_waiters() {
    std::lock_guard lock(mutex_);
    // Wakes all of them, since the flag that was set belongs to one particular waiter and
    // notify_one might pick another.
    cv_.notify_all();
}

Database::Impl::Pooled Database::Impl::lent(std::unique_lock<std::mutex>&, Pooled p) {
    // The address stays valid while the owning Pooled is moved about, because the Connection
    // itself stays where it is on the heap.
    in_use_.push_back(p.connection.get());
    return p;
}

void Database::Impl::returned(const Pooled& p) {
    // Cleared so that the next borrower does not inherit this one's deadline.
    p.connection->set_work_deadline(std::nullopt);
    // The order of in_use_ does not matter, so the last pointer fills the gap: removing b from [a,
    // b, c] leaves [a, c].
    auto it = std::find(in_use_.begin(), in_use_.end(), p.connection.get());
    if (it == in_use_.end()) return;
    *it = in_use_.back();
    in_use_.pop_back();
}

std::optional<Database::Impl::Pooled> Database::Impl::take_idle(std::unique_lock<std::mutex>& lock) {
    while (!idle_.empty()) {
        // Taking the most recently added one lets surplus connections at the front sit unused
        // until reap_loop retires them.
        Pooled p = std::move(idle_.back());
        idle_.pop_back();
        if (!keep_forever_ && Clock::now() - p.created >= settings_.max_lifetime) {
            close(lock, std::move(p));
            continue;
        }
        // During the test the connection is in neither list, so no other caller can take it and
        // watch_loop does not time it, but open_ still counts it.
        lock.unlock();
        bool usable = p.connection->test();
        lock.lock();
        if (usable) return p;
        close(lock, std::move(p));
    }
    return std::nullopt;
}

// Call without the lock: it takes mutex_ itself to count a success. The caller must already have
// raised open_, and lowers it again on failure.
tl::expected<Database::Impl::Pooled, DbError> Database::Impl::open_connection(backend::Deadline deadline) {
    auto c = opener_(deadline);
    if (!c) return tl::unexpected(c.error());
    {
        std::lock_guard lock(mutex_);
        ++opened_;
    }
    auto now = Clock::now();
    return Pooled{std::move(*c), now, now, nullptr};
}

void Database::Impl::close(std::unique_lock<std::mutex>& lock, Pooled p) {
    // The slot is free from here on, so another thread may open a connection while this one is
    // still closing. The lock is held again on return, but the lists may have changed.
    --open_;
    lock.unlock();
    p.connection.reset();
    lock.lock();
}

// Closes idle connections past the idle time-out or the lifetime, then opens connections
// up to the minimum size once the pool has been used. A memory database is never
// recycled: it would vanish with its last connection.
void Database::Impl::reap_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        reaper_cv_.wait_for(lock, std::chrono::milliseconds(250));
        if (stopping_ || keep_forever_) continue;
        auto now = Clock::now();
        // Expired connections are gathered here so that their closing happens after the lock is
        // let go; open_ is lowered by hand because close() is not used.
        std::vector<Pooled> expired;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->last_used >= settings_.idle_timeout || now - it->created >= settings_.max_lifetime) {
                expired.push_back(std::move(*it));
                it = idle_.erase(it);
                --open_;
            } else {
                ++it;
            }
        }
        lock.unlock();
        expired.clear();
        lock.lock();
        // Conditions are checked anew after each opening, as the lock was released. With a minimum
        // of 3 and 1 open, two are added.
        while (used_ && !stopping_ && open_ < settings_.min_connections) {
            ++open_;
            lock.unlock();
            auto opened = open_connection(Clock::now() + settings_.acquire_timeout);
            lock.lock();
            if (!opened) {
                --open_;
                quelm_common::log::debug(kTarget, "Could not open a connection for the minimum size: {}", opened.error().display());
                // Leaves the next try to a later pass instead of repeating a failing opening at
                // once.
                break;
            }
            idle_.push_back(std::move(*opened));
            cv_.notify_one();
        }
    }
}

// Keeps the deadlines: interrupts a statement that has run past the statement time-out
// (its connection is closed when it comes back), and fails the work still queued at its
// acquire deadline, which every database thread may be too busy to take. A memory
// database waits for no disk or server: its statements run on.
void Database::Impl::watch_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Shares reaper_cv_ with the other loop, so the destructor's single notify_all ends both
        // waits.
        reaper_cv_.wait_for(lock, kWatchPeriod);
        if (stopping_) break;
        const auto now = Clock::now();
        int interrupted = 0;
        int late = 0;
        if (!keep_forever_) {
            for (Connection* c : in_use_) {
                auto began = c->statement_began();
                // Skips connections with no statement under way, and those already interrupted, so
                // that one statement is not counted again on the next pass.
                if (!began || c->interrupted()) continue;
                if (now - *began >= settings_.statement_timeout) {
                    c->interrupt(settings_.statement_timeout);
                    ++interrupted;
                } else if (auto until = c->work_deadline(); until && now >= *until + kDeadlineGrace) {
                    // With a work deadline 2 s after the statement began, this happens from 2.5 s
                    // on, the grace included. The elapsed time is cut to whole seconds, so 2.7 s
                    // is passed as 2.
                    c->interrupt(std::chrono::duration_cast<std::chrono::seconds>(now - *began));
                    ++late;
                }
            }
        }
        // Logging and expire() run without the lock, since expire() calls into the waiting
        // callers' code.
        lock.unlock();
        if (interrupted > 0)
            quelm_common::log::warn(kTarget, "{} statement(s) had no answer within {} s: their connections are closed", interrupted,
                                    settings_.statement_timeout.count());
        if (late > 0)
            quelm_common::log::warn(kTarget, "{} statement(s) ran past the deadline of their caller's database work: their "
                                    "connections are closed", late);
        for (auto& job : workers_.take_expired(now)) job->expire();
        lock.lock();
    }
}

Backend Database::backend() const { return impl_->backend(); }

Database::Stats Database::stats() const { return impl_->stats(); }

namespace pooling {

void run_on(Database::Impl& impl, Database::Impl::Pooled& p, const Body& body, Until until) {
    // The destructor gives the connection back on a normal end and on an exception alike. It moves
    // from *p, so the caller must not use p afterwards.
    struct Return {
        Database::Impl* impl;
        Database::Impl::Pooled* p;
        ~Return() { impl->release(std::move(*p)); }
    } give_back{&impl, &p};
    p.connection->set_work_deadline(until);
    body(p.connection.get(), nullptr);
}

void acquire_and_run(Database::Impl& impl, const Body& body, Clock::time_point deadline, const std::atomic<bool>* abandoned,
                     Until until) {
    auto p = impl.acquire(deadline, abandoned);
    if (!p) {
        // The error lives in the local p, so the body has to copy what it wants to keep.
        body(nullptr, &p.error());
        return;
    }
    run_on(impl, *p, body, until);
}

Clock::time_point acquire_deadline(const Database::Impl& impl, Until until) {
    const auto deadline = Clock::now() + impl.acquire_timeout();
    // With a 30 s acquire time-out and a work deadline 5 s away, the wait ends after 5 s.
    return until ? std::min(deadline, *until) : deadline;
}

}  // namespace pooling

using pooling::Until;
using pooling::acquire_and_run;
using pooling::acquire_deadline;

struct Database::WorkDeadline {
    explicit WorkDeadline(Clock::duration l) : limit(l) {}
    const Clock::duration limit;
    // Zero means not started. Copies of a handle share this object, so the first of them to ask
    // starts the clock for all.
    std::atomic<Clock::rep> at{0};

    Clock::time_point begin() {
        auto ticks = at.load(std::memory_order_acquire);
        if (ticks == 0) {
            const auto wanted = (Clock::now() + limit).time_since_epoch().count();
            // When two threads start it together, one store wins. If 105 is stored first, the
            // thread wanting 106 fails the exchange, which loads 105 into ticks, and both return
            // the same deadline.
            if (at.compare_exchange_strong(ticks, wanted, std::memory_order_acq_rel)) ticks = wanted;
        }
        return Clock::time_point(Clock::duration(ticks));
    }
};

Database Database::with_deadline(std::chrono::milliseconds limit) const {
    // Built from the pool alone, so a deadline on this handle is not carried over to the new one.
    Database out(impl_);
    out.deadline_ = std::make_shared<WorkDeadline>(limit);
    return out;
}

std::optional<Clock::time_point> Database::work_deadline() const {
    if (!deadline_) return std::nullopt;
    return deadline_->begin();
}

void Database::run_blocking_erased(const Body& body) const {
    // Read once, so that the wait for a connection and the statement are held to the same instant.
    const Until until = work_deadline();
    acquire_and_run(*impl_, body, acquire_deadline(*impl_, until), nullptr, until);
}

tl::expected<Database, DbError> make_database(const std::string& url, const PoolSettings& settings) {
    auto scheme = url_scheme(url);
    if (scheme == "postgres" || scheme == "postgresql") {
        auto options = backend::parse_postgres_url(url);
        if (!options) return tl::unexpected(options.error());
        auto opener = [o = std::move(*options)](backend::Deadline d) { return backend::open_postgres(o, d); };
        return Database(std::make_shared<Database::Impl>(Backend::Postgres, settings, std::move(opener), false));
    }
    if (scheme == "sqlite") {
        auto options = backend::parse_sqlite_url(url);
        if (!options) return tl::unexpected(options.error());
        // Has to be read before options is moved into the opener below. It becomes keep_forever,
        // which turns off recycling and statement interruption and lets bodies run in place.
        bool memory = options->in_memory;
        auto opener = [o = std::move(*options)](backend::Deadline) { return backend::open_sqlite(o); };
        return Database(std::make_shared<Database::Impl>(Backend::Sqlite, settings, std::move(opener), memory));
    }
    return tl::unexpected(DbError{ErrorKind::Configuration,
                                  "The connection string '" + quelm_common::url::mask_password(url) + "' has no supporting driver.", {}});
}

namespace pool {

tl::expected<Database, DbError> establish_connection_with_config(const config::DatabaseConfig& config) {
    namespace log = quelm_common::log;
    log::info(kTarget, "Establishing database connection pool to: {}", quelm_common::url::mask_password(config.url));
    // statement_timeout is not set from the configuration and keeps its default of 30 s.
    PoolSettings settings;
    settings.max_connections = config.max_connections;
    settings.min_connections = config.min_connections;
    settings.acquire_timeout = bounded_secs(config.acquire_timeout_secs);
    settings.idle_timeout = bounded_secs(config.idle_timeout_secs);
    settings.max_lifetime = bounded_secs(config.max_lifetime_secs);
    // These are the configured values, before any adjustment: a max_connections of 0 is logged as
    // 0, while the pool uses 1.
    log::debug(kTarget,
               "Database pool configuration: max_connections={}, min_connections={}, acquire_timeout={}s, "
               "idle_timeout={}s, max_lifetime={}s",
               config.max_connections, config.min_connections, config.acquire_timeout_secs, config.idle_timeout_secs,
               config.max_lifetime_secs);
    return make_database(config.url, settings);
}

}  // namespace pool

}  // namespace quelm_controller::db
