// The token-checking request step: admits a request only with a valid user token in
// "x-auth-token", and attaches the token's facts to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quelm/keystone/api/token.hpp"
#include "quelm/keystone/config.hpp"
#include "quelm/keystone/error.hpp"
#include "quelm/keystone/validator.hpp"
#include "quelm/server/handler.hpp"

namespace keystone_middleware::middleware {

// The record attached to an admitted request.
struct KeystoneAuth {
    api::token::TokenInfo token_info;
};

inline constexpr std::string_view kAuthTokenHeader = "x-auth-token";

// A response with `status`, no headers and an empty body.
quelm_server::Response create_error_response(int status);

class AuthTokenLayer {
public:
    // Without settings: a layer that lets every request through unchecked. Otherwise the
    // identity-service client (with its token cache when `cache` is given), its service-token
    // loop started on `executor` (one run every `reauthentication_period`).
    static tl::expected<AuthTokenLayer, KeystoneError> try_new(
        const boost::asio::any_io_executor& executor, std::optional<config::auth::KeystoneConfig> keystone,
        std::optional<config::CacheConfig> cache, config::ConnectionConfig connection,
        std::chrono::milliseconds reauthentication_period = std::chrono::seconds(15));

    // Without a client every request passes unchecked and nothing is attached.
    AuthTokenLayer() = default;
    explicit AuthTokenLayer(std::shared_ptr<const TokenValidator> client) : client_(std::move(client)) {}

    bool has_client() const { return client_ != nullptr; }
    const std::shared_ptr<const TokenValidator>& client() const { return client_; }

    // The request step, sharing this layer's client.
    quelm_server::Middleware middleware() const;

private:
    std::shared_ptr<const TokenValidator> client_;
};

}  // namespace keystone_middleware::middleware
