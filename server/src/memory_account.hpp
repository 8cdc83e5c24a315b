// The memory the server holds for requests: every head being read, every body being received
// and every body until its handler has finished is charged, by the bytes held, to its
// connection and to the process, each with its bound.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

namespace quelm_server::detail {

// Where a charge would pass a bound.
enum class Refusal { none, connection, process };

// The bytes held over all connections.
class ProcessAccount {
public:
    explicit ProcessAccount(std::size_t bound) : bound_(bound) {}

    bool take(std::size_t n) {
        std::size_t held = held_.load(std::memory_order_relaxed);
        do {
            if (n > bound_ - std::min(held, bound_)) return false;
        } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    bool full() const { return held() >= bound_; }

private:
    const std::size_t bound_;
    std::atomic<std::size_t> held_{0};
};

// The bytes one connection holds; used by the connection's own code only, one thread at a time.
class ConnectionAccount {
public:
    ConnectionAccount(ProcessAccount& process, std::size_t bound) : process_(&process), bound_(bound) {}
    ConnectionAccount(const ConnectionAccount&) = delete;
    ConnectionAccount& operator=(const ConnectionAccount&) = delete;

    Refusal take(std::size_t n) {
        if (n > bound_ - std::min(held_, bound_)) return Refusal::connection;
        if (!process_->take(n)) return Refusal::process;
        held_ += n;
        return Refusal::none;
    }
    void give(std::size_t n) {
        held_ -= n;
        process_->give(n);
    }
    // No new request is taken on while either bound is reached.
    Refusal full() const {
        if (held_ >= bound_) return Refusal::connection;
        return process_->full() ? Refusal::process : Refusal::none;
    }

private:
    ProcessAccount* process_;
    const std::size_t bound_;
    std::size_t held_ = 0;
};

// What one holding (a head, a body, a buffer) has charged; given back when it ends. The
// account must outlive it.
class Charge {
public:
    explicit Charge(ConnectionAccount& account) : account_(&account) {}
    Charge(Charge&& other) noexcept : account_(other.account_), bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge&&) = delete;
    ~Charge() { reset(); }

    std::size_t bytes() const { return bytes_; }
    // Raises the charge to `total` bytes; past a bound nothing changes.
    Refusal cover(std::size_t total) {
        if (total <= bytes_) return Refusal::none;
        const Refusal refused = account_->take(total - bytes_);
        if (refused == Refusal::none) bytes_ = total;
        return refused;
    }
    // Gives back what is charged past `total` bytes.
    void lower_to(std::size_t total) {
        if (total < bytes_) account_->give(bytes_ - std::exchange(bytes_, total));
    }
    Refusal add(std::size_t n) { return cover(bytes_ + n); }
    void reset() {
        if (bytes_ > 0) account_->give(std::exchange(bytes_, 0));
    }

private:
    ConnectionAccount* account_;
    std::size_t bytes_ = 0;
};

}  // namespace quelm_server::detail
