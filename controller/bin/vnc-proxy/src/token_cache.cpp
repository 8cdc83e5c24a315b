/*
 * Keeps the tokens in one map behind a shared mutex, reached by every copy of a handle through the
 * same shared pointer. Lookups lock it shared and leave expired entries in place; inserts and
 * cleanup lock it exclusively, and cleanup alone makes the map smaller. The background task holds
 * its own handle, which keeps the map alive while it runs.
 */
#include "token_cache.hpp"

#include "error.hpp"

#include <quelm/common/log.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace quelm_vnc_proxy {

namespace log = quelm_common::log;

Clock::time_point expiry_after(Clock::time_point now, std::uint64_t ttl_secs) {
    // Comparing with the remaining room first avoids overflow in the addition: with 10 seconds
    // left, a lifetime of 9 gives now + 9, while 10 or more gives the last instant.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (ttl_secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(ttl_secs));
}

TokenCache::TokenCache(Now now) : state_(std::make_shared<State>()) { state_->now = std::move(now); }

void TokenCache::insert(std::string token, TokenCacheEntry entry) const {
    std::unique_lock lock(state_->mutex);
    // A token already present has its entry replaced, expiry included.
    state_->entries.insert_or_assign(std::move(token), std::move(entry));
}

std::optional<TokenCacheEntry> TokenCache::get(const std::string& token) const {
    std::shared_lock lock(state_->mutex);
    log::trace(kTarget, "Looking up VNC token");
    auto it = state_->entries.find(token);
    if (it == state_->entries.end()) return std::nullopt;
    const auto now = state_->now();
    log::trace(kTarget, "Token found, expires_at: {}ns, now: {}ns", it->second.expires_at.time_since_epoch().count(),
               now.time_since_epoch().count());
    // The expiry instant itself is already too late: an entry expiring at 100 is returned at 99
    // and refused at 100.
    if (now < it->second.expires_at) {
        log::trace(kTarget, "Token is valid");
        return it->second;
    }
    log::trace(kTarget, "Token is expired");
    return std::nullopt;
}

void TokenCache::cleanup() const {
    std::unique_lock lock(state_->mutex);
    const auto now = state_->now();
    // Exactly the opposite of the test in get(), so an entry that get() would still return is
    // kept.
    std::erase_if(state_->entries, [now](const auto& item) { return !(item.second.expires_at > now); });
}

std::size_t TokenCache::size() const {
    std::shared_lock lock(state_->mutex);
    return state_->entries.size();
}

void start_cleanup_task(const boost::asio::any_io_executor& executor, TokenCache cache, std::chrono::milliseconds period) {
    // The lambda captures nothing, because the closure is gone once this function returns; its
    // parameters live on in the coroutine's frame.
    auto task = [](TokenCache cache, std::chrono::milliseconds period) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        auto next = Clock::now();
        while (true) {
            cache.cleanup();
            // Stepping from the previous due time rather than from now keeps the time spent in
            // cleanup from delaying later rounds.
            next += period;
            timer.expires_at(next);
            // as_tuple delivers a timer error as a value instead of an exception, so it cannot end
            // the loop.
            co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    };
    boost::asio::co_spawn(executor, task(std::move(cache), period), boost::asio::detached);
}

}  // namespace quelm_vnc_proxy
