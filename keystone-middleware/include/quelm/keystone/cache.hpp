// The token cache: results of token checks kept for `duration_secs` from the start of the
// check that produced them, renewed `refresh_advance_secs` before they go stale while the
// old result is still served, concurrent checks of one token collapsed into one, at most
// `capacity` tokens (the least recently used goes first). Keys are kept only as their
// SHA-256 digests. Failures are never kept.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quelm/common/log.hpp"
#include "quelm/common/uuid.hpp"
#include "quelm/keystone/api/token.hpp"
#include "quelm/keystone/broadcast.hpp"
#include "quelm/keystone/config.hpp"

namespace keystone_middleware::cache {

using Instant = api::token::Instant;
using Digest = std::array<unsigned char, 32>;

Digest key_digest(std::string_view key);
// The standard library has no hash for std::array, so the index needs this one.
struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
};

Instant system_now();
// RFC 3339 in UTC, ending in "Z".
std::string format_instant(Instant at);

inline constexpr std::string_view kTarget = "keystone_middleware::cache";

// `Error` offers `Error::other(text)` (a check that threw) and `Error::recv_error(text)`
// (a waiter whose channel closed without a value).
template <class Item, class Error>
class TokenCache : public std::enable_shared_from_this<TokenCache<Item, Error>> {
public:
    using Result = tl::expected<Item, Error>;
    using Check = boost::asio::awaitable<Result>;
    using MakeCheck = std::function<Check()>;
    using Now = std::function<Instant()>;

    // The only way to make a cache: start_refresh calls shared_from_this, which needs a shared_ptr
    // owner.
    static std::shared_ptr<TokenCache> create(config::CacheConfig config, Now now = &system_now) {
        return std::shared_ptr<TokenCache>(new TokenCache(config, std::move(now)));
    }

    // A copy of the item, or the error of the check that `make_check` makes when a fresh
    // answer is needed.
    boost::asio::awaitable<Result> get_impl(std::string_view key, MakeCheck make_check) {
        namespace log = quelm_common::log;
        auto executor = co_await boost::asio::this_coro::executor;
        const Digest digest = key_digest(key);
        // Taken once, before the check starts, and used both to judge the entry's age and as the
        // stored time of a new result.
        const Instant now = now_();
        // Declared outside the locked block so that the wait happens after the mutex is released.
        std::optional<Receiver> waiting;
        quelm_common::uuid::Uuid waiting_id;
        {
            std::lock_guard lock(mutex_);
            auto found = index_.find(digest);
            if (found == index_.end()) {
                // Makes room before inserting. An evicted entry may still have a check running;
                // its waiters get the result, but nothing is stored.
                if (lru_.size() >= config_.capacity) {
                    index_.erase(lru_.back().first);
                    lru_.pop_back();
                }
                lru_.emplace_front(digest, Entry{State::Updating, std::nullopt,
                                                 start_refresh(digest, now, make_check, executor), now});
                found = index_.emplace(digest, lru_.begin()).first;
            } else {
                // splice moves the node without invalidating iterators, so the one in index_ stays
                // right.
                lru_.splice(lru_.begin(), lru_, found->second);
            }
            Entry& entry = found->second->second;

            const double age = std::chrono::duration<double>(now - entry.stored_at).count();
            const auto d = static_cast<double>(config_.duration_secs);
            const auto a = static_cast<double>(config_.refresh_advance_secs);
            // With a duration of 300 and an advance of 60, ages 0 to 300 are current and those
            // above 240 are also due. A negative age, after the clock was set back, counts as
            // expired.
            const bool current = age >= 0 && age <= d;
            // An advance equal to or above the duration turns early renewal off; otherwise a
            // result could be due from the moment it was stored.
            const bool due = current && config_.duration_secs > config_.refresh_advance_secs && age > d - a;
            if (due) log::trace(kTarget, "Refresh is needed");
            if (!current) log::trace(kTarget, "Token expired");

            switch (entry.state) {
                // There is no item yet, whether the entry was just made or another caller's check
                // is still running, so the caller waits.
                case State::Updating: log::trace(kTarget, "Returning new token"); break;
                // A check is already running, so none is started: the old item is served while it
                // is current, and after that the caller waits.
                case State::Refreshing:
                    if (current) {
                        log::trace(kTarget, "Returning cached token");
                        co_return *entry.item;
                    }
                    log::trace(kTarget, "Returning new token");
                    break;
                case State::Ready:
                    if (current && !due) {
                        log::trace(kTarget, "Returning cached token");
                        co_return *entry.item;
                    }
                    if (current) {
                        if (log::enabled(log::Level::Debug, kTarget))
                            log::debug(kTarget, "Refreshing token in advance {} {}", format_instant(now),
                                       format_instant(entry.stored_at));
                    } else {
                        log::trace(kTarget, "Refreshing stale token");
                    }
                    // Update and state change together under the lock, so the next caller sees
                    // Refreshing and does not start a second check. A caller whose item is still
                    // current leaves with it; with a stale one it goes on to wait.
                    entry.update = start_refresh(digest, now, make_check, executor);
                    entry.state = State::Refreshing;
                    if (current) co_return *entry.item;
                    break;
            }
            // Copied under the lock, because the finishing task resets entry.update.
            waiting = entry.update->receiver;
            waiting_id = entry.update->id;
        }
        log::trace(kTarget, "Waiting for token update");
        auto received = co_await waiting->recv();
        if (received) co_return std::move(*received);
        // The channel closes without a value when the refresh task is destroyed before it sends.
        // Left in place, the entry would send later callers to the same closed channel.
        forget(digest, waiting_id);
        co_return tl::unexpected(Error::recv_error(broadcast::kClosedText));
    }

