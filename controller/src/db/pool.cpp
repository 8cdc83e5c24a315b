#include "db/pool.hpp"

#include "db/backend.hpp"
#include "db/url.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/url.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sched.h>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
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

// How long a database thread that has just finished its work keeps looking for the next
// before it parks. Back-to-back statements then find a thread awake and pay no wake-up;
// only one thread spins at a time, so an idle pool costs nothing after this. A process
// confined to one CPU never spins: the spinner would only keep the caller from running
// (spinning by yielding the CPU saves one caller a wake-up per statement, but measured
// slower for a server pinned to one CPU under load).
constexpr auto kSpin = std::chrono::microseconds(50);

bool may_spin() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The database threads: a queue of move-only jobs served by a fixed set of threads.
class Workers {
public:
    class Job {
    public:
        explicit Job(Clock::time_point deadline) : deadline_(deadline) {}
        virtual ~Job() = default;
        virtual void run() = 0;
        // Instead of `run`, for a job still queued at its deadline.
        virtual void expire() = 0;
        Clock::time_point deadline() const { return deadline_; }

    private:
        const Clock::time_point deadline_;
    };

    explicit Workers(std::uint32_t count) : spin_(may_spin()) {
        for (std::uint32_t i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~Workers() { join(); }

    void submit(std::unique_ptr<Job> job) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            queued_.fetch_add(1, std::memory_order_release);
            wake = sleepers_ > 0 && !spinning_.load(std::memory_order_acquire);
        }
        if (wake) cv_.notify_one();
    }

    // Takes the queued jobs whose deadline has come.
    std::vector<std::unique_ptr<Job>> take_expired(Clock::time_point now) {
        std::vector<std::unique_ptr<Job>> expired;
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if ((*it)->deadline() <= now) {
                expired.push_back(std::move(*it));
                it = jobs_.erase(it);
                queued_.fetch_sub(1, std::memory_order_relaxed);
            } else {
                ++it;
            }
        }
        return expired;
    }

    // Runs what is queued, then ends the threads.
    void join() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

private:
    std::unique_ptr<Job> take_locked() {
        if (jobs_.empty()) return nullptr;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        return job;
    }

    // Spins for a moment when no other thread does, looking for a job.
    std::unique_ptr<Job> spin_for_job() {
        bool expected = false;
        if (!spin_ || !spinning_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return nullptr;
        std::unique_ptr<Job> job;
        const auto until = Clock::now() + kSpin;
        for (int i = 0; !job; ++i) {
            // A submitter still holding the lock is left alone: sleeping on it would cost
            // the two system calls the spin is there to save.
            if (queued_.load(std::memory_order_acquire) > 0 && mutex_.try_lock()) {
                std::lock_guard lock(mutex_, std::adopt_lock);
                job = take_locked();
            }
            if (job || ((i & 63) == 63 && Clock::now() >= until)) break;
            cpu_relax();
        }
        spinning_.store(false, std::memory_order_release);
        return job;
    }

    void serve() {
        for (;;) {
            std::unique_ptr<Job> job = spin_for_job();
            if (!job) {
                std::unique_lock lock(mutex_);
                ++sleepers_;
                cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
                --sleepers_;
                job = take_locked();
                if (!job) return;  // stopping with nothing left
            }
            job->run();
        }
    }

    const bool spin_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> spinning_{false};
    std::uint32_t sleepers_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class Watch;

// The watches made on one execution context, for as long as it lives.
struct WatchRegistry {
    std::mutex mutex;
    bool alive = true;
    std::unordered_set<Watch*> watches;
};

// Ends the watches of its execution context when the context ends: a descriptor must not
// outlive the reactor it is registered with.
class WatchService : public boost::asio::execution_context::service {
public:
    using key_type = WatchService;
    static inline boost::asio::execution_context::id id;
    explicit WatchService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), registry(std::make_shared<WatchRegistry>()) {}
    void shutdown() override;
    const std::shared_ptr<WatchRegistry> registry;
};

// A connection's socket as a descriptor on the caller's reactor, kept with the connection and
// made again only when a caller on another execution context uses it. It only watches: the
// socket belongs to the connection, which closes it.
class Watch {
public:
    using Descriptor = boost::asio::posix::stream_descriptor;
    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { drop(); }

    // The descriptor for `fd` on the context of `executor` (an I/O thread's own).
    tl::expected<Descriptor*, DbError> on(const boost::asio::any_io_executor& executor, int fd) {
        // Asked at every wait of a statement: the kept descriptor is found without the
        // service lookup, which locks the context's registry. A context that ended has ended
        // its descriptors, so a kept one belongs to the live context at that address.
        auto& context = boost::asio::query(executor, boost::asio::execution::context);
        if (descriptor_ && context_ == &context && fd_ == fd) return descriptor_.get();
        auto& service = boost::asio::use_service<WatchService>(context);
        drop();
        boost::system::error_code ec;
        auto descriptor = std::make_unique<Descriptor>(executor);
        descriptor->assign(fd, ec);
        if (ec) return tl::unexpected(DbError{ErrorKind::Connection, "cannot watch the connection's socket: " + ec.message(), {}});
        std::lock_guard lock(service.registry->mutex);
        registry_ = service.registry;
        registry_->watches.insert(this);
        descriptor_ = std::move(descriptor);
        context_ = &context;
        fd_ = fd;
        return descriptor_.get();
    }

