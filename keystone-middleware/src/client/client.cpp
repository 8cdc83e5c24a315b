/*
 * Checks callers' tokens against Keystone with a service token that the client obtains and renews
 * itself. validate_token goes through the cache when there is one and ends in
 * validate_token_with_keystone, which copies the connection from slot_ and calls authenticate when
 * the service token is missing or refused. Concurrent calls to authenticate share one run, the
 * flight, which keeps the current token or swaps in a new client and token together. flight_mutex_
 * guards the flight and slot_mutex_ the connection; where both are held, flight_mutex_ is taken
 * first.
 */
#include "quelm/keystone/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include "quelm/common/log.hpp"
#include "quelm/keystone/api/create_token.hpp"

namespace keystone_middleware::client {

namespace asio = boost::asio;
namespace log = quelm_common::log;
using quelm_common::secret::SecretString;
using Clock = quelm_http_client::Clock;

namespace {

constexpr std::string_view kTarget = "keystone_middleware::client";

// The limit as a duration; none when it does not fit the clock.
std::optional<std::chrono::nanoseconds> limit_of(const config::Duration& d) {
    // The bound is half of what 64-bit nanoseconds can hold, 4611686018 seconds or about 146
    // years, which leaves room to add the nanoseconds without overflow. A longer timeout counts as
    // no limit.
    constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 / 2);
    if (d.secs > max_secs) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(d.secs)) + std::chrono::nanoseconds(d.nanos);
}

// No limit gives no deadline. A limit of zero gives the present moment, a deadline that has
// already arrived.
api::check_token::Deadline deadline_after(const std::optional<std::chrono::nanoseconds>& limit) {
    if (!limit) return std::nullopt;
    const auto now = Clock::now();
    // Compared with the room left on the clock before adding, since the sum itself could overflow.
    if (*limit > Clock::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(*limit);
}

}  // namespace

tl::expected<quelm_http_client::Client, KeystoneError> client_from_config(const config::ConnectionConfig& connection) {
    quelm_http_client::Settings settings;
    if (connection.certificates)
        for (const auto& cert : *connection.certificates) settings.extra_root_certificates_der.push_back(cert.der);
    settings.verify = connection.verify;
    settings.https_only = connection.require_https;
    auto built = quelm_http_client::Client::build(std::move(settings));
    if (!built) return tl::unexpected(KeystoneError::sdk_error("Failed to build client: " + built.error().text));
    return std::move(*built);
}

tl::expected<quelm_common::url::Url, KeystoneError> token_endpoint(const std::string& auth_url) {
    auto url = quelm_common::url::Url::parse(auth_url);
    // A URL with an opaque path, such as a mailto one, has no path to which the token route could
    // be appended.
    if (!url || url->has_opaque_path())
        return tl::unexpected(KeystoneError::sdk_error("Invalid base url in config: Can't be a base"));
    std::string text = url->as_string();
    // Query and fragment are dropped and one trailing slash is removed before the route is added:
    // a base ending in /v3/?x=1#top ends in /v3/auth/tokens?nocatalog.
    if (auto hash = text.find('#'); hash != std::string::npos) text.resize(hash);
    if (auto question = text.find('?'); question != std::string::npos) text.resize(question);
    if (!text.empty() && text.back() == '/') text.pop_back();
    text += "/auth/tokens?nocatalog";
    auto endpoint = quelm_common::url::Url::parse(text);
    if (!endpoint) return tl::unexpected(KeystoneError::sdk_error("Invalid base url in config: Can't be a base"));
    return std::move(*endpoint);
}

// limit_ is computed from the member connection_, as the parameter has been moved from by then, so
// connection_ must be declared before limit_ in the class. The slot starts without a service
// token, which makes the first check or reauthentication sign in.
KeystoneClient::KeystoneClient(config::auth::KeystoneConfig keystone, quelm_common::url::Url endpoint,
                               config::ConnectionConfig connection, std::shared_ptr<TokenCache> cache,
                               quelm_http_client::Client http)
    : keystone_(std::move(keystone)),
      endpoint_(std::move(endpoint)),
      connection_(std::move(connection)),
      cache_(std::move(cache)),
      limit_(limit_of(connection_.timeout)),
      slot_{std::move(http), std::nullopt} {}

