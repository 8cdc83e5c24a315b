// The console tokens: a process-wide map from token text to what the token opens, valid
// until a monotonic expiry instant.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace quelm_vnc_proxy {

using Clock = std::chrono::steady_clock;

struct TokenCacheEntry {
    std::string node_id;
    std::string ve_id;
    std::string ws_base_url;
    Clock::time_point expires_at;
};

// `now` plus `ttl_secs` seconds, or the clock's last instant when that lies beyond it.
Clock::time_point expiry_after(Clock::time_point now, std::uint64_t ttl_secs);

// A cheap handle; every copy shares one map.
class TokenCache {
public:
    using Now = std::function<Clock::time_point()>;
    // `now` reads the monotonic clock (tests give their own).
    explicit TokenCache(Now now = &Clock::now);

    void insert(std::string token, TokenCacheEntry entry) const;
    // A copy of the entry while the clock reads earlier than its expiry; never removes it.
    std::optional<TokenCacheEntry> get(const std::string& token) const;
    // Removes every entry whose expiry has come.
    void cleanup() const;

    Clock::time_point now() const { return state_->now(); }
    std::size_t size() const;

private:
    struct State {
        Now now;
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, TokenCacheEntry> entries;
    };
    std::shared_ptr<State> state_;
};

// Runs `cache.cleanup()` at once and then every `period` (60 seconds), for ever.
void start_cleanup_task(const boost::asio::any_io_executor& executor, TokenCache cache,
                        std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace quelm_vnc_proxy