    // With the registry's lock held.
    void end_locked() {
        if (!descriptor_) return;
        (void)descriptor_->release();
        descriptor_.reset();
    }

private:
    void drop() {
        if (!registry_) return;
        std::lock_guard lock(registry_->mutex);
        if (registry_->alive) {
            end_locked();
            registry_->watches.erase(this);
        }
        registry_.reset();
    }

    std::shared_ptr<WatchRegistry> registry_;
    std::unique_ptr<Descriptor> descriptor_;
    const boost::asio::execution_context* context_ = nullptr;
    int fd_ = -1;
};

void WatchService::shutdown() {
    std::lock_guard lock(registry->mutex);
    registry->alive = false;
    for (Watch* w : registry->watches) w->end_locked();
    registry->watches.clear();
}

}  // namespace

class Database::Impl {
public:
    Impl(Backend backend, PoolSettings settings, Opener opener, bool keep_forever)
        : backend_(backend),
          settings_(settings),
          opener_(std::move(opener)),
          keep_forever_(keep_forever),
          workers_(std::max<std::uint32_t>(1, settings.max_connections)) {
        settings_.max_connections = std::max<std::uint32_t>(1, settings_.max_connections);
        settings_.min_connections = std::min(settings_.min_connections, settings_.max_connections);
        reaper_ = std::thread([this] { reap_loop(); });
        watchdog_ = std::thread([this] { watch_loop(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        reaper_cv_.notify_all();
        reaper_.join();
        watchdog_.join();
        workers_.join();
        idle_.clear();
    }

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
    tl::expected<Pooled, DbError> acquire(Clock::time_point deadline, const std::atomic<bool>* abandoned = nullptr) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (abandoned && abandoned->load())
                return tl::unexpected(DbError{ErrorKind::Connection, "the caller's execution context is ending", {}});
            if (auto p = take_idle(lock)) return lent(lock, std::move(*p));
            if (open_ < settings_.max_connections) {
                ++open_;
                used_ = true;
                lock.unlock();
                auto opened = open_connection(deadline);
                lock.lock();
                if (!opened) {
                    --open_;
                    cv_.notify_one();
                    return tl::unexpected(std::move(opened.error()));
                }
                return lent(lock, std::move(*opened));
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
                open_ >= settings_.max_connections)
                return tl::unexpected(acquire_timed_out());
        }
    }

    static DbError acquire_timed_out() {
        return DbError{ErrorKind::Timeout, "pool timed out while waiting for an open connection", {}};
    }

    // A connection that can be had without waiting: an idle one, or a new one while fewer
    // than the maximum are open. Only for a memory database, whose opening does no I/O.
    std::optional<Pooled> try_acquire_now() {
        std::unique_lock lock(mutex_);
        if (auto p = take_idle(lock)) return lent(lock, std::move(*p));
        if (open_ >= settings_.max_connections) return std::nullopt;
        ++open_;
        used_ = true;
        lock.unlock();
        auto opened = open_connection(Clock::now() + settings_.acquire_timeout);
        lock.lock();
        if (opened) return lent(lock, std::move(*opened));
        --open_;
        cv_.notify_one();
        return std::nullopt;  // the waiting path reports the failure
    }

    // An idle connection that passes its test, or none; never opens one (an opening blocks).
    std::optional<Pooled> try_take_idle() {
        std::unique_lock lock(mutex_);
        auto p = take_idle(lock);
        if (!p) return p;
        return lent(lock, std::move(*p));
    }

    // Closes a connection that must not be handed out again.
    void discard(Pooled p) {
        std::unique_lock lock(mutex_);
        returned(p);
        close(lock, std::move(p));
        cv_.notify_one();
    }

    void release(Pooled p) {
        if (!p.connection->interrupted()) p.connection->reset();
        std::unique_lock lock(mutex_);
        returned(p);
        p.last_used = Clock::now();
        bool aged = !keep_forever_ && p.last_used - p.created >= settings_.max_lifetime;
        if (!p.connection->healthy() || p.connection->interrupted() || aged || stopping_) {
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

    // Has every caller waiting in `acquire` look at its `abandoned` flag again.
    void wake_waiters() {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }

private:
    // With the lock held: the connection is in a caller's hands from here on, where the
    // statement deadline watches it, until `returned`.
    Pooled lent(std::unique_lock<std::mutex>&, Pooled p) {
        in_use_.push_back(p.connection.get());
        return p;
    }
    void returned(const Pooled& p) {
        p.connection->set_work_deadline(std::nullopt);
        auto it = std::find(in_use_.begin(), in_use_.end(), p.connection.get());
        if (it == in_use_.end()) return;
        *it = in_use_.back();
        in_use_.pop_back();
    }

    // With the lock held; tests outside it. Connections past their lifetime or failing the
    // test are closed on the way.
    std::optional<Pooled> take_idle(std::unique_lock<std::mutex>& lock) {
        while (!idle_.empty()) {
            Pooled p = std::move(idle_.back());
            idle_.pop_back();
            if (!keep_forever_ && Clock::now() - p.created >= settings_.max_lifetime) {
                close(lock, std::move(p));
                continue;
            }
            lock.unlock();
            bool usable = p.connection->test();
            lock.lock();
            if (usable) return p;
            close(lock, std::move(p));
        }
        return std::nullopt;
    }

    tl::expected<Pooled, DbError> open_connection(backend::Deadline deadline) {
        auto c = opener_(deadline);
        if (!c) return tl::unexpected(c.error());
        {
            std::lock_guard lock(mutex_);
            ++opened_;
        }
        auto now = Clock::now();
        return Pooled{std::move(*c), now, now, nullptr};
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

    // Keeps the deadlines: interrupts a statement that has run past the statement time-out
    // (its connection is closed when it comes back), and fails the work still queued at its
    // acquire deadline, which every database thread may be too busy to take. A memory
    // database waits for no disk or server: its statements run on.
    void watch_loop() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            reaper_cv_.wait_for(lock, kWatchPeriod);
            if (stopping_) break;
            const auto now = Clock::now();
            int interrupted = 0;
            int late = 0;
            if (!keep_forever_) {
                for (Connection* c : in_use_) {
                    auto began = c->statement_began();
                    if (!began || c->interrupted()) continue;
                    if (now - *began >= settings_.statement_timeout) {
                        c->interrupt(settings_.statement_timeout);
                        ++interrupted;
                    } else if (auto until = c->work_deadline(); until && now >= *until + kDeadlineGrace) {
                        c->interrupt(std::chrono::duration_cast<std::chrono::seconds>(now - *began));
                        ++late;
                    }
                }
            }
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

    static constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
    // A statement whose own waits end by its work deadline (SQLite's) fails by itself at it;
    // only one still under way a moment later is interrupted.
    static constexpr auto kDeadlineGrace = std::chrono::milliseconds(500);

    Backend backend_;
    PoolSettings settings_;
    Opener opener_;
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

Backend Database::backend() const { return impl_->backend(); }

Database::Stats Database::stats() const { return impl_->stats(); }

namespace {

using Body = std::function<void(Connection*, const DbError*)>;

using Until = std::optional<Clock::time_point>;

// Runs the body on a taken connection, under the caller's work deadline, and gives the
// connection back, also when it throws.
void run_on(Database::Impl& impl, Database::Impl::Pooled& p, const Body& body, Until until) {
    struct Return {
        Database::Impl* impl;
        Database::Impl::Pooled* p;
        ~Return() { impl->release(std::move(*p)); }
    } give_back{&impl, &p};
    p.connection->set_work_deadline(until);
    body(p.connection.get(), nullptr);
}

// Takes a connection by the deadline and runs the body on it, or gives the body the pool's error.
void acquire_and_run(Database::Impl& impl, const Body& body, Clock::time_point deadline, const std::atomic<bool>* abandoned,
                     Until until) {
    auto p = impl.acquire(deadline, abandoned);
    if (!p) {
        body(nullptr, &p.error());
        return;
    }
    run_on(impl, *p, body, until);
}

// The acquire deadline of work asked for now: the acquire time-out, within the work deadline.
Clock::time_point acquire_deadline(const Database::Impl& impl, Until until) {
    const auto deadline = Clock::now() + impl.acquire_timeout();
    return until ? std::min(deadline, *until) : deadline;
}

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

struct Database::WorkDeadline {
    explicit WorkDeadline(Clock::duration l) : limit(l) {}
    const Clock::duration limit;
    std::atomic<Clock::rep> at{0};

    Clock::time_point begin() {
        auto ticks = at.load(std::memory_order_acquire);
        if (ticks == 0) {
            const auto wanted = (Clock::now() + limit).time_since_epoch().count();
            if (at.compare_exchange_strong(ticks, wanted, std::memory_order_acq_rel)) ticks = wanted;
        }
        return Clock::time_point(Clock::duration(ticks));
    }
};

Database Database::with_deadline(std::chrono::milliseconds limit) const {
    Database out(impl_);
    out.deadline_ = std::make_shared<WorkDeadline>(limit);
    return out;
}

std::optional<Clock::time_point> Database::work_deadline() const {
    if (!deadline_) return std::nullopt;
    return deadline_->begin();
}

void Database::run_blocking_erased(const Body& body) const {
    const Until until = work_deadline();
    acquire_and_run(*impl_, body, acquire_deadline(*impl_, until), nullptr, until);
}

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

namespace {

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
        if (ec) co_return tl::unexpected(DbError{ErrorKind::Connection, "waiting for the server failed: " + ec.message(), {}});
    }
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
            taken.over();
        }
    }
    auto work = [&](Connection& c) { return c.query(sql, params); };
    co_return co_await run(work);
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
    return make_database(config.url, settings);
}

}  // namespace pool

}  // namespace quelm_controller::db
