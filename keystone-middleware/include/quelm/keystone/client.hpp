// The identity-service client: the settings, the token endpoint, the HTTP client with the
// current service token, the optional token cache, and the loop that keeps the service token
// fresh.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "quelm/common/secret.hpp"
#include "quelm/common/url.hpp"
#include "quelm/http_client/client.hpp"
#include "quelm/keystone/api/check_token.hpp"
#include "quelm/keystone/broadcast.hpp"
#include "quelm/keystone/cache.hpp"
#include "quelm/keystone/config.hpp"
#include "quelm/keystone/validator.hpp"

namespace keystone_middleware::client {

using api::check_token::TokenCheckError;
using TokenCache = cache::TokenCache<api::token::TokenInfo, TokenCheckError>;

// A new HTTP client: the system's roots plus the extra ones, verification and HTTPS-only as
// set; "Failed to build client: " + the client's text on failure.
tl::expected<quelm_http_client::Client, KeystoneError> client_from_config(const config::ConnectionConfig& connection);

// `auth_url` with one trailing empty segment dropped, "auth" and "tokens" appended and the
// query "nocatalog".
tl::expected<quelm_common::url::Url, KeystoneError> token_endpoint(const std::string& auth_url);

class KeystoneClient : public middleware::TokenValidator, public std::enable_shared_from_this<KeystoneClient> {
public:
    static constexpr std::chrono::seconds kReauthenticationPeriod{15};

    // Sends nothing; the first service token comes from the loop or the first user check.
    static tl::expected<std::shared_ptr<KeystoneClient>, KeystoneError> try_new(
        config::auth::KeystoneConfig keystone, std::optional<config::CacheConfig> cache,
        config::ConnectionConfig connection);

    // Starts the loop on `executor`: authenticate at once, again right after, then every
    // `period`. The loop holds the client weakly and ends once it is gone.
    static std::shared_ptr<KeystoneClient> with_reauthentication(
        std::shared_ptr<KeystoneClient> client, const boost::asio::any_io_executor& executor,
        std::chrono::milliseconds period = kReauthenticationPeriod);

    // Makes sure a working service token is in the slot. One run at a time: callers that
    // arrive during a run take its outcome.
    boost::asio::awaitable<tl::expected<void, KeystoneError>> authenticate() const;

    // One user-token check: at most two checks and two re-authentications.
    static boost::asio::awaitable<tl::expected<api::token::TokenInfo, TokenCheckError>> validate_token_with_keystone(
        std::shared_ptr<const KeystoneClient> client, quelm_common::secret::SecretString token);

    // Through the cache when there is one.
    boost::asio::awaitable<middleware::Validation> validate_token(std::string token) const override;

    const quelm_common::url::Url& endpoint() const { return endpoint_; }
    const std::shared_ptr<TokenCache>& token_cache() const { return cache_; }

    KeystoneClient(config::auth::KeystoneConfig keystone, quelm_common::url::Url endpoint,
                   config::ConnectionConfig connection, std::shared_ptr<TokenCache> cache,
                   quelm_http_client::Client http);

private:
    struct Connection {
        quelm_http_client::Client http;
        std::optional<quelm_common::secret::SecretString> service_token;
    };
    using AuthChannel = broadcast::Channel<tl::expected<void, KeystoneError>>;
    // One run of authenticate_once and the callers waiting for it. The slot changes only when
    // a run ends, so the token in the slot is the one that the run found there.
    struct Flight {
        AuthChannel::Receiver done;
        // Guarded by flight_mutex_. The run has sent its self-check of the token in the slot;
        // then a caller was rejected by Keystone with that token: the self-check's answer may
        // predate the rejection, so the run must not keep the token on its word.
        bool self_check_sent = false;
        bool token_rejected = false;
    };

    Connection connection_copy() const;
    // authenticate() for a caller whose check Keystone rejected with `rejected` (none: any
    // other caller). A rejection of the token in the slot after the run in flight sent its
    // self-check makes that run issue a new token; a run that could keep it has already ended.
    boost::asio::awaitable<tl::expected<void, KeystoneError>> authenticate(
        const quelm_common::secret::SecretString* rejected) const;
    boost::asio::awaitable<tl::expected<void, KeystoneError>> authenticate_once(const std::shared_ptr<Flight>& flight) const;
    static boost::asio::awaitable<void> run_authentication(std::shared_ptr<const KeystoneClient> self,
                                                           std::shared_ptr<Flight> flight, AuthChannel::Sender done);
    // Under flight_mutex_: `flight` is no longer the run that callers join.
    void end_flight(const std::shared_ptr<Flight>& flight) const;
    // Deadlines from the connection settings' time limit: user checks always, service-token
    // requests only for a limit above zero.
    api::check_token::Deadline user_check_deadline() const;
    api::check_token::Deadline service_deadline() const;

    const config::auth::KeystoneConfig keystone_;
    const quelm_common::url::Url endpoint_;
    const config::ConnectionConfig connection_;
    const std::shared_ptr<TokenCache> cache_;
    const std::optional<std::chrono::nanoseconds> limit_;

    mutable std::mutex slot_mutex_;  // guards slot_; never held across a wait
    mutable Connection slot_;
    // Guards flight_ and each Flight's token_rejected; taken before slot_mutex_ when both are.
    // A run ends (leaves flight_) in the same hold of it that settles its outcome: keeping the
    // token, or storing the new one.
    mutable std::mutex flight_mutex_;
    mutable std::shared_ptr<Flight> flight_;
};

}  // namespace keystone_middleware::client