tl::expected<std::shared_ptr<KeystoneClient>, KeystoneError> KeystoneClient::try_new(
    config::auth::KeystoneConfig keystone, std::optional<config::CacheConfig> cache,
    config::ConnectionConfig connection) {
    auto endpoint = token_endpoint(keystone.auth_url);
    if (!endpoint) return tl::unexpected(std::move(endpoint.error()));
    auto http = client_from_config(connection);
    if (!http) return tl::unexpected(std::move(http.error()));
    // Without cache settings the pointer stays null, and validate_token then asks Keystone
    // directly on every call.
    std::shared_ptr<TokenCache> token_cache = cache ? TokenCache::create(*cache) : nullptr;
    return std::make_shared<KeystoneClient>(std::move(keystone), std::move(*endpoint), std::move(connection),
                                            std::move(token_cache), std::move(*http));
}

// A timeout of zero is passed on here as a deadline of now, whereas service_deadline treats zero
// as no limit.
api::check_token::Deadline KeystoneClient::user_check_deadline() const { return deadline_after(limit_); }

api::check_token::Deadline KeystoneClient::service_deadline() const {
    if (!limit_ || limit_->count() == 0) return std::nullopt;
    return deadline_after(limit_);
}

// Client and token are copied under one lock so that they belong together. Callers then send
// requests on their copy without holding the lock across a suspension.
KeystoneClient::Connection KeystoneClient::connection_copy() const {
    std::lock_guard lock(slot_mutex_);
    return slot_;
}

std::shared_ptr<KeystoneClient> KeystoneClient::with_reauthentication(std::shared_ptr<KeystoneClient> client,
                                                                      const asio::any_io_executor& executor,
                                                                      std::chrono::milliseconds period) {
    // The loop holds the client weakly, so it does not keep it alive; once the last owner is gone,
    // the next tick ends the loop.
    std::weak_ptr<KeystoneClient> weak = client;
    asio::co_spawn(
        executor,
        [weak, period]() -> asio::awaitable<void> {
            auto loop_executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(loop_executor);
            const auto start = std::chrono::steady_clock::now();
            // Two runs at once, then one per period counted from the start; a run that took
            // longer than a period is followed by the next at once.
            for (std::uint64_t tick = 0;; ++tick) {
                if (tick >= 2) {
                    // With a period of 60 seconds, ticks 0 and 1 run without a wait, tick 2 is due
                    // at 60 and tick 3 at 120. If tick 2 finishes at 150, the wait for tick 3 ends
                    // at once.
                    timer.expires_at(start + period * static_cast<std::int64_t>(tick - 1));
                    boost::system::error_code ec;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
                // Declared inside the loop body so that ownership is given up before the next
                // wait.
                auto strong = weak.lock();
                if (!strong) co_return;
                // An exception leaving the coroutine would end the loop, so it is logged and the
                // next tick tries again.
                try {
                    auto done = co_await strong->authenticate();
                    if (!done)
                        log::warn(kTarget, "Failed to update Keystone client during reauthentication: {}",
                                  done.error().display());
                } catch (const std::exception& e) {
                    log::warn(kTarget, "Failed to update Keystone client during reauthentication: {}", e.what());
                }
            }
        },
        asio::detached);
    return client;
}

asio::awaitable<tl::expected<void, KeystoneError>> KeystoneClient::authenticate() const {
    co_return co_await authenticate(nullptr);
}

// Joins the run in progress or starts one, then waits for its result. rejected is the service
// token that Keystone refused to the caller, or null when the caller had none to report.
asio::awaitable<tl::expected<void, KeystoneError>> KeystoneClient::authenticate(const SecretString* rejected) const {
    std::optional<AuthChannel::Receiver> outcome;
    auto executor = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(flight_mutex_);
        bool current_rejected = false;
        if (rejected) {
            std::lock_guard slot(slot_mutex_);
            // The refusal matters only if it concerns the token still in the slot. If another run
            // has replaced that token meanwhile, the caller's complaint is about an old one and
            // must not discard the new.
            current_rejected = slot_.service_token && *slot_.service_token == *rejected;
        }
        if (flight_) {
            // The self-check now under way may have been answered before this refusal, so its
            // success can no longer be relied on; the mark makes the run fetch a new token.
            if (current_rejected && flight_->self_check_sent) flight_->token_rejected = true;
            outcome = flight_->done;
        } else {
            auto channel = AuthChannel::make();
            auto flight = std::make_shared<Flight>(Flight{channel.second});
            flight_ = flight;
            outcome = channel.second;
            // The run is a coroutine of its own that shares ownership of the client, so it goes on
            // for the other waiters even if the caller that started it goes away.
            asio::co_spawn(executor, run_authentication(shared_from_this(), std::move(flight), std::move(channel.first)),
                           asio::detached);
        }
    }
    // Awaited after the lock is released, since the run needs flight_mutex_ to finish.
    auto result = co_await outcome->recv();
    if (!result) co_return tl::unexpected(KeystoneError::internal("authentication ended without a result"));
    co_return std::move(*result);
}