    // Includes entries whose first check is still running.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return lru_.size();
    }

private:
    using Channel = broadcast::Channel<Result>;
    using Receiver = typename Channel::Receiver;
    using Sender = typename Channel::Sender;

    // An entry starts as Updating, becomes Ready on success, and then alternates between
    // Refreshing and Ready. A failed check removes it from either waiting state.
    enum class State { Updating, Refreshing, Ready };
    struct Update {
        Receiver receiver;
        // Tells this update from a later one for the same digest, made after the entry was evicted
        // or removed and added again.
        quelm_common::uuid::Uuid id;
    };
    struct Entry {
        State state;
        std::optional<Item> item;     // Refreshing and Ready
        std::optional<Update> update; // Updating and Refreshing
        // Unchanged while Refreshing, so the old item keeps ageing until a new result replaces it.
        Instant stored_at;
    };
    using Lru = std::list<std::pair<Digest, Entry>>;  // most recently used first

    TokenCache(config::CacheConfig config, Now now) : config_(config), now_(std::move(now)) {
        index_.reserve(config_.capacity);
    }

    // Under the lock. The task starts on the executor only after the lock is released.
    Update start_refresh(const Digest& digest, Instant now, const MakeCheck& make_check,
                         const boost::asio::any_io_executor& executor) {
        auto id = quelm_common::uuid::Uuid::new_v4();
        auto channel = Channel::make();
        // make_check is called with the mutex held, so it must not call back into this cache. The
        // awaitable it returns does not run until refresh awaits it.
        Check check = make_check();
        // Detached, so the check does not depend on the caller that started it still waiting; the
        // shared pointer keeps the cache alive meanwhile.
        boost::asio::co_spawn(executor,
                              refresh(this->shared_from_this(), digest, std::move(channel.first), std::move(check), id, now),
                              boost::asio::detached);
        return Update{std::move(channel.second), id};
    }

    static boost::asio::awaitable<void> refresh(std::shared_ptr<TokenCache> self, Digest digest, Sender sender,
                                                Check check, quelm_common::uuid::Uuid id, Instant now) {
        namespace log = quelm_common::log;
        auto executor = co_await boost::asio::this_coro::executor;
        // co_spawn may enter the coroutine inline, on the thread that holds mutex_ in get_impl.
        // Posting ends that inline run, so the lock below is not requested by a thread that
        // already has it.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        std::optional<Result> result;
        try {
            result.emplace(co_await std::move(check));
        } catch (const std::exception& e) {
            // A check that throws becomes an ordinary error, so the entry is still removed and the
            // waiters still get an answer.
            result.emplace(tl::unexpected(Error::other(e.what())));
        } catch (...) {
            result.emplace(tl::unexpected(Error::other("unknown exception")));
        }
        std::lock_guard lock(self->mutex_);
        auto found = self->index_.find(digest);
        if (found != self->index_.end()) {
            self->lru_.splice(self->lru_.begin(), self->lru_, found->second);
            Entry& entry = found->second->second;
            // Only the update this entry waits on may change it. If the entry was evicted and
            // added again meanwhile, the ids differ and the newer check is left to finish.
            if (entry.update && entry.update->id == id) {
                if (*result) {
                    log::trace(kTarget, "Updating token");
                    // The start of the check, not its end: with a duration of 300, a check that
                    // took 2 seconds leaves 298.
                    entry.stored_at = now;
                    entry.state = State::Ready;
                    // Copied, because the result itself is moved to the waiters below.
                    entry.item = **result;
                    entry.update.reset();
                } else {
                    log::trace(kTarget, "Removing token from cache");
                    // A failed early renewal also drops the old item, even if it was still
                    // current, so the next call starts a new check. The list node goes first, as
                    // its iterator is stored in the index entry.
                    self->lru_.erase(found->second);
                    self->index_.erase(found);
                }
            }
        }
        log::trace(kTarget, "Notifying subscribers");
        // Sent after the entry is settled, so a woken caller that asks again finds the new state.
        sender.send(std::move(*result));
    }

    // A waiter found its channel closed: the entry still waiting on that update goes.
    void forget(const Digest& digest, const quelm_common::uuid::Uuid& id) {
        std::lock_guard lock(mutex_);
        auto found = index_.find(digest);
        if (found == index_.end()) return;
        const Entry& entry = found->second->second;
        // Several waiters may see the same closed channel. After the first removes the entry a new
        // check may have taken its place, and the id keeps that one.
        if (!entry.update || entry.update->id != id) return;
        lru_.erase(found->second);
        index_.erase(found);
    }

    const config::CacheConfig config_;
    const Now now_;
    // Guards lru_ and index_, which hold the same digests whenever it is free.
    mutable std::mutex mutex_;
    Lru lru_;
    std::unordered_map<Digest, typename Lru::iterator, DigestHash> index_;
};

}  // namespace keystone_middleware::cache
