// The token-checking request step: admits a request only with a valid user token in
// "x-auth-token", and attaches the token's facts to it.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "quelm/keystone/api/token.hpp"
#include "quelm/server/handler.hpp"

namespace keystone_middleware {

// Failures of the identity-service layer that reach this step.
struct KeystoneError {
    enum class Kind { MissingHeader, InvalidHeader, Timeout, SdkError };
    Kind kind;
    std::string detail;  // the header text, or the SDK message

    static KeystoneError missing_header(std::string header) { return {Kind::MissingHeader, std::move(header)}; }
    static KeystoneError invalid_header(std::string header) { return {Kind::InvalidHeader, std::move(header)}; }
    static KeystoneError timeout() { return {Kind::Timeout, {}}; }
    static KeystoneError sdk_error(std::string message) { return {Kind::SdkError, std::move(message)}; }

    std::string display() const;
};

namespace middleware {

// The record attached to an admitted request.
struct KeystoneAuth {
    api::token::TokenInfo token_info;
};

// The identity service's verdict on one token.
struct TokenInvalid {};
using Validation = std::variant<api::token::TokenInfo, TokenInvalid, KeystoneError>;

// What the step asks to validate a token; the identity-service client implements it.
class TokenValidator {
public:
    virtual ~TokenValidator() = default;
    virtual boost::asio::awaitable<Validation> validate_token(std::string token) const = 0;
};

inline constexpr std::string_view kAuthTokenHeader = "x-auth-token";

// A response with `status`, no headers and an empty body.
quelm_server::Response create_error_response(int status);

class AuthTokenLayer {
public:
    // Without a client every request passes unchecked and nothing is attached.
    AuthTokenLayer() = default;
    explicit AuthTokenLayer(std::shared_ptr<const TokenValidator> client) : client_(std::move(client)) {}

    bool has_client() const { return client_ != nullptr; }

    // The request step, sharing this layer's client.
    quelm_server::Middleware middleware() const;

private:
    std::shared_ptr<const TokenValidator> client_;
};

}  // namespace middleware
}  // namespace keystone_middleware