void KeystoneClient::end_flight(const std::shared_ptr<Flight>& flight) const {
    // The caller must hold flight_mutex_. The comparison protects a later run: a successful run
    // clears itself in authenticate_once, and a new flight may be in place by the time
    // run_authentication calls this again.
    if (flight_ == flight) flight_.reset();
}

asio::awaitable<void> KeystoneClient::run_authentication(std::shared_ptr<const KeystoneClient> self,
                                                         std::shared_ptr<Flight> flight, AuthChannel::Sender done) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);  // never inside the caller's lock
    std::optional<tl::expected<void, KeystoneError>> result;
    // Exceptions are turned into an error result so that the send below is still reached and the
    // waiters get an answer.
    try {
        result.emplace(co_await self->authenticate_once(flight));
    } catch (const std::exception& e) {
        result.emplace(tl::unexpected(KeystoneError::internal(e.what())));
    }
    {
        // A success has ended the flight already; a failure ends it here.
        std::lock_guard lock(self->flight_mutex_);
        self->end_flight(flight);
    }
    // Sent after the flight has ended, so a waiter that wakes and authenticates again starts a new
    // run instead of joining this finished one.
    done.send(std::move(*result));
}

// Keeps the present service token if Keystone still accepts it; otherwise obtains a new one and
// checks it before storing it. A failure on the way leaves slot_ as it was.
asio::awaitable<tl::expected<void, KeystoneError>> KeystoneClient::authenticate_once(
    const std::shared_ptr<Flight>& flight) const {
    Connection current = connection_copy();
    {
        // A caller rejected before this point is answered by the self-check itself, which
        // Keystone receives after it rejected that caller.
        std::lock_guard lock(flight_mutex_);
        flight->self_check_sent = true;
    }
    if (current.service_token) {
        const std::string_view token = current.service_token->expose();
        auto deadline = service_deadline();
        // The token is sent both as the credential and as the subject, so it vouches for itself.
        // The views point into current, which must live until the answer arrives.
        auto valid = co_await api::check_token::check_token(current.http, endpoint_, token, token, deadline);
        if (valid) {
            // Kept unless a caller was rejected with it meanwhile: such a caller joined before
            // this answer was taken, and one rejected later finds no run that kept it.
            bool kept = false;
            {
                std::lock_guard lock(flight_mutex_);
                if (!flight->token_rejected) {
                    // Ended under the same lock that read token_rejected, so no caller can join
                    // and mark the run between the decision to keep the token and the end of the
                    // flight.
                    end_flight(flight);
                    kept = true;
                }
            }
            if (kept) co_return tl::expected<void, KeystoneError>{};
        } else {
            log::warn(kTarget, "Keystone authentication request failed: {}", valid.error().display());
        }
    }
    auto fresh = client_from_config(connection_);
    if (!fresh) co_return tl::unexpected(std::move(fresh.error()));
    const auto body = api::create_token::auth_request_from_keystone_config(keystone_);
    // Each request gets a deadline taken just before it is sent: a limit of 10 seconds applies to
    // each request, not to the whole run.
    auto issue_deadline = service_deadline();
    auto issued = co_await api::create_token::create_token(*fresh, endpoint_, body, issue_deadline);
    if (!issued) co_return tl::unexpected(std::move(issued.error()));
    const std::string_view token = issued->expose();
    auto check_deadline = service_deadline();
    auto valid = co_await api::check_token::check_token(*fresh, endpoint_, token, token, check_deadline);
    if (!valid) co_return tl::unexpected(KeystoneError::sdk_error("New token isn't valid"));
    // The view in token refers to issued and must not be used after this move.
    Connection replaced{std::move(*fresh), std::move(*issued)};
    {
        // Stored and ended at once: a check that reads the new token joins a later run.
        std::lock_guard lock(flight_mutex_);
        {
            std::lock_guard slot(slot_mutex_);
            // The swap leaves the old client and token in replaced, which is declared outside both
            // locks, so they are destroyed after the locks are released.
            std::swap(slot_, replaced);
        }
        end_flight(flight);
    }
    co_return tl::expected<void, KeystoneError>{};
}

