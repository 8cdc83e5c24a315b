/*
 * Guards a request handler with token validation. try_new() builds the client that does the
 * validating, and middleware() returns a coroutine that reads the token header, awaits the
 * client's verdict and either answers with an empty error response or calls the next handler. On
 * success the token's data travels with the request as a KeystoneAuth extension.
 */
#include "quelm/common/log.hpp"
#include "quelm/keystone/client.hpp"
#include "quelm/keystone/middleware.hpp"

namespace keystone_middleware {

namespace middleware {

namespace {

constexpr std::string_view kTarget = "keystone_middleware::middleware";

// Every byte must be visible ASCII or a horizontal tab.
bool valid_header_text(std::string_view value) {
    // An empty value passes, since the loop has nothing to reject, and goes on to validation. Byte
    // 0x7e is accepted, while 0x7f and 0xc3 are not.
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}

}  // namespace

quelm_server::Response create_error_response(int status) { return quelm_server::Response::empty(status); }

tl::expected<AuthTokenLayer, KeystoneError> AuthTokenLayer::try_new(
    const boost::asio::any_io_executor& executor, std::optional<config::auth::KeystoneConfig> keystone,
    std::optional<config::CacheConfig> cache, config::ConnectionConfig connection,
    std::chrono::milliseconds reauthentication_period) {
    // Without a Keystone configuration the layer has no client, and middleware() then forwards
    // requests unauthenticated.
    if (!keystone) return AuthTokenLayer{};
    auto client = client::KeystoneClient::try_new(std::move(*keystone), cache, std::move(connection));
    if (!client) return tl::unexpected(std::move(client.error()));
    return AuthTokenLayer(
        client::KeystoneClient::with_reauthentication(std::move(*client), executor, reauthentication_period));
}

quelm_server::Middleware AuthTokenLayer::middleware() const {
    // The closure holds its own copy of client_, so it does not depend on the layer's lifetime.
    // The coroutine reads that capture and the reference next after suspending, so both must
    // outlive it.
    return [client = client_](quelm_server::Request request,
                              const quelm_server::Handler& next) -> boost::asio::awaitable<quelm_server::Response> {
        namespace log = quelm_common::log;
        if (!client) co_return co_await next(std::move(request));

        const std::string* header = request.headers.find(kAuthTokenHeader);
        if (!header || !valid_header_text(*header)) {
            KeystoneError err = header ? KeystoneError::invalid_header(std::string(kAuthTokenHeader))
                                       : KeystoneError::missing_header("authentication token");
            log::warn(kTarget, "Failed to extract token from request: {}", err.display());
            co_return create_error_response(401);
        }

        // Copied because the token is moved into the client while the request, header included, is
        // still needed by the next handler.
        std::string token = *header;
        Validation outcome = co_await client->validate_token(std::move(token));
        if (std::holds_alternative<TokenInvalid>(outcome)) {
            log::debug(kTarget, "Token is invalid");
            co_return create_error_response(401);
        }
        if (auto* err = std::get_if<KeystoneError>(&outcome)) {
            log::warn(kTarget, "Token validation failed: {}", err->display());
            // Only a timeout is told apart, as 408; other failures to reach a verdict give 500,
            // not 401, because they say nothing about the token.
            co_return create_error_response(err->kind == KeystoneError::Kind::Timeout ? 408 : 500);
        }
        auto& info = std::get<api::token::TokenInfo>(outcome);
        // A verdict can come from the client's cache, so a token that was valid when checked may
        // have expired since. This must precede the move of info below.
        if (info.is_expired()) {
            log::debug(kTarget, "Token has expired");
            co_return create_error_response(401);
        }
        request.extensions.insert(KeystoneAuth{std::move(info)});
        co_return co_await next(std::move(request));
    };
}

}  // namespace middleware
}  // namespace keystone_middleware
