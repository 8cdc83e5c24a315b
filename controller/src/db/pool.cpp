#include "db/pool.hpp"

#include "db/backend.hpp"
#include "db/url.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/url.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quelm_controller::db {

namespace {
constexpr std::string_view kTarget = "quelm_controller::db::pool";
using Clock = std::chrono::steady_clock;
// Durations beyond a century are treated as a century, so deadlines never overflow.
std::chrono::seconds bounded(std::uint64_t secs) {
    return std::chrono::seconds(std::min<std::uint64_t>(secs, 100ull * 365 * 24 * 3600));
}
using Opener = std::function<tl::expected<std::unique_ptr<Connection>, DbError>(backend::Deadline)>;
}  // namespace

class Database::Impl {
public:
    Impl(Backend backend, PoolSettings settings, Opener opener, bool keep_forever)
        : backend_(backend),
          settings_(settings),
          opener_(std::move(opener)),
          keep_forever_(keep_forever),
          threads_(std::max<std::uint32_t>(1, settings.max_connections)) {
        settings_.max_connections = std::max<std::uint32_t>(1, settings_.max_connections);
        settings_.min_connections = std::min(settings_.min_connections, settings_.max_connections);
        reaper_ = std::thread([this] { reap_loop(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        reaper_cv_.notify_all();
        reaper_.join();
        threads_.join();
        idle_.clear();
    }

    Backend backend() const { return backend_; }
    boost::asio::thread_pool& threads() { return threads_; }

    struct Pooled {
        std::unique_ptr<Connection> connection;
        Clock::time_point created;
        Clock::time_point last_used;
    };

    // Takes a connection: an idle one that passes its test, else a new one while fewer than
    // the maximum are open, else waits for one to come back. Everything ends by the deadline.
    tl::expected<Pooled, DbError> acquire() {
        auto deadline = Clock::now() + settings_.acquire_timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!idle_.empty()) {
                Pooled p = std::move(idle_.back());
                idle_.pop_back();
                if (!keep_forever_ && Clock::now() - p.created >= settings_.max_lifetime) {
                    close(lock, std::move(p));
                    continue;
                }
                lock.unlock();
                if (p.connection->test()) return p;
                lock.lock();
                close(lock, std::move(p));
            }
            if (open_ < settings_.max_connections) {
                ++open_;
                used_ = true;
                lock.unlock();
                auto opened = open_connection(deadline);
                if (!opened) {
                    lock.lock();
                    --open_;
                    cv_.notify_one();
                }
                return opened;
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
                open_ >= settings_.max_connections)
                return tl::unexpected(DbError{ErrorKind::Timeout, "pool timed out while waiting for an open connection", {}});
        }
    }

    void release(Pooled p) {
        p.connection->reset();
        std::unique_lock lock(mutex_);
        p.last_used = Clock::now();
        bool aged = !keep_forever_ && p.last_used - p.created >= settings_.max_lifetime;
        if (!p.connection->healthy() || aged || stopping_) {
            close(lock, std::move(p));
        } else {
            idle_.push_back(std::move(p));
        }
        cv_.notify_one();
    }

    Stats stats() {
        std::lock_guard lock(mutex_);
        return {open_, static_cast<std::uint32_t>(idle_.size()), opened_};
    }

private:
    tl::expected<Pooled, DbError> open_connection(backend::Deadline deadline) {
        auto c = opener_(deadline);
        if (!c) return tl::unexpected(c.error());
        {
            std::lock_guard lock(mutex_);
            ++opened_;
        }
        auto now = Clock::now();
        return Pooled{std::move(*c), now, now};
    }

    // Called with the lock held; closes outside it.
    void close(std::unique_lock<std::mutex>& lock, Pooled p) {
        --open_;
        lock.unlock();
        p.connection.reset();
        lock.lock();
    }

    // Closes idle connections past the idle time-out or the lifetime, then opens connections
    // up to the minimum size once the pool has been used. A memory database is never
    // recycled: it would vanish with its last connection.
    void reap_loop() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            reaper_cv_.wait_for(lock, std::chrono::milliseconds(250));
            if (stopping_ || keep_forever_) continue;
            auto now = Clock::now();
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
            while (used_ && !stopping_ && open_ < settings_.min_connections) {
                ++open_;
                lock.unlock();
                auto opened = open_connection(Clock::now() + settings_.acquire_timeout);
                lock.lock();
                if (!opened) {
                    --open_;
                    quelm_common::log::debug(kTarget, "Could not open a connection for the minimum size: {}", opened.error().display());
                    break;
                }
                idle_.push_back(std::move(*opened));
                cv_.notify_one();
            }
        }
    }

    Backend backend_;
    PoolSettings settings_;
    Opener opener_;
    bool keep_forever_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable reaper_cv_;
    std::vector<Pooled> idle_;
    std::uint32_t open_ = 0;
    std::uint64_t opened_ = 0;
    bool used_ = false;
    bool stopping_ = false;
    boost::asio::thread_pool threads_;
    std::thread reaper_;
};

Backend Database::backend() const { return impl_->backend(); }

Database::Stats Database::stats() const { return impl_->stats(); }

void Database::run_blocking_erased(const Body& body) const {
    auto p = impl_->acquire();
    if (!p) {
        body(nullptr, &p.error());
        return;
    }
    struct Return {
        Impl* impl;
        Impl::Pooled* p;
        ~Return() { impl->release(std::move(*p)); }
    } give_back{impl_.get(), &*p};
    body(p->connection.get(), nullptr);
}

// The body runs on a database thread; the caller resumes on its own executor. The caller's
// executor counts the wait as outstanding work, so its io_context does not run out of work
// meanwhile. The caller's frame keeps the pool alive: the last reference must never be
// dropped on one of the pool's own threads, which the pool joins when it ends.
boost::asio::awaitable<void> Database::run_erased(Body body) const {
    const Database self = *this;
    auto initiate = [&self, &body](auto handler) {
        auto resume_on = boost::asio::get_associated_executor(handler);
        boost::asio::post(self.impl_->threads(), [&self, &body, handler = std::move(handler),
                                                  work = boost::asio::make_work_guard(resume_on)]() mutable {
            std::exception_ptr failure;
            try {
                self.run_blocking_erased(body);
            } catch (...) {
                failure = std::current_exception();
            }
            // The work is given up only after the hand-back: until then the caller's
            // io_context cannot run out of work and end while this thread still signals it.
            boost::asio::dispatch(work.get_executor(), [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
            work.reset();
        });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(initiate,
                                                                                                          boost::asio::use_awaitable);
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
    PoolSettings settings;
    settings.max_connections = config.max_connections;
    settings.min_connections = config.min_connections;
    settings.acquire_timeout = bounded(config.acquire_timeout_secs);
    settings.idle_timeout = bounded(config.idle_timeout_secs);
    settings.max_lifetime = bounded(config.max_lifetime_secs);
    log::debug(kTarget,
               "Database pool configuration: max_connections={}, min_connections={}, acquire_timeout={}s, "
               "idle_timeout={}s, max_lifetime={}s",
               config.max_connections, config.min_connections, config.acquire_timeout_secs, config.idle_timeout_secs,
               config.max_lifetime_secs);
    auto db = make_database(config.url, settings);
    if (!db) return db;
    log::info(kTarget, "Database connection pool established successfully");
    return db;
}

}  // namespace pool

}  // namespace quelm_controller::db