asio::awaitable<tl::expected<api::token::TokenInfo, TokenCheckError>> KeystoneClient::validate_token_with_keystone(
    std::shared_ptr<const KeystoneClient> client, SecretString token) {
    // With no service token, the first pass only signs in and the second asks about the caller's
    // token. If the service token is refused, one renewal is followed by one retry; a second
    // refusal renews again and then ends in the error below the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection current = client->connection_copy();
        if (current.service_token) {
            auto deadline = client->user_check_deadline();
            const std::string_view service = current.service_token->expose();
            const std::string_view subject = token.expose();
            auto checked = co_await api::check_token::get_token(current.http, client->endpoint_, service, subject, deadline);
            if (checked) co_return std::move(*checked);
            // Only a refusal of the service token is worth a retry; other errors, including an
            // invalid caller token, are final and returned unchanged.
            if (checked.error().kind != TokenCheckError::Kind::MiddlewareAuthExpired) {
                if (checked.error().kind == TokenCheckError::Kind::KeystoneAuthTimeout && deadline)
                    log::error(kTarget, "Timeout waiting for token validation: deadline has elapsed");
                co_return tl::unexpected(std::move(checked.error()));
            }
        }
        log::debug(kTarget, "Trying to reauthenticate");
        // Told which token was rejected: a run that keeps it does not count for this check.
        auto renewed = co_await client->authenticate(current.service_token ? &*current.service_token : nullptr);
        // The pointer given to authenticate refers into current, so the token may be cleared only
        // after that call has finished.
        current.service_token.reset();
        if (!renewed) co_return tl::unexpected(TokenCheckError::other("Failed to reauthenticate " + renewed.error().display()));
    }
    log::error(kTarget, "Invalid or missing middleware auth token");
    co_return tl::unexpected(TokenCheckError::other("Invalid or missing middleware auth token"));
}

asio::awaitable<middleware::Validation> KeystoneClient::validate_token(std::string token) const {
    std::shared_ptr<const KeystoneClient> self = shared_from_this();
    const SecretString secret(std::move(token));
    tl::expected<api::token::TokenInfo, TokenCheckError> result;
    if (cache_) {
        // The check captures its own references to client and secret, so it does not depend on
        // this coroutine's locals if it is run later.
        TokenCache::MakeCheck make_check = [self, secret]() { return validate_token_with_keystone(self, secret); };
        // The key is a view into secret, which stays alive in this coroutine while the lookup is
        // awaited.
        const std::string_view key = secret.expose();
        result = co_await cache_->get_impl(key, make_check);
    } else {
        result = co_await validate_token_with_keystone(self, secret);
    }
    if (result) co_return std::move(*result);
    // An invalid token is an ordinary answer and is returned without an error log. The remaining
    // failures are logged, and a timeout keeps its own kind so that callers can tell it from other
    // errors.
    if (result.error().kind == TokenCheckError::Kind::TokenInvalid) co_return middleware::TokenInvalid{};
    std::string text = "Token validation failed: " + result.error().display();
    log::write(log::Level::Error, log::Span{{"err_str", text}}, kTarget, "");
    if (result.error().kind == TokenCheckError::Kind::KeystoneAuthTimeout) co_return KeystoneError::timeout();
    co_return KeystoneError::sdk_error(std::move(text));
}

}  // namespace keystone_middleware::client
