// The database threads: a queue of move-only jobs served by a fixed set of threads, each job
// with the deadline by which it must have been taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace quelm_controller::db::pooling {

using Clock = std::chrono::steady_clock;

// How long a database thread that has just finished its work keeps looking for the next
// before it parks. Back-to-back statements then find a thread awake and pay no wake-up;
// only one thread spins at a time, so an idle pool costs nothing after this. A process
// confined to one CPU never spins: the spinner would only keep the caller from running
// (spinning by yielding the CPU saves one caller a wake-up per statement, but measured
// slower for a server pinned to one CPU under load).
constexpr auto kSpin = std::chrono::microseconds(50);

inline bool may_spin() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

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

}  // namespace quelm_controller::db::pooling
